#pragma once
// Test-only: a rig the default solver can represent exactly, its naive starting copy, and the
// comparison of solved cameras with the truth in camera 0's frame.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <vector>

#include "processing/tasks/calibration/default_solver.h"
#include "processing/testing/synthetic_rig.h"

namespace quiltra::processing::test_rig {

// Principal point at the image centre, fx = fy, k1 only.
inline std::vector<CameraModel> solvable_rig(int n) {
  auto cameras = camera_ring(n, 1500.0, 1300.0);
  for (auto& camera : cameras) {
    camera.intrinsics.cx = camera.image_size[0] / 2.0;
    camera.intrinsics.cy = camera.image_size[1] / 2.0;
    camera.intrinsics.fy = camera.intrinsics.fx;
    camera.intrinsics.k2 = camera.intrinsics.p1 = camera.intrinsics.p2 = 0.0;
  }
  return cameras;
}

// Solver cameras start naive: size only, identity pose.
inline std::vector<CameraModel> naive_copy(const std::vector<CameraModel>& truth) {
  auto cameras = truth;
  for (auto& camera : cameras) {
    camera.intrinsics =
        CameraIntrinsics::from_image_size(camera.image_size[0], camera.image_size[1]);
    camera.extrinsics = CameraExtrinsics::identity();
  }
  return cameras;
}

// Positions (mm), rotations (degrees) and focal lengths (fraction) in camera 0's frame.
inline void expect_rig_matches(std::vector<CameraModel> solved, std::vector<CameraModel> truth,
                               double position_mm, double rotation_deg, double focal_fraction) {
  ASSERT_EQ(solved.size(), truth.size());
  pin_camera_zero_to_origin(solved);
  pin_camera_zero_to_origin(truth);
  for (std::size_t c = 0; c < truth.size(); ++c) {
    const double position_error =
        (solved[c].extrinsics.world_position() - truth[c].extrinsics.world_position()).norm();
    const Eigen::AngleAxisd rotation_error(solved[c].extrinsics.rotation_matrix() *
                                           truth[c].extrinsics.rotation_matrix().transpose());
    EXPECT_LT(position_error, position_mm) << "camera " << c;
    EXPECT_LT(rotation_error.angle() * 180.0 / M_PI, rotation_deg) << "camera " << c;
    EXPECT_NEAR(solved[c].intrinsics.fx / truth[c].intrinsics.fx, 1.0, focal_fraction)
        << "camera " << c;
  }
}

}  // namespace quiltra::processing::test_rig
