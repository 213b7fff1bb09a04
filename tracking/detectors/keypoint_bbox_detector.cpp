/*
 * Derives a square box for a child stage from the parent's keypoints. from_json() and to_json()
 * translate the settings, create() checks the configuration's kind, and detect() does the
 * arithmetic, with usable() filtering each point. Registration ties these functions to the
 * "keypoint_bbox" key.
 */
#include "tracking/detectors/keypoint_bbox_detector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "runtime/errors.h"
#include "tracking/config/json_fields.h"
#include "tracking/detectors/detector_registry.h"

namespace quiltra::tracking {

nlohmann::ordered_json KeypointBoundingBoxDetectorConfig::to_json() const {
  // Starting from array() stores an empty list as [] instead of null; from_json() insists on an
  // array. Each pair becomes a two-element array of names.
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const auto& [a, b] : scale_keypoint_pairs) pairs.push_back({a, b});
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"center_keypoint_names", center_keypoint_names},
          {"scale_keypoint_pairs", pairs},
          {"scale_factor", scale_factor},
          {"min_box_size_px", min_box_size_px},
          {"min_visibility", min_visibility}};
}

std::shared_ptr<const KeypointBoundingBoxDetectorConfig> KeypointBoundingBoxDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "KeypointBoundingBoxDetectorConfig");
  fields.fixed("detector_type", "keypoint_bbox");
  fields.fixed("session_backend", "cpu");
  auto config = std::make_shared<KeypointBoundingBoxDetectorConfig>();
  // Unlike the pairs below, the names are read without a has() test. An empty list passes, and
  // detect() then returns no box.
  const auto& names = fields.at("center_keypoint_names");
  if (!names.is_array()) fields.fail("center_keypoint_names", "a list of point names");
  for (const auto& name : names) {
    if (!name.is_string()) fields.fail("center_keypoint_names", "a list of point names");
    config->center_keypoint_names.push_back(name.get<std::string>());
  }
  if (fields.has("scale_keypoint_pairs")) {
    const auto& pairs = fields.at("scale_keypoint_pairs");
    if (!pairs.is_array()) fields.fail("scale_keypoint_pairs", "a list of name pairs");
    for (const auto& pair : pairs) {
      // The size test stands before pair[0] and pair[1], so they are read only when both exist.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        fields.fail("scale_keypoint_pairs", "a list of name pairs");
      }
      config->scale_keypoint_pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  // The member's initial value goes in as the second argument, so the defaults are written only in
  // the header.
  config->scale_factor = fields.number("scale_factor", config->scale_factor);
  config->min_box_size_px = fields.number("min_box_size_px", config->min_box_size_px);
  config->min_visibility = fields.number("min_visibility", config->min_visibility);
  return config;
}

std::unique_ptr<ObjectDetector> KeypointBoundingBoxDetector::create(
    std::shared_ptr<const ObjectDetectorConfig> config, std::shared_ptr<Session> session) {
  auto typed = std::dynamic_pointer_cast<const KeypointBoundingBoxDetectorConfig>(config);
  if (!typed) {
    throw TypeError(fmt::format("KeypointBoundingBoxDetector needs a KeypointBoundingBoxDetectorConfig, got '{}'",
                                config->detector_type()));
  }
  return std::make_unique<KeypointBoundingBoxDetector>(std::move(typed), std::move(session));
}

// `config` is copied into the base, not moved, because settings_ is bound from it afterwards. The
// reference stays valid because the base's shared_ptr keeps the same object alive.
KeypointBoundingBoxDetector::KeypointBoundingBoxDetector(
    std::shared_ptr<const KeypointBoundingBoxDetectorConfig> config, std::shared_ptr<Session> session)
    : ObjectDetector(config, std::move(session)), settings_(*config) {}

namespace {

// The x, y of a usable parent point, or nothing.
std::optional<std::array<double, 2>> usable(const Keypoints& points, const std::string& name,
                                            double min_visibility) {
  if (!points.has_name(name)) return std::nullopt;
  const int row = points.index_of(name);
  // A point exactly at the threshold counts. With the default of 0.0 a point that was not found,
  // with visibility 0, gets past this line, and the NaN test below drops it.
  if (points.visibility()(row) < min_visibility) return std::nullopt;
  const double x = points.xyz()(row, 0);
  const double y = points.xyz()(row, 1);
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return std::array<double, 2>{x, y};
}

}  // namespace

std::vector<BoundingBox> KeypointBoundingBoxDetector::detect(const cv::Mat& /*image*/,
                                                             const DetectionContext* /*context*/,
                                                             const Keypoints* parent_keypoints) {
  if (parent_keypoints == nullptr) return {};
  double sum_x = 0.0;
  double sum_y = 0.0;
  int count = 0;
  for (const auto& name : settings_.center_keypoint_names) {
    if (const auto xy = usable(*parent_keypoints, name, settings_.min_visibility)) {
      sum_x += (*xy)[0];
      sum_y += (*xy)[1];
      ++count;
    }
  }
  // No usable centre point means no box, and the divisions by `count` below never see zero.
  if (count == 0) return {};
  double size = 0.0;
  for (const auto& [a, b] : settings_.scale_keypoint_pairs) {
    const auto pa = usable(*parent_keypoints, a, settings_.min_visibility);
    const auto pb = usable(*parent_keypoints, b, settings_.min_visibility);
    if (!pa || !pb) continue;
    // Points at (100, 100) and (130, 140) are 50 px apart, so with a scale factor of 3.0 the pair
    // asks for a side of 150 px. The largest pair wins, whatever the order.
    size = std::max(size, std::hypot((*pa)[0] - (*pb)[0], (*pa)[1] - (*pb)[1]) * settings_.scale_factor);
  }
  // Without a usable pair `size` is still 0 and the side is min_box_size_px, 60 by default.
  const double side = std::max(size, settings_.min_box_size_px);
  return {BoundingBox::from_center_size(sum_x / count, sum_y / count, side, side, 1.0)};
}

Preprocessed KeypointBoundingBoxDetector::preprocess(const cv::Mat& image) const {
  // Copying a cv::Mat shares its pixels, so later writes to `image` show in the result.
  return Preprocessed{image, EmptyMetadata{}};
}

std::vector<BoundingBox> KeypointBoundingBoxDetector::postprocess(
    const std::vector<Tensor>& /*raw*/, const DetectorMetadata& /*metadata*/) const {
  return {};
}

void register_keypoint_bbox_detector(ObjectDetectorRegistry& registry) {
  registry.add("keypoint_bbox",
               {"KeypointBoundingBoxDetector", &KeypointBoundingBoxDetector::create,
                [](const nlohmann::ordered_json& json) -> std::shared_ptr<const ObjectDetectorConfig> {
                  return KeypointBoundingBoxDetectorConfig::from_json(json);
                }});
}

}  // namespace quiltra::tracking
