#pragma once
// Test-only: how far a solved rig lies from the true one, both expressed in their first camera's
// frame (the board fixes the scale, so positions compare in millimetres).

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"

namespace quiltra::processing::test_rig {

struct RigAccuracy {
  double focal_fraction = 0.0;  // largest |f / f_true − 1| over fx and fy
  double position_mm = 0.0;     // largest camera-centre error
  double rotation_deg = 0.0;    // largest rotation error
};

inline RigAccuracy rig_accuracy(const std::vector<CameraModel>& solved,
                                const std::vector<CameraModel>& truth) {
  auto relative_to_first = [](const std::vector<CameraModel>& cameras, std::size_t c) {
    const Eigen::Matrix3d r0 = cameras[0].extrinsics.rotation_matrix();
    const Eigen::Matrix3d r = cameras[c].extrinsics.rotation_matrix() * r0.transpose();
    const Eigen::Vector3d t =
        cameras[c].extrinsics.translation_vector() - r * cameras[0].extrinsics.translation_vector();
    return std::pair{r, Eigen::Vector3d(-r.transpose() * t)};
  };
  RigAccuracy accuracy;
  for (std::size_t c = 0; c < truth.size(); ++c) {
    const auto [solved_r, solved_centre] = relative_to_first(solved, c);
    const auto [true_r, true_centre] = relative_to_first(truth, c);
    accuracy.focal_fraction = std::max(
        {accuracy.focal_fraction, std::abs(solved[c].intrinsics.fx / truth[c].intrinsics.fx - 1.0),
         std::abs(solved[c].intrinsics.fy / truth[c].intrinsics.fy - 1.0)});
    accuracy.position_mm = std::max(accuracy.position_mm, (solved_centre - true_centre).norm());
    const Eigen::AngleAxisd error(solved_r * true_r.transpose());
    accuracy.rotation_deg =
        std::max(accuracy.rotation_deg, error.angle() * 180.0 / std::numbers::pi);
  }
  return accuracy;
}

}  // namespace quiltra::processing::test_rig
