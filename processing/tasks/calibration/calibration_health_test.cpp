/*
 * Exercises the board corner pairing, the health report and the comparison of two calibrations on
 * synthetic camera rings with known geometry. Board records are generated from the same cameras
 * that form the good calibration, so its reconstruction error must be almost nil and later errors
 * come from deliberate changes to a copy. The comparison test likewise edits a copy by amounts
 * with round lengths, then checks both the numbers and the exact summary text.
 */
#include "processing/tasks/calibration/calibration_health.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

// A 7x5 board has 6x4 inner corners: 4 rows of 5 horizontal pairs make 20, 3 gaps between rows
// with 6 vertical pairs make 18, 38 together. The smaller board has 4x2 corners: 2·3 + 1·4 = 10.
TEST(CalibrationHealth, CornerPairsOfTheBoard) {
  EXPECT_EQ(
      adjacent_corner_pairs(tracking::CharucoBoardDefinition::create_letter_size_5x3()).size(),
      10u);
  const auto pairs = adjacent_corner_pairs(tracking::CharucoBoardDefinition(7, 5, 58.0));
  EXPECT_EQ(pairs.size(), 38u);
  EXPECT_EQ(pairs[0], (std::pair<int, int>{0, 1}));
  // Indices 0 to 19 are the horizontal pairs, so 20 is the first vertical one; it joins corner 0
  // to corner 6 because a row holds six corners.
  EXPECT_EQ(pairs[20], (std::pair<int, int>{0, 6}));
}

TEST(CalibrationHealth, GoodAndPoorCalibrations) {
  auto cameras = test_rig::camera_ring(3, 1500.0, 1300.0);
  // Must come before the records are made, so that they and the calibration describe the same
  // cameras; the summary check below also expects k1 and k2 to print as zero.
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
  // The 5 passed to synthetic_rows times the board's 38 pairs: 190 distances.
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
  // The records still come from the unchanged cameras, so camera 1 now turns its pixels into wrong
  // rays and the square lengths come out wrong.
  poor.cameras[1].intrinsics.fx *= 1.3;
  poor.cameras[1].intrinsics.fy *= 1.3;
  poor.cameras[1].intrinsics.cx = 0.75 * 1280;
  const auto poor_report = compute_calibration_health(poor, "ceres", &records);
  EXPECT_GT(poor_report.board_reconstruction->mean_abs_error_mm, 1.0);
  EXPECT_LT(poor_report.board_reconstruction->pct_within_1mm, 50.0);
  // A focal length of 1300 px is still plausible for a 1280 px wide image, so this flag misses the
  // 30 % error; the board distances above are what reveal it.
  EXPECT_TRUE(poor_report.per_camera[1].focal_length_reasonable);
  EXPECT_FALSE(poor_report.per_camera[1].principal_point_reasonable);
  EXPECT_NE(poor_report.summary().find("(image: 1280x720)  [✗]"), std::string::npos);

  // Plausibility bounds are strict; fy = 0 gives an infinite ratio; no records, no board part.
  auto bounds = good;
  // 640 is half of the 1280 px width, a value that must already count as implausible.
  bounds.cameras[0].intrinsics.fx = bounds.cameras[0].intrinsics.fy = 640.0;
  bounds.cameras[1].intrinsics.fy = 0.0;
  const auto bounds_report = compute_calibration_health(bounds, "x");
  EXPECT_FALSE(bounds_report.per_camera[0].focal_length_reasonable);
  EXPECT_TRUE(std::isinf(bounds_report.per_camera[1].fx_fy_ratio));
  EXPECT_FALSE(bounds_report.board_reconstruction);
  EXPECT_EQ(bounds_report.summary().find("Board"), std::string::npos);
}

TEST(CalibrationHealth, ComparisonOfTwoCalibrations) {
  auto cameras = test_rig::camera_ring(3, 1500.0, 1300.0);
  const auto board = tracking::CharucoBoardDefinition(7, 5, 58.0);
  const CalibrationResult a{.cameras = cameras, .board = board, .reprojection_error_px = 0.4};
  // b: camera 2 with fx + 3 px, fy + 4 px, cx + 6, cy - 8, moved 10 mm and turned 2 degrees about
  // its own axis through its centre; its cameras listed in another order.
  auto b = a;
  auto& moved = b.cameras[2];
  // Deltas chosen for whole lengths: (3, 4) gives 5 px, (6, -8) gives 10 px, and the shift (0, 6,
  // 8) gives 10 mm.
  moved.intrinsics.fx += 3.0;
  moved.intrinsics.fy += 4.0;
  moved.intrinsics.cx += 6.0;
  moved.intrinsics.cy -= 8.0;
  const Eigen::Vector3d centre = moved.extrinsics.world_position() + Eigen::Vector3d(0, 6, 8);
  // Multiplying from the left turns the camera about its own z axis, so R_b·R_aᵀ is exactly this 2
  // degree rotation.
  const Eigen::Matrix3d turned =
      Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
      moved.extrinsics.rotation_matrix();
  // The translation has to be rebuilt from the turned rotation; keeping the old one would move the
  // centre as well and spoil the 10 mm position delta.
  const Eigen::Vector3d t = -turned * centre;
  const Eigen::Quaterniond q(turned);
  moved.extrinsics = CameraExtrinsics{{q.w(), q.x(), q.y(), q.z()}, {t[0], t[1], t[2]}};
  // Cameras must be paired by id: pairing by list position would compare cam_0 with cam_1 and give
  // them large deltas. Slot 2, which `moved` refers to, stays put.
  std::swap(b.cameras[0], b.cameras[1]);

  const auto comparison = compare_calibration_results(a, b, "anipose", "ceres");
  ASSERT_EQ(comparison.per_camera.size(), 3u);
  const auto& delta = comparison.per_camera[2];
  EXPECT_EQ(delta.camera_id, "cam_2");
  EXPECT_NEAR(delta.focal_length_delta_px, 5.0, 1e-9);
  EXPECT_NEAR(delta.principal_point_delta_px, 10.0, 1e-9);
  EXPECT_NEAR(delta.position_delta_mm, 10.0, 1e-9);
  EXPECT_NEAR(delta.rotation_delta_deg, 2.0, 1e-6);
  // The slope of acos is unbounded near 1: a rounding error of 1e-16 in the cosine becomes about
  // 1.4e-8 rad, or 8e-7 degrees, hence the looser tolerance.
  EXPECT_NEAR(comparison.per_camera[0].rotation_delta_deg, 0.0, 1e-5);  // acos near 1
  EXPECT_NEAR(comparison.max_position_delta_mm, 10.0, 1e-9);
  EXPECT_NEAR(comparison.mean_focal_length_delta_px, 5.0 / 3.0, 1e-9);

  const std::string rule(70, '=');
  const auto summary = comparison.summary();
  // rfind with position 0 can match only at the start, so this asserts that the summary begins
  // with the text.
  EXPECT_EQ(summary.rfind(
                rule + "\nCALIBRATION COMPARISON: anipose vs ceres\n" + rule + "\n--- anipose ---",
                0),
            0u)
      << summary;
  EXPECT_NE(summary.find("\n--- ceres ---\n"), std::string::npos);
  EXPECT_NE(summary.find("\n--- Agreement between solvers ---\n"
                         "  Focal length delta:  mean=1.67px  max=5.00px\n"
                         "  Position delta:      mean=3.33mm  max=10.00mm\n"
                         "  Rotation delta:      mean=0.667deg  max=2.000deg\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\n--- Per-camera deltas ---\n"
                         "  Camera#0: cam_0:  focal=0.00px  principal point=0.00px  "
                         "position=0.00mm  rotation=0.000deg\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  Camera#2: cam_2:  focal=5.00px  principal point=10.00px  "
                         "position=10.00mm  rotation=2.000deg\n" + rule),
            std::string::npos)
      << summary;

  auto other = b;
  // After the swap slot 0 holds cam_1, so b is left with cam_0, cam_2 and cam_9, listed sorted in
  // the message.
  other.cameras[0].id = "cam_9";
  try {
    compare_calibration_results(a, other);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Camera name mismatch: A has ['cam_0', 'cam_1', 'cam_2'], B has ['cam_0', "
                 "'cam_2', 'cam_9']");
  }
}

}  // namespace
}  // namespace quiltra::processing
