#pragma once
// One detected capture device and the camera id it gets.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "runtime/types/ids.h"

namespace quiltra::camera {

struct CameraDeviceInfo {
  runtime::CameraIndexInt index = 0;
  std::string name;
  std::optional<runtime::CameraVendorIdInt> vendor_id{};
  std::optional<runtime::CameraProductIdInt> product_id{};
  std::optional<runtime::CameraDevicePathString> path{};
  std::optional<runtime::CameraBackendInt> backend_id{};
  std::optional<runtime::CameraBackendNameString> backend_name{};

  // Four lower-case hex characters derived from the path, else from vendor/product/index (both
  // hashed with SHA-256), else the index itself in hex.
  runtime::CameraIdString camera_id() const;
};

void to_json(nlohmann::ordered_json& json, const CameraDeviceInfo& device);

}  // namespace quiltra::camera
