/*
 * Computes residuals and hand-derived Jacobians for camera calibration: the pixel error of a board
 * corner, and a pull of the intrinsics toward their starting values. A corner goes from board to
 * world to camera coordinates, then through lens distortion to a pixel. The Jacobians follow the
 * chain rule: project gives the derivative by camera point, and the rotations carry it on to the
 * pose blocks. charuco_reprojection_error_px takes the same path without weight or derivatives.
 */
#include "processing/tasks/calibration/ceres_costs.h"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <algorithm>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

using Matrix34r = Eigen::Matrix<double, 3, 4, Eigen::RowMajor>;
using Matrix23r = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using Matrix28r = Eigen::Matrix<double, 2, 8, Eigen::RowMajor>;

// Cross-product matrix: skew(v) * u equals v × u. Rotation::jacobian subtracts it, because the
// derivative of u × v by u is −skew(v).
Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// A rotation given by a stored quaternion (w, x, y, z) of any non-zero norm.
struct Rotation {
  Eigen::Vector4d unit;  // normalised (w, x, y, z)
  double norm = 0.0;
  Eigen::Matrix3d matrix;

  // Returns false for a zero norm, and the negated test catches NaN too. In that case unit and
  // matrix stay unset, so callers must stop there.
  static bool from(const double* q, Rotation& out) {
    out.norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(out.norm > 0.0)) return false;
    out.unit = Eigen::Vector4d(q[0], q[1], q[2], q[3]) / out.norm;
    out.matrix =
        Eigen::Quaterniond(out.unit[0], out.unit[1], out.unit[2], out.unit[3]).toRotationMatrix();
    return true;
  }

  // d(R·v)/dq with respect to the stored coefficients. With p a unit quaternion (w, u),
  // R(p)·v = (w² − |u|²)·v + 2(u·v)·u + 2w·(u × v) is quadratic in p; the normalisation
  // q ↦ q/|q| contributes (I − p·pᵀ)/|q|, and by homogeneity J_quad(p)·p = 2·R·v.
  Matrix34r jacobian(const Eigen::Vector3d& v) const {
    const double w = unit[0];
    const Eigen::Vector3d u = unit.tail<3>();
    Matrix34r quad;
    quad.col(0) = 2.0 * (w * v + u.cross(v));
    quad.rightCols<3>() = 2.0 * (u * v.transpose() - v * u.transpose() +
                                 u.dot(v) * Eigen::Matrix3d::Identity() - w * skew(v));
    // Removes the part along the quaternion itself, since scaling q does not change the rotation.
    // For q = (2, 0, 0, 0) and v = (1, 0, 0), the first column of quad and the subtracted term are
    // both (2, 0, 0), so the w derivative is zero.
    return (quad - 2.0 * (matrix * v) * unit.transpose()) / norm;
  }
};

// Pixel of a point in camera coordinates, with the derivatives of the pixel with respect to the
// point and to the intrinsics when asked for.
Eigen::Vector2d project(const Eigen::Vector3d& p, const double* k, Matrix23r* d_point,
                        Matrix28r* d_intrinsics) {
  const double fx = k[0], fy = k[1], cx = k[2], cy = k[3];
  const double k1 = k[4], k2 = k[5], p1 = k[6], p2 = k[7];
  // Divides by depth with no check here, so callers must rule out zero or negative depth first.
  const double x = p.x() / p.z();
  const double y = p.y() / p.z();
  const double r2 = x * x + y * y;
  // With k1 = -0.08, the other coefficients zero, x = 0.1 and y = 0, r2 is 0.01, radial is 0.9992
  // and xd is 0.09992; fx = 1000 and cx = 640 then give pixel column 739.92.
  const double radial = 1.0 + k1 * r2 + k2 * r2 * r2;
  const double xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
  const double yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
  if (d_point != nullptr) {
    const double dradial_dr2 = k1 + 2.0 * k2 * r2;  // ∂radial/∂r², with ∂r²/∂x = 2x
    Eigen::Matrix2d d_distorted;                    // ∂(xd, yd)/∂(x, y)
    d_distorted << radial + 2.0 * x * x * dradial_dr2 + 2.0 * p1 * y + 6.0 * p2 * x,
        2.0 * x * y * dradial_dr2 + 2.0 * p1 * x + 2.0 * p2 * y,
        2.0 * x * y * dradial_dr2 + 2.0 * p1 * x + 2.0 * p2 * y,
        radial + 2.0 * y * y * dradial_dr2 + 6.0 * p1 * y + 2.0 * p2 * x;
    Matrix23r d_normalised;  // ∂(x, y)/∂(X, Y, Z)
    d_normalised << 1.0 / p.z(), 0.0, -x / p.z(), 0.0, 1.0 / p.z(), -y / p.z();
    *d_point = Eigen::Vector2d(fx, fy).asDiagonal() * d_distorted * d_normalised;
  }
  // Columns follow the order of k. The focal columns hold the distorted xd and yd, as fx and fy
  // scale the point after distortion.
  if (d_intrinsics != nullptr) {
    *d_intrinsics << xd, 0.0, 1.0, 0.0, fx * x * r2, fx * x * r2 * r2, fx * 2.0 * x * y,
        fx * (r2 + 2.0 * x * x),  //
        0.0, yd, 0.0, 1.0, fy * y * r2, fy * y * r2 * r2, fy * (r2 + 2.0 * y * y), fy * 2.0 * x * y;
  }
  return {fx * xd + cx, fy * yd + cy};
}

}  // namespace

Eigen::Vector2d project_with_intrinsics(const Eigen::Vector3d& point_in_camera,
                                        const double* intrinsics) {
  return project(point_in_camera, intrinsics, nullptr, nullptr);
}

double charuco_reprojection_error_px(const double* camera_quaternion,
                                     const double* camera_translation, const double* intrinsics,
                                     const double* board_quaternion,
                                     const double* board_translation,
                                     const Eigen::Vector3d& point_in_board,
                                     const Eigen::Vector2d& observed_px) {
  const Eigen::Quaterniond board(board_quaternion[0], board_quaternion[1], board_quaternion[2],
                                 board_quaternion[3]);
  const Eigen::Quaterniond camera(camera_quaternion[0], camera_quaternion[1], camera_quaternion[2],
                                  camera_quaternion[3]);
  const Eigen::Vector3d world =
      board.normalized() * point_in_board + Eigen::Map<const Eigen::Vector3d>(board_translation);
  const Eigen::Vector3d in_camera =
      camera.normalized() * world + Eigen::Map<const Eigen::Vector3d>(camera_translation);
  if (in_camera.z() <= MIN_POINT_DEPTH_MM) return BEHIND_CAMERA_ERROR_PX;
  return (observed_px - project_with_intrinsics(in_camera, intrinsics)).norm();
}

bool CharucoReprojectionCost::Evaluate(double const* const* parameters, double* residuals,
                                       double** jacobians) const {
  Rotation camera;
  Rotation board;
  // False tells Ceres that the evaluation failed; no residual has been written by then.
  if (!Rotation::from(parameters[0], camera) || !Rotation::from(parameters[3], board)) {
    return false;
  }
  const Eigen::Map<const Eigen::Vector3d> camera_translation(parameters[1]);
  const Eigen::Map<const Eigen::Vector3d> board_translation(parameters[4]);
  const double* intrinsics = parameters[2];
  const Eigen::Vector3d world = board.matrix * point_in_board_ + board_translation;
  const Eigen::Vector3d in_camera = camera.matrix * world + camera_translation;

  // ∂residual/∂(camera point) and ∂residual/∂intrinsics.
  Matrix23r d_point;
  Matrix28r d_intrinsics;
  const bool in_front = in_camera.z() > MIN_POINT_DEPTH_MM;
  Eigen::Map<Eigen::Vector2d> residual(residuals);
  if (in_front) {
    const bool want_derivatives = jacobians != nullptr;
    residual = weight_ *
               (observed_px_ - project(in_camera, intrinsics, want_derivatives ? &d_point : nullptr,
                                       want_derivatives ? &d_intrinsics : nullptr));
    if (want_derivatives) {
      d_point *= -weight_;
      d_intrinsics *= -weight_;
    }
  } else {
    // At weight 1 and depth -1500 both residuals are 100 + 1500.000001 = 1600.000001. They fall as
    // depth grows, which gives the solver a slope toward the front.
    residual.setConstant(weight_ *
                         (BEHIND_CAMERA_RESIDUAL_PX + (MIN_POINT_DEPTH_MM - in_camera.z())));
    // Only depth matters here, so just the Z column is non-zero. Filling d_point lets the chain
    // rule below serve both branches.
    d_point << 0.0, 0.0, -weight_, 0.0, 0.0, -weight_;
    d_intrinsics.setZero();
  }
  if (jacobians == nullptr) return true;
  using Matrix24r = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
  // Ceres passes a null entry for a block whose derivative it does not need, so each is tested
  // separately. The maps are row-major, the layout Ceres expects.
  if (jacobians[0] != nullptr) {
    Eigen::Map<Matrix24r> d_camera_quaternion(jacobians[0]);
    d_camera_quaternion = d_point * camera.jacobian(world);
  }
  if (jacobians[1] != nullptr) {
    Eigen::Map<Matrix23r> d_camera_translation(jacobians[1]);
    d_camera_translation = d_point;
  }
  if (jacobians[2] != nullptr) {
    Eigen::Map<Matrix28r> d_camera_intrinsics(jacobians[2]);
    d_camera_intrinsics = d_intrinsics;
  }
  if (jacobians[3] != nullptr) {
    Eigen::Map<Matrix24r> d_board_quaternion(jacobians[3]);
    // The board pose acts before the camera rotation, so its derivatives pass through
    // camera.matrix; those of the camera blocks do not.
    d_board_quaternion = d_point * camera.matrix * board.jacobian(point_in_board_);
  }
  if (jacobians[4] != nullptr) {
    Eigen::Map<Matrix23r> d_board_translation(jacobians[4]);
    d_board_translation = d_point * camera.matrix;
  }
  return true;
}

IntrinsicsPriorCost::IntrinsicsPriorCost(std::span<const double> initial_intrinsics, double weight)
    : weight_(weight) {
  // Checked before the copy, which would write past initial_ if the span were longer.
  if (initial_intrinsics.size() != initial_.size()) {
    throw ValueError(fmt::format("Expected shape (8,), got ({},)", initial_intrinsics.size()));
  }
  std::copy(initial_intrinsics.begin(), initial_intrinsics.end(), initial_.begin());
}

bool IntrinsicsPriorCost::Evaluate(double const* const* parameters, double* residuals,
                                   double** jacobians) const {
  // One weight covers pixels and distortion coefficients alike: at 0.01, a 100 px shift in fx
  // gives a residual of 1, while a 0.1 change in k1 gives 0.001.
  for (int i = 0; i < 8; ++i) residuals[i] = weight_ * (parameters[0][i] - initial_[i]);
  if (jacobians != nullptr && jacobians[0] != nullptr) {
    Eigen::Map<Eigen::Matrix<double, 8, 8, Eigen::RowMajor>> jacobian(jacobians[0]);
    jacobian = weight_ * Eigen::Matrix<double, 8, 8>::Identity();
  }
  return true;
}

}  // namespace quiltra::processing
