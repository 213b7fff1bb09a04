/*
 * Lists a back end's capture devices, drops those that look virtual and logs the result as a
 * table. An enumerated device first gets the name of its own back end, then passes the filter,
 * then moves into the returned list. The filter depends on its arguments alone, with the platform
 * passed in, so both platform rules can be exercised on one machine.
 */
#include "camera/device_detection/detect_available_cameras.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "camera/device_detection/camera_device_enumerator.h"
#include "camera/types/opencv_backend.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {

auto& detect_available_cameras_logger =
    runtime::get_logger("camera.core.device_detection.detect_available_cameras");

std::string optional_text(const auto& value) {
  if (!value) return "None";
  return fmt::format("{}", *value);
}

}  // namespace

bool keep_camera_device(const CameraDeviceInfo& device, bool is_macos) {
  std::string lower = device.name;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char from a UTF-8 name can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower.find("virtual") != std::string::npos) return false;
  // Tests presence, not value: a vendor id of 0 still counts as an id.
  if (!is_macos && (!device.vendor_id || !device.product_id)) return false;
  return true;
}

std::vector<CameraDeviceInfo> detect_available_cameras(std::optional<int> backend_id,
                                                       bool filter_virtual) {
  const OpenCVBackend backend =
      backend_id ? OpenCVBackend::from_backend_id(*backend_id) : determine_opencv_camera_backend();
#if defined(__APPLE__)
  constexpr bool is_macos = true;
#else
  constexpr bool is_macos = false;
#endif
  std::vector<CameraDeviceInfo> cameras;
  for (auto& info : enumerate_capture_devices(backend.id)) {
    if (info.backend_id) info.backend_name = OpenCVBackend::from_backend_id(*info.backend_id).name;
    if (filter_virtual && !keep_camera_device(info, is_macos)) continue;
    // The move comes last because the filter still needs the whole device.
    cameras.push_back(std::move(info));
  }
  std::string table = fmt::format("{:<6}{:<32}{:<8}{:<8}{:<22}{:<10}{}", "index", "name", "vendor",
                                  "product", "path", "backend", "camera_id");
  for (const auto& camera : cameras) {
    // The widths match the header row and are minimums, so a longer name shifts the later columns
    // instead of being cut.
    table += fmt::format("\n{:<6}{:<32}{:<8}{:<8}{:<22}{:<10}{}", camera.index, camera.name,
                         optional_text(camera.vendor_id), optional_text(camera.product_id),
                         optional_text(camera.path), optional_text(camera.backend_name),
                         camera.camera_id());
  }
  detect_available_cameras_logger.debug("Detected {} camera(s):\n{}", cameras.size(), table);
  return cameras;
}

}  // namespace quiltra::camera
