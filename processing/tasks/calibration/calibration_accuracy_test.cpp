// Both solvers at their default settings on takes of the default 5 × 3 board (54 mm squares) as a
// user records them: 3 and 4 cameras, 1 px RMS corner noise, several takes each. Every take must
// give focal lengths within 1 %, camera positions within 5 mm and rotations within 0.5° of the
// truth (relative to the first camera); a take that cannot determine the rig must fail.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <numbers>

#include "processing/tasks/calibration/ceres_calibration.h"
#include "processing/tasks/calibration/default_solver.h"
#include "processing/testing/board_take.h"
#include "processing/testing/rig_accuracy.h"
#include "processing/testing/solver_inputs.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

const auto kLetterBoard = tracking::CharucoBoardDefinition::create_letter_size_5x3();
constexpr double kNoiseRmsPx = 1.0;
// 300 frames as a user records them; the default solver takes about 0.3 s and the Ceres solver
// about 1 s per take.
constexpr int kFrames = 300;

enum class Solver { kDefault, kCeres };

std::vector<CameraModel> solve(Solver solver, const std::vector<CameraModel>& truth,
                               const std::vector<std::vector<test_rig::CornerDetections>>& take,
                               std::uint64_t seed, const IntrinsicsOptimizationMode& mode = {}) {
  auto rows = test_rig::rows_of(take, kLetterBoard);
  if (solver == Solver::kDefault) {
    auto cameras = test_rig::naive_copy(truth);
    std::mt19937_64 rng(seed);
    calibrate_cameras_from_rows(cameras, rows, kLetterBoard, rng);
    return cameras;
  }
  const auto inputs = test_rig::ceres_camera_inputs(truth);
  CeresCalibrationSolverConfig config;
  config.verbose = false;  // progress printing only
  config.intrinsics_mode = mode;

  const auto records = test_rig::synthetic_records(truth, rows);
  return run_ceres_calibration(kLetterBoard, records, inputs.sizes, inputs.indices, inputs.ids, config)
      .result.cameras;
}

struct TakeCase {
  Solver solver;
  int cameras;
  std::uint32_t seed;
};

class CalibrationAccuracy : public ::testing::TestWithParam<TakeCase> {};

TEST_P(CalibrationAccuracy, DefaultBoardTakeGivesTheRig) {
  const auto [solver, n_cameras, seed] = GetParam();
  const auto take = test_rig::board_take(n_cameras, kLetterBoard, kFrames, kNoiseRmsPx, seed);
  const auto solved = solve(solver, take.truth, take.detections, seed);
  const auto accuracy = test_rig::rig_accuracy(solved, take.truth);
  std::printf("focal %.3f %%, position %.2f mm, rotation %.3f deg\n",
              100.0 * accuracy.focal_fraction, accuracy.position_mm, accuracy.rotation_deg);
  EXPECT_LT(accuracy.focal_fraction, 0.01);
  EXPECT_LT(accuracy.position_mm, 5.0);
  EXPECT_LT(accuracy.rotation_deg, 0.5);
}

std::vector<TakeCase> take_cases() {
  std::vector<TakeCase> cases;
  for (const Solver solver : {Solver::kDefault, Solver::kCeres}) {
    for (const int cameras : {3, 4}) {
      for (const std::uint32_t seed : {11u, 12u, 13u}) cases.push_back({solver, cameras, seed});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Takes, CalibrationAccuracy, ::testing::ValuesIn(take_cases()),
                         [](const ::testing::TestParamInfo<TakeCase>& info) {
                           return std::string(info.param.solver == Solver::kDefault ? "Default"
                                                                                    : "Ceres") +
                                  std::to_string(info.param.cameras) + "Cameras" + "Seed" +
                                  std::to_string(info.param.seed);
                         });

std::string failure_of(Solver solver, const std::vector<CameraModel>& truth,
                       const std::vector<std::vector<test_rig::CornerDetections>>& take) {
  try {
    const auto solved = solve(solver, truth, take, 1);
    const auto accuracy = test_rig::rig_accuracy(solved, truth);
    return fmt::format("success: focal {:.2f} %, position {:.1f} mm, rotation {:.2f} deg",
                       100.0 * accuracy.focal_fraction, accuracy.position_mm,
                       accuracy.rotation_deg);
  } catch (const std::exception& error) {
    return error.what();
  }
}

// With every intrinsic freed, the small default board's views cannot separate the principal point
// and distortion from each camera's rotation: the Ceres solver refuses such a take rather than
// return a rig that misses the accuracy above.
TEST(CalibrationAccuracy, CeresWithEveryIntrinsicFreedIsAccurateOrRefused) {
  const IntrinsicsOptimizationMode every_intrinsic{.optimize_focal_length = true,
                                                   .optimize_principal_point = true,
                                                   .optimize_k1 = true,
                                                   .optimize_k2 = true,
                                                   .optimize_tangential = true};
  for (const int cameras : {3, 4}) {
    SCOPED_TRACE(fmt::format("{} cameras", cameras));
    const auto take = test_rig::board_take(cameras, kLetterBoard, kFrames, kNoiseRmsPx, 12);
    try {
      const auto solved = solve(Solver::kCeres, take.truth, take.detections, 12, every_intrinsic);
      const auto accuracy = test_rig::rig_accuracy(solved, take.truth);
      EXPECT_LT(accuracy.focal_fraction, 0.01);
      EXPECT_LT(accuracy.position_mm, 5.0);
      EXPECT_LT(accuracy.rotation_deg, 0.5);
    } catch (const RuntimeError& error) {
      EXPECT_EQ(std::string(error.what())
                    .rfind("Calibration failed: the board views do not "
                           "determine ",
                           0),
                0u)
          << error.what();
    }
  }
}

TEST(CalibrationAccuracy, DegenerateTakesFail) {
  // One camera never sees the board.
  auto take = test_rig::board_take(3, kLetterBoard, 120, kNoiseRmsPx, 5);
  for (auto& frame : take.detections) frame[2] = {};
  EXPECT_EQ(failure_of(Solver::kDefault, take.truth, take.detections),
            "No valid calibration points for camera 2 (need >= 7)");
  EXPECT_EQ(failure_of(Solver::kCeres, take.truth, take.detections),
            "Camera 'cam_2' has zero observations");

  // Cameras side by side, all looking straight at a board that only slides and turns in one
  // plane facing them: nothing tells the focal length from the distance.
  std::vector<CameraModel> parallel = test_rig::arc_rig(3);
  for (std::size_t c = 0; c < parallel.size(); ++c) {
    parallel[c].extrinsics = test_rig::look_at(Eigen::Vector3d(250.0 * c, 0.0, 1000.0),
                                               Eigen::Vector3d(250.0 * c, 1000.0, 1000.0));
  }
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> slide(-150.0, 150.0);
  std::uniform_real_distribution<double> turn(-0.6, 0.6);
  const Triangulator projector(parallel);
  std::vector<std::vector<test_rig::CornerDetections>> frontal;
  for (int f = 0; f < 120; ++f) {
    // Board x along world x, board y down (world −z), its back toward +y.
    Eigen::Matrix3d facing;
    facing << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    Transform pose = Transform::Identity();
    pose.topLeftCorner<3, 3>() =
        facing * Eigen::AngleAxisd(turn(rng), Eigen::Vector3d::UnitZ()).matrix();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(250.0 + slide(rng), 800.0, 1000.0 + slide(rng));
    frontal.push_back(test_rig::view_board(projector, parallel, kLetterBoard, pose,
                                           kNoiseRmsPx / std::numbers::sqrt2, 0.0, rng));
  }
  for (const Solver solver : {Solver::kDefault, Solver::kCeres}) {
    const auto failure = failure_of(solver, parallel, frontal);
    EXPECT_NE(failure.find("the board views do not determine the focal length of camera"),
              std::string::npos)
        << failure;
  }
}

}  // namespace
}  // namespace quiltra::processing
