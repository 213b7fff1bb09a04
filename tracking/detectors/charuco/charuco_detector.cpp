/*
 * Maps raw ChArUco detections onto a fixed list of named points, so each result has the same rows
 * whatever was found. The constructor lays out the rows, inner corners first and then four per
 * board marker, and postprocess fills them by id. An image given to detect and tensors given to
 * the other postprocess end in that same function, so both follow the same rules for unknown ids
 * and missing points.
 */
#include "runtime/types/numbers.h"
#include "tracking/detectors/charuco/charuco_detector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "tracking/config/json_fields.h"
#include "tracking/detectors/charuco/type_checks.h"

namespace quiltra::tracking {

namespace {

using runtime::NaN;

// A found point gets z = 0 and visibility 1, which sets it apart from the NaN and 0 that untouched
// rows keep.
void set_point(PointArray& xyz, Eigen::VectorXd& visibility, int slot, const cv::Point2f& p) {
  xyz.row(slot) << p.x, p.y, 0.0;
  visibility(slot) = 1.0;
}

}  // namespace

nlohmann::ordered_json CharucoDetectorConfig::to_json() const {
  auto board_json = board.to_json();
  // CharucoBoardDefinition::from_json refuses this derived key, so leaving it in would make the
  // saved configuration unreadable.
  board_json.erase("aruco_marker_length_mm");
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"board", std::move(board_json)}};
}

std::shared_ptr<const CharucoDetectorConfig> CharucoDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "CharucoDetectorConfig");
  fields.fixed("detector_type", "charuco");
  fields.fixed("session_backend", "cpu");
  auto config = std::make_shared<CharucoDetectorConfig>();
  // Without a "board" key the default board of the configuration stays.
  if (fields.has("board")) config->board = CharucoBoardDefinition::from_json(fields.at("board"));
  return config;
}

std::unique_ptr<KeypointDetector> CharucoDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  auto typed_config = expect_kind<const CharucoDetectorConfig>(config, "CharucoDetectorConfig");
  auto cpu_session = expect_kind<CpuSession>(session, "CpuSession");
  return std::make_unique<CharucoDetector>(std::move(typed_config), std::move(cpu_session));
}

// The base class receives a copy of config, not a moved pointer, because board_ is read from it
// right after.
CharucoDetector::CharucoDetector(std::shared_ptr<const CharucoDetectorConfig> config,
                                 std::shared_ptr<CpuSession> session)
    : KeypointDetector(config, std::move(session)), board_(config->board), opencv_(board_) {
  for (int id = 0; id < board_.n_corners(); ++id) {
    corner_names_.push_back(fmt::format("CharucoCorner-{}", id));
  }
  const auto& ids = opencv_.marker_ids();
  for (const int id : ids) {
    for (int j = 0; j < 4; ++j) marker_corner_names_.push_back(fmt::format("ArucoMarkerCorner-{}-{}", id, j));
  }
  // Corners come first so that a corner's id is also its row; postprocess relies on this.
  point_names_ = corner_names_;
  point_names_.insert(point_names_.end(), marker_corner_names_.begin(), marker_corner_names_.end());
  // With no markers, largest is −1 and the table below gets size 0.
  const int largest = ids.empty() ? -1 : *std::max_element(ids.begin(), ids.end());
  marker_slot_.assign(largest + 1, -1);
  for (std::size_t position = 0; position < ids.size(); ++position) {
    // Rows follow the marker's position in the list, not its id. On a 5 × 3 board with 8 corners,
    // the marker at position 1 starts at row 8 + 4 = 12.
    marker_slot_[ids[position]] = board_.n_corners() + 4 * static_cast<int>(position);
  }
}

Keypoints CharucoDetector::detect(const cv::Mat& image, const DetectionContext* /*context*/) {
  // grey_ and raw_ are members reused from call to call, so calls on one detector must not
  // overlap.
  opencv_.detect_board(to_grey(image, grey_), raw_);
  return postprocess(raw_);
}

Preprocessed CharucoDetector::preprocess(const cv::Mat& image) const { return grey_preprocessed(image); }

Keypoints CharucoDetector::postprocess(const std::vector<Tensor>& raw,
                                       const DetectorMetadata& /*metadata*/) const {
  return postprocess(charuco_detection_from_tensors(raw));
}

Keypoints CharucoDetector::postprocess(const CharucoBoardDetection& raw) const {
  const int n = static_cast<int>(point_names_.size());
  PointArray xyz = PointArray::Constant(n, 3, NaN);
  Eigen::VectorXd visibility = Eigen::VectorXd::Zero(n);
  const int n_corners = board_.n_corners();
  // A later report of the same id overwrites an earlier one.
  for (std::size_t i = 0; i < raw.charuco_ids.size() && i < raw.charuco_corners.size(); ++i) {
    const int id = raw.charuco_ids[i];
    // The upper bound also protects the marker rows: on a 5 × 3 board, id 8 would otherwise
    // overwrite the first marker corner.
    if (id >= 0 && id < n_corners) set_point(xyz, visibility, id, raw.charuco_corners[i]);
  }
  // Markers of other boards or dictionaries leave no trace.
  for (std::size_t i = 0; i < raw.marker_ids.size() && i < raw.marker_corners.size(); ++i) {
    const int id = raw.marker_ids[i];
    // The range tests must precede the lookup. An entry of −1 is an id within the table that the
    // board does not use.
    if (id < 0 || id >= static_cast<int>(marker_slot_.size()) || marker_slot_[id] < 0) continue;
    const auto& corners = raw.marker_corners[i];
    // A marker reported with fewer than four corners leaves its remaining rows at NaN and 0.
    for (int j = 0; j < 4 && j < static_cast<int>(corners.size()); ++j) {
      set_point(xyz, visibility, marker_slot_[id] + j, corners[j]);
    }
  }
  return Keypoints::from_rows(point_names_, std::move(xyz), std::move(visibility));
}

void register_charuco_detector(KeypointDetectorRegistry& registry) {
  // The lambda converts the pointer to the concrete configuration into the base pointer its
  // declared return type names.
  registry.add("charuco", {"CharucoDetector", &CharucoDetector::create,
                           [](const nlohmann::ordered_json& json)
                               -> std::shared_ptr<const KeypointDetectorConfig> {
                             return CharucoDetectorConfig::from_json(json);
                           }});
}

}  // namespace quiltra::tracking
