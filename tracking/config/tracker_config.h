#pragma once
// A tracker described declaratively: an ordered list of detection stages, each with at most one
// object detector, any number of keypoint detectors, child stages and its temporal settings.
// Stored form: JSON (the field names below); detector configurations keep their concrete kind
// through "detector_type", keypoint filters through "kind".

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracking/detectors/detector.h"
#include "tracking/temporal_processing/temporal_config.h"

namespace quiltra::tracking {

struct DetectionStageConfig {
  std::string name;  // key in observations and states; prefix of flattened points; no full stop
  std::shared_ptr<const ObjectDetectorConfig> object_detector{};  // null: the whole input image
  std::vector<std::shared_ptr<const KeypointDetectorConfig>> keypoint_detectors;
  std::vector<DetectionStageConfig> children{};
  BBoxPolicyConfig bbox_policy{};
  std::optional<BBoxSmoothingConfig> bbox_smoothing{};
  std::optional<KeypointFilterConfig> keypoint_smoothing{};
  KeypointResetPolicyConfig keypoint_reset_policy{};

  // ValueError for a stage that has both an object detector and child stages: its children would
  // see the crop while its points are in the input image's coordinates.
  void validate() const;
};

struct TrackerConfig {
  std::vector<DetectionStageConfig> stages;

  void validate() const;
};

// Stored forms. from_json raises ValueError for a wrong type, a missing required field or an
// unknown "kind", LookupError for an unknown "detector_type"; unknown fields are ignored.
nlohmann::ordered_json to_json(const TrackerConfig& config);
nlohmann::ordered_json to_json(const DetectionStageConfig& config);
nlohmann::ordered_json to_json(const BBoxPolicyConfig& config);
nlohmann::ordered_json to_json(const BBoxFitnessCheckConfig& config);
nlohmann::ordered_json to_json(const BBoxSmoothingConfig& config);
nlohmann::ordered_json to_json(const KeypointFilterConfig& config);
nlohmann::ordered_json to_json(const KeypointResetPolicyConfig& config);

TrackerConfig tracker_config_from_json(const nlohmann::ordered_json& json);
DetectionStageConfig detection_stage_config_from_json(const nlohmann::ordered_json& json);
BBoxPolicyConfig bbox_policy_config_from_json(const nlohmann::ordered_json& json);
BBoxFitnessCheckConfig fitness_check_config_from_json(const nlohmann::ordered_json& json);
BBoxSmoothingConfig bbox_smoothing_config_from_json(const nlohmann::ordered_json& json);
KeypointFilterConfig keypoint_filter_config_from_json(const nlohmann::ordered_json& json);
KeypointResetPolicyConfig keypoint_reset_policy_config_from_json(const nlohmann::ordered_json& json);

}  // namespace quiltra::tracking
