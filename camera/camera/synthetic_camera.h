#pragma once
// A camera without hardware: deterministic frames at the set size and rate, paced by the clock,
// with a moving bar and the frame counter drawn in. Brightness follows the exposure setting in the
// DirectShow convention (one step doubles the exposure time), so the exposure search works on it.
// Faults can be injected to exercise the retry and failure paths. Like a common USB webcam it
// offers the capture formats MJPG and YUYV; asked for another, it is left without a format (it
// reports a frame size of 0 and delivers no image) until a format it offers is set. With
// QUILTRA_SYNTHETIC_SCENE=charuco it shows the board scene of synthetic_board_scene.h instead, with
// QUILTRA_SYNTHETIC_SCENE=video:<file> that video (synthetic_video_scene.h); a camera whose video
// cannot be read does not open.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "camera/camera/capture_device.h"
#include "camera/camera/synthetic_video_scene.h"

namespace quiltra::camera {

// A device count from an environment variable (0 when unset or not a number from 0 to 64).
int synthetic_device_count(const char* variable);
// Number of synthetic cameras asked for by QUILTRA_SYNTHETIC_CAMERAS.
inline int synthetic_camera_count() { return synthetic_device_count("QUILTRA_SYNTHETIC_CAMERAS"); }

// Back-end id the synthetic camera reports; OpenCV has no back-end with it.
inline constexpr int SYNTHETIC_CAMERA_BACKEND_ID = -100;

struct SyntheticCameraOptions {
  int fail_first_opens = 0;                      // the first N calls of open() fail
  int fail_first_grabs = 0;                      // the first N grabs after each open fail
  // Grabs fail once this many succeeded (since open).
  std::optional<std::int64_t> fail_grabs_after{};
  bool refuse_buffer_size = false;               // set(CAP_PROP_BUFFERSIZE) is refused
  double mid_brightness_exposure = -7.0;  // manual exposure giving a mean sample value of 127.5
};

class SyntheticCamera final : public CaptureDevice {
 public:
  SyntheticCamera() = default;
  explicit SyntheticCamera(SyntheticCameraOptions options) : options_(options) {}

  bool open(int camera_index, int backend_id) override;
  bool is_opened() const override { return opened_; }
  void release() override { opened_ = false; }
  bool set(int property, double value) override;
  double get(int property) const override;
  bool grab() override;
  bool retrieve(cv::Mat& image) override;
  int backend_id() const override { return SYNTHETIC_CAMERA_BACKEND_ID; }

  int open_calls() const { return open_calls_; }
  std::int64_t frames_grabbed() const { return grabs_ok_; }
  // The board scene's frame the last grab shows.
  std::int64_t scene_frame() const { return scene_frame_; }

 private:
  double base_brightness() const;

  SyntheticCameraOptions options_;
  bool opened_ = false;
  int open_calls_ = 0;
  int camera_index_ = 0;
  int width_ = 1280;
  int height_ = 720;
  double fps_ = 30.0;
  double fourcc_ = 0;
  bool format_usable_ = true;
  double buffer_size_ = 4;
  double auto_exposure_ = 3;  // automatic until told otherwise
  double exposure_ = -7;
  std::int64_t grab_attempts_ = 0;
  std::int64_t grabs_ok_ = 0;
  std::int64_t frame_number_ = -1;  // grabs since construction, drawn into the plain frames
  std::int64_t scene_frame_ = 0;
  bool grabbed_ = false;
  std::unique_ptr<synthetic_scene::VideoScene> video_;  // with the video scene
};

}  // namespace quiltra::camera
