#pragma once
// Triangulation primitives: the DLT on normalised image coordinates, solved by SVD; the
// subset-ensemble outlier rejection; the planar stand-in for a single camera.
//
// Normalised coordinates are (X_cam/Z_cam, Y_cam/Z_cam) after undistortion; a camera's "extrinsics
// matrix" is its 3 × 4 world-to-camera [R | t] (mm). Arrays are C-order doubles.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

// A read-only C-order array of doubles and its shape.
struct ArrayView {
  std::span<const double> values;
  std::vector<std::int64_t> shape;
};

// Camera id → frames × points × 2 (or × 3) pixel array, in the caller's order.
using CameraArrays = std::vector<std::pair<std::string, ArrayView>>;

// Shape written the way Python prints a tuple: "(3,)", "(2, 4, 2)".
std::string shape_text(std::span<const std::int64_t> shape);

// Output of a triangulation. Single-frame input: points × 3, points × cameras, cameras × points;
// multi-frame input: frames × points × 3, frames × points × cameras, cameras × frames × points.
struct TriangulationResult {
  bool single_frame = false;
  std::int64_t n_frames = 0;
  std::int64_t n_points = 0;
  std::int64_t n_cameras = 0;
  std::vector<double> points_3d;           // mm; NaN where too few valid cameras
  std::vector<double> per_camera_weights;  // NaN where a camera did not see a point
  std::vector<double> reprojection_error;  // px (normalised units for normalised input)

  std::vector<std::int64_t> points_3d_shape() const;
  std::vector<std::int64_t> per_camera_weights_shape() const;
  std::vector<std::int64_t> reprojection_error_shape() const;
};

// Point name → position (mm, or pixels on the planar path), in the order points were given.
using NamedPoints3d = tracking::OrderedMap<std::array<double, 3>>;

// One frame's output of live triangulation: no NaN in `points` (a failed point is absent);
// `errors_px` holds each point's mean reprojection error, absent on the single-camera path.
struct AngulationResult {
  NamedPoints3d points;
  std::optional<tracking::OrderedMap<double>> errors_px;
};

// One point from N ≥ 2 cameras. No guard for a vanishing homogeneous coordinate (non-finite
// result).
Eigen::Vector3d triangulate_simple(std::span<const Eigen::Vector2d> points,
                                   std::span<const Matrix34d> extrinsics_mats);

// points_batch: P × N × 2 (all valid) → P points, each as triangulate_simple would give.
std::vector<Eigen::Vector3d> triangulate_simple_batch(std::span<const double> points_batch,
                                                      std::span<const Matrix34d> extrinsics_mats);

// M·[X; 1] divided by its third component.
Eigen::Vector2d project_point_to_camera(const Eigen::Vector3d& point_3d,
                                        const Matrix34d& extrinsics_mat);

struct OutlierRejectionResult {
  Eigen::Vector3d point;
  std::vector<double> weights;  // one per camera; not normalised to sum 1
};

// Subset-ensemble triangulation of one point seen by every given camera: candidates leaving out
// up to maximum_cameras_to_drop cameras are blended with weights exp(-5·error/target).
OutlierRejectionResult triangulate_with_outlier_rejection(
    std::span<const Eigen::Vector2d> points_2d, std::span<const Matrix34d> extrinsics_mats,
    int minimum_cameras_for_triangulation = 2, int maximum_cameras_to_drop = 2,
    double target_reprojection_error = 0.02);

// One camera's frame placed in the x–z plane: every point with known x and y, named without its
// stage prefix (up to the first '.'), becomes (x − width / 2, 0, height − y).
NamedPoints3d project_2d_observation_to_3d(const tracking::Observation& observation);

// One camera's recording (frames × points × 2 pixels) placed in the x–z plane: (x − u_mid, 0,
// v_max − y), with u_mid the middle of the x range and v_max the largest y over all frames.
TriangulationResult project_2d_batch_to_3d(const ArrayView& data2d);

}  // namespace quiltra::processing
