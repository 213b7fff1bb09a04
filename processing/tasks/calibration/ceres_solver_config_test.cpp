/*
 * Checks which parameter positions stay constant for given switches, the exact text of several
 * refusals, and that settings survive a trip through JSON. Refusals are compared as whole
 * messages, so rewording one in the solver settings breaks a test here.
 */
#include "processing/tasks/calibration/ceres_solver_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

TEST(IntrinsicsOptimizationMode, ConstantIndicesFollowTheSwitches) {
  EXPECT_EQ(IntrinsicsOptimizationMode{}.constant_indices(), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ((IntrinsicsOptimizationMode{.optimize_focal_length = false}.constant_indices()),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Focal length stays free by default, so with cx, cy, k2, p1 and p2 also freed just k1 at
  // position 4 is left.
  EXPECT_EQ((IntrinsicsOptimizationMode{
                .optimize_principal_point = true, .optimize_k2 = true, .optimize_tangential = true}
                 .constant_indices()),
            (std::vector<int>{4}));
}

// Gives the message of a ValueError, or the word accepted; another exception type escapes and
// fails the test.
std::string refusal_of(const nlohmann::ordered_json& json) {
  try {
    CeresCalibrationSolverConfig::from_json(json);
  } catch (const ValueError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(CeresCalibrationSolverConfig, ValidationRefusesUnusableSettings) {
  EXPECT_EQ(refusal_of({{"initial_outlier_threshold_px", 1.0}}),
            "initial_outlier_threshold_px (1.0) must be >= final_outlier_threshold_px (2.0)");
  EXPECT_EQ(refusal_of({{"final_outlier_threshold_px", 0}}),
            "final_outlier_threshold_px must be > 0, got 0.0");
  // Both are negative, yet -3.5 is above -4, so the order check alone would pass; the sign check
  // comes first and starts with the initial threshold.
  EXPECT_EQ(
      refusal_of({{"initial_outlier_threshold_px", -3.5}, {"final_outlier_threshold_px", -4}}),
      "initial_outlier_threshold_px must be > 0, got -3.5");
  EXPECT_EQ(refusal_of({{"max_iter", 10}}),
            "CeresCalibrationSolverConfig: unknown field 'max_iter'");
  EXPECT_EQ(refusal_of({{"intrinsics_mode", {{"optimize_k3", true}}}}),
            "IntrinsicsOptimizationMode: unknown field 'optimize_k3'");
  EXPECT_EQ(refusal_of({{"max_iterations", 2.5}}),
            "CeresCalibrationSolverConfig: max_iterations has a value of the wrong type: 2.5");
  // Equal to the default final threshold, the lowest initial value accepted with it.
  EXPECT_EQ(refusal_of({{"initial_outlier_threshold_px", 2.0}}), "accepted");
}

TEST(CeresCalibrationSolverConfig, JsonRoundTrip) {
  CeresCalibrationSolverConfig config;
  config.pin_camera_id = "cam_2";
  config.intrinsics_mode.optimize_k1 = true;
  config.outlier_rejection_iterations = 3;
  config.verbose = false;
  const auto json = config.to_json();
  EXPECT_EQ(json.begin().key(), "max_iterations");
  EXPECT_EQ(json["pin_camera_id"], "cam_2");
  EXPECT_EQ(CeresCalibrationSolverConfig::from_json(json), config);
  EXPECT_EQ(CeresCalibrationSolverConfig::from_json(nlohmann::ordered_json::object()),
            CeresCalibrationSolverConfig{});
  EXPECT_FALSE(CeresCalibrationSolverConfig::from_json({{"pin_camera_id", nullptr}}).pin_camera_id);
}

}  // namespace
}  // namespace quiltra::processing
