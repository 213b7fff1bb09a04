#pragma once
// Test-only: a rig the default solver can represent exactly, its naive starting copy, and the
// comparison of solved cameras with the truth in camera 0's frame.

#include <gtest/gtest.h>

#include <vector>

#include "processing/testing/rig_accuracy.h"
#include "processing/testing/solver_inputs.h"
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

// Positions (mm), rotations (degrees) and focal lengths (fraction) in camera 0's frame.
inline void expect_rig_matches(const std::vector<CameraModel>& solved,
                               const std::vector<CameraModel>& truth, double position_mm,
                               double rotation_deg, double focal_fraction) {
  ASSERT_EQ(solved.size(), truth.size());
  const auto accuracy = rig_accuracy(solved, truth);
  EXPECT_LT(accuracy.position_mm, position_mm);
  EXPECT_LT(accuracy.rotation_deg, rotation_deg);
  EXPECT_LT(accuracy.focal_fraction, focal_fraction);
}

}  // namespace quiltra::processing::test_rig
