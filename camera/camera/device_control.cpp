/*
 * Opens a camera, sends it the requested settings and returns the settings the device then
 * reports. create_opencv_video_capture tries until a device both opens and delivers a frame, then
 * hands it to apply_camera_configuration with no prior settings. That function sets what changed
 * and ends in extract_config_from_opencv_capture, whose result can serve as the prior settings of
 * the next change. The RECOMMEND exposure mode runs a search on the open device that blocks while
 * it reads many frames.
 */
#include "camera/camera/device_control.h"

#include <fmt/format.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "camera/camera/synthetic_camera.h"
#include "camera/types/opencv_backend.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {

auto& device_control_logger = runtime::get_logger("camera.core.camera.device_control");

#if defined(__linux__)
constexpr bool IS_LINUX = true;
#else
constexpr bool IS_LINUX = false;
#endif
// Linux drivers report 0 for an exposure under automatic control, so 0 is only refused elsewhere;
// macOS reports no exposure at all.
#if defined(__linux__) || defined(__APPLE__)
constexpr bool EXPOSURE_ZERO_IS_INVALID = false;
#else
constexpr bool EXPOSURE_ZERO_IS_INVALID = true;
#endif

// The length check must come first, since the four characters are indexed directly. During
// opening, the ValueError leaves the retry loop at once; from apply_camera_configuration it comes
// out wrapped.
double fourcc_code(const std::string& fourcc) {
  if (fourcc.size() != 4) {
    throw ValueError(fmt::format("A FourCC code must be exactly 4 characters, got '{}'", fourcc));
  }
  return cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
}

// Averages the per-channel means, so channel means of 100, 120 and 140 give 120. cv::Scalar holds
// four values, so the image may have at most four channels, and it must not be empty.
double mean_brightness(const cv::Mat& image) {
  const cv::Scalar means = cv::mean(image);
  double sum = 0;
  for (int c = 0; c < image.channels(); ++c) sum += means[c];
  return sum / image.channels();
}

// Takes config by reference because RECOMMEND is replaced in it by MANUAL and the value found. The
// read-back then carries MANUAL, so using it as the prior settings of a later change does not
// start the search again.
void apply_exposure(CaptureDevice& capture, CameraConfig& config) {
  // V4L2 exposure units differ from the DirectShow convention of the settings, so real devices
  // on Linux run on automatic exposure. The synthetic camera follows the settings' convention.
  if (IS_LINUX && capture.backend_id() != SYNTHETIC_CAMERA_BACKEND_ID) {
    device_control_logger.info(
        "Camera {}: forcing auto-exposure on Linux (requested mode={}, value={})",
        config.camera_index, config.exposure_mode, config.exposure);
    capture.set(cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_SETTING);
    return;
  }
  if (config.exposure_mode == ExposureModes::RECOMMEND) {
    // The search leaves the device on the last value it tried, so the chosen one has to be set
    // again afterwards.
    const int recommended = get_recommended_opencv_cap_exposure(capture);
    capture.set(cv::CAP_PROP_AUTO_EXPOSURE, MANUAL_EXPOSURE_SETTING);
    capture.set(cv::CAP_PROP_EXPOSURE, recommended);
    config.exposure = recommended;
    config.exposure_mode = ExposureModes::MANUAL;
  } else if (config.exposure_mode == ExposureModes::AUTO) {
    capture.set(cv::CAP_PROP_AUTO_EXPOSURE, AUTO_EXPOSURE_SETTING);
  } else if (config.exposure_mode == ExposureModes::MANUAL) {
    capture.set(cv::CAP_PROP_AUTO_EXPOSURE, MANUAL_EXPOSURE_SETTING);
    capture.set(cv::CAP_PROP_EXPOSURE, config.exposure);
  }
}

}  // namespace

// Only opening and reading the first frame are retried; a bad FourCC or a failure while applying
// the settings goes straight to the caller. The device moves into the result, so the caller owns
// it.
OpenedCapture create_opencv_video_capture(const CameraConfig& config, int retry_count,
                                          const CaptureDeviceFactory& factory,
                                          std::chrono::milliseconds retry_wait) {
  const OpenCVBackend backend = determine_opencv_camera_backend();
  const int index = config.camera_index;
  std::unique_ptr<CaptureDevice> capture;
  cv::Mat image;
  // After a failed try: warn and wait while tries remain, else raise the failure.
  auto retry_or_fail = [&]<typename Failure>(int attempt, std::string_view what) {
    capture->release();
    // Attempts count from 0: with retry_count 5, attempts 0 to 4 warn as 1/5 to 5/5 and attempt 5
    // throws, six tries in all.
    if (attempt == retry_count) {
      throw Failure(
          fmt::format("Failed to {} camera {} after {} attempts.", what, index, retry_count));
    }
    device_control_logger.warning("Failed to {} camera {}. Retrying... ({}/{})", what, index,
                                  attempt + 1, retry_count);
    std::this_thread::sleep_for(retry_wait);
  };
  for (int attempt = 0; attempt <= retry_count; ++attempt) {
    capture = factory(index);
    if (!capture->open(index, backend.id)) {
      retry_or_fail.template operator()<FailedToOpenCameraException>(attempt, "open");
      continue;
    }
    if (!config.capture_fourcc.empty())
      capture->set(cv::CAP_PROP_FOURCC, fourcc_code(config.capture_fourcc));
    capture->set(cv::CAP_PROP_FRAME_WIDTH, config.resolution.width);
    capture->set(cv::CAP_PROP_FRAME_HEIGHT, config.resolution.height);
    // A rate of zero or less leaves the device at its own rate. The rate is set here and not in
    // apply_camera_configuration.
    if (config.framerate > 0) capture->set(cv::CAP_PROP_FPS, config.framerate);
    if (!capture->set(cv::CAP_PROP_BUFFERSIZE, PREFERRED_BUFFER_SIZE)) {
      device_control_logger.debug(
          "Camera {}: backend did not accept CAP_PROP_BUFFERSIZE=1 (this is normal for some "
          "backends)",
          index);
    } else {
      device_control_logger.debug("Camera {}: buffer size set to {}", index,
                                  capture->get(cv::CAP_PROP_BUFFERSIZE));
    }
    // A device can open and still deliver nothing, so a real frame has to arrive before it is
    // accepted.
    if (!capture->read(image) || image.empty()) {
      retry_or_fail.template operator()<FailedToReadFrameFromCameraException>(attempt,
                                                                              "read frame from");
      continue;
    }
    break;
  }
  if (!capture || !capture->is_opened()) {
    throw FailedToOpenCameraException(
        fmt::format("Failed to open camera {} after {} attempts.", index, retry_count));
  }
  CameraConfig read_back = apply_camera_configuration(*capture, nullptr, config);
  return OpenedCapture{std::move(capture), std::move(read_back)};
}

// config is a copy because apply_exposure may rewrite it, and the read-back starts from that copy.
// A change of framerate alone sets nothing: the result then holds the device's rate, not the
// requested one.
CameraConfig apply_camera_configuration(CaptureDevice& capture, const CameraConfig* prior_config,
                                        CameraConfig config) {
  const bool first = prior_config == nullptr;
  device_control_logger.info("{} to Camera {}:\n{}",
                             first ? "Applying initial configuration" : "Applying configuration",
                             config.camera_index, config.to_string());
  const bool apply_exposure_now = first || prior_config->exposure_mode != config.exposure_mode ||
                                  prior_config->exposure != config.exposure;
  const bool apply_resolution = first || prior_config->resolution != config.resolution;
  const bool apply_fourcc = first || prior_config->capture_fourcc != config.capture_fourcc;
  try {
    if (!capture.is_opened()) {
      throw RuntimeError(fmt::format(
          "Failed to apply configuration to Camera {} - Camera is not open", config.camera_index));
    }
    if (apply_exposure_now) apply_exposure(capture, config);
    if (apply_resolution) {
      capture.set(cv::CAP_PROP_FRAME_WIDTH, config.resolution.width);
      capture.set(cv::CAP_PROP_FRAME_HEIGHT, config.resolution.height);
    }
    if (apply_fourcc && !config.capture_fourcc.empty()) {
      capture.set(cv::CAP_PROP_FOURCC, fourcc_code(config.capture_fourcc));
    }
    CameraConfig read_back = extract_config_from_opencv_capture(capture, config);
    // The device may drop out while properties are being set, so a read-back that looked valid is
    // still refused if it has closed.
    if (!capture.is_opened()) {
      throw RuntimeError(fmt::format(
          "Failed to apply configuration to Camera {} - Camera closed when applying configuration",
          config.camera_index));
    }
    return read_back;
  } catch (const std::exception& error) {
    device_control_logger.exception(
        "Problem applying configuration for camera: {},\n\nReceived error:    {}",
        config.to_string(), error.what());
    // Every standard exception from the block leaves as this one type; the original kind survives
    // only as text, as in "Camera 0 - ValueError - ...".
    throw FailedToApplyCameraConfigurationError(
        fmt::format("Failed to apply configuration to Camera {} - {} - {}", config.camera_index,
                    exception_kind_name(error), error.what()));
  }
}

CameraConfig extract_config_from_opencv_capture(const CaptureDevice& capture,
                                                const CameraConfig& requested) {
  const int width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  const int height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  const int exposure = static_cast<int>(capture.get(cv::CAP_PROP_EXPOSURE));
  const double framerate = capture.get(cv::CAP_PROP_FPS);
  // OpenCV reports 0 for a property it cannot read, so a zero size means there is no usable
  // answer.
  if (width == 0 || height == 0 || (exposure == 0 && EXPOSURE_ZERO_IS_INVALID)) {
    device_control_logger.error(
        "Invalid camera configuration read from camera {}: width={}, height={}, exposure={}",
        requested.camera_index, width, height, exposure);
    throw ValueError("Invalid camera configuration detected. Please check the camera settings.");
  }
  try {
    CameraConfig read_back = requested;  // keeps the request's identity and carried fields
    // ImageResolution takes height first, the reverse of the order read above.
    read_back.resolution = ImageResolution{height, width};
    read_back.exposure = exposure;
    read_back.framerate = framerate;
    return read_back.validate();
  } catch (const std::exception& error) {
    device_control_logger.error(
        "Failed to build the camera configuration read from camera {}: {} - {}",
        requested.camera_index, exception_kind_name(error), error.what());
    throw;
  }
}

// Reads eleven frames: ten are dropped because frames already under way may still show the earlier
// exposure, and the last is measured. Only the last is checked for being empty, as the contents of
// the dropped ones are not used.
double capture_frame_with_exposure(CaptureDevice& capture, double exposure_mode_value,
                                   int exposure_value) {
  capture.set(cv::CAP_PROP_AUTO_EXPOSURE, exposure_mode_value);
  capture.set(cv::CAP_PROP_EXPOSURE, exposure_value);
  cv::Mat image;
  for (int i = 0; i < NUMBER_OF_FRAMES_TO_SETTLE; ++i) {
    if (!capture.read(image))
      throw RuntimeError("Failed to capture frame while adjusting exposure");
  }
  if (!capture.read(image) || image.empty()) throw RuntimeError("Failed to capture frame");
  return mean_brightness(image);
}

// Tries each whole exposure from -12 to -4, nine values of eleven frames or 99 reads, so its
// duration follows the device's frame rate: about 3.3 seconds at 30 frames a second. One failed
// read ends the whole search.
int find_optimal_exposure_setting(CaptureDevice& capture) {
  struct Row {
    int exposure;
    double brightness;
    double distance;
  };
  std::vector<Row> rows;
  for (int value = MIN_EXPOSURE; value <= MAX_EXPOSURE; ++value) {
    const double brightness =
        capture_frame_with_exposure(capture, ExposureModes::MANUAL_VALUE, value);
    rows.push_back({value, brightness, std::abs(TARGET_BRIGHTNESS - brightness)});
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The strict comparison keeps the earlier row on a tie: brightness 120 and 135 both lie 7.5
    // from 127.5, and the lower exposure wins.
    if (rows[i].distance < rows[best].distance) best = i;
  }
  std::string table = fmt::format("{:>8} | {:>10} | {:>8}", "exposure", "brightness", "distance");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    table += fmt::format("\n{:>8} | {:>10.2f} | {:>8.2f}{}", rows[i].exposure, rows[i].brightness,
                         rows[i].distance, i == best ? "  <-- best" : "");
  }
  device_control_logger.debug("Exposure search:\n{}", table);
  return rows[best].exposure;
}

// A best value of -9 with the default offset of -1 gives -10. A failure is logged and rethrown
// unchanged.
int get_recommended_opencv_cap_exposure(CaptureDevice& capture, int offset_from_midrange) {
  try {
    const int best = find_optimal_exposure_setting(capture);
    const int recommended = best + offset_from_midrange;
    device_control_logger.debug(
        "The exposure setting that results in mid-range brightness is: {}, recommended exposure "
        "setting is: {}",
        best, recommended);
    return recommended;
  } catch (const std::exception&) {
    device_control_logger.exception("An error occurred during exposure optimization");
    throw;
  }
}

}  // namespace quiltra::camera
