#pragma once
// Test-only: a ring of calibrated cameras looking at a common target, and projection of world
// points through them. Header-only, shared by the triangulation and calibration tests and benches.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"

namespace quiltra::processing::test_rig {

// World-to-camera pose of a camera at `centre` looking at `target`, world +z up (OpenCV axes).
inline CameraExtrinsics look_at(const Eigen::Vector3d& centre, const Eigen::Vector3d& target) {
  const Eigen::Vector3d z = (target - centre).normalized();
  const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d r;
  r.row(0) = x;
  r.row(1) = y;
  r.row(2) = z;
  const Eigen::Quaterniond q(r);
  const Eigen::Vector3d t = -r * centre;
  return CameraExtrinsics{{q.w(), q.x(), q.y(), q.z()}, {t[0], t[1], t[2]}};
}

// n cameras on a circle of `radius_mm` at `height_mm`, looking at (0, 0, 1000) mm, with mild and
// slightly different distortion each.
inline std::vector<CameraModel> camera_ring(int n, double radius_mm = 3000.0,
                                            double height_mm = 1500.0) {
  std::vector<CameraModel> cameras;
  for (int i = 0; i < n; ++i) {
    const double angle = 2.0 * std::numbers::pi * i / n + 0.3;
    const Eigen::Vector3d centre(radius_mm * std::cos(angle), radius_mm * std::sin(angle),
                                 height_mm + 100.0 * i);
    CameraModel camera;
    camera.id = "cam_" + std::to_string(i);
    camera.index = i;
    camera.image_size = {1280, 720};
    camera.intrinsics = {.fx = 1000.0 + 20.0 * i, .fy = 1005.0 + 20.0 * i, .cx = 640.0 + i,
                         .cy = 360.0 - i, .k1 = -0.08 + 0.01 * i, .k2 = 0.01, .p1 = 0.0005,
                         .p2 = -0.0003};
    camera.extrinsics = look_at(centre, Eigen::Vector3d(0.0, 0.0, 1000.0));
    cameras.push_back(camera);
  }
  return cameras;
}

// Points uniformly in a cube of side `side_mm` centred on (0, 0, 1000) mm, as P × 3 values.
inline std::vector<double> random_points(int count, std::uint32_t seed, double side_mm = 1000.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-side_mm / 2.0, side_mm / 2.0);
  std::vector<double> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(u(rng));
    points.push_back(u(rng));
    points.push_back(1000.0 + u(rng));
  }
  return points;
}

}  // namespace quiltra::processing::test_rig
