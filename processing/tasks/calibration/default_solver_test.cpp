/*
 * Checks the calibration solver against synthetic rigs whose true cameras are known. The tests
 * solve noisy board views from a rough copy of the rig, pin camera 0 and compare relative poses,
 * and match the text of the errors that bad input raises. The solver changes its cameras in place,
 * so each test keeps the truth or an earlier copy to compare with.
 */
#include "processing/tasks/calibration/default_solver.h"

#include <gtest/gtest.h>

#include "processing/testing/synthetic_board.h"
#include "processing/testing/solver_checks.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

using test_rig::expect_rig_matches;
using test_rig::naive_copy;
using test_rig::solvable_rig;

TEST(DefaultSolver, RecoversAKnownRigFromNoisyBoardObservations) {
  const auto truth = solvable_rig(4);
  const auto board = tracking::CharucoBoardDefinition(7, 5, 58.0);
  auto rows = test_rig::synthetic_rows(truth, board, 120, 0.5, 0.15, 31);
  auto cameras = naive_copy(truth);
  std::mt19937_64 rng(7);
  const auto result = calibrate_cameras_from_rows(cameras, rows, board, rng);
  EXPECT_LT(result.error_px, 1.0);
  EXPECT_EQ(result.frame_numbers.size(), 120u);
  expect_rig_matches(cameras, truth, 5.0, 0.5, 0.01);
  // Each camera is held to camera 0's k1, so this relies on the rig giving all its cameras the
  // same distortion.
  for (const auto& camera : cameras)
    EXPECT_NEAR(camera.intrinsics.k1, truth[0].intrinsics.k1, 0.05);
}

TEST(DefaultSolver, PinningMakesCameraZeroTheWorld) {
  auto cameras = solvable_rig(3);
  const auto before = cameras;
  pin_camera_zero_to_origin(cameras);
  EXPECT_TRUE(cameras[0].extrinsics.rodrigues_vector().isZero(1e-12));
  EXPECT_TRUE(cameras[0].extrinsics.translation_vector().isZero(1e-9));
  // Relative poses are unchanged.
  auto relative = [](const CameraModel& a, const CameraModel& b) {
    // b · a⁻¹ takes points from a's camera frame to b's. A change of world W cancels,
    // (b·W)·(a·W)⁻¹ = b·a⁻¹, so pinning must leave it as it was.
    Transform ta = Transform::Identity();
    Transform tb = Transform::Identity();
    ta.topRows<3>() = a.extrinsics.pose_matrix();
    tb.topRows<3>() = b.extrinsics.pose_matrix();
    return Transform(tb * ta.inverse());
  };
  EXPECT_TRUE(relative(cameras[1], cameras[2]).isApprox(relative(before[1], before[2]), 1e-9));
}

TEST(DefaultSolver, FailuresNameTheProblem) {
  const auto truth = solvable_rig(2);
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  std::mt19937_64 rng(1);
  // A 4 × 3 board has 6 corners: never enough for the initial camera matrix.
  const auto small = tracking::CharucoBoardDefinition(4, 3, 58.0);
  auto small_rows = test_rig::synthetic_rows(truth, small, 10, 0.3, 0.0, 2);
  auto cameras = naive_copy(truth);
  EXPECT_EQ(message([&] { calibrate_cameras_from_rows(cameras, small_rows, small, rng); }),
            "No valid calibration points for camera 0 (need >= 7)");
  // One detection list against two cameras: the expected text shows that the counts are compared
  // before the corner check.
  auto one_list = std::vector<std::vector<CharucoSolverRow>>(1);
  EXPECT_EQ(message([&] { calibrate_cameras_from_rows(cameras, one_list, small, rng); }),
            "Detection count (1) != camera count (2)");
  // A single camera has no camera pair: the camera graph has no root.
  const auto board = tracking::CharucoBoardDefinition(7, 5, 58.0);
  auto single = naive_copy(solvable_rig(1));
  auto single_rows = test_rig::synthetic_rows(solvable_rig(2), board, 10, 0.3, 0.0, 3);
  // Cutting the rows to one list matches the single camera, so the count check passes and the
  // missing pair is what fails.
  single_rows.resize(1);
  EXPECT_NE(message([&] {
              calibrate_cameras_from_rows(single, single_rows, board, rng);
            }).find("at least two cameras"),
            std::string::npos);

  BundleAdjustmentOptions options;
  options.error_threshold = 0.0;
  EXPECT_EQ(message([&] { options.validate(); }), "error_threshold must be > 0, got 0");
}

}  // namespace
}  // namespace quiltra::processing
