#pragma once
// Settings of the Ceres calibration solver: which intrinsics may change, the solver's stop rules,
// the pull of the intrinsics toward their first values, the pinned camera and the outlier rounds.
// JSON keys are the field names; unknown keys are refused.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quiltra::processing {

// Which of the intrinsics block [fx, fy, cx, cy, k1, k2, p1, p2] may change.
struct IntrinsicsOptimizationMode {
  bool optimize_focal_length = true;
  // With the focal length optimised, fx and fy start at their mean and move together.
  bool shared_focal_length = false;
  bool optimize_principal_point = false;
  bool optimize_k1 = false;
  bool optimize_k2 = false;
  bool optimize_tangential = false;

  // Sorted positions of the parameters held constant; [2, 3, 4, 5, 6, 7] by default.
  std::vector<int> constant_indices() const;

  static IntrinsicsOptimizationMode from_json(const nlohmann::ordered_json& json);
  nlohmann::ordered_json to_json() const;

  bool operator==(const IntrinsicsOptimizationMode&) const = default;
};

struct CeresCalibrationSolverConfig {
  int max_iterations = 100;  // per solve
  double function_tolerance = 1e-6;
  double parameter_tolerance = 1e-8;
  double gradient_tolerance = 1e-10;
  IntrinsicsOptimizationMode intrinsics_mode;
  // Weight of the pull toward the first intrinsics; 0 or below adds none.
  double intrinsics_prior_weight = 0.01;
  bool pin_camera_0 = true;
  std::optional<std::string> pin_camera_id;  // none: the first camera
  int outlier_rejection_iterations = 5;      // bundle-adjustment rounds
  double initial_outlier_threshold_px = 15.0;
  double final_outlier_threshold_px = 2.0;
  int min_corners_per_frame = 4;
  bool verbose = true;  // solver progress to standard output

  // Refuses outlier thresholds of zero or less and an initial threshold below the final one
  // (ValueError naming the field and value).
  void validate() const;

  // Validated; unknown keys refused.
  static CeresCalibrationSolverConfig from_json(const nlohmann::ordered_json& json);
  nlohmann::ordered_json to_json() const;

  bool operator==(const CeresCalibrationSolverConfig&) const = default;
};

}  // namespace quiltra::processing
