#pragma once
// The main process's side of the end of a take: every camera of the group reports the metadata of
// the frames it recorded, in pieces, on the RECORDING_FINISHED topic. The collector puts each
// camera's pieces together and tells which cameras have not finished yet.

#include <optional>
#include <string>
#include <vector>

#include "camera/camera_group/camera_group_pubsub.h"
#include "camera/recorders/recording_info.h"
#include "camera/timestamps/timestamp_tables.h"
#include "runtime/types/ids.h"

namespace quiltra::camera {

class RecordingReports {
 public:
  // Reports of `expected` (compared as RecordingInfo equality) from the given cameras. Reports
  // of other takes (left from an earlier take whose stop gave up on them) are dropped with a
  // warning.
  RecordingReports(const std::vector<runtime::CameraIdString>& camera_ids, RecordingInfo expected);

  // Takes every message the queue holds now. RuntimeError "Received unexpected message type:
  // {type}", "Received multiple recording finished messages for camera {camera_id}."; ValueError
  // "Frame numbers in frame_metadatas must be sequential." when a piece does not continue the one
  // before. Returns how many messages it took.
  std::size_t take_available(runtime::TopicSubscriptionQueue& queue);
  // Adds one report, with the checks and warnings of take_available.
  void add(pubsub::RecordingFinishedMessage& piece);
  // Whether the report is of this collector's take.
  bool expects(const pubsub::RecordingFinishedMessage& piece) const {
    return piece.recording_info() == expected_;
  }

  bool complete() const { return missing().empty(); }
  // Cameras whose final piece has not arrived, in group order.
  std::vector<runtime::CameraIdString> missing() const;
  // The take as the cameras described it (the first report's description).
  const std::optional<RecordingInfo>& description() const { return description_; }
  const FrameMetadatasByCamera& frame_metadatas() const { return frame_metadatas_; }
  FrameMetadatasByCamera take_frame_metadatas() { return std::move(frame_metadatas_); }

 private:
  RecordingInfo expected_;
  FrameMetadatasByCamera frame_metadatas_;
  std::vector<runtime::CameraIdString> finished_;
  std::optional<RecordingInfo> description_;
};

}  // namespace quiltra::camera
