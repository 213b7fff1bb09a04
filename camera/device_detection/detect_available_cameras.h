#pragma once
// Camera detection: the capture devices of a back-end with the camera id each one gets.

#include <optional>
#include <vector>

#include "camera/device_detection/camera_device_info.h"

namespace quiltra::camera {

// Whether a device stays listed when virtual devices are filtered out.
bool keep_camera_device(const CameraDeviceInfo& device, bool is_macos);

// The devices of the back-end (the platform's when none is given), virtual ones dropped when
// filter_virtual is true, in the enumerator's order.
std::vector<CameraDeviceInfo> detect_available_cameras(std::optional<int> backend_id = std::nullopt,
                                                       bool filter_virtual = true);

}  // namespace quiltra::camera
