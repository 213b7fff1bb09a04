#pragma once
// Opening a capture device with retries, applying camera settings to it (only what changed),
// exposure handling with the automatic exposure search, and reading the settings back.

#include <chrono>
#include <functional>
#include <memory>

#include "camera/camera/capture_device.h"
#include "camera/types/camera_config.h"
#include "runtime/errors.h"

namespace quiltra::camera {

class FailedToOpenCameraException : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
class FailedToReadFrameFromCameraException : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
class FailedToApplyCameraConfigurationError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr int PREFERRED_BUFFER_SIZE = 1;
inline constexpr int OPEN_RETRY_COUNT = 5;  // tries after the first
inline constexpr int MIN_EXPOSURE = -12;
inline constexpr int MAX_EXPOSURE = -4;
inline constexpr int NUMBER_OF_FRAMES_TO_SETTLE = 10;
inline constexpr double TARGET_BRIGHTNESS = 127.5;
inline constexpr int RECOMMENDED_EXPOSURE_OFFSET = -1;
inline constexpr double AUTO_EXPOSURE_SETTING = 3;
inline constexpr double MANUAL_EXPOSURE_SETTING = 1;

using CaptureDeviceFactory = std::function<std::unique_ptr<CaptureDevice>(int camera_index)>;

struct OpenedCapture {
  std::unique_ptr<CaptureDevice> capture;
  CameraConfig config;  // the settings read back from the device
};

// Opens the device of config (up to retry_count + 1 tries, retry_wait apart) and applies config.
OpenedCapture create_opencv_video_capture(
    const CameraConfig& config, int retry_count = OPEN_RETRY_COUNT,
    const CaptureDeviceFactory& factory = make_capture_device,
    std::chrono::milliseconds retry_wait = std::chrono::seconds(1));

// Applies what differs from prior_config (everything when it is null) and returns the read-back
// settings. Failures are raised as FailedToApplyCameraConfigurationError.
CameraConfig apply_camera_configuration(CaptureDevice& capture, const CameraConfig* prior_config,
                                        CameraConfig config);

// Size, exposure and frame rate from the device; index, id, name, exposure mode and rotation from
// requested, and the request's use_this_camera, color_channels, pixel_format and FourCC tokens
// kept.
CameraConfig extract_config_from_opencv_capture(const CaptureDevice& capture,
                                                const CameraConfig& requested);

// Mean sample value of one frame read after setting manual exposure value and letting it settle.
double capture_frame_with_exposure(CaptureDevice& capture, double exposure_mode_value,
                                   int exposure_value);
// The exposure of MIN_EXPOSURE..MAX_EXPOSURE whose brightness is nearest TARGET_BRIGHTNESS (the
// darkest on a tie).
int find_optimal_exposure_setting(CaptureDevice& capture);
int get_recommended_opencv_cap_exposure(CaptureDevice& capture,
                                        int offset_from_midrange = RECOMMENDED_EXPOSURE_OFFSET);

}  // namespace quiltra::camera
