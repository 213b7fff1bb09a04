/*
 * Turns 2-D observations into 3-D points, either by solving a DLT over several cameras or, with
 * one camera, by laying the image into a vertical plane. The multi-camera functions here flatten
 * their input into interleaved x, y values and leave the solving, error measure and subset search
 * to the detail kernel. The outlier-rejecting variant solves with every camera first and searches
 * subsets when that answer misses the target. The planar functions flip y so that up in the image
 * is up in space, and they set the second coordinate to 0.
 */
#include "processing/tasks/triangulation/triangulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "processing/tasks/triangulation/dlt_kernel.h"
#include "runtime/errors.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;

// The kernel takes a list of camera indices to use; for n = 3 this is {0, 1, 2}, meaning no camera
// is left out.
std::vector<int> all_cameras(std::size_t n) {
  std::vector<int> cams(n);
  std::iota(cams.begin(), cams.end(), 0);
  return cams;
}

// The kernel is handed raw pointers without lengths, so unequal counts have to be refused before
// any call to it.
void require_matching_cameras(std::size_t n_points, std::size_t n_mats) {
  if (n_points != n_mats) {
    throw ValueError(
        fmt::format("Got {} observations for {} extrinsics matrices", n_points, n_mats));
  }
}

}  // namespace

std::string shape_text(std::span<const std::int64_t> shape) {
  // A one-element tuple keeps its trailing comma in Python, while an empty shape falls through and
  // prints "()".
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

std::vector<std::int64_t> TriangulationResult::points_3d_shape() const {
  if (single_frame) return {n_points, 3};
  return {n_frames, n_points, 3};
}

std::vector<std::int64_t> TriangulationResult::per_camera_weights_shape() const {
  if (single_frame) return {n_points, n_cameras};
  return {n_frames, n_points, n_cameras};
}

// The camera axis comes first here but last in the weights, so an index into one array does not
// fit the other.
std::vector<std::int64_t> TriangulationResult::reprojection_error_shape() const {
  if (single_frame) return {n_cameras, n_points};
  return {n_cameras, n_frames, n_points};
}

Eigen::Vector3d triangulate_simple(std::span<const Eigen::Vector2d> points,
                                   std::span<const Matrix34d> extrinsics_mats) {
  require_matching_cameras(points.size(), extrinsics_mats.size());
  std::vector<double> xy(2 * points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    xy[2 * i] = points[i].x();
    xy[2 * i + 1] = points[i].y();
  }
  const auto cams = all_cameras(points.size());
  return detail::dlt(xy.data(), extrinsics_mats.data(), cams);
}

std::vector<Eigen::Vector3d> triangulate_simple_batch(std::span<const double> points_batch,
                                                      std::span<const Matrix34d> extrinsics_mats) {
  const std::size_t per_point = 2 * extrinsics_mats.size();
  // Testing for zero first keeps the modulo from dividing by zero when there are no cameras. With
  // 3 cameras a point takes 6 values, so 24 values make 4 points.
  if (per_point == 0 || points_batch.size() % per_point != 0) {
    throw ValueError(fmt::format("points_batch of {} values is not P × {} × 2", points_batch.size(),
                                 extrinsics_mats.size()));
  }
  const auto cams = all_cameras(extrinsics_mats.size());
  std::vector<Eigen::Vector3d> points(points_batch.size() / per_point);
  for (std::size_t p = 0; p < points.size(); ++p) {
    points[p] = detail::dlt(points_batch.data() + p * per_point, extrinsics_mats.data(), cams);
  }
  return points;
}

Eigen::Vector2d project_point_to_camera(const Eigen::Vector3d& point_3d,
                                        const Matrix34d& extrinsics_mat) {
  // The third component is the depth in the camera's frame; dividing by it gives normalised
  // coordinates, not pixels.
  const Eigen::Vector3d p = extrinsics_mat.leftCols<3>() * point_3d + extrinsics_mat.col(3);
  return p.head<2>() / p[2];
}

OutlierRejectionResult triangulate_with_outlier_rejection(
    std::span<const Eigen::Vector2d> points_2d, std::span<const Matrix34d> extrinsics_mats,
    int minimum_cameras_for_triangulation, int maximum_cameras_to_drop,
    double target_reprojection_error) {
  require_matching_cameras(points_2d.size(), extrinsics_mats.size());
  const std::size_t n = points_2d.size();
  std::vector<double> xy(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    xy[2 * i] = points_2d[i].x();
    xy[2 * i + 1] = points_2d[i].y();
  }
  const auto cams = all_cameras(n);
  OutlierRejectionResult result{detail::dlt(xy.data(), extrinsics_mats.data(), cams),
                                std::vector<double>(n, 1.0)};
  const double default_error =
      detail::mean_error(result.point, xy.data(), extrinsics_mats.data(), cams);
  // Good enough with all cameras: the weights stay at 1.0. A NaN error fails this comparison and
  // so goes on to the search.
  if (default_error < target_reprojection_error) return result;
  const auto plan = detail::plan_subsets(static_cast<int>(n), minimum_cameras_for_triangulation,
                                         maximum_cameras_to_drop);
  detail::subset_search(xy.data(), extrinsics_mats.data(), cams, plan, result.point, default_error,
                        target_reprojection_error, detail::SearchMode::kSinglePoint, result.point,
                        result.weights);
  return result;
}

NamedPoints3d project_2d_observation_to_3d(const tracking::Observation& observation) {
  const auto keypoints = observation.to_keypoints();
  const double height = observation.image_size[0];
  const double width = observation.image_size[1];
  NamedPoints3d points;
  for (int i = 0; i < keypoints.n_points(); ++i) {
    const double x = keypoints.xyz()(i, 0);
    const double y = keypoints.xyz()(i, 1);
    if (std::isnan(x) || std::isnan(y)) continue;
    std::string_view name = keypoints.names()[i];
    // Only the first dot counts: "body.nose" becomes "nose", and "a.b.c" becomes "b.c". If two
    // points end up with the same name, the later one replaces the earlier.
    if (const auto dot = name.find('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    // In an image 640 wide and 480 high, the pixel (400, 100) becomes (80, 0, 380).
    points.insert_or_assign(name, {x - width / 2.0, 0.0, height - y});
  }
  return points;
}

TriangulationResult project_2d_batch_to_3d(const ArrayView& data2d) {
  if (data2d.shape.size() != 3 || data2d.shape[2] != 2) {
    throw ValueError(fmt::format("Expected data2d of shape (n_frames, n_points, 2), got {}",
                                 shape_text(data2d.shape)));
  }
  const auto n_frames = data2d.shape[0];
  const auto n_points = data2d.shape[1];
  const auto values = data2d.values;
  double min_x = std::numeric_limits<double>::infinity();
  double max_x = -min_x;
  double max_y = -min_x;
  bool any_x = false;
  bool any_y = false;
  // x and y are tracked separately, so an x whose y is NaN still widens the x range although its
  // point is dropped below.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    if (!std::isnan(values[i])) {
      min_x = std::min(min_x, values[i]);
      max_x = std::max(max_x, values[i]);
      any_x = true;
    }
    if (!std::isnan(values[i + 1])) {
      max_y = std::max(max_y, values[i + 1]);
      any_y = true;
    }
  }
  // One centre and one floor serve the whole recording, so movement between frames is kept. With x
  // from 100 to 500 and a largest y of 400, the pixel (450, 150) becomes (150, 0, 250).
  const double u_mid = any_x ? (max_x + min_x) / 2.0 : NaN;
  const double v_max = any_y ? max_y : NaN;

  TriangulationResult result;
  result.n_frames = n_frames;
  result.n_points = n_points;
  // With a camera axis of length 1, one value per frame and point fills both the weights and the
  // errors, whatever the axis order.
  result.n_cameras = 1;
  const auto count = static_cast<std::size_t>(n_frames * n_points);
  result.points_3d.resize(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const double x = values[2 * i];
    const double y = values[2 * i + 1];
    const bool missing = std::isnan(x) || std::isnan(y);
    result.points_3d[3 * i] = missing ? NaN : x - u_mid;
    result.points_3d[3 * i + 1] = missing ? NaN : 0.0;
    result.points_3d[3 * i + 2] = missing ? NaN : v_max - y;
  }
  result.per_camera_weights.assign(count, 1.0);
  result.reprojection_error.assign(count, 0.0);
  return result;
}

}  // namespace quiltra::processing
