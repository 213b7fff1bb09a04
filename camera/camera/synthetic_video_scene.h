#pragma once
// The video scene of the synthetic cameras (QUILTRA_SYNTHETIC_SCENE=video:<file>): every camera
// shows the same recorded video (people walking, say), looping at the video's own rate on the
// scene clock of synthetic_board_scene.h, so that all cameras show the same video frame at the
// same instant. Each frame is fitted whole into the camera's image, its shape kept (black bars
// where the shapes differ). A camera decodes each video frame once, in order, and scales it once.

#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>

#include "camera/types/video_reader.h"

namespace quiltra::camera::synthetic_scene {

// The file QUILTRA_SYNTHETIC_SCENE names after "video:", if it names one.
std::optional<std::filesystem::path> video_scene_requested();

class VideoScene {
 public:
  // RuntimeError when the file cannot be read as a video (VideoReader::open) or has no frame.
  explicit VideoScene(std::filesystem::path file);

  // The video frame showing at scene frame `scene_frame` of a camera running at `fps`, fitted
  // into `size`, into `image` (its buffer reused).
  void render(std::int64_t scene_frame, double fps, cv::Size size, cv::Mat& image);

 private:
  // Decodes up to the video's frame `index` (wrapping at its end) into frame_.
  void seek(std::int64_t index);
  void reopen();

  std::filesystem::path file_;
  std::optional<VideoReader> reader_;
  double video_fps_ = 0;
  std::int64_t frame_count_ = 0;  // the header's count until the end is met, then the true one
  std::int64_t decoded_ = -1;     // the video frame in frame_
  cv::Mat frame_;
  cv::Mat fitted_;  // frame_ fitted into fitted_size_
  std::int64_t fitted_index_ = -1;
};

}  // namespace quiltra::camera::synthetic_scene
