#pragma once
// One detected capture device and the camera id it gets.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quiltra::camera {

struct CameraDeviceInfo {
  int index = 0;
  std::string name;
  std::optional<int> vendor_id;
  std::optional<int> product_id;
  std::optional<std::string> path;
  std::optional<int> backend_id;
  std::optional<std::string> backend_name;

  // Four lower-case hex characters derived from the path, else from vendor/product/index (both
  // hashed with SHA-256), else the index itself in hex.
  std::string camera_id() const;
};

void to_json(nlohmann::ordered_json& json, const CameraDeviceInfo& device);

}  // namespace quiltra::camera
