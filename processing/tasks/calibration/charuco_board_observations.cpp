/*
 * Brings ChArUco detections into the shapes that calibration needs: full-length pixel lists
 * indexed by corner id, board poses, and matched object and image points. NaN marks a corner that
 * was not seen, and a corner id is also its row in the board's point table. That table comes from
 * a small shared cache guarded by a mutex. The functions that take solver rows write their results
 * back into those rows. Corner observations are also read from and written to JSON, with unknown
 * keys refused.
 */
#include "processing/tasks/calibration/charuco_board_observations.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <tuple>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;
constexpr std::size_t kBoardCacheSize = 8;

bool detected(const Eigen::Vector2d& pixel) {
  return !std::isnan(pixel.x()) && !std::isnan(pixel.y());
}

void refuse_unknown_keys(const nlohmann::ordered_json& json,
                         std::initializer_list<std::string_view> known, std::string_view record) {
  if (!json.is_object()) throw ValueError(fmt::format("{} must be a JSON object", record));
  for (const auto& [key, value] : json.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw ValueError(fmt::format("{}: unknown field '{}'", record, key));
    }
  }
}

// Nested number lists in order, as numpy flattens them.
void flatten_numbers(const nlohmann::ordered_json& value, std::vector<double>& out) {
  // Nesting is dropped, so [[320.5], [240]] gives the same two numbers as [320.5, 240]; the caller
  // checks how many came out.
  if (value.is_array()) {
    for (const auto& item : value) flatten_numbers(item, out);
  } else if (value.is_number()) {
    out.push_back(value.get<double>());
  } else {
    throw ValueError("pixel_xy must hold numbers");
  }
}

}  // namespace

// Looks the table up by squares and square length and keeps the eight most recently used boards.
// Callers share one read-only table, and their shared_ptr keeps it alive after the cache has
// dropped it.
std::shared_ptr<const ObjectPoints> get_object_points(
    const tracking::CharucoBoardDefinition& board) {
  using Key = std::tuple<int, int, double>;
  static std::mutex mutex;
  static std::list<std::pair<Key, std::shared_ptr<const ObjectPoints>>> cache;  // most recent first
  const Key key{board.squares_x, board.squares_y, board.square_length_mm};
  // Held while the table is computed too, so two threads asking for a new board do not both build
  // it.
  std::lock_guard lock(mutex);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == key) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  auto points = std::make_shared<const ObjectPoints>(board.corner_positions_board_frame());
  cache.emplace_front(key, points);
  if (cache.size() > kBoardCacheSize) cache.pop_back();
  return points;
}

PixelList get_empty_detection(const tracking::CharucoBoardDefinition& board) {
  return PixelList(board.n_corners(), Eigen::Vector2d(NaN, NaN));
}

// Puts corners[i] at index ids[i] and leaves NaN elsewhere: ids {2, 0} on an 8-corner board fill
// slots 2 and 0 only. Extra entries of the longer list and ids outside the board are ignored, and
// for a repeated id the last one wins.
PixelList fill_points(const tracking::CharucoBoardDefinition& board, const PixelList& corners,
                      std::span<const int> ids) {
  PixelList filled = get_empty_detection(board);
  if (corners.empty() || ids.empty()) return filled;
  const std::size_t n = std::min(corners.size(), ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i] >= 0 && ids[i] < static_cast<int>(filled.size())) filled[ids[i]] = corners[i];
  }
  return filled;
}

std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>> estimate_pose_points(
    const tracking::CharucoBoardDefinition& board, const CameraModel& camera,
    const PixelList& corners, std::span<const int> ids) {
  if (corners.empty() || ids.empty()) return std::nullopt;
  int n_detected = 0;
  for (const auto& corner : corners) n_detected += detected(corner);
  if (n_detected < MINIMUM_CORNERS_FOR_POSE) return std::nullopt;
  const auto object = get_object_points(board);
  std::vector<cv::Point3d> object_points;
  std::vector<cv::Point2d> image_points;
  const std::size_t n = std::min(corners.size(), ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= object->rows()) continue;
    object_points.emplace_back((*object)(ids[i], 0), (*object)(ids[i], 1), (*object)(ids[i], 2));
    image_points.emplace_back(corners[i].x(), corners[i].y());
  }
  const auto& in = camera.intrinsics;
  const cv::Matx33d k(in.fx, 0.0, in.cx, 0.0, in.fy, in.cy, 0.0, 0.0, 1.0);
  // OpenCV orders the coefficients k1, k2, p1, p2, k3; k3 is held at zero here.
  const cv::Vec<double, 5> dist(in.k1, in.k2, in.p1, in.p2, 0.0);
  cv::Vec3d rvec;
  cv::Vec3d tvec;
  if (!cv::solvePnP(object_points, image_points, k, dist, rvec, tvec)) return std::nullopt;
  return std::make_pair(Eigen::Vector3d(rvec[0], rvec[1], rvec[2]),
                        Eigen::Vector3d(tvec[0], tvec[1], tvec[2]));
}

void estimate_pose_rows(const tracking::CharucoBoardDefinition& board, const CameraModel& camera,
                        std::vector<CharucoSolverRow>& rows) {
  for (auto& row : rows) {
    const auto pose = estimate_pose_points(board, camera, row.corners, row.ids);
    // Both are set or both are cleared, so a failed estimate does not leave a pose from an earlier
    // run.
    row.rvec = pose ? std::optional(pose->first) : std::nullopt;
    row.tvec = pose ? std::optional(pose->second) : std::nullopt;
  }
}

void fill_points_rows(const tracking::CharucoBoardDefinition& board,
                      std::vector<CharucoSolverRow>& rows) {
  for (auto& row : rows) row.filled = fill_points(board, row.corners, row.ids);
}

// Refreshes filled in each row first, so its earlier content does not matter. Rows with too few
// points leave no placeholder, hence entry i of the result need not belong to row i; the object
// and image lists stay paired.
CalibrationPoints get_all_calibration_points(const tracking::CharucoBoardDefinition& board,
                                             std::vector<CharucoSolverRow>& rows, int min_points) {
  fill_points_rows(board, rows);
  const auto object = get_object_points(board);
  CalibrationPoints points;
  for (const auto& row : rows) {
    std::vector<cv::Point3f> object_points;
    std::vector<cv::Point2f> image_points;
    for (std::size_t k = 0; k < row.filled.size(); ++k) {
      // k is the corner id, so object row k and pixel k describe the same corner.
      if (!detected(row.filled[k])) continue;
      object_points.emplace_back(static_cast<float>((*object)(k, 0)),
                                 static_cast<float>((*object)(k, 1)),
                                 static_cast<float>((*object)(k, 2)));
      image_points.emplace_back(static_cast<float>(row.filled[k].x()),
                                static_cast<float>(row.filled[k].y()));
    }
    if (static_cast<int>(object_points.size()) < min_points) continue;
    points.object_points.push_back(std::move(object_points));
    points.image_points.push_back(std::move(image_points));
  }
  return points;
}

// Takes a span because JSON input can have another length; three numbers are refused with "got
// (3,)".
CornerObservation CornerObservation::create(int corner_id, std::span<const double> pixel_xy) {
  if (pixel_xy.size() != 2) {
    throw ValueError(fmt::format("pixel_xy must have shape (2,), got ({},)", pixel_xy.size()));
  }
  return {corner_id, {pixel_xy[0], pixel_xy[1]}};
}

std::vector<int> CharucoCornersObservation::corner_ids() const {
  std::vector<int> ids;
  for (const auto& corner : corners) ids.push_back(corner.corner_id);
  return ids;
}

void to_json(nlohmann::ordered_json& json, const CornerObservation& corner) {
  json = {{"corner_id", corner.corner_id}, {"pixel_xy", corner.pixel_xy}};
}

void from_json(const nlohmann::ordered_json& json, CornerObservation& corner) {
  // Covers surplus keys only. A missing key is caught by at() below, which throws nlohmann's own
  // exception rather than a ValueError.
  refuse_unknown_keys(json, {"corner_id", "pixel_xy"}, "CornerObservation");
  std::vector<double> xy;
  flatten_numbers(json.at("pixel_xy"), xy);
  corner = CornerObservation::create(json.at("corner_id").get<int>(), xy);
}

void to_json(nlohmann::ordered_json& json, const CharucoCornersObservation& observation) {
  json = {{"camera_name", observation.camera_name},
          {"frame_index", observation.frame_index},
          {"corners", observation.corners}};
}

void from_json(const nlohmann::ordered_json& json, CharucoCornersObservation& observation) {
  refuse_unknown_keys(json, {"camera_name", "frame_index", "corners"}, "CharucoCornersObservation");
  observation.camera_name = json.at("camera_name").get<std::string>();
  observation.frame_index = json.at("frame_index").get<int>();
  // Goes through the CornerObservation reader above for each item, so unknown keys inside a corner
  // are refused too.
  observation.corners = json.at("corners").get<std::vector<CornerObservation>>();
}

}  // namespace quiltra::processing
