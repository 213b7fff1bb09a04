/*
 * Checks the export options of a request against fixed sets of values and converts them between
 * three JSON shapes. Parsing starts from the defaults and overwrites the fields it meets, so a key
 * left out keeps its default. The add-on payload is built from the field names alone, so it
 * matches the output of to_plain, not that of to_json.
 */
#include "processing/blender/blender_export_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

using Json = nlohmann::ordered_json;

// Both lists have two entries because one_of takes an array of exactly that size; a third value
// means changing its signature too.
constexpr std::array<std::string_view, 2> kFormats{"fbx", "bvh"};
constexpr std::array<std::string_view, 2> kRestPoses{"tpose", "apose"};

[[noreturn]] void refuse(std::string_view key, const Json& value) {
  throw ValueError(
      fmt::format("BlenderExportConfig: {} has an invalid value: {}", key, value.dump()));
}

std::string one_of(const Json& value, std::string_view key,
                   const std::array<std::string_view, 2>& allowed) {
  // The type test comes first because get<std::string> would throw the JSON library's own error on
  // a number or null. The match is case-sensitive, so "FBX" is refused.
  if (!value.is_string() || std::ranges::find(allowed, value.get<std::string>()) == allowed.end()) {
    refuse(key, value);
  }
  return value.get<std::string>();
}

bool boolean(const Json& value, std::string_view key) {
  if (!value.is_boolean()) refuse(key, value);
  return value.get<bool>();
}

}  // namespace

BlenderExportConfig BlenderExportConfig::from_json(const Json& json) {
  if (!json.is_object()) throw ValueError("BlenderExportConfig must be a JSON object");
  BlenderExportConfig config;
  // Keys are applied in the order they were inserted, so if both spellings of a field are present
  // the later one wins.
  for (const auto& [key, value] : json.items()) {
    if (key == "formats") {
      if (!value.is_array()) refuse(key, value);
      // The given list replaces the defaults instead of adding to them: ["bvh"] leaves only bvh,
      // and [] leaves no format.
      config.formats.clear();
      for (const Json& format : value) config.formats.push_back(one_of(format, key, kFormats));
    } else if (key == "rest_pose" || key == "restPose") {
      config.rest_pose = one_of(value, key, kRestPoses);
    } else if (key == "apply_foot_locking" || key == "applyFootLocking") {
      config.apply_foot_locking = boolean(value, key);
    } else if (key == "limit_hand_markers_range_of_motion" ||
               key == "limitHandMarkersRangeOfMotion") {
      config.limit_hand_markers_range_of_motion = boolean(value, key);
    } else {
      throw ValueError(fmt::format("BlenderExportConfig: unknown field '{}'", key));
    }
  }
  return config;
}

Json BlenderExportConfig::to_plain() const {
  return {{"formats", formats},
          {"rest_pose", rest_pose},
          {"apply_foot_locking", apply_foot_locking},
          {"limit_hand_markers_range_of_motion", limit_hand_markers_range_of_motion}};
}

Json BlenderExportConfig::to_json() const {
  return {{"formats", formats},
          {"restPose", rest_pose},
          {"applyFootLocking", apply_foot_locking},
          {"limitHandMarkersRangeOfMotion", limit_hand_markers_range_of_motion}};
}

Json blender_addon_payload(const std::optional<Json>& plain_config) {
  Json payload = Json::object();
  // A missing config and one that is not an object, such as null, both give {}. The values
  // themselves are copied without a check.
  if (!plain_config || !plain_config->is_object()) return payload;
  const Json& plain = *plain_config;
  if (plain.contains("formats")) payload["export_3d_model"] = {{"formats", plain["formats"]}};
  if (plain.contains("rest_pose")) payload["add_rig"] = {{"rest_pose", plain["rest_pose"]}};
  Json cleanup = Json::object();
  for (const char* key : {"apply_foot_locking", "limit_hand_markers_range_of_motion"}) {
    if (plain.contains(key)) cleanup[key] = plain[key];
  }
  // What counts is that a key is present, not that it is true: {"apply_foot_locking": false} still
  // produces the section, carrying false.
  if (!cleanup.empty()) payload["motion_cleanup"] = std::move(cleanup);
  return payload;
}

}  // namespace quiltra::processing
