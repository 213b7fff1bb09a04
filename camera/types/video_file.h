#pragma once
// The one way a recorded video file is opened: FFmpeg alone, with opening and every read bounded
// in time. OpenCV's default choice tries further back-ends after FFmpeg fails (GStreamer,
// gPhoto2), which on a damaged file may wait for ever or crash the process. A file is looked at
// first without OpenCV (video_probe.h), so that one that cannot be a video is refused within a
// few seconds and never holds OpenCV's process-wide open lock.

#include <fmt/format.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <vector>

#include "camera/types/video_probe.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

// Longest wait for FFmpeg to open a file or to deliver one frame; a local file never needs it.
inline constexpr int VIDEO_FILE_TIMEOUT_MS = 10'000;

namespace detail {

// The file opened by OpenCV's FFmpeg back-end alone, with its time bounds.
inline cv::VideoCapture open_with_ffmpeg(const std::filesystem::path& path) {
  const std::vector<int> params{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, VIDEO_FILE_TIMEOUT_MS,
                                cv::CAP_PROP_READ_TIMEOUT_MSEC, VIDEO_FILE_TIMEOUT_MS};
  cv::VideoCapture capture;
  try {
    capture.open(path.string(), cv::CAP_FFMPEG, params);
  } catch (const cv::Exception&) {
    capture.release();  // OpenCV reports some unreadable files by throwing: not opened, as others
  }
  return capture;
}

}  // namespace detail

// The video at `path`, not opened (isOpened() false) when FFmpeg cannot open it; a file the probe
// refuses is logged with the cause.
inline cv::VideoCapture open_video_file(const std::filesystem::path& path) {
  if (auto failure = video_probe_failure(path)) {
    runtime::get_logger("camera.types.video_file").warning("{} {}", path.string(), *failure);
    return {};
  }
  return detail::open_with_ffmpeg(path);
}

// As open_video_file; RuntimeError "Failed to open video file: {path}" when it cannot, followed by
// " ({cause})" when the probe tells the cause.
inline cv::VideoCapture open_video_file_or_throw(const std::filesystem::path& path) {
  if (auto failure = video_probe_failure(path)) {
    throw RuntimeError(fmt::format("Failed to open video file: {} ({})", path.string(), *failure));
  }
  cv::VideoCapture capture = detail::open_with_ffmpeg(path);
  if (!capture.isOpened()) {
    throw RuntimeError(fmt::format("Failed to open video file: {}", path.string()));
  }
  return capture;
}

}  // namespace quiltra::camera
