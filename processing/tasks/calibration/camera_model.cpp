/*
 * Converts camera parameters between the forms used by the solver, OpenCV, the calibration file
 * and people. Extrinsics are held as a quaternion and a translation that map world to camera;
 * rotation matrix, rotation vector and world pose are worked out from them on each call.
 * Intrinsics move between named fields, an eight-value array and a 3x3 matrix. The projection
 * matrix joins the two halves and leaves lens distortion out.
 */
#include "processing/tasks/calibration/camera_model.h"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

void require_size(std::span<const double> values, std::size_t expected, std::string_view what) {
  if (values.size() != expected) {
    throw ValueError(fmt::format("{} must have shape ({},), got ({},)", what, expected, values.size()));
  }
}

}  // namespace

// The quaternion is stored as given, w first and without normalising; rotation_matrix() takes care
// of the length.
CameraExtrinsics CameraExtrinsics::from_values(std::span<const double> quaternion_wxyz,
                                               std::span<const double> translation) {
  require_size(quaternion_wxyz, 4, "Quaternion");
  require_size(translation, 3, "Translation");
  CameraExtrinsics extrinsics;
  std::copy(quaternion_wxyz.begin(), quaternion_wxyz.end(), extrinsics.quaternion_wxyz.begin());
  std::copy(translation.begin(), translation.end(), extrinsics.translation.begin());
  return extrinsics;
}

// The vector's direction is the axis and its length the angle in radians: (0, 0, pi/2) is a
// quarter turn about z and gives about (0.7071, 0, 0, 0.7071). The length of tvec is checked in
// from_values.
CameraExtrinsics CameraExtrinsics::from_rodrigues(std::span<const double> rvec,
                                                  std::span<const double> tvec) {
  if (rvec.size() != 3) {
    throw ValueError(fmt::format("Rodrigues vector must have shape (3,), got ({},)", rvec.size()));
  }
  cv::Mat rotation;
  cv::Rodrigues(cv::Vec3d(rvec[0], rvec[1], rvec[2]), rotation);
  Eigen::Matrix3d r;
  cv::cv2eigen(rotation, r);
  const Eigen::Quaterniond q(r);
  // Spelled out by component because Eigen stores x, y, z, w internally, so copying coeffs() would
  // put w last.
  const std::array<double, 4> wxyz{q.w(), q.x(), q.y(), q.z()};
  return from_values(wxyz, tvec);
}

Eigen::Matrix3d CameraExtrinsics::rotation_matrix() const {
  Eigen::Quaterniond q(quaternion_wxyz[0], quaternion_wxyz[1], quaternion_wxyz[2],
                       quaternion_wxyz[3]);
  const double norm = q.norm();
  // Written as a negated comparison so that a NaN norm is refused too.
  if (!(norm > 0.0)) throw ValueError("Quaternion has zero norm; cannot build a rotation");
  // Scales a local copy; the stored quaternion keeps its length. (2, 0, 0, 0) therefore gives the
  // identity.
  q.coeffs() /= norm;
  return q.toRotationMatrix();
}

Eigen::Vector3d CameraExtrinsics::rodrigues_vector() const {
  cv::Mat rotation;
  cv::eigen2cv(rotation_matrix(), rotation);
  cv::Vec3d rvec;
  cv::Rodrigues(rotation, rvec);
  return {rvec[0], rvec[1], rvec[2]};
}

// Solves R x + t = 0 for x, the world point that lands on the camera's origin. With no rotation
// and t = (0, 0, 100) the camera sits at (0, 0, -100).
Eigen::Vector3d CameraExtrinsics::world_position() const {
  return -rotation_matrix().transpose() * translation_vector();
}

// For a rotation the transpose is the inverse, so this maps camera axes to world axes.
Eigen::Matrix3d CameraExtrinsics::world_orientation() const {
  return rotation_matrix().transpose();
}

Matrix34d CameraExtrinsics::pose_matrix() const {
  Matrix34d m;
  m.leftCols<3>() = rotation_matrix();
  m.col(3) = translation_vector();
  return m;
}

// from_param_array reads the same order, so a change here must be made there as well.
std::array<double, 8> CameraIntrinsics::to_param_array() const {
  return {fx, fy, cx, cy, k1, k2, p1, p2};
}

CameraIntrinsics CameraIntrinsics::from_param_array(std::span<const double> params) {
  if (params.size() != 8) {
    throw ValueError(fmt::format("Expected shape (8,), got ({},)", params.size()));
  }
  // Filled by position, which ties this line to the order in which the struct declares its fields.
  return {params[0], params[1], params[2], params[3], params[4], params[5], params[6], params[7]};
}

Eigen::Matrix3d CameraIntrinsics::to_camera_matrix() const {
  Eigen::Matrix3d k;
  k << fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0;
  return k;
}

// A starting guess with the width as focal length on both axes: 1280x720 gives fx = fy = 1280, cx
// = 640, cy = 360. Distortion keeps its defaults.
CameraIntrinsics CameraIntrinsics::from_image_size(int width, int height) {
  return {.fx = static_cast<double>(width),
          .fy = static_cast<double>(width),
          .cx = width / 2.0,
          .cy = height / 2.0};
}

CameraIntrinsics CameraIntrinsics::from_camera_matrix_and_dist(std::span<const double> camera_matrix,
                                                               int rows, int cols,
                                                               std::span<const double> dist_coeffs) {
  if (rows != 3 || cols != 3 || camera_matrix.size() != 9) {
    throw ValueError(fmt::format("camera_matrix shape ({}, {}), expected (3, 3)", rows, cols));
  }
  // Missing coefficients count as zero, so a one-value list is accepted; values after the fourth
  // are ignored.
  auto coefficient = [&](std::size_t i) { return i < dist_coeffs.size() ? dist_coeffs[i] : 0.0; };
  // The matrix is read row by row: entries 0 and 4 are the focal lengths, 2 and 5 the principal
  // point. The other entries are not looked at.
  return {camera_matrix[0], camera_matrix[4], camera_matrix[2], camera_matrix[5],
          coefficient(0),   coefficient(1),   coefficient(2),   coefficient(3)};
}

// Takes a homogeneous world point to pixels after division by the third component.
Matrix34d CameraModel::projection_matrix() const {
  return intrinsics.to_camera_matrix() * extrinsics.pose_matrix();
}

std::string CameraModel::to_string() const {
  const auto& in = intrinsics;
  const auto& q = extrinsics.quaternion_wxyz;
  const auto& t = extrinsics.translation;
  // Throws ValueError for a zero quaternion, so such a camera cannot be printed.
  const Eigen::Matrix3d r = extrinsics.rotation_matrix();
  auto row = [](const auto& m, int i) {
    return fmt::format("[{:.6f}, {:.6f}, {:.6f}]", m(i, 0), m(i, 1), m(i, 2));
  };
  std::string text = "CameraModel:\n";
  text += fmt::format("  id: {}\n  index: {}\n", id, index);
  text += fmt::format("  image_size: {} x {} pixels\n", image_size[0], image_size[1]);
  text += fmt::format(
      "  intrinsics:\n    fx: {:.6f}\n    fy: {:.6f}\n    cx: {:.6f}\n    cy: {:.6f}\n"
      "    k1: {:.6f}\n    k2: {:.6f}\n    p1: {:.6f}\n    p2: {:.6f}\n",
      in.fx, in.fy, in.cx, in.cy, in.k1, in.k2, in.p1, in.p2);
  text += fmt::format("  quaternion_wxyz: [{:.6f}, {:.6f}, {:.6f}, {:.6f}]\n", q[0], q[1], q[2], q[3]);
  text += fmt::format("  translation (mm): [{:.6f}, {:.6f}, {:.6f}]\n", t[0], t[1], t[2]);
  text += fmt::format("  rotation R (world→camera):\n    {}\n    {}\n    {}\n", row(r, 0), row(r, 1),
                      row(r, 2));
  // This is the stored field, not the value computed from the extrinsics, so the text shows a
  // mismatch between the two if one was changed alone.
  const auto& p = world_position;
  text += fmt::format("  world_position (mm): [{:.6f}, {:.6f}, {:.6f}]\n", p[0], p[1], p[2]);
  text += fmt::format("  world_position (m): [{:.6f}, {:.6f}, {:.6f}]\n", p[0] / 1000.0,
                      p[1] / 1000.0, p[2] / 1000.0);
  text += fmt::format("  world_orientation (camera→world):\n    {}\n    {}\n    {}", row(world_orientation, 0),
                      row(world_orientation, 1), row(world_orientation, 2));
  return text;
}

}  // namespace quiltra::processing
