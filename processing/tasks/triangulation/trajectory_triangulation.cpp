/*
 * Turns per-camera 2D tracks into a 3D trajectory. triangulate_dict() pairs each camera of the
 * triangulator with one data key, narrows the triangulator when some cameras have no data, checks
 * the array shapes and runs the triangulation. trajectory_from_triangulation() then averages the
 * errors over cameras and moves the result arrays into the trajectory. Ambiguous or unmatched
 * names raise a ValueError before any triangulation starts, because a wrong pairing would combine
 * views with the wrong calibration.
 */
#include "processing/tasks/triangulation/trajectory_triangulation.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "processing/tasks/calibration/camera_id_resolution.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

auto& trajectory_triangulation_logger =
    runtime::get_logger("processing.triangulation.trajectory_triangulation");

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes. An underscore or dot counts as a boundary.
bool is_alphanumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `id` occurs in `key` with no letter or digit right before or after it ("cam_1" in
// "video_cam_1.mp4" but not in "video_cam_10").
bool contains_as_token(std::string_view key, std::string_view id) {
  // Searching goes on one character after a failed hit, since a later one may stand alone: in
  // "cam_10_cam_1" the first "cam_1" is followed by a 0, but the second ends the key.
  for (auto at = key.find(id); at != std::string_view::npos; at = key.find(id, at + 1)) {
    const bool open_before = at == 0 || !is_alphanumeric(key[at - 1]);
    const bool open_after = at + id.size() == key.size() || !is_alphanumeric(key[at + id.size()]);
    if (open_before && open_after) return true;
  }
  return false;
}

// Index of the data key that feeds `camera_id`, or none.
std::optional<std::size_t> key_for_camera(const CameraArrays& data, const std::string& camera_id) {
  // Collects keys that contain the id anywhere. Token boundaries matter only when there are
  // several: for "cam_1", both "video_cam_1.mp4" and "video_cam_10.mp4" are collected and the
  // boundary test keeps the first.
  std::vector<std::size_t> containing;
  for (std::size_t k = 0; k < data.size(); ++k) {
    // An exact name wins at once, even if earlier keys also contain the id.
    if (data[k].first == camera_id) return k;
    if (data[k].first.find(camera_id) != std::string::npos) containing.push_back(k);
  }
  if (containing.size() <= 1) {
    return containing.empty() ? std::nullopt : std::optional<std::size_t>(containing.front());
  }
  std::vector<std::size_t> as_token;
  for (const auto k : containing) {
    if (contains_as_token(data[k].first, camera_id)) as_token.push_back(k);
  }
  // No whole-token match is as ambiguous as several, so both cases reach the error below.
  if (as_token.size() == 1) return as_token.front();
  std::vector<std::string> keys;
  for (const auto k : containing) keys.push_back(data[k].first);
  throw ValueError(fmt::format(
      "Camera '{}' matches several data keys: {}. Name the data keys so that each contains "
      "exactly one camera id.",
      camera_id, format_name_list(keys)));
}

}  // namespace

skeleton::Trajectory3d triangulate_dict(const CameraArrays& data2d_fr_mar_xy_by_camera,
                                        const Triangulator& triangulator,
                                        const TriangulationConfig& config,
                                        std::optional<std::int64_t> start_frame,
                                        std::optional<std::int64_t> end_frame) {
  const auto& data = data2d_fr_mar_xy_by_camera;
  std::vector<std::string> present_ids;
  std::vector<std::size_t> present_keys;
  // Walking the triangulator's own list puts the arrays in its camera order, whatever the order of
  // the data.
  for (const auto& camera_id : triangulator.camera_ids()) {
    const auto key = key_for_camera(data, camera_id);
    // A camera without data is not an error here; it only leads to a narrowed triangulator later.
    if (!key) continue;
    // One key can satisfy two ids, for example "video_cam_10" when it is the only key containing
    // "cam_1" and "cam_10" exists as well. Using the same track for both cameras would give two
    // views that are not independent.
    for (std::size_t i = 0; i < present_keys.size(); ++i) {
      if (present_keys[i] == *key) {
        throw ValueError(fmt::format(
            "Data key '{}' matches cameras '{}' and '{}'. Name the data keys so that each "
            "contains exactly one camera id.",
            data[*key].first, present_ids[i], camera_id));
      }
    }
    present_ids.push_back(camera_id);
    present_keys.push_back(*key);
  }
  // Each matched camera has a key of its own by now, so a differing count means that some data key
  // belongs to no camera.
  if (present_ids.size() != data.size()) {
    std::vector<std::string> keys;
    for (const auto& [key, array] : data) keys.push_back(key);
    throw ValueError(fmt::format(
        "Camera names in data do not match triangulator. Make sure calibration matches input "
        "data. Triangulator: {}, data: {}",
        format_name_list(triangulator.camera_ids()), format_name_list(keys)));
  }

  // Owns the reduced triangulator for the rest of the function, because `used` below may refer to
  // it.
  std::optional<Triangulator> narrowed;
  if (present_ids.size() != triangulator.camera_ids().size()) {
    trajectory_triangulation_logger.warning(
        "Data is missing cameras from triangulator, triangulating with only cameras present in "
        "data: {}",
        format_name_list(present_ids));
    narrowed = triangulator.subset(present_ids);
  }
  const Triangulator& used = narrowed ? *narrowed : triangulator;

  CameraArrays by_camera;
  for (std::size_t i = 0; i < present_ids.size(); ++i) {
    const auto& array = data[present_keys[i]].second;
    if (array.shape.size() != 3 || array.shape[2] != 2) {
      throw ValueError(fmt::format(
          "Input data arrays must have shape (frames, markers, 2); got shape {} for camera {}",
          shape_text(array.shape), present_ids[i]));
    }
    // Stored under the camera id in place of the data key, so the triangulator sees its own names.
    by_camera.emplace_back(present_ids[i], array);
  }
  // Taken from the first camera and used only for the log message.
  const std::int64_t n_frames = by_camera.empty() ? 0 : by_camera.front().second.shape[0];
  trajectory_triangulation_logger.info(
      "Triangulating {} cameras, {} frames, use_outlier_rejection={}", by_camera.size(), n_frames,
      config.use_outlier_rejection ? "True" : "False");
  auto result = used.triangulate(by_camera, config);

  return trajectory_from_triangulation(std::move(result), start_frame, end_frame);
}

// Takes the result by value so that its arrays can be moved out. The frame bounds are only
// recorded in the trajectory; no array is cut to them.
skeleton::Trajectory3d trajectory_from_triangulation(TriangulationResult result,
                                                     std::optional<std::int64_t> start_frame,
                                                     std::optional<std::int64_t> end_frame) {
  // Mean over cameras of each marker's error, ignoring cameras without one.
  const std::int64_t n = result.n_frames * result.n_points;
  // Starts as NaN, so a marker without an error from any camera stays NaN and does not appear as a
  // perfect 0.
  std::vector<double> mean_error(static_cast<std::size_t>(n),
                                 std::numeric_limits<double>::quiet_NaN());
  for (std::int64_t i = 0; i < n; ++i) {
    double sum = 0.0;
    int count = 0;
    for (std::int64_t c = 0; c < result.n_cameras; ++c) {
      // Errors are stored camera after camera, n values each. With 10 frames of 5 markers n is 50,
      // so camera 1, frame 2, marker 3 is at 50 + 13 = 63.
      const double e = result.reprojection_error[c * n + i];
      if (!std::isnan(e)) {
        sum += e;
        ++count;
      }
    }
    // Errors of 0.2, NaN and 0.4 average to 0.3, as only the two real values count.
    if (count > 0) mean_error[i] = sum / count;
  }

  skeleton::Trajectory3d trajectory;
  trajectory.start_frame = start_frame.value_or(0);
  trajectory.end_frame = end_frame.value_or(result.n_frames);
  trajectory.triangulated_data =
      skeleton::make_array(result.points_3d_shape(), std::move(result.points_3d));
  trajectory.reprojection_error = skeleton::make_array(
      std::vector<std::int64_t>{result.n_frames, result.n_points}, std::move(mean_error));
  // Has to come after the averaging loop, which reads the array that is moved away here.
  trajectory.reprojection_error_by_camera =
      skeleton::make_array(result.reprojection_error_shape(), std::move(result.reprojection_error));
  return trajectory;
}

}  // namespace quiltra::processing
