#pragma once
// Completes a stopped take's folder in the main process: description file, timestamp tables,
// statistics and README, then checks that videos and tables agree and gives every video its
// frames' real times.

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

class RecordingFinalizer {
 public:
  static RecordingFinalizer create(RecordingInfo recording_info, CameraConfigs camera_configs,
                                   FrameMetadatasByCamera frame_metadatas_by_camera);

  // Writes every file, validates the folder and retimes the videos (each frame at the mean of the
  // cameras' grab times, so every video lasts as long as the take); a camera of the settings that
  // sent no frame is reported by name before anything is written. Blocking: call it off the
  // event loop.
  RecordingTimestampsStats finalize_recording();
  // ValueError naming the first disagreement between videos, settings and tables.
  void validate_recording() const;

  const RecordingInfo& recording_info() const { return recording_info_; }

 private:
  RecordingInfo recording_info_;
  CameraConfigs camera_configs_;
  FrameMetadatasByCamera frame_metadatas_by_camera_;
};

}  // namespace quiltra::camera
