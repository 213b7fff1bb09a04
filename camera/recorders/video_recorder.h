#pragma once
// One camera's video for one take, inside its capture worker: opens the file, rotates and writes
// each frame with consecutive frame numbers, and keeps a copy of every written frame's metadata.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/recorders/codec_choice.h"
#include "camera/recorders/recording_info.h"
#include "camera/recorders/video_writers.h"
#include "camera/types/camera_config.h"
#include "camera/types/frame_record.h"

namespace quiltra::camera {

class VideoRecorder {
 public:
  // Resolves a working codec, refuses a video file the take already has (FileExistsError: a take
  // never overwrites another one's video) and opens the writer. Without a frame rate the
  // settings' rate is used; a rate of zero or less becomes 30 fps. The recorder applies the
  // settings' rotation to every frame of the take, whatever later frames carry, so one video has
  // one size.
  // Without a description the take is a temporary one (RecordingInfo::create_temp).
  static VideoRecorder create(
      const std::optional<RecordingInfo>& recording_info, const CameraConfig& config,
      std::optional<double> framerate = std::nullopt,
      const VideoWriterFactory& factory = open_video_writer,
      const CodecProbe& probe = [](const std::string& fourcc, cv::Size size) {
        return probe_codec(fourcc, size);
      });

  VideoRecorder(VideoRecorder&&) noexcept = default;
  VideoRecorder& operator=(VideoRecorder&&) noexcept = default;
  ~VideoRecorder() { close(); }

  // Writes the frame (stamping pre/post_frame_record_ns in place) and returns its number.
  std::int64_t record_frame(FrameRecord& frame);
  // Closes the writer and returns the metadata of every frame written; nothing when no frame was
  // written, so an empty take is never published as one.
  std::optional<std::vector<FrameMetadata>> finish_and_close();
  void close();

  bool any_data_saved() const { return previous_frame_number_.has_value(); }
  const std::string& camera_id() const { return camera_id_; }
  int camera_index() const { return camera_index_; }
  const std::string& video_file_path() const { return video_file_path_; }
  cv::Size video_image_shape() const { return video_image_shape_; }
  double framerate() const { return framerate_; }
  const std::string& writer_fourcc() const { return writer_fourcc_; }
  const RecordingInfo& recording_info() const { return recording_info_; }
  const std::vector<FrameMetadata>& video_frame_metadata() const { return video_frame_metadata_; }

 private:
  VideoRecorder() = default;

  std::string camera_id_;
  int camera_index_ = 0;
  RotationTypes rotation_ = RotationTypes::NO_ROTATION;
  std::string video_file_path_;
  cv::Size video_image_shape_;
  double framerate_ = 0;
  std::string writer_fourcc_;
  RecordingInfo recording_info_;
  std::vector<FrameMetadata> video_frame_metadata_;
  std::optional<std::int64_t> previous_frame_number_;
  std::unique_ptr<VideoWriterABC> video_writer_;
  cv::Mat rotated_;  // reused rotation buffer
};

}  // namespace quiltra::camera
