#pragma once
// Completes a stopped take's folder in the main process: description file, timestamp tables,
// statistics and README, every video at the take's own constant rate (where its disk has room for
// the rewrite), checked to agree, all put in place as one commit: the take is finalised whole or
// not at all.

#include <filesystem>
#include <string>
#include <string_view>

#include "camera/recorders/recording_info.h"
#include "camera/timestamps/recording_timestamps_stats.h"
#include "camera/timestamps/timestamp_tables.h"
#include "camera/types/camera_config.h"

namespace quiltra::camera {

inline constexpr std::string_view SYNCHRONIZED_VIDEOS_FOLDER_README_FILENAME =
    "synchronized_videos_README.md";
extern const std::string_view SYNCHRONIZED_VIDEOS_FOLDER_README_CONTENT;
// Added to the README of a take whose videos keep their writers' rates, with the cause.
std::string videos_not_rewritten_note(std::string_view cause);

class RecordingFinalizer {
 public:
  static RecordingFinalizer create(RecordingInfo recording_info, CameraConfigs camera_configs,
                                   FrameMetadatasByCamera frame_metadatas_by_camera);

  // Writes every file and every video at the take's rate (its frame count over its span by the
  // cameras' mean grab times, so every video lasts as long as the take) in a staging beside the
  // take, validates them there and puts them in place together (runtime::StagedFiles). Room for
  // every video's rewrite is checked first: without it the videos keep their writers' rates and
  // the README and the log say why (the other files are written all the same). A camera of the
  // settings that sent no frame is reported by name before anything is written. On any failure the
  // take keeps the videos the cameras wrote and nothing else of the finalizer. Blocking: call it
  // off the event loop.
  RecordingTimestampsStats finalize_recording();
  // ValueError naming the first disagreement between videos, settings and tables.
  void validate_recording() const;

  const RecordingInfo& recording_info() const { return recording_info_; }
  const FrameMetadatasByCamera& frame_metadatas_by_camera() const {
    return frame_metadatas_by_camera_;
  }

 private:
  // validate_recording() of the take written as `info`, its paths named as in `shown_as`.
  void validate_folder(const RecordingInfo& info, const std::filesystem::path& shown_as) const;

  RecordingInfo recording_info_;
  CameraConfigs camera_configs_;
  FrameMetadatasByCamera frame_metadatas_by_camera_;
};

}  // namespace quiltra::camera
