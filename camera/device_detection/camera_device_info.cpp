/*
 * Turns a detected camera's properties into a short repeatable id and into a JSON object that
 * carries this id next to the stored fields.
 */
#include "camera/device_detection/camera_device_info.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::camera {

namespace {

std::string short_sha256_id(std::string_view source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(source.data(), source.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed");
  }
  // The first two digest bytes form one 16-bit number, the first byte high: 0x03 and 0xe8 give
  // "03e8".
  return fmt::format("{:04x}", (static_cast<unsigned>(digest[0]) << 8) | digest[1]);
}

}  // namespace

std::string CameraDeviceInfo::camera_id() const {
  // An empty path counts as no path; hashing it would give all such devices the same id.
  if (path && !path->empty()) return short_sha256_id(*path);
  if (vendor_id && product_id) {
    return short_sha256_id(fmt::format("{:04x}_{:04x}_{}", *vendor_id, *product_id, index));
  }
  return fmt::format("{:04x}", index);
}

void to_json(nlohmann::ordered_json& json, const CameraDeviceInfo& device) {
  auto optional_json = [](const auto& value) {
    // Both branches build a JSON value because the conditional operator needs one common type; an
    // absent value becomes null.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  json = nlohmann::ordered_json{
      {"index", device.index},
      {"name", device.name},
      {"vendor_id", optional_json(device.vendor_id)},
      {"product_id", optional_json(device.product_id)},
      {"path", optional_json(device.path)},
      {"backend_id", optional_json(device.backend_id)},
      {"backend_name", optional_json(device.backend_name)},
      {"camera_id", device.camera_id()},
  };
}

}  // namespace quiltra::camera
