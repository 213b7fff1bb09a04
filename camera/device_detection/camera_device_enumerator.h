#pragma once
// The platform's camera-device enumerator: every capture device with its index, name, USB ids,
// device path and back-end id (backend_name left unset). With QUILTRA_SYNTHETIC_CAMERAS=N it lists
// N synthetic cameras instead.

#include <filesystem>
#include <vector>

#include "camera/device_detection/camera_device_info.h"

namespace quiltra::camera {

// Capture back-ends (OpenCV ids) the enumerator supports on this platform.
std::vector<int> supported_capture_backends();

// Capture devices of the back-end, in index order.
std::vector<CameraDeviceInfo> enumerate_capture_devices(int backend_id);

// Linux: the capture nodes under a sysfs video4linux folder. Secondary nodes of one device (a
// non-zero "index" attribute, e.g. UVC metadata) are skipped; vendor and product ids come from
// the nearest USB device folder above the node's "device" link.
std::vector<CameraDeviceInfo> enumerate_v4l2_devices(
    const std::filesystem::path& sysfs_root = "/sys/class/video4linux");

}  // namespace quiltra::camera
