#pragma once
// The one way a recorded video file is opened: FFmpeg alone, with opening and every read bounded
// in time. OpenCV's default choice tries further back-ends after FFmpeg fails (GStreamer,
// gPhoto2), which on a damaged file may wait for ever or crash the process. Header-only, so that
// every library that reads videos can use it without linking the camera library.

#include <fmt/format.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::camera {

// Longest wait for FFmpeg to open a file or to deliver one frame; a local file never needs it.
inline constexpr int VIDEO_FILE_TIMEOUT_MS = 10'000;

// The video at `path`, not opened (isOpened() false) when FFmpeg cannot open it.
inline cv::VideoCapture open_video_file(const std::filesystem::path& path) {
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

// As open_video_file; RuntimeError "Failed to open video file: {path}" when it cannot.
inline cv::VideoCapture open_video_file_or_throw(const std::filesystem::path& path) {
  cv::VideoCapture capture = open_video_file(path);
  if (!capture.isOpened()) {
    throw RuntimeError(fmt::format("Failed to open video file: {}", path.string()));
  }
  return capture;
}

}  // namespace quiltra::camera
