/*
 * Holds a fixed, ordered set of calibrated cameras and converts between 3-D points and their 2-D
 * observations in both directions. Both triangulate overloads check the input's shape, reduce it
 * to one pointer per camera and hand over to triangulate_observations. That method undistorts,
 * solves and measures errors chunk by chunk. Camera position in the constructor's list is the
 * index used throughout: for the cached matrices, the input blocks and the camera axes of the
 * results. Projection goes through OpenCV with distortion, and the error functions at the end
 * build on it.
 */
#include "processing/tasks/triangulation/triangulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <opencv2/calib3d.hpp>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/calibration/camera_id_resolution.h"
#include "processing/tasks/triangulation/dlt_kernel.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

auto& triangulator_logger = runtime::get_logger("processing.triangulation.triangulator");

using runtime::NaN;

std::vector<std::string> ids_of(const std::vector<CameraModel>& cameras) {
  std::vector<std::string> ids;
  ids.reserve(cameras.size());
  for (const auto& camera : cameras) ids.push_back(camera.id);
  return ids;
}

// The array is flat, so divisibility by 3 is all that can be checked; an empty array passes as
// zero points.
void require_points_shape(std::span<const double> points_3d) {
  if (points_3d.size() % 3 != 0) {
    throw ValueError(
        fmt::format("points_3d must have shape (n_points, 3), got {} values", points_3d.size()));
  }
}

}  // namespace

Triangulator::Triangulator(std::vector<CameraModel> cameras) : cameras_(std::move(cameras)) {
  if (cameras_.size() < 2) {
    throw ValueError(
        fmt::format("Triangulator requires at least 2 cameras, got {}", cameras_.size()));
  }
  // Reads the member from here on, because the parameter has been moved from. The vectors filled
  // below run parallel to cameras_ and must stay the same length and order.
  camera_ids_ = ids_of(cameras_);
  for (const auto& camera : cameras_) {
    // The same pose is kept in two forms: the 3 × 4 matrix for the DLT and for normalised
    // projection, and the rotation and translation vectors for cv::projectPoints.
    pose_matrices_.push_back(camera.extrinsics.pose_matrix());
    const Eigen::Vector3d r = camera.extrinsics.rodrigues_vector();
    const auto& t = camera.extrinsics.translation;
    rvecs_.emplace_back(r[0], r[1], r[2]);
    tvecs_.emplace_back(t[0], t[1], t[2]);
    const auto& in = camera.intrinsics;
    camera_matrices_.emplace_back(in.fx, 0.0, in.cx, 0.0, in.fy, in.cy, 0.0, 0.0, 1.0);
    // OpenCV expects the coefficients in exactly this order: two radial, then two tangential.
    dist_coeffs_.emplace_back(in.k1, in.k2, in.p1, in.p2);
  }
}

Triangulator Triangulator::from_calibration_result(const CalibrationResult& calibration) {
  return Triangulator(calibration.cameras);
}

// The new triangulator follows the order of camera_ids, not that of the calibration. It stops at
// the first unknown id, and fewer than two ids fail in the constructor.
Triangulator Triangulator::from_calibration_for_cameras(const CalibrationResult& calibration,
                                                        std::span<const std::string> camera_ids) {
  std::vector<CameraModel> cameras;
  for (const auto& id : camera_ids) {
    auto it = std::find_if(calibration.cameras.begin(), calibration.cameras.end(),
                           [&](const CameraModel& camera) { return camera.id == id; });
    if (it == calibration.cameras.end()) {
      throw KeyError(fmt::format("Camera '{}' not found in calibration. Calibration contains: {}",
                                 id, format_name_list(calibration.camera_ids())));
    }
    cameras.push_back(*it);
  }
  return Triangulator(std::move(cameras));
}

Triangulator Triangulator::from_anipose_calibration_toml(const std::filesystem::path& path) {
  return from_calibration_result(CalibrationResult::load_anipose_toml(path));
}

Triangulator Triangulator::subset(std::span<const std::string> camera_ids) const {
  // Unknown ids are gathered before throwing, so that one message names them all.
  std::vector<std::string> missing;
  std::vector<CameraModel> cameras;
  for (const auto& id : camera_ids) {
    auto it = std::find(camera_ids_.begin(), camera_ids_.end(), id);
    if (it == camera_ids_.end()) {
      missing.push_back(id);
    } else {
      cameras.push_back(cameras_[it - camera_ids_.begin()]);
    }
  }
  if (!missing.empty()) {
    throw KeyError(fmt::format("Unknown cameras: {}. Known: {}", format_name_list(missing),
                               format_name_list(camera_ids_)));
  }
  return Triangulator(std::move(cameras));
}

void Triangulator::project_camera(int camera, std::span<const double> points_3d,
                                  double* pixels) const {
  const std::size_t n = points_3d.size() / 3;
  if (n == 0) return;
  // Both headers wrap the caller's memory without copying. The const_cast is needed because
  // cv::Mat takes a mutable pointer, though the points serve purely as input. The output header
  // already has the right size and type, so OpenCV writes straight into pixels instead of
  // allocating a new buffer.
  const cv::Mat object(static_cast<int>(n), 1, CV_64FC3, const_cast<double*>(points_3d.data()));
  cv::Mat image(static_cast<int>(n), 1, CV_64FC2, pixels);
  cv::projectPoints(object, rvecs_[camera], tvecs_[camera], camera_matrices_[camera],
                    dist_coeffs_[camera], image);
  // Setting NaN explicitly makes a missing point project to NaN whatever OpenCV computed for it;
  // the error step relies on that.
  for (std::size_t p = 0; p < n; ++p) {
    if (std::isnan(points_3d[3 * p]) || std::isnan(points_3d[3 * p + 1]) ||
        std::isnan(points_3d[3 * p + 2])) {
      pixels[2 * p] = NaN;
      pixels[2 * p + 1] = NaN;
    }
  }
}

std::vector<double> Triangulator::project(std::span<const double> points_3d) const {
  require_points_shape(points_3d);
  const std::size_t n = points_3d.size() / 3;
  std::vector<double> projected(cameras_.size() * n * 2, NaN);
  // The result is cameras × points × 2, so with 12 points camera 1 starts at value 24.
  for (int c = 0; c < n_cameras(); ++c) project_camera(c, points_3d, projected.data() + c * n * 2);
  return projected;
}

void Triangulator::check_camera_order(
    std::optional<std::span<const std::string>> camera_order) const {
  if (!camera_order) return;
  // Passing both end iterators makes a different length a mismatch too, not just a different id.
  if (!std::equal(camera_order->begin(), camera_order->end(), camera_ids_.begin(),
                  camera_ids_.end())) {
    const std::vector<std::string> given(camera_order->begin(), camera_order->end());
    throw ValueError(fmt::format("camera_order {} does not match the triangulator's cameras {}",
                                 format_name_list(given), format_name_list(camera_ids_)));
  }
}

TriangulationResult Triangulator::triangulate(
    const ArrayView& data2d, const TriangulationConfig& config, bool assume_undistorted_normalized,
    std::optional<std::span<const std::string>> camera_order) const {
  check_camera_order(camera_order);
  const auto& shape = data2d.shape;
  if (shape.size() != 3 && shape.size() != 4) {
    throw ValueError(fmt::format(
        "data2d must have shape (n_cams, n_points, 2|3) or (n_cams, n_frames, n_points, 2|3), "
        "got {}",
        shape_text(shape)));
  }
  if (shape[0] != n_cameras()) {
    throw ValueError(
        fmt::format("data2d has {} cameras but triangulator has {}", shape[0], n_cameras()));
  }
  // A third value per observation is allowed but not read: it only widens the stride from one
  // observation to the next.
  const std::int64_t depth = shape.back();
  if (depth != 2 && depth != 3) {
    throw ValueError(
        fmt::format("data2d's last axis must be 2 or 3, got shape {}", shape_text(shape)));
  }
  const bool single_frame = shape.size() == 3;
  const std::int64_t n_frames = single_frame ? 1 : shape[1];
  const std::int64_t n_points = shape[shape.size() - 2];
  const auto n = static_cast<std::size_t>(n_frames * n_points);
  // Raw pointers are taken from this array below, so its length must match the shape. For shape
  // (3, 4, 5, 2) there are 20 points per camera and 3 × 20 × 2 = 120 values, with camera 1
  // starting at 40.
  if (data2d.values.size() != cameras_.size() * n * depth) {
    throw ValueError(fmt::format("data2d holds {} values, but its shape {} needs {}",
                                 data2d.values.size(), shape_text(shape),
                                 cameras_.size() * n * depth));
  }
  std::vector<CameraObservations> per_camera;
  for (int c = 0; c < n_cameras(); ++c) {
    per_camera.push_back({data2d.values.data() + c * n * depth, static_cast<std::size_t>(depth)});
  }
  return triangulate_observations(per_camera, !assume_undistorted_normalized, n_frames, n_points,
                                  single_frame, config);
}

// The map may cover just some of the cameras and list them in any order. The result still has an
// entry for every camera of the triangulator.
TriangulationResult Triangulator::triangulate(
    const CameraArrays& data2d, const TriangulationConfig& config,
    bool assume_undistorted_normalized,
    std::optional<std::span<const std::string>> camera_order) const {
  check_camera_order(camera_order);
  for (const auto& [camera_id, array] : data2d) {
    if (std::find(camera_ids_.begin(), camera_ids_.end(), camera_id) == camera_ids_.end()) {
      throw KeyError(fmt::format("Camera '{}' not found in triangulator. Known cameras: {}",
                                 camera_id, format_name_list(camera_ids_)));
    }
  }
  // Must come before front(), which is undefined on an empty vector.
  if (data2d.empty()) {
    throw ValueError("data2d dict must hold at least one camera of shape (n_frames, n_points, 2)");
  }
  const auto& first_shape = data2d.front().second.shape;
  if (first_shape.size() != 3 || first_shape[2] != 2) {
    throw ValueError(
        fmt::format("data2d dict values must have shape (n_frames, n_points, 2), got {}",
                    shape_text(first_shape)));
  }
  const std::int64_t n_frames = first_shape[0];
  const std::int64_t n_points = first_shape[1];
  const auto n = static_cast<std::size_t>(n_frames * n_points);
  // A camera without data keeps its null pointer, which the later stages skip, so its weights and
  // errors stay NaN.
  std::vector<CameraObservations> per_camera(cameras_.size(), {nullptr, 2});
  for (const auto& [camera_id, array] : data2d) {
    if (array.shape != first_shape || array.values.size() != n * 2) {
      throw ValueError(fmt::format("Camera '{}' has shape {}, expected ({}, {}, 2)", camera_id,
                                   shape_text(array.shape), n_frames, n_points));
    }
    const auto c =
        std::find(camera_ids_.begin(), camera_ids_.end(), camera_id) - camera_ids_.begin();
    per_camera[c].values = array.values.data();
  }
  return triangulate_observations(per_camera, !assume_undistorted_normalized, n_frames, n_points,
                                  false, config);
}

// Each chunk passes through three stages: gather the observations as normalised coordinates, solve
// point by point, then measure every camera's error against the solved points. With pixel_input
// the observations are undistorted first and errors come out in pixels; otherwise both stay in
// normalised units.
TriangulationResult Triangulator::triangulate_observations(
    std::span<const CameraObservations> per_camera, bool pixel_input, std::int64_t n_frames,
    std::int64_t n_points, bool single_frame, const TriangulationConfig& config) const {
  config.validate();
  const int n_cams = n_cameras();
  const auto n = static_cast<std::size_t>(n_frames * n_points);

  TriangulationResult result;
  result.single_frame = single_frame;
  result.n_frames = n_frames;
  result.n_points = n_points;
  result.n_cameras = n_cams;
  // Starting from NaN means that points with too few views and cameras without data can simply be
  // skipped.
  result.points_3d.assign(n * 3, NaN);
  result.per_camera_weights.assign(n * n_cams, NaN);
  result.reprojection_error.assign(n * n_cams, NaN);

  const int minimum = config.minimum_cameras_for_triangulation;
  const double target = config.target_reprojection_error;
  const Matrix34d* mats = pose_matrices_.data();
  // Subset plans by number of valid cameras, built when first needed.
  std::vector<std::optional<detail::SubsetPlan>> plans(n_cams + 1);
  // Points with the same number of valid cameras share one plan. The table has n_cams + 1 slots so
  // that the count is the index, and it is not resized, so the returned reference stays valid.
  auto plan_for = [&](int count) -> const detail::SubsetPlan& {
    if (!plans[count]) {
      plans[count] = detail::plan_subsets(count, minimum, config.maximum_cameras_to_drop);
    }
    return *plans[count];
  };

  // Points go through in chunks so that every working buffer stays small and in cache.
  constexpr std::size_t kChunk = 1024;
  std::vector<double> xy(kChunk * n_cams * 2);  // point-major normalised observations
  std::vector<double> valid_pixels(kChunk * 2);
  std::vector<double> valid_normalised(kChunk * 2);
  std::vector<std::size_t> valid_index(kChunk);
  std::vector<double> projected(kChunk * 2);
  std::vector<int> valid_cams;
  valid_cams.reserve(n_cams);
  std::vector<double> weights(n_cams);
  bool logged_rejection = false;

  // 2500 points run as chunks of 1024, 1024 and 452.
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t m = std::min(kChunk, n - start);
    // The buffer is reused, so without this reset an observation from the previous chunk would
    // pass for a view of a point that its camera did not see.
    std::fill(xy.begin(), xy.end(), NaN);
    for (int c = 0; c < n_cams; ++c) {
      const auto& source = per_camera[c];
      if (source.values == nullptr) continue;
      std::size_t count = 0;
      for (std::size_t i = 0; i < m; ++i) {
        const double* obs = source.values + (start + i) * source.stride;
        // x alone decides whether an observation is missing.
        if (std::isnan(obs[0])) continue;
        valid_pixels[2 * count] = obs[0];
        valid_pixels[2 * count + 1] = obs[1];
        // Observations are packed without gaps and this remembers where they came from: if points
        // 0, 2 and 5 are seen, the list starts 0, 2, 5.
        valid_index[count++] = i;
      }
      if (count == 0) continue;
      if (pixel_input) {
        const cv::Mat from(static_cast<int>(count), 1, CV_64FC2, valid_pixels.data());
        cv::Mat to(static_cast<int>(count), 1, CV_64FC2, valid_normalised.data());
        // No new camera matrix is passed, so OpenCV returns normalised coordinates rather than
        // pixels.
        cv::undistortPoints(from, to, camera_matrices_[c], dist_coeffs_[c]);
      } else {
        std::copy_n(valid_pixels.begin(), 2 * count, valid_normalised.begin());
      }
      for (std::size_t k = 0; k < count; ++k) {
        // All views of one point lie side by side, as the kernel reads them. With 3 cameras, point
        // 2 and camera 1 start at (2 × 3 + 1) × 2 = 14.
        const std::size_t slot = (valid_index[k] * n_cams + c) * 2;
        xy[slot] = valid_normalised[2 * k];
        xy[slot + 1] = valid_normalised[2 * k + 1];
      }
    }

    for (std::size_t i = 0; i < m; ++i) {
      const double* point_xy = xy.data() + i * n_cams * 2;
      valid_cams.clear();
      for (int c = 0; c < n_cams; ++c) {
        if (!std::isnan(point_xy[2 * c])) valid_cams.push_back(c);
      }
      const int n_valid = static_cast<int>(valid_cams.size());
      if (n_valid < minimum) continue;
      const bool seen_by_all = n_valid == n_cams;
      Eigen::Vector3d point = detail::dlt(point_xy, mats, valid_cams);
      double* point_weights = result.per_camera_weights.data() + (start + i) * n_cams;
      if (!config.use_outlier_rejection) {
        // Equal shares that sum to 1, so three views get 1/3 each. This differs from the accepted
        // case below, where each view gets 1.0.
        for (const int c : valid_cams) point_weights[c] = 1.0 / n_valid;
      } else {
        // Logged at most once per call, and only once a point seen by every camera turns up.
        if (seen_by_all && !logged_rejection) {
          // A one-frame call is one frame of a live stream: its notice would flood the log.
          triangulator_logger.log(
              single_frame ? runtime::LogLevels::DEBUG : runtime::LogLevels::INFO,
              "Using outlier rejection with target reprojection error {:.4f}", target);
          logged_rejection = true;
        }
        const double default_error = detail::mean_error(point, point_xy, mats, valid_cams);
        // A NaN error is not below the target, so such a point goes to the subset search.
        if (default_error < target) {
          for (const int c : valid_cams) point_weights[c] = 1.0;
        } else {
          detail::subset_search(
              point_xy, mats, valid_cams, plan_for(n_valid), point, default_error, target,
              seen_by_all ? detail::SearchMode::kBatch : detail::SearchMode::kSinglePoint, point,
              std::span<double>(weights.data(), n_valid));
          // The search's weights follow the position in valid_cams, not the camera number. If
          // cameras 0 and 2 saw the point, weights[1] belongs to camera 2, and camera 1 keeps its
          // NaN.
          for (int k = 0; k < n_valid; ++k) point_weights[valid_cams[k]] = weights[k];
        }
      }
      // Has to be stored before the error stage, which reads the points back from the result.
      std::copy_n(point.data(), 3, result.points_3d.data() + 3 * (start + i));
    }

    // Reprojection error of every camera and point: pixels through the distortion model, or
    // normalised coordinates through [R | t].
    const std::span<const double> chunk_points(result.points_3d.data() + 3 * start, 3 * m);
    for (int c = 0; c < n_cams; ++c) {
      const auto& source = per_camera[c];
      if (source.values == nullptr) continue;
      // Errors are camera-major: with 2500 points, camera 1 in the second chunk starts at 2500 +
      // 1024 = 3524.
      double* errors = result.reprojection_error.data() + c * n + start;
      if (pixel_input) {
        // The original pixels still contain the lens distortion, so the points are projected with
        // distortion too before the two are compared.
        project_camera(c, chunk_points, projected.data());
        for (std::size_t i = 0; i < m; ++i) {
          const double* obs = source.values + (start + i) * source.stride;
          const double dx = obs[0] - projected[2 * i];
          const double dy = obs[1] - projected[2 * i + 1];
          // No check for missing data is needed: a NaN in the observation or the projected point
          // carries through to the error.
          errors[i] = std::sqrt(dx * dx + dy * dy);
        }
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          const Eigen::Vector3d point(chunk_points.data() + 3 * i);
          const Eigen::Vector2d uv = project_point_to_camera(point, mats[c]);
          const double dx = xy[(i * n_cams + c) * 2] - uv[0];
          const double dy = xy[(i * n_cams + c) * 2 + 1] - uv[1];
          errors[i] = std::sqrt(dx * dx + dy * dy);
        }
      }
    }
  }
  return result;
}

std::vector<double> Triangulator::signed_reprojection_error(
    std::span<const double> points_3d, std::span<const double> points_2d_pixel) const {
  require_points_shape(points_3d);
  const std::size_t n = points_3d.size() / 3;
  if (points_2d_pixel.size() != cameras_.size() * n * 2) {
    throw ValueError(fmt::format("points_2d_pixel must have shape ({}, {}, 2), got {} values",
                                 cameras_.size(), n, points_2d_pixel.size()));
  }
  auto errors = project(points_3d);
  // Observed minus projected, written over the projection: an observation at x = 105 for a
  // projection at 103 gives +2.
  for (std::size_t k = 0; k < errors.size(); ++k) errors[k] = points_2d_pixel[k] - errors[k];
  return errors;
}

std::vector<double> Triangulator::mean_reprojection_error(
    std::span<const double> points_3d, std::span<const double> points_2d_pixel) const {
  const auto signed_errors = signed_reprojection_error(points_3d, points_2d_pixel);
  const std::size_t n = points_3d.size() / 3;
  std::vector<double> distances(cameras_.size() * n);
  for (std::size_t k = 0; k < distances.size(); ++k) {
    // Joins the x and y differences into a length, so (3, -4) becomes 5.
    distances[k] = std::hypot(signed_errors[2 * k], signed_errors[2 * k + 1]);
  }
  return mean_camera_errors(distances, cameras_.size());
}

// Expects cameras × points, flattened, and returns one mean per point. With zero cameras the
// result is empty, which also avoids a division by zero.
std::vector<double> mean_camera_errors(std::span<const double> per_camera_errors,
                                       std::size_t n_cameras) {
  const std::size_t n = n_cameras == 0 ? 0 : per_camera_errors.size() / n_cameras;
  std::vector<double> means(n, NaN);
  for (std::size_t p = 0; p < n; ++p) {
    double sum = 0.0;
    int count = 0;
    for (std::size_t c = 0; c < n_cameras; ++c) {
      const double e = per_camera_errors[c * n + p];
      if (std::isfinite(e)) {
        sum += e;
        ++count;
      }
    }
    // Non-finite errors are left out of both sum and count: 1.0, NaN and 3.0 average to 2.0. A
    // point with a single finite error stays NaN.
    if (count >= 2) means[p] = sum / count;
  }
  return means;
}

}  // namespace quiltra::processing
