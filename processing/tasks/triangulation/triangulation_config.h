#pragma once
// Settings of triangulation with the optional subset-ensemble outlier rejection.

#include <nlohmann/json_fwd.hpp>

namespace quiltra::processing {

inline constexpr int DEFAULT_MIN_CAMERAS = 2;
inline constexpr int DEFAULT_MAX_CAMERAS_TO_DROP = 2;
// Normalised image units: about 2 % of the focal length.
inline constexpr double DEFAULT_TARGET_REPROJECTION_ERROR = 0.02;

struct TriangulationConfig {
  bool use_outlier_rejection = true;
  // Fewest valid cameras a point needs, and fewest cameras any subset may keep (>= 2).
  int minimum_cameras_for_triangulation = DEFAULT_MIN_CAMERAS;
  int maximum_cameras_to_drop = DEFAULT_MAX_CAMERAS_TO_DROP;  // >= 0
  // Early-accept threshold and scale of the subset weights, normalised units (> 0).
  double target_reprojection_error = DEFAULT_TARGET_REPROJECTION_ERROR;

  // Throws ValueError naming the first bad field and its value.
  void validate() const;

  // Each field under its own name or its camelCase name; unknown keys are refused.
  static TriangulationConfig from_json(const nlohmann::ordered_json& json);
  // camelCase names when by_alias, else the field names.
  nlohmann::ordered_json to_json(bool by_alias = true) const;

  bool operator==(const TriangulationConfig&) const = default;
};

}  // namespace quiltra::processing
