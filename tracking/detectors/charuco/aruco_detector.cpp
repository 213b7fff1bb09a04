/*
 * Finds configured ArUco markers in an image and reports their corners as a point set of fixed
 * size. The registry entry pairs the reader of the JSON configuration with the factory of the
 * detector. Each detection converts the image to grey, lets OpenCV search it and maps the marker
 * ids found to rows. Rows depend only on the configured ids, so a point keeps its place whatever
 * order the markers are found in.
 */
#include "tracking/detectors/charuco/aruco_detector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "tracking/config/json_fields.h"
#include "tracking/detectors/charuco/type_checks.h"

namespace quiltra::tracking {

nlohmann::ordered_json ArucoDetectorConfig::to_json() const {
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"aruco_ids", aruco_ids},
          {"aruco_dictionary_enum", aruco_dictionary_enum}};
}

std::shared_ptr<const ArucoDetectorConfig> ArucoDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "ArucoDetectorConfig");
  fields.fixed("detector_type", "aruco");
  fields.fixed("session_backend", "cpu");
  auto config = std::make_shared<ArucoDetectorConfig>();
  if (fields.has("aruco_ids")) {
    const auto& ids = fields.at("aruco_ids");
    if (!ids.is_array()) fields.fail("aruco_ids", "a list of integers");
    // Drops the default ids 0 to 3, so a given list replaces them; an empty list yields a detector
    // without points.
    config->aruco_ids.clear();
    for (const auto& id : ids) {
      if (!id.is_number_integer()) fields.fail("aruco_ids", "a list of integers");
      config->aruco_ids.push_back(id.get<int>());
    }
  }
  config->aruco_dictionary_enum =
      static_cast<int>(fields.integer("aruco_dictionary_enum", config->aruco_dictionary_enum));
  return config;
}

std::unique_ptr<KeypointDetector> ArucoDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  // The factory signature knows only base types, so both arguments are narrowed here before the
  // constructor relies on them.
  auto typed_config = expect_kind<const ArucoDetectorConfig>(config, "ArucoDetectorConfig");
  auto cpu_session = expect_kind<CpuSession>(session, "CpuSession");
  return std::make_unique<ArucoDetector>(std::move(typed_config), std::move(cpu_session));
}

// The configuration pointer is copied into the base, not moved, because the initialisers after it
// still read from it.
ArucoDetector::ArucoDetector(std::shared_ptr<const ArucoDetectorConfig> config,
                             std::shared_ptr<CpuSession> session)
    : KeypointDetector(config, std::move(session)),
      aruco_ids_(config->aruco_ids),
      opencv_(predefined_dictionary(config->aruco_dictionary_enum)) {
  for (const int id : aruco_ids_) {
    // This layout of four names per id is what postprocess indexes: with ids {0, 1, 2, 3}, marker
    // 2 owns rows 8 to 11.
    for (int j = 0; j < 4; ++j) point_names_.push_back(fmt::format("ArucoMarker-{}-corner-{}", id, j));
  }
}

// Works in the member buffers, so one detector must not run two of these calls at the same time.
Keypoints ArucoDetector::detect(const cv::Mat& image, const DetectionContext* /*context*/) {
  opencv_.detect_markers(to_grey(image, grey_), raw_);
  return postprocess(raw_);
}

Preprocessed ArucoDetector::preprocess(const cv::Mat& image) const { return grey_preprocessed(image); }

Keypoints ArucoDetector::postprocess(const std::vector<Tensor>& raw,
                                     const DetectorMetadata& /*metadata*/) const {
  return postprocess(marker_detection_from_tensors(raw));
}

Keypoints ArucoDetector::postprocess(const MarkerDetection& raw) const {
  const int n = static_cast<int>(point_names_.size());
  // Each row starts as not found, so only the corners written below need handling and the rest
  // stay NaN with visibility 0.
  PointArray xyz = PointArray::Constant(n, 3, std::numeric_limits<double>::quiet_NaN());
  Eigen::VectorXd visibility = Eigen::VectorXd::Zero(n);
  // Stops at the shorter of the two lists, so an id without corners is skipped.
  for (std::size_t i = 0; i < raw.ids.size() && i < raw.corners.size(); ++i) {
    const auto found = std::find(aruco_ids_.begin(), aruco_ids_.end(), raw.ids[i]);
    if (found == aruco_ids_.end()) continue;  // not asked for
    // The row comes from the id's position in the configuration, not its value: with ids {10, 20},
    // marker 20 starts at row 4. For an id listed twice, the first position is used.
    const int base = 4 * static_cast<int>(found - aruco_ids_.begin());
    const auto& corners = raw.corners[i];
    for (int j = 0; j < 4 && j < static_cast<int>(corners.size()); ++j) {
      xyz.row(base + j) << corners[j].x, corners[j].y, 0.0;
      visibility(base + j) = 1.0;
    }
  }
  // The names are copied because later frames need them; the arrays are local and can be moved.
  return Keypoints::from_rows(point_names_, std::move(xyz), std::move(visibility));
}

void register_aruco_detector(KeypointDetectorRegistry& registry) {
  registry.add("aruco", {"ArucoDetector", &ArucoDetector::create,
                         [](const nlohmann::ordered_json& json)
                             -> std::shared_ptr<const KeypointDetectorConfig> {
                           return ArucoDetectorConfig::from_json(json);
                         }});
}

}  // namespace quiltra::tracking
