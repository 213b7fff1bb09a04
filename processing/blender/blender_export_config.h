#pragma once
// The Blender export options of a request, and the JSON configuration the Blender add-on receives
// built from them.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quiltra::processing {

// Model formats "fbx", "bvh"; rest poses "tpose", "apose".
inline const std::vector<std::string> DEFAULT_BLENDER_MODEL_FORMATS{"fbx", "bvh"};
inline constexpr const char* DEFAULT_ARMATURE_REST_POSE = "tpose";

struct BlenderExportConfig {
  std::vector<std::string> formats = DEFAULT_BLENDER_MODEL_FORMATS;  // empty: no model export
  std::string rest_pose = DEFAULT_ARMATURE_REST_POSE;
  bool apply_foot_locking = false;
  bool limit_hand_markers_range_of_motion = false;

  // Each field under its JSON name (formats, restPose, applyFootLocking,
  // limitHandMarkersRangeOfMotion) or its field name; any other key, a wrong type or an unknown
  // format or pose is a ValueError naming it.
  static BlenderExportConfig from_json(const nlohmann::ordered_json& json);
  // The plain form callers hand the launcher: the field names as keys.
  nlohmann::ordered_json to_plain() const;
  // The JSON names as keys.
  nlohmann::ordered_json to_json() const;

  bool operator==(const BlenderExportConfig&) const = default;
};

// The add-on's configuration from a plain form (absent: the empty object): "export_3d_model"
// {"formats"}, "add_rig" {"rest_pose"} and "motion_cleanup" {"apply_foot_locking",
// "limit_hand_markers_range_of_motion"}, each section only when one of its keys is present.
nlohmann::ordered_json blender_addon_payload(
    const std::optional<nlohmann::ordered_json>& plain_config);

}  // namespace quiltra::processing
