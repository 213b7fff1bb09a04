/*
 * Builds the list of capture devices from one of three sources: synthetic cameras when any are
 * configured, the video4linux folder in sysfs on Linux, and otherwise probing by opening indexes
 * with OpenCV. The sysfs route reads small attribute files through helpers that return nullopt
 * instead of throwing, so a device lacking a name or USB ids is still listed.
 */
#include "camera/device_detection/camera_device_enumerator.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <opencv2/videoio.hpp>
#include <system_error>

#include "camera/camera/synthetic_camera.h"

namespace quiltra::camera {

namespace {

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  const auto end = text.find_last_not_of(" \t\r\n");
  // Only trailing whitespace is removed. A blank first line gives an empty string, distinct from
  // the nullopt of a file that cannot be opened.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::optional<int> parse_int(std::string_view text, int base) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits of the base: "1a2b" in base 16 gives 6699, while "12x", an empty
  // text or a value too large for int gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "video12" -> 12
std::optional<int> video_node_number(const std::string& file_name) {
  constexpr std::string_view prefix = "video";
  if (!file_name.starts_with(prefix)) return std::nullopt;
  return parse_int(std::string_view(file_name).substr(prefix.size()), 10);
}

void read_usb_ids(const std::filesystem::path& node, CameraDeviceInfo& device) {
  std::error_code error;
  // Resolving the link first matters because parent_path only edits the path text; on the
  // unresolved path it would climb back to the video node instead of up the device tree.
  auto folder = std::filesystem::canonical(node / "device", error);
  if (error) return;
  // The node's device is a USB interface; the ids live on the USB device a level or two above.
  for (int level = 0; level < 4 && folder.has_relative_path();
       ++level, folder = folder.parent_path()) {
    const auto vendor = read_trimmed(folder / "idVendor");
    const auto product = read_trimmed(folder / "idProduct");
    // Both files must be present at the same level, so the two ids come from one device; otherwise
    // the search moves to the parent folder, trying four levels at most.
    if (vendor && product) {
      device.vendor_id = parse_int(*vendor, 16);
      device.product_id = parse_int(*product, 16);
      return;
    }
  }
}

}  // namespace

std::vector<int> supported_capture_backends() {
#if defined(_WIN32)
  return {cv::CAP_DSHOW, cv::CAP_MSMF};
#elif defined(__APPLE__)
  return {cv::CAP_AVFOUNDATION};
#else
  return {cv::CAP_V4L2};
#endif
}

std::vector<CameraDeviceInfo> enumerate_v4l2_devices(const std::filesystem::path& sysfs_root) {
  std::vector<CameraDeviceInfo> devices;
  std::error_code error;
  // With the error argument, a folder that cannot be opened yields no entries, and so an empty
  // list, instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(sysfs_root, error)) {
    const auto number = video_node_number(entry.path().filename().string());
    if (!number) continue;
    const auto node_index = read_trimmed(entry.path() / "index");
    // A node without an "index" file is kept; only a value other than "0" marks it as secondary.
    if (node_index && node_index != "0") continue;
    CameraDeviceInfo device;
    device.index = *number;
    device.name = read_trimmed(entry.path() / "name").value_or("video" + std::to_string(*number));
    device.path = "/dev/video" + std::to_string(*number);
    device.backend_id = cv::CAP_V4L2;
    read_usb_ids(entry.path(), device);
    devices.push_back(std::move(device));
  }
  // Directory order is unspecified, and comparing numbers puts video2 before video10, which
  // comparing names would not.
  std::sort(devices.begin(), devices.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  return devices;
}

std::vector<CameraDeviceInfo> enumerate_capture_devices(int backend_id) {
  // Synthetic cameras replace the real ones entirely: with a count above 0 no hardware is looked
  // at.
  if (const int count = synthetic_camera_count(); count > 0) {
    std::vector<CameraDeviceInfo> devices;
    for (int i = 0; i < count; ++i) {
      // The braces fill CameraDeviceInfo by position, so these values must follow the order of its
      // fields.
      devices.push_back({i, "Synthetic Camera " + std::to_string(i), 0, i,
                         "synthetic:" + std::to_string(i), backend_id, std::nullopt});
    }
    return devices;
  }
#if defined(__linux__)
  auto devices = enumerate_v4l2_devices();
  // Replaces the CAP_V4L2 set during enumeration with the caller's id; the id does not filter the
  // list.
  for (auto& device : devices) device.backend_id = backend_id;
  return devices;
#else
  // Without a native enumerator, probe indexes with OpenCV until one fails to open.
  std::vector<CameraDeviceInfo> devices;
  for (int index = 0; index < 10; ++index) {
    // Each capture is closed by its destructor at the end of the pass, so probing does not keep
    // devices open.
    cv::VideoCapture capture(index, backend_id);
    if (!capture.isOpened()) break;
    devices.push_back({index, "Camera " + std::to_string(index), std::nullopt, std::nullopt,
                       std::nullopt, backend_id, std::nullopt});
  }
  return devices;
#endif
}

}  // namespace quiltra::camera
