#pragma once
// One calibrated pinhole camera: intrinsics with two radial and two tangential distortion
// coefficients (OpenCV's model, k3 = 0) and a world-to-camera pose in millimetres.
//
// Conventions: a world point X (mm) has camera coordinates R·X + t; pixel and camera frames are
// OpenCV's (origin top-left, x right, y down, z along the optical axis); image sizes are
// (width, height) in pixels.

#include <Eigen/Core>
#include <array>
#include <span>
#include <string>

namespace quiltra::processing {

using Matrix34d = Eigen::Matrix<double, 3, 4>;

// Rotation (unit quaternion, scalar first, Hamilton) and translation of the world-to-camera pose.
// The quaternion is neither normalised nor sign-fixed when stored; q and -q denote one rotation.
struct CameraExtrinsics {
  std::array<double, 4> quaternion_wxyz{1.0, 0.0, 0.0, 0.0};
  std::array<double, 3> translation{0.0, 0.0, 0.0};  // mm

  // Any flattened input of 4 (and 3) values; other sizes fail with a ValueError naming the shape.
  static CameraExtrinsics from_values(std::span<const double> quaternion_wxyz,
                                      std::span<const double> translation);
  // OpenCV Rodrigues vector (radians) and translation (mm), each 3 values after flattening.
  static CameraExtrinsics from_rodrigues(std::span<const double> rvec, std::span<const double> tvec);
  static CameraExtrinsics identity() { return {}; }

  // R of the normalised quaternion; a zero quaternion fails with a ValueError here.
  Eigen::Matrix3d rotation_matrix() const;
  Eigen::Vector3d rodrigues_vector() const;
  Eigen::Vector3d translation_vector() const { return {translation[0], translation[1], translation[2]}; }
  // Camera centre in the world, -Rᵀ·t (mm).
  Eigen::Vector3d world_position() const;
  // Rᵀ: camera-to-world rotation; its columns are the camera axes in world coordinates.
  Eigen::Matrix3d world_orientation() const;
  // [R | t].
  Matrix34d pose_matrix() const;
};

struct CameraIntrinsics {
  double fx = 0.0;  // px
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  double k1 = 0.0;
  double k2 = 0.0;
  double p1 = 0.0;
  double p2 = 0.0;

  // [fx, fy, cx, cy, k1, k2, p1, p2].
  std::array<double, 8> to_param_array() const;
  // Exactly 8 values, else ValueError "Expected shape (8,), got (n,)".
  static CameraIntrinsics from_param_array(std::span<const double> params);
  Eigen::Matrix3d to_camera_matrix() const;
  std::array<double, 4> to_dist_coeffs() const { return {k1, k2, p1, p2}; }
  std::array<double, 5> to_dist_coeffs_5() const { return {k1, k2, p1, p2, 0.0}; }
  // Naive start: fx = fy = width, principal point at the image centre, no distortion.
  static CameraIntrinsics from_image_size(int width, int height);
  // camera_matrix is row-major and must hold 3 × 3 values (rows, cols give its shape); the first
  // four distortion entries give k1, k2, p1, p2 (missing ones 0.0, further ones ignored).
  static CameraIntrinsics from_camera_matrix_and_dist(std::span<const double> camera_matrix,
                                                      int rows, int cols,
                                                      std::span<const double> dist_coeffs);
};

struct CameraModel {
  std::string id;
  int index = 0;
  std::array<int, 2> image_size{0, 0};  // (width, height) px
  CameraIntrinsics intrinsics;
  CameraExtrinsics extrinsics;
  // As read from a calibration file; informational only (every computation uses `extrinsics`).
  std::array<double, 3> world_position{0.0, 0.0, 0.0};
  Eigen::Matrix3d world_orientation = Eigen::Matrix3d::Identity();

  // P = K·[R | t]: homogeneous world points (mm) to homogeneous pixels, without distortion.
  Matrix34d projection_matrix() const;
  // Multi-line listing headed "CameraModel:", every float with six decimals.
  std::string to_string() const;
};

}  // namespace quiltra::processing
