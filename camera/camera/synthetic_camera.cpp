#include "camera/camera/synthetic_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>

#include "camera/camera/synthetic_board_scene.h"

namespace quiltra::camera {

namespace {
constexpr int MAX_SIDE = 8192;
constexpr double MAX_FPS = 1000.0;

bool is_offered_format(double fourcc) {
  return fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') ||
         fourcc == cv::VideoWriter::fourcc('Y', 'U', 'Y', 'V');
}

bool is_auto_exposure(double value) {
  // 3 (V4L2 "aperture priority") and 0.75 (DirectShow style) mean automatic exposure.
  return value == 3.0 || value == 0.75;
}
}  // namespace

int synthetic_device_count(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long count = std::strtol(text, &end, 10);
  if (*end != '\0' || count < 0 || count > 64) return 0;
  return static_cast<int>(count);
}

bool SyntheticCamera::open(int camera_index, int /*backend_id*/) {
  ++open_calls_;
  if (open_calls_ <= options_.fail_first_opens) {
    opened_ = false;
    return false;
  }
  if (const auto video = synthetic_scene::video_scene_requested()) {
    try {
      video_ = std::make_unique<synthetic_scene::VideoScene>(*video);
    } catch (const std::exception&) {
      opened_ = false;
      return false;
    }
  }
  camera_index_ = camera_index;
  opened_ = true;
  format_usable_ = true;
  grab_attempts_ = 0;
  grabs_ok_ = 0;
  grabbed_ = false;
  return true;
}

bool SyntheticCamera::set(int property, double value) {
  if (!opened_) return false;
  switch (property) {
    case cv::CAP_PROP_FRAME_WIDTH:
      if (value < 1 || value > MAX_SIDE) return false;
      width_ = static_cast<int>(value);
      return true;
    case cv::CAP_PROP_FRAME_HEIGHT:
      if (value < 1 || value > MAX_SIDE) return false;
      height_ = static_cast<int>(value);
      return true;
    case cv::CAP_PROP_FPS:
      if (!(value > 0) || value > MAX_FPS) return false;
      fps_ = value;
      return true;
    case cv::CAP_PROP_FOURCC:
      fourcc_ = value;
      format_usable_ = is_offered_format(value);
      return format_usable_;
    case cv::CAP_PROP_BUFFERSIZE:
      if (options_.refuse_buffer_size) return false;
      buffer_size_ = value;
      return true;
    case cv::CAP_PROP_AUTO_EXPOSURE:
      auto_exposure_ = value;
      return true;
    case cv::CAP_PROP_EXPOSURE:
      exposure_ = value;
      return true;
    default:
      return false;
  }
}

double SyntheticCamera::get(int property) const {
  if (!opened_) return 0;
  switch (property) {
    case cv::CAP_PROP_FRAME_WIDTH:
      return format_usable_ ? width_ : 0;
    case cv::CAP_PROP_FRAME_HEIGHT:
      return format_usable_ ? height_ : 0;
    case cv::CAP_PROP_FPS:
      return fps_;
    case cv::CAP_PROP_FOURCC:
      return fourcc_;
    case cv::CAP_PROP_BUFFERSIZE:
      return buffer_size_;
    case cv::CAP_PROP_AUTO_EXPOSURE:
      return auto_exposure_;
    case cv::CAP_PROP_EXPOSURE:
      return exposure_;
    default:
      return 0;
  }
}

double SyntheticCamera::base_brightness() const {
  if (is_auto_exposure(auto_exposure_)) return 127.5;
  // One exposure step doubles the exposure time and so the light collected.
  return std::clamp(127.5 * std::exp2(exposure_ - options_.mid_brightness_exposure), 0.0, 255.0);
}

bool SyntheticCamera::grab() {
  grabbed_ = false;
  if (!opened_) return false;
  ++grab_attempts_;
  if (grab_attempts_ <= options_.fail_first_grabs) return false;
  if (options_.fail_grabs_after && grabs_ok_ >= *options_.fail_grabs_after) return false;
  // A grab waits for the next frame time of the scene's clock, which every synthetic camera
  // shares, as cameras on one trigger do. No schedule is kept from grab to grab: with one, a
  // camera that once got a frame ahead of the others (two grabs either side of a frame time) would
  // stay ahead for good, as the group grabs in lockstep and the others would take the frame it
  // already had.
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  scene_frame_ = synthetic_scene::scene_frame_at(now_ns, fps_) + 1;
  const std::chrono::nanoseconds frame_time(scene_frame_ *
                                            synthetic_scene::scene_frame_period_ns(fps_));
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame_time)));
  ++grabs_ok_;
  ++frame_number_;
  grabbed_ = true;
  return true;
}

bool SyntheticCamera::retrieve(cv::Mat& image) {
  if (!opened_ || !grabbed_ || !format_usable_) return false;
  if (video_) {
    try {
      video_->render(scene_frame_, fps_, {width_, height_}, image);
    } catch (const std::exception&) {
      return false;  // a damaged frame: this grab delivers nothing
    }
    return true;
  }
  if (synthetic_scene::board_scene_requested()) {
    synthetic_scene::render_scene(camera_index_, scene_frame_, {width_, height_}, image);
    return true;
  }
  image.create(height_, width_, CV_8UC3);
  const double level = base_brightness();
  image.setTo(cv::Scalar(level, level, level));
  // A bright bar sweeping across the image, one eighth of its width, and the frame counter.
  const int bar_width = std::max(1, width_ / 8);
  const int bar_x = static_cast<int>((frame_number_ * 8) % std::max(1, width_));
  const double bar_level = std::min(255.0, level * 1.5 + 16);
  cv::rectangle(image, cv::Rect(bar_x, 0, bar_width, height_) & cv::Rect(0, 0, width_, height_),
                cv::Scalar(bar_level * 0.6, bar_level, bar_level * 0.8), cv::FILLED);
  const double scale = std::max(0.3, height_ / 480.0);
  cv::putText(
      image, "synthetic " + std::to_string(camera_index_) + " #" + std::to_string(frame_number_),
      cv::Point(8, std::max(12, static_cast<int>(40 * scale))), cv::FONT_HERSHEY_SIMPLEX, scale,
      cv::Scalar(255 - level, 255 - level, 255 - level), std::max(1, static_cast<int>(2 * scale)));
  return true;
}

}  // namespace quiltra::camera
