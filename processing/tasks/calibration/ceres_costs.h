#pragma once
// Cost functions of the Ceres calibration solver, with analytic Jacobians.
//
// Parameter blocks: a camera's world-to-camera pose as a quaternion (w, x, y, z) and a translation
// (mm), its intrinsics [fx, fy, cx, cy, k1, k2, p1, p2], and a board frame's board-to-world pose as
// a quaternion and a translation (mm). Quaternions are normalised before use, and their Jacobians
// are taken with respect to the four stored coefficients (through the normalisation); a quaternion
// manifold maps them to the rotation's three degrees of freedom.

#include <ceres/sized_cost_function.h>

#include <Eigen/Core>
#include <array>
#include <span>

namespace quiltra::processing {

// A point at this depth (mm) or less cannot be projected by a camera.
inline constexpr double MIN_POINT_DEPTH_MM = 1e-6;
// Residual of each pixel axis for a point at or behind a camera's centre plane, plus the depth it
// lacks: large and pushing the point in front, so a solve never gains by moving points behind.
inline constexpr double BEHIND_CAMERA_RESIDUAL_PX = 100.0;
// Reprojection error counted for such a point when outliers are chosen.
inline constexpr double BEHIND_CAMERA_ERROR_PX = 1000000.0;

// OpenCV's model with k3 = 0: pixel of a point in camera coordinates (in front of the camera).
Eigen::Vector2d project_with_intrinsics(const Eigen::Vector3d& point_in_camera,
                                        const double* intrinsics);

// Euclidean pixel distance between `observed_px` and the projection of `point_in_board` through
// the board and camera poses; BEHIND_CAMERA_ERROR_PX at depth MIN_POINT_DEPTH_MM or less.
double charuco_reprojection_error_px(const double* camera_quaternion,
                                     const double* camera_translation, const double* intrinsics,
                                     const double* board_quaternion,
                                     const double* board_translation,
                                     const Eigen::Vector3d& point_in_board,
                                     const Eigen::Vector2d& observed_px);

// weight × (observed − projected) for one board corner seen by one camera. Blocks: camera
// quaternion (4), camera translation (3), intrinsics (8), board quaternion (4), board
// translation (3).
class CharucoReprojectionCost : public ceres::SizedCostFunction<2, 4, 3, 8, 4, 3> {
 public:
  CharucoReprojectionCost(const Eigen::Vector2d& observed_px, const Eigen::Vector3d& point_in_board,
                          double weight = 1.0)
      : observed_px_(observed_px), point_in_board_(point_in_board), weight_(weight) {}

  static ceres::CostFunction* Create(const Eigen::Vector2d& observed_px,
                                     const Eigen::Vector3d& point_in_board, double weight = 1.0) {
    return new CharucoReprojectionCost(observed_px, point_in_board, weight);
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Vector2d observed_px_;
  Eigen::Vector3d point_in_board_;
  double weight_;
};

// weight × (current − first) for the 8 intrinsics; Jacobian weight × identity.
class IntrinsicsPriorCost : public ceres::SizedCostFunction<8, 8> {
 public:
  // Exactly 8 values, else ValueError "Expected shape (8,), got (n,)".
  explicit IntrinsicsPriorCost(std::span<const double> initial_intrinsics, double weight = 0.01);

  static ceres::CostFunction* Create(std::span<const double> initial_intrinsics,
                                     double weight = 0.01) {
    return new IntrinsicsPriorCost(initial_intrinsics, weight);
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  std::array<double, 8> initial_;
  double weight_;
};

}  // namespace quiltra::processing
