#include "processing/tasks/calibration/calibration_health.h"

#include <gtest/gtest.h>

#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"

namespace quiltra::processing {
namespace {

TEST(CalibrationHealth, CornerPairsOfTheBoard) {
  EXPECT_EQ(
      adjacent_corner_pairs(tracking::CharucoBoardDefinition::create_letter_size_5x3()).size(),
      10u);
  const auto pairs = adjacent_corner_pairs(tracking::CharucoBoardDefinition(7, 5, 58.0));
  EXPECT_EQ(pairs.size(), 38u);
  EXPECT_EQ(pairs[0], (std::pair<int, int>{0, 1}));
  EXPECT_EQ(pairs[20], (std::pair<int, int>{0, 6}));
}

TEST(CalibrationHealth, GoodAndPoorCalibrations) {
  auto cameras = test_rig::camera_ring(3, 1500.0, 1300.0);
  for (auto& camera : cameras)
    camera.intrinsics.k1 = camera.intrinsics.k2 = camera.intrinsics.p1 = camera.intrinsics.p2 = 0.0;
  const auto board = tracking::CharucoBoardDefinition(7, 5, 58.0);
  const auto rows = test_rig::synthetic_rows(cameras, board, 5, 0.0, 0.0, 4);
  const auto records = test_rig::synthetic_records(cameras, rows);
  CalibrationResult good{.cameras = cameras,
                         .board = board,
                         .reprojection_error_px = 0.31234,
                         .time_seconds = 12.345,
                         .n_observations_used = 15};
  const auto report = compute_calibration_health(good, "anipose", &records);
  ASSERT_TRUE(report.board_reconstruction);
  EXPECT_EQ(report.board_reconstruction->n_distance_measurements, 5 * 38);
  EXPECT_LT(report.board_reconstruction->max_abs_error_mm, 1e-6);
  EXPECT_EQ(report.board_reconstruction->pct_within_1mm, 100.0);
  const std::string summary = report.summary();
  EXPECT_EQ(summary.substr(0, summary.find("  Board")),
            "--- anipose ---\n  Reprojection error: 0.3123px (15 obs used, 0 rejected)\n  Solver "
            "time: 12.35s\n");
  EXPECT_NE(
      summary.find(
          "  Camera#0: cam_0:\n    Focal length:    fx=1000.0  fy=1005.0  (fx/fy=0.995)  [✓]\n"
          "    Principal point: cx=640.0  cy=360.0  (image: 1280x720)  [✓]\n"
          "    Distortion:      k1=0.0000  k2=0.0000"),
      std::string::npos)
      << summary;
  EXPECT_NE(summary.find("    Within 1mm: 100.0%  Within 5mm: 100.0%"), std::string::npos)
      << summary;

  // A poor calibration: one camera's focal length 30 % off and its principal point at 3/4 width.
  auto poor = good;
  poor.cameras[1].intrinsics.fx *= 1.3;
  poor.cameras[1].intrinsics.fy *= 1.3;
  poor.cameras[1].intrinsics.cx = 0.75 * 1280;
  const auto poor_report = compute_calibration_health(poor, "ceres", &records);
  EXPECT_GT(poor_report.board_reconstruction->mean_abs_error_mm, 1.0);
  EXPECT_LT(poor_report.board_reconstruction->pct_within_1mm, 50.0);
  EXPECT_TRUE(poor_report.per_camera[1].focal_length_reasonable);
  EXPECT_FALSE(poor_report.per_camera[1].principal_point_reasonable);
  EXPECT_NE(poor_report.summary().find("(image: 1280x720)  [✗]"), std::string::npos);

  // Plausibility bounds are strict; fy = 0 gives an infinite ratio; no records, no board part.
  auto bounds = good;
  bounds.cameras[0].intrinsics.fx = bounds.cameras[0].intrinsics.fy = 640.0;
  bounds.cameras[1].intrinsics.fy = 0.0;
  const auto bounds_report = compute_calibration_health(bounds, "x");
  EXPECT_FALSE(bounds_report.per_camera[0].focal_length_reasonable);
  EXPECT_TRUE(std::isinf(bounds_report.per_camera[1].fx_fy_ratio));
  EXPECT_FALSE(bounds_report.board_reconstruction);
  EXPECT_EQ(bounds_report.summary().find("Board"), std::string::npos);
}

}  // namespace
}  // namespace quiltra::processing
