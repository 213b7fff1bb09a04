/*
 * Turns a camera's settings into an open video file and then feeds it frames. create() settles the
 * output size, the codec, the path and the rate in that order, since each step uses earlier
 * results, and hands back a recorder only when its writer is open. record_frame() checks, rotates,
 * writes and stamps one frame, then keeps its metadata. finish_and_close() releases the writer and
 * hands that metadata over; once closed, a recorder accepts no more frames.
 */
#include "camera/recorders/video_recorder.h"

#include <fmt/format.h>

#include <filesystem>
#include <opencv2/core.hpp>

#include "camera/types/timebase_mapping.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {
auto& video_recorder_logger = runtime::get_logger("camera.core.recorders.video_recorder");
}

VideoRecorder VideoRecorder::create(const std::optional<RecordingInfo>& given_info,
                                    const CameraConfig& config, std::optional<double> framerate,
                                    const VideoWriterFactory& factory, const CodecProbe& probe) {
  const RecordingInfo recording_info = given_info ? *given_info : RecordingInfo::create_temp();
  VideoRecorder recorder;
  recorder.camera_id_ = config.camera_id;
  recorder.camera_index_ = config.camera_index;
  recorder.rotation_ = config.rotation;
  recorder.recording_info_ = recording_info;
  // cv::Size takes width first. A quarter turn swaps the sides, so a 1280x720 camera gives a
  // 720x1280 video, while a half turn keeps the size.
  const bool quarter_turn = config.rotation == RotationTypes::CLOCKWISE_90 ||
                            config.rotation == RotationTypes::COUNTERCLOCKWISE_90;
  recorder.video_image_shape_ = quarter_turn
                                    ? cv::Size(config.resolution.height, config.resolution.width)
                                    : cv::Size(config.resolution.width, config.resolution.height);
  // The codec is resolved for the rotated size, the one the writer will receive. The result may
  // differ from the configured codec, so the extension is derived from it and not from the config.
  const std::string working_fourcc =
      resolve_writer_fourcc(config.writer_fourcc, recorder.video_image_shape_, probe);
  const std::string extension = writer_extension_or_avi(working_fourcc);
  const std::string expected_extension = config.video_file_extension();
  if (extension != expected_extension) {
    video_recorder_logger.warning(
        "Resolved codec ({} and extension ({}) do not match config defined codec ({} and {}) — "
        "using resolved codec "
        "and extension",
        working_fourcc, extension, config.writer_fourcc, expected_extension);
  }
  // The search goes by stem, so an earlier .avi also blocks a new .mp4. It must run before the
  // path is built: video_file_path_from_camera_config prefers an existing file, and the writer
  // would then be opened on the earlier take.
  if (const auto existing = recording_info.existing_video_files(config); !existing.empty()) {
    throw FileExistsError(
        fmt::format("Video file {} already exists for camera {} in recording '{}'; refusing to "
                    "overwrite an earlier take",
                    existing.front().string(), config.camera_id, recording_info.recording_name()));
  }
  recorder.writer_fourcc_ = working_fourcc;
  recorder.video_file_path_ = recording_info.video_file_path_from_camera_config(config, extension);
  std::filesystem::create_directories(
      std::filesystem::path(recorder.video_file_path_).parent_path());
  video_recorder_logger.debug("Created VideoSaver for camera {} with codec={}, path={}",
                              config.camera_index, working_fourcc, recorder.video_file_path_);
  recorder.framerate_ = framerate.value_or(config.framerate);
  // Written as a negation so that NaN, for which every comparison is false, also gets the fallback
  // rate. A caller's 0 is a value and lands here too; it does not select the config's rate.
  if (!(recorder.framerate_ > 0)) {
    video_recorder_logger.warning("Camera {}: no usable frame rate ({}), recording at {} fps",
                                  config.camera_id, recorder.framerate_, FALLBACK_WRITER_FRAMERATE);
    recorder.framerate_ = FALLBACK_WRITER_FRAMERATE;
  }
  // A throwing factory leaves video_writer_ null, so it ends in the same RuntimeError below as a
  // writer that came back unopened. The original reason is kept in the log.
  try {
    recorder.video_writer_ = factory(recorder.video_file_path_, working_fourcc, recorder.framerate_,
                                     recorder.video_image_shape_);
  } catch (const std::exception& error) {
    video_recorder_logger.error("Video writer for camera {} failed to open: {}",
                                config.camera_index, error.what());
  }
  if (!recorder.video_writer_ || !recorder.video_writer_->is_opened()) {
    throw RuntimeError(
        fmt::format("Failed to open video writer for camera {} with codec={}, path={}",
                    config.camera_index, working_fourcc, recorder.video_file_path_));
  }
  video_recorder_logger.debug(
      "Initialized VideoRecorder for camera {} - Video file will be saved to {}",
      config.camera_index, recorder.video_file_path_);
  return recorder;
}

// The checks run before anything is written or remembered, so a frame refused for its number or
// size leaves the recorder as it was and the expected next number can still be recorded.
std::int64_t VideoRecorder::record_frame(FrameRecord& frame) {
  if (!video_writer_ || !video_writer_->is_opened())
    throw RuntimeError("VideoWriter not open (before adding frame)!");
  FrameMetadata& metadata = frame.metadata();
  const std::int64_t frame_number = metadata.frame_number;
  // The first frame may carry any number and sets the start. After 11, 12 is accepted, while 11
  // and 13 both throw.
  if (previous_frame_number_ && frame_number != *previous_frame_number_ + 1) {
    throw ValueError(
        fmt::format("Frame numbers for camera {} are not consecutive! Previous: {}, Current: {}",
                    camera_id_, *previous_frame_number_, frame_number));
  }
  const cv::Mat image = frame.image();
  const cv::Mat* to_write = &image;
  if (rotation_ != RotationTypes::NO_ROTATION) {
    // The enum value is passed on as OpenCV's rotate code, so the enumerators must keep those
    // values. The member buffer is reused while size and type stay the same, which avoids an
    // allocation per frame.
    cv::rotate(image, rotated_, static_cast<int>(rotation_));
    to_write = &rotated_;
  }
  // Compared after rotation, because video_image_shape_ holds the rotated size.
  if (to_write->size() != video_image_shape_) {
    throw ValueError(fmt::format("Frame shape (({}, {})) does not match expected shape (({}, {}))",
                                 to_write->cols, to_write->rows, video_image_shape_.width,
                                 video_image_shape_.height));
  }
  // metadata refers into the caller's frame, so both stamps reach the caller as well. The copy
  // stored below must be taken after the second stamp to contain them.
  metadata.timestamps.pre_frame_record_ns = perf_counter_ns();
  video_writer_->write(*to_write);
  metadata.timestamps.post_frame_record_ns = perf_counter_ns();
  previous_frame_number_ = frame_number;
  if (!video_writer_->is_opened()) throw RuntimeError("VideoWriter not open (after adding frame)!");
  video_frame_metadata_.push_back(metadata);
  return frame_number;
}

std::optional<std::vector<FrameMetadata>> VideoRecorder::finish_and_close() {
  video_recorder_logger.debug("Finishing and closing VideoSaver for camera {}", camera_id_);
  // Closing first lets the writer complete the file before the caller learns which frames it
  // holds.
  close();
  if (!any_data_saved()) {
    video_recorder_logger.warning("Camera {} recorded no frame to {}", camera_id_,
                                  video_file_path_);
    return std::nullopt;
  }
  // Moves the list out instead of copying it, so video_frame_metadata() must be read before this
  // call if it is needed.
  return std::move(video_frame_metadata_);
}

// May be called repeatedly: after the first call the pointer is null and nothing happens. The
// destructor relies on this, both after finish_and_close() and for a moved-from recorder.
void VideoRecorder::close() {
  if (!video_writer_) return;
  video_writer_->release();
  video_writer_.reset();
  video_recorder_logger.info("Camera {} - Video file saved to {}", camera_id_, video_file_path_);
}

}  // namespace quiltra::camera
