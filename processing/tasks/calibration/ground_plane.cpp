/*
 * Turns a calibration so that the board, lying still in the scene, becomes the world's ground
 * plane. The path runs from triangulated corners to the longest still stretch of frames, to one
 * median position per corner, to a rigid fit of the board, and finally to cameras re-expressed in
 * the board's frame. set_charuco_board_as_groundplane drives this, triangulates again with the
 * moved cameras and fills the gaps. If a step raises one of the errors it handles, the caller gets
 * the original cameras back with the reason in the status. Corner data is laid out by frame, then
 * corner, then axis, with NaN for what was not seen.
 */
#include "processing/tasks/calibration/ground_plane.h"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "processing/tasks/triangulation/triangulator.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/npy.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/statistics.h"
#include "skeleton/post_processing/spline_interpolation.h"

namespace quiltra::processing {
namespace {

auto& ground_plane_logger = runtime::get_logger("processing.calibration.ground_plane");

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A view of frames × corners × 3 values that does not own them, so the array behind it must
// outlive it. Indices are not checked.
struct Corners3d {
  int frames = 0;
  int corners = 0;
  std::span<const double> values;

  const double* at(int f, int k) const {
    // With 24 corners, frame 2 and corner 5 start at (2 · 24 + 5) · 3 = 159. The cast makes the
    // product 64-bit on the usual platforms, so long recordings do not overflow int.
    return values.data() + (static_cast<std::size_t>(f) * corners + k) * 3;
  }
  bool seen(int f, int k) const {
    const double* p = at(f, k);
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  }
};

// Checks the shape alone; the number of values is taken on trust from the shape.
Corners3d corners_of(const ArrayView& data) {
  if (data.shape.size() != 3 || data.shape[2] != 3) {
    throw ValueError(
        fmt::format("Expected shape (n_frames, n_markers, 3), got {}", shape_text(data.shape)));
  }
  return {static_cast<int>(data.shape[0]), static_cast<int>(data.shape[1]), data.values};
}

std::string shape_of(const ObjectPoints& points) {
  return fmt::format("({}, {})", points.rows(), points.cols());
}

}  // namespace

nlohmann::ordered_json GroundPlaneResult::to_dict() const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (int i = 0; i < 3; ++i) {
    rows.push_back({rotation_matrix(i, 0), rotation_matrix(i, 1), rotation_matrix(i, 2)});
  }
  return {
      {"origin", {origin[0], origin[1], origin[2]}}, {"rotation_matrix", rows}, {"method", method}};
}

// Returns the frames [first, last) of the longest run in which the board's median motion between
// neighbouring frames stays below the threshold. Of equally long runs the one with the lower mean
// motion wins, and the earliest if that ties as well.
std::pair<int, int> find_stable_window(const ArrayView& charuco_3d, double velocity_threshold,
                                       int min_visible_corners_per_frame, int min_run_frames) {
  const auto data = corners_of(charuco_3d);
  if (data.frames < 2) {
    throw CharucoStabilityError(
        fmt::format("Need at least 2 frames to assess stability, got {}.", data.frames));
  }
  // motion[t] is the step from frame t to t + 1, hence one entry fewer than frames. It stays
  // infinite where too few corners are seen in both frames, so poor visibility ends a run just as
  // movement does.
  std::vector<double> motion(data.frames - 1, kInfinity);
  std::vector<double> moved;
  for (int t = 0; t + 1 < data.frames; ++t) {
    moved.clear();
    for (int k = 0; k < data.corners; ++k) {
      if (!data.seen(t, k) || !data.seen(t + 1, k)) continue;
      const double* a = data.at(t, k);
      const double* b = data.at(t + 1, k);
      moved.push_back(std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                (a[2] - b[2]) * (a[2] - b[2])));
    }
    // The median keeps a few badly triangulated corners from making a still board look as if it
    // moved.
    if (static_cast<int>(moved.size()) >= min_visible_corners_per_frame)
      motion[t] = runtime::median_of(moved);
  }
  int best_start = -1;
  int best_frames = 0;
  double best_mean = kInfinity;
  for (int t = 0; t < static_cast<int>(motion.size());) {
    if (!(motion[t] < velocity_threshold)) {
      ++t;
      continue;
    }
    int end = t;
    double sum = 0.0;
    while (end < static_cast<int>(motion.size()) && motion[end] < velocity_threshold)
      sum += motion[end++];
    // n still steps span n + 1 frames. If steps 3, 4 and 5 are below the threshold, t = 3 and end
    // = 6, which gives 4 frames and the window [3, 7). The inner loop takes at least one step, so
    // the mean does not divide by zero.
    const int frames = end - t + 1;
    const double mean = sum / (end - t);
    if (frames > best_frames || (frames == best_frames && mean < best_mean)) {
      best_start = t;
      best_frames = frames;
      best_mean = mean;
    }
    // Step `end` is either past the data or not below the threshold, so the search can resume
    // there without missing a run.
    t = end;
  }
  if (best_start < 0) {
    throw CharucoStabilityError(
        fmt::format("No contiguous run of frames stayed below {} mm/frame — check that the board "
                    "is held still.",
                    runtime::py_float_repr(velocity_threshold)));
  }
  if (best_frames < min_run_frames) {
    throw CharucoStabilityError(
        fmt::format("Longest stable run is {} frames, need >= {}.", best_frames, min_run_frames));
  }
  return {best_start, best_start + best_frames};
}

// Returns the ids of the corners kept, ascending, and their median positions; row i of the points
// belongs to ids[i]. The window is half-open and must lie within the recorded frames, as it is not
// checked here.
std::pair<std::vector<int>, ObjectPoints> aggregate_median_corners(
    const ArrayView& charuco_3d, std::pair<int, int> window, int min_observations_per_corner) {
  const auto data = corners_of(charuco_3d);
  std::vector<int> kept;
  std::vector<Eigen::Vector3d> medians;
  for (int k = 0; k < data.corners; ++k) {
    int seen = 0;
    for (int f = window.first; f < window.second; ++f) seen += data.seen(f, k);
    if (seen < min_observations_per_corner) continue;
    Eigen::Vector3d median;
    for (int axis = 0; axis < 3; ++axis) {
      std::vector<double> values;
      for (int f = window.first; f < window.second; ++f) {
        if (!std::isnan(data.at(f, k)[axis])) values.push_back(data.at(f, k)[axis]);
      }
      // Each axis takes its own median, so the result need not be a position that was measured.
      // For x values of 1, 2 and 90 it is 2, where the mean would be 31.
      median[axis] = runtime::median_of(values);
    }
    kept.push_back(k);
    medians.push_back(median);
  }
  if (kept.empty()) {
    throw CharucoVisibilityError(
        fmt::format("No charuco corner was observed >= {} times in the stable window [{}, {}).",
                    min_observations_per_corner, window.first, window.second));
  }
  ObjectPoints points(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t i = 0; i < kept.size(); ++i)
    points.row(static_cast<Eigen::Index>(i)) = medians[i].transpose();
  return {kept, points};
}

// Finds the rotation r and translation t that minimise the squared distances between r · board + t
// and the measured points (Kabsch). Row i of both inputs must be the same corner, and no scale is
// fitted, so both must use the same unit.
std::pair<Eigen::Matrix3d, Eigen::Vector3d> fit_board_pose_kabsch(
    const ObjectPoints& board_points, const ObjectPoints& measured_points,
    double collinearity_eps) {
  if (board_points.rows() != measured_points.rows()) {
    throw ValueError(
        fmt::format("board_points and measured_points must be equal-shaped (K, 3); got {} and {}.",
                    shape_of(board_points), shape_of(measured_points)));
  }
  const auto n = board_points.rows();
  if (n < 3) {
    throw CharucoGeometryError(
        fmt::format("Need >= 3 corners to define a board frame, got {}.", n));
  }
  const Eigen::RowVector3d board_centroid = board_points.colwise().mean();
  const Eigen::RowVector3d measured_centroid = measured_points.colwise().mean();
  const Eigen::MatrixX3d board_centred = board_points.rowwise() - board_centroid;
  const Eigen::MatrixX3d measured_centred = measured_points.rowwise() - measured_centroid;
  const Eigen::JacobiSVD<Eigen::MatrixX3d> board_svd(board_centred);
  const auto singular = board_svd.singularValues();
  // The singular values measure the spread of the corners along their main directions. A flat
  // board has no third one, so the second decides: with an eps of 0.01, values of 100 and 0.5 are
  // refused because 0.5 <= 1. The <= also catches corners that all coincide (0 <= 0).
  if (singular[1] <= collinearity_eps * singular[0]) {
    throw CharucoGeometryError(
        "The observed charuco corners are collinear; cannot define a 2D board frame.");
  }
  const Eigen::Matrix3d h = board_centred.transpose() * measured_centred;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  // V·Uᵀ may be a reflection, which is likely to arise with flat points because the sign of their
  // normal is arbitrary. The -1 then flips the last direction, the one with the smallest singular
  // value, so the result is a proper rotation at the least cost in fit.
  const double d = (v * u.transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  const Eigen::Matrix3d r = v * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * u.transpose();
  // Maps one centroid onto the other. t is therefore also where the board's own (0, 0, 0) lies in
  // the measured frame, and callers use it as the ground plane's origin.
  const Eigen::Vector3d t = measured_centroid.transpose() - r * board_centroid.transpose();
  return {r, t};
}

// Makes the z axis point to the side of the board where the cameras are on average. Without
// cameras the mean stays at (0, 0, 0), and the side of the old world origin decides.
Eigen::Matrix3d orient_up_toward_cameras(const Eigen::Matrix3d& rotation_matrix,
                                         const Eigen::Vector3d& origin,
                                         const std::vector<Eigen::Vector3d>& camera_centers) {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& c : camera_centers) mean += c;
  if (!camera_centers.empty()) mean /= static_cast<double>(camera_centers.size());
  const Eigen::Vector3d x = rotation_matrix.col(0);
  Eigen::Vector3d z = rotation_matrix.col(2);
  if (z.dot(mean - origin) >= 0.0) return rotation_matrix;
  z = -z;
  Eigen::Matrix3d flipped;
  // Keeping x and negating z needs y negated too, or the frame would become left-handed. z × x
  // with the new z gives just that: a half turn about x.
  flipped << x, z.cross(x), z;
  return flipped;
}

std::pair<Eigen::Matrix3d, Eigen::Vector3d> estimate_board_groundplane(
    const ArrayView& charuco_3d, const ObjectPoints& board_points,
    const std::vector<Eigen::Vector3d>& camera_centers, double velocity_threshold,
    int min_visible_corners_per_frame, int min_run_frames, int min_observations_per_corner) {
  const auto window = find_stable_window(charuco_3d, velocity_threshold,
                                         min_visible_corners_per_frame, min_run_frames);
  const auto [ids, medians] =
      aggregate_median_corners(charuco_3d, window, min_observations_per_corner);
  ObjectPoints board(static_cast<Eigen::Index>(ids.size()), 3);
  // Picks the board corners in the order of the kept ids, so that both point sets agree row by
  // row. board_points needs a row for each corner id in the recording.
  for (std::size_t i = 0; i < ids.size(); ++i)
    board.row(static_cast<Eigen::Index>(i)) = board_points.row(ids[i]);
  const auto [rotation, origin] = fit_board_pose_kabsch(board, medians);
  // Only the axes may turn here; the origin remains the fitted board corner frame's.
  return {orient_up_toward_cameras(rotation, origin, camera_centers), origin};
}

std::vector<CameraModel> apply_groundplane_to_cameras(const std::vector<CameraModel>& cameras,
                                                      const GroundPlaneResult& ground_plane) {
  std::vector<CameraModel> moved = cameras;
  for (auto& camera : moved) {
    const Eigen::Matrix3d r = camera.extrinsics.rotation_matrix();
    // A camera maps old world points by R·x + t, and an old point is G·x' + o in terms of the
    // board's frame. Together that is R·G·x' + (R·o + t), the new rotation and translation. With R
    // the identity, t = 0 and o = (0, 0, 500), the new translation is (0, 0, 500).
    const Eigen::Matrix3d r_new = r * ground_plane.rotation_matrix;
    const Eigen::Vector3d t_new = camera.extrinsics.translation_vector() + r * ground_plane.origin;
    const Eigen::Quaterniond q(r_new);
    // The quaternion is stored as w, x, y, z, while Eigen keeps its coefficients as x, y, z, w;
    // naming each one avoids mixing up the order.
    camera.extrinsics =
        CameraExtrinsics{{q.w(), q.x(), q.y(), q.z()}, {t_new[0], t_new[1], t_new[2]}};
  }
  ground_plane_logger.info("Ground plane alignment complete (method: {})", ground_plane.method);
  return moved;
}

// Returns a filled copy of the data and leaves the input alone. Each axis of each marker is
// treated as its own series over time, and samples that are present keep their values in the
// linear method.
std::vector<double> interpolate_trajectory_data(const ArrayView& trajectory_data,
                                                const std::string& method_to_use, int order) {
  const auto data = corners_of(trajectory_data);
  if (method_to_use != "linear" && method_to_use != "polynomial" && method_to_use != "cubic") {
    throw ValueError(fmt::format(
        "Unknown interpolation method: '{}'. Must be 'linear', 'polynomial', or 'cubic'.",
        method_to_use));
  }
  if (method_to_use == "polynomial" && (order < 1 || order > 5)) {
    throw ValueError(
        fmt::format("The polynomial gap filler needs an order from 1 to 5, got {}", order));
  }
  std::vector<double> filled(trajectory_data.values.begin(), trajectory_data.values.end());
  auto value = [&](int f, int k, int axis) -> double& {
    return filled[(static_cast<std::size_t>(f) * data.corners + k) * 3 + axis];
  };
  for (int k = 0; k < data.corners; ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      std::vector<int> finite;
      for (int f = 0; f < data.frames; ++f) {
        if (std::isfinite(value(f, k, axis))) finite.push_back(f);
      }
      // A single series without any sample fails the whole call, since there is nothing to fill it
      // from.
      if (finite.empty()) {
        throw ValueError(
            fmt::format("Marker {} dim {} is entirely NaN — cannot interpolate.", k, axis));
      }
      if (static_cast<int>(finite.size()) == data.frames) continue;
      if (method_to_use != "linear") {
        // "cubic": the not-a-knot cubic spline (a parabola or line through fewer samples).
        std::vector<double> series(static_cast<std::size_t>(data.frames));
        for (int f = 0; f < data.frames; ++f) series[f] = value(f, k, axis);
        try {
          if (method_to_use == "cubic") {
            skeleton::fill_gaps_by_spline(series, 3, skeleton::SplineDegree::at_most_samples);
          } else {
            skeleton::fill_gaps_by_spline(series, order, skeleton::SplineDegree::exact);
          }
        } catch (const ValueError& error) {
          // Rethrown with the marker and axis, which the spline routine does not know as it sees
          // one plain series.
          throw ValueError(fmt::format("Marker {} dim {}: {}", k, axis, error.what()));
        }
        for (int f = 0; f < data.frames; ++f) value(f, k, axis) = series[f];
        continue;
      }
      // next points to the first measured frame at or after f. The list was made before filling,
      // so filled values do not serve as support for later ones.
      std::size_t next = 0;
      for (int f = 0; f < data.frames; ++f) {
        while (next < finite.size() && finite[next] < f) ++next;
        if (next < finite.size() && finite[next] == f) continue;
        // Gaps at the start and end repeat the nearest measured value; a line drawn on beyond the
        // data could drift far away.
        if (next == 0) {
          value(f, k, axis) = value(finite.front(), k, axis);
        } else if (next == finite.size()) {
          value(f, k, axis) = value(finite.back(), k, axis);
        } else {
          const int a = finite[next - 1];
          const int b = finite[next];
          // For measured frames 10 and 14, frame 11 gets w = 1/4, so values of 100 and 120 give
          // 100 · 0.75 + 120 · 0.25 = 105.
          const double w = static_cast<double>(f - a) / (b - a);
          value(f, k, axis) = value(a, k, axis) * (1.0 - w) + value(b, k, axis) * w;
        }
      }
    }
  }
  return filled;
}

GroundPlaneAlignment set_charuco_board_as_groundplane(
    const std::vector<CameraModel>& cameras, const ArrayView& charuco_2d,
    const tracking::CharucoBoardDefinition& board,
    const std::optional<std::filesystem::path>& output_data_folder) {
  if (charuco_2d.shape.size() != 4 ||
      charuco_2d.shape[0] != static_cast<std::int64_t>(cameras.size()) ||
      charuco_2d.shape[3] != 2) {
    throw ValueError(
        fmt::format("Expected board pixels of shape ({}, n_frames, n_corners, 2), got {}",
                    cameras.size(), shape_text(charuco_2d.shape)));
  }
  const std::int64_t frames = charuco_2d.shape[1];
  const std::int64_t corners = charuco_2d.shape[2];
  // Frames and corners are merged into one list of points per camera. With 24 corners, frame 2 and
  // corner 5 become point 53, and because the order is kept, the results can be read back as
  // frames × corners × 3.
  const ArrayView flat{charuco_2d.values, {charuco_2d.shape[0], frames * corners, 2}};
  // Starts out with the unmoved cameras, so the handlers below need to set nothing but the status.
  GroundPlaneAlignment alignment{cameras, {}, std::nullopt};
  try {
    const auto points = Triangulator(cameras).triangulate(flat).points_3d;
    std::vector<Eigen::Vector3d> centres;
    for (const auto& camera : cameras) centres.push_back(camera.extrinsics.world_position());
    const auto [rotation, origin] = estimate_board_groundplane(
        ArrayView{points, {frames, corners, 3}}, board.corner_positions_board_frame(), centres);
    GroundPlaneResult ground_plane{origin, rotation, "charuco"};
    auto moved = apply_groundplane_to_cameras(cameras, ground_plane);
    // The same pixels seen through the moved cameras give the corners directly in the board's
    // frame.
    const auto moved_points = Triangulator(moved).triangulate(flat).points_3d;
    // A corner never triangulated cannot be filled; the solved cameras stay valid all the same.
    const auto filled = interpolate_trajectory_data(ArrayView{moved_points, {frames, corners, 3}});
    if (output_data_folder) {
      std::filesystem::create_directories(*output_data_folder);
      const auto path = *output_data_folder / "charuco_3d_xyz.npy";
      const std::vector<std::int64_t> shape{frames, corners, 3};
      runtime::save_npy(path, filled, shape);
      ground_plane_logger.info("Saved board corners in the ground-plane frame to {}",
                               path.string());
    }
    // The result is changed only after filling and saving have succeeded, so an error handled
    // below cannot leave moved cameras paired with a failed status.
    alignment.cameras = std::move(moved);
    alignment.status = {true, std::nullopt};
    alignment.ground_plane = ground_plane;
  } catch (const RuntimeError& error) {  // the three board errors, an unavailable method
    ground_plane_logger.warning(
        "Ground-plane alignment skipped — reverting to original calibration: {}", error.what());
    alignment.status = {false, error.what()};
  } catch (const ValueError& error) {  // corners never triangulated
    ground_plane_logger.warning(
        "Ground-plane alignment skipped — reverting to original calibration: {}", error.what());
    alignment.status = {false, error.what()};
  }
  return alignment;
}

}  // namespace quiltra::processing
