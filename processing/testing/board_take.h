#pragma once
// Test-only: a calibration take as a user records it. Distortion-free cameras (square pixels,
// principal point at the image centre, 1280 × 720) on an arc in front of a person who waves the
// board at them: every frame the board faces somewhere into the arc, tilted and turned at random;
// a camera detects it only from the front, at most 70° off its normal, and only the corners inside
// its image; pixel noise on every corner. The truth stays apart from the detections.

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"

namespace quiltra::processing::test_rig {

struct BoardTake {
  std::vector<CameraModel> truth;
  std::vector<std::vector<CornerDetections>> detections;  // [frame][camera]
};

constexpr double kTakeMaxViewAngleDeg = 70.0;

inline double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// `n_cameras` cameras spread over 120° of azimuth, 0.9 m from the target at 1 m height, looking
// slightly down at it; focal lengths 1000 px and up.
inline std::vector<CameraModel> arc_rig(int n_cameras) {
  const Eigen::Vector3d target(0.0, 0.0, 1000.0);
  std::vector<CameraModel> cameras;
  for (int i = 0; i < n_cameras; ++i) {
    const double azimuth = radians(-45.0 + 90.0 * i / (n_cameras - 1));
    const Eigen::Vector3d centre(900.0 * std::cos(azimuth), 900.0 * std::sin(azimuth),
                                 1250.0 + 50.0 * i);
    CameraModel camera;
    camera.id = "cam_" + std::to_string(i);
    camera.index = i;
    camera.image_size = {1280, 720};
    const double focal = 1000.0 + 40.0 * i;
    camera.intrinsics = {.fx = focal, .fy = focal, .cx = 640.0, .cy = 360.0};
    camera.extrinsics = look_at(centre, target);
    cameras.push_back(camera);
  }
  return cameras;
}

// The board's pose in one frame: its front toward a random direction of the arc (±70° azimuth,
// −10° to 35° elevation), turned up to ±45° in its plane, its centre within ±150 mm of the target.
inline Transform waved_board_pose(const tracking::CharucoBoardDefinition& board,
                                  std::mt19937& rng) {
  std::uniform_real_distribution<double> azimuth(-60.0, 60.0);
  std::uniform_real_distribution<double> elevation(-10.0, 35.0);
  std::uniform_real_distribution<double> turn(-45.0, 45.0);
  std::uniform_real_distribution<double> offset(-150.0, 150.0);
  const double a = radians(azimuth(rng));
  const double e = radians(elevation(rng));
  const Eigen::Vector3d toward_viewer(std::cos(e) * std::cos(a), std::cos(e) * std::sin(a),
                                      std::sin(e));
  const Eigen::Vector3d z = -toward_viewer;  // the board's z axis points away from its front
  const Eigen::Vector3d x0 = Eigen::Vector3d::UnitZ().cross(z).normalized();
  const Eigen::Matrix3d upright = (Eigen::Matrix3d() << x0, z.cross(x0), z).finished();
  const Eigen::Matrix3d rotation =
      upright * Eigen::AngleAxisd(radians(turn(rng)), Eigen::Vector3d::UnitZ()).matrix();
  // Place the board's middle (not corner 0) near the target.
  const Eigen::Vector3d middle((board.squares_x - 2) * board.square_length_mm / 2.0,
                               (board.squares_y - 2) * board.square_length_mm / 2.0, 0.0);
  const Eigen::Vector3d centre(300.0 + offset(rng), offset(rng), 1000.0 + offset(rng));
  Transform pose = Transform::Identity();
  pose.topLeftCorner<3, 3>() = rotation;
  pose.block<3, 1>(0, 3) = centre - rotation * middle;
  return pose;
}

// `noise_rms_px` is the RMS length of the pixel error of a corner (isotropic Gaussian, each axis
// noise_rms_px / √2).
inline BoardTake board_take(int n_cameras, const tracking::CharucoBoardDefinition& board,
                            int n_frames, double noise_rms_px, std::uint32_t seed) {
  BoardTake take{arc_rig(n_cameras), {}};
  std::mt19937 rng(seed);
  const Triangulator projector(take.truth);
  for (int f = 0; f < n_frames; ++f) {
    take.detections.push_back(view_board(projector, take.truth, board, waved_board_pose(board, rng),
                                         noise_rms_px / std::numbers::sqrt2, 0.0, rng,
                                         kTakeMaxViewAngleDeg));
  }
  return take;
}

}  // namespace quiltra::processing::test_rig
