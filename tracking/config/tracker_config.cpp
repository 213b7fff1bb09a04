/*
 * Converts tracker configurations to and from JSON and checks the rules for stages. Reading starts
 * at the tracker's list of stages and descends recursively through child stages, each handing its
 * temporal settings to the reader of that record; writing walks the same tree. Several readers
 * begin with a default-built record and use its own values as fallbacks, so stored records may
 * leave fields out. A stage is validated as soon as its fields are read, whereas to_json writes
 * what it is given without validating.
 */
#include "tracking/config/tracker_config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "runtime/errors.h"
#include "tracking/config/json_fields.h"
#include "tracking/detectors/detector_registry.h"

namespace quiltra::tracking {

using Json = nlohmann::ordered_json;

namespace {

// Writes an unset value as an explicit null instead of leaving it out, because optional_number
// reads null as no value but replaces a missing field with the fallback.
Json optional_json(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A missing or null field already fails in at, so callers with an optional list ask has first. The
// result refers into the caller's JSON and is not a copy.
const Json& list_field(const JsonFields& fields, std::string_view field) {
  const Json& list = fields.at(field);
  if (!list.is_array()) fields.fail(field, "a list");
  return list;
}

}  // namespace

void DetectionStageConfig::validate() const {
  // A full stop would make flattened names ambiguous: 'a.b.c' could be point 'c' of stage 'a.b' or
  // point 'b.c' of stage 'a'.
  if (name.find('.') != std::string::npos) {
    throw ValueError(fmt::format(
        "Stage name '{}' contains '.'; stage names must not, as points are named '<stage>.<point>'",
        name));
  }
  if (object_detector && !children.empty()) {
    throw ValueError(fmt::format(
        "Stage '{}' has an object detector and child stages; child stages are only allowed under "
        "a stage without an object detector, so that their boxes and points stay in the "
        "coordinates of the image given to the tracker",
        name));
  }
  // Descends the whole tree after checking this stage, so a direct call reports a fault in a
  // parent before one in its children.
  for (const auto& child : children) child.validate();
}

void TrackerConfig::validate() const {
  for (const auto& stage : stages) stage.validate();
}

// ---- temporal records ---------------------------------------------------------------------------

Json to_json(const BBoxFitnessCheckConfig& config) {
  // The kinds are told apart at compile time. The last branch takes whatever alternative remains,
  // so a new alternative needs its own branch before it, and a matching one in
  // fitness_check_config_from_json.
  return std::visit(
      [](const auto& c) -> Json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MinKeypointVisibilityConfig>) {
          return {{"kind", "min_keypoint_visibility"}, {"threshold", c.threshold}};
        } else if constexpr (std::is_same_v<T, KeypointsWithinBBoxRatioConfig>) {
          return {{"kind", "keypoints_within_bbox_ratio"}, {"threshold", c.threshold}};
        } else if constexpr (std::is_same_v<T, MaxFramesWithoutRedetectConfig>) {
          return {{"kind", "max_frames_without_redetect"}, {"n_frames", c.n_frames}};
        } else {
          return {{"kind", "bbox_area_collapse"},
                  {"min_area_ratio", c.min_area_ratio},
                  {"expansion_ratio", c.expansion_ratio},
                  {"min_visibility", c.min_visibility}};
        }
      },
      config);
}

BBoxFitnessCheckConfig fitness_check_config_from_json(const Json& json) {
  const JsonFields fields(json, "BBoxFitnessCheckConfig");
  // A missing or non-text kind matches no branch below and so ends in the error that lists the
  // accepted kinds.
  const std::string kind = fields.has("kind") && fields.at("kind").is_string()
                               ? fields.at("kind").get<std::string>()
                               : std::string();
  if (kind == "min_keypoint_visibility") {
    // The fallbacks in these branches are literals, unlike those in bbox_policy_config_from_json,
    // so they do not follow a default changed elsewhere.
    return MinKeypointVisibilityConfig{fields.number("threshold", 0.3)};
  }
  if (kind == "keypoints_within_bbox_ratio") {
    return KeypointsWithinBBoxRatioConfig{fields.number("threshold", 0.5)};
  }
  if (kind == "max_frames_without_redetect") {
    return MaxFramesWithoutRedetectConfig{fields.integer("n_frames", 30)};
  }
  if (kind == "bbox_area_collapse") {
    // The three values go to the members by position, so their order here must match the order of
    // declaration.
    return BBoxAreaCollapseConfig{fields.number("min_area_ratio", 0.25),
                                  fields.number("expansion_ratio", 0.05),
                                  fields.number("min_visibility", 0.0)};
  }
  // fail never returns, which is why no return statement follows.
  fields.fail("kind",
              "one of 'min_keypoint_visibility', 'keypoints_within_bbox_ratio', "
              "'max_frames_without_redetect', 'bbox_area_collapse'");
}

Json to_json(const BBoxPolicyConfig& config) {
  Json checks = Json::array();
  for (const auto& check : config.fitness_checks) checks.push_back(to_json(check));
  return {{"redetect_interval", config.redetect_interval},
          {"fitness_checks", checks},
          {"keypoint_bbox_expansion", optional_json(config.keypoint_bbox_expansion)},
          {"keypoint_bbox_min_visibility", config.keypoint_bbox_min_visibility},
          {"min_shrink_ratio_per_frame", optional_json(config.min_shrink_ratio_per_frame)},
          {"min_detected_bbox_ratio", optional_json(config.min_detected_bbox_ratio)},
          {"min_bbox_size_px", config.min_bbox_size_px}};
}

BBoxPolicyConfig bbox_policy_config_from_json(const Json& json) {
  const JsonFields fields(json, "BBoxPolicyConfig");
  BBoxPolicyConfig config;
  config.redetect_interval = fields.integer("redetect_interval", config.redetect_interval);
  // Checks are appended in their stored order; an absent or null list leaves the default one as it
  // is.
  if (fields.has("fitness_checks")) {
    for (const auto& check : list_field(fields, "fitness_checks")) {
      config.fitness_checks.push_back(fitness_check_config_from_json(check));
    }
  }
  // No fallback is passed here, so absent and null both mean no value. For the two ratios below,
  // null means no value but absence keeps the record's default.
  config.keypoint_bbox_expansion = fields.optional_number("keypoint_bbox_expansion");
  config.keypoint_bbox_min_visibility =
      fields.number("keypoint_bbox_min_visibility", config.keypoint_bbox_min_visibility);
  config.min_shrink_ratio_per_frame =
      fields.optional_number("min_shrink_ratio_per_frame", config.min_shrink_ratio_per_frame);
  config.min_detected_bbox_ratio =
      fields.optional_number("min_detected_bbox_ratio", config.min_detected_bbox_ratio);
  config.min_bbox_size_px = fields.number("min_bbox_size_px", config.min_bbox_size_px);
  return config;
}

// The doubled braces matter: a list holding one name and value pair becomes the object {"alpha":
// 0.5}, while single braces would give the array ["alpha", 0.5].
Json to_json(const BBoxSmoothingConfig& config) { return {{"alpha", config.alpha}}; }

BBoxSmoothingConfig bbox_smoothing_config_from_json(const Json& json) {
  const JsonFields fields(json, "BBoxSmoothingConfig");
  return BBoxSmoothingConfig{fields.number("alpha", 0.5)};
}

Json to_json(const KeypointFilterConfig& config) {
  if (const auto* kalman = std::get_if<KalmanKeypointSmoothingConfig>(&config)) {
    return {{"kind", "kalman"},
            {"process_noise_pos", kalman->process_noise_pos},
            {"process_noise_vel", kalman->process_noise_vel},
            {"measurement_noise", kalman->measurement_noise},
            {"max_gap_frames", optional_json(kalman->max_gap_frames)},
            {"max_velocity", optional_json(kalman->max_velocity)}};
  }
  // Reached when the filter is not the Kalman one; std::get would throw if the variant held some
  // third alternative.
  const auto& one_euro = std::get<KeypointSmoothingConfig>(config);
  return {{"kind", "one_euro"},
          {"min_cutoff", one_euro.min_cutoff},
          {"beta", one_euro.beta},
          {"d_cutoff", one_euro.d_cutoff},
          {"max_gap_frames", optional_json(one_euro.max_gap_frames)},
          {"max_velocity", optional_json(one_euro.max_velocity)}};
}

KeypointFilterConfig keypoint_filter_config_from_json(const Json& json) {
  const JsonFields fields(json, "KeypointSmoothingConfig");
  // A record without a kind is read as one_euro. Keeping the value as JSON lets a kind of another
  // type, such as 3, compare unequal to both names and reach the error below.
  const Json kind = fields.has("kind") ? fields.at("kind") : Json("one_euro");
  if (kind == "kalman") {
    KalmanKeypointSmoothingConfig config;
    config.process_noise_pos = fields.number("process_noise_pos", config.process_noise_pos);
    config.process_noise_vel = fields.number("process_noise_vel", config.process_noise_vel);
    config.measurement_noise = fields.number("measurement_noise", config.measurement_noise);
    // Both limits are optional: absent or null leaves them unset, and a gap of 5.0 frames is
    // accepted as 5 while 5.5 is refused.
    config.max_gap_frames = fields.optional_integer("max_gap_frames");
    config.max_velocity = fields.optional_number("max_velocity");
    return config;
  }
  if (kind != "one_euro") fields.fail("kind", "'one_euro' or 'kalman'");
  KeypointSmoothingConfig config;
  config.min_cutoff = fields.number("min_cutoff", config.min_cutoff);
  config.beta = fields.number("beta", config.beta);
  config.d_cutoff = fields.number("d_cutoff", config.d_cutoff);
  config.max_gap_frames = fields.optional_integer("max_gap_frames");
  config.max_velocity = fields.optional_number("max_velocity");
  return config;
}

Json to_json(const KeypointResetPolicyConfig& config) {
  return {{"max_consecutive_misses", optional_json(config.max_consecutive_misses)},
          {"backoff_multiplier", config.backoff_multiplier},
          {"max_backoff_misses", optional_json(config.max_backoff_misses)}};
}

KeypointResetPolicyConfig keypoint_reset_policy_config_from_json(const Json& json) {
  const JsonFields fields(json, "KeypointResetPolicyConfig");
  KeypointResetPolicyConfig config;
  // The two miss counts become unset when absent or null, whatever the default record holds; just
  // the multiplier falls back to its default.
  config.max_consecutive_misses = fields.optional_integer("max_consecutive_misses");
  config.backoff_multiplier = fields.number("backoff_multiplier", config.backoff_multiplier);
  config.max_backoff_misses = fields.optional_integer("max_backoff_misses");
  return config;
}

// ---- stages and trackers ------------------------------------------------------------------------

Json to_json(const DetectionStageConfig& config) {
  Json keypoint_detectors = Json::array();
  // The pointers are followed without a test, so each entry must be non-null; the object detector,
  // by contrast, may be null and is then stored as null.
  for (const auto& detector : config.keypoint_detectors)
    keypoint_detectors.push_back(detector->to_json());
  Json children = Json::array();
  for (const auto& child : config.children) children.push_back(to_json(child));
  return {
      {"name", config.name},
      {"object_detector",
       config.object_detector ? config.object_detector->to_json() : Json(nullptr)},
      {"keypoint_detectors", keypoint_detectors},
      {"children", children},
      {"bbox_policy", to_json(config.bbox_policy)},
      {"bbox_smoothing", config.bbox_smoothing ? to_json(*config.bbox_smoothing) : Json(nullptr)},
      {"keypoint_smoothing",
       config.keypoint_smoothing ? to_json(*config.keypoint_smoothing) : Json(nullptr)},
      {"keypoint_reset_policy", to_json(config.keypoint_reset_policy)}};
}

DetectionStageConfig detection_stage_config_from_json(const Json& json) {
  const JsonFields fields(json, "DetectionStageConfig");
  DetectionStageConfig config;
  // The name is the one field a stage must have; the others are guarded by has and keep their
  // defaults when absent or null.
  config.name = fields.text("name");
  if (fields.has("object_detector")) {
    config.object_detector = object_detector_config_from_json(fields.at("object_detector"));
  }
  if (fields.has("keypoint_detectors")) {
    for (const auto& detector : list_field(fields, "keypoint_detectors")) {
      config.keypoint_detectors.push_back(keypoint_detector_config_from_json(detector));
    }
  }
  if (fields.has("children")) {
    for (const auto& child : list_field(fields, "children")) {
      // Each child is read and validated by its own call before it is added, so during reading an
      // error in a child surfaces before this stage is checked.
      config.children.push_back(detection_stage_config_from_json(child));
    }
  }
  if (fields.has("bbox_policy"))
    config.bbox_policy = bbox_policy_config_from_json(fields.at("bbox_policy"));
  // The presence of an object is what turns smoothing on: {} gives smoothing with alpha 0.5, while
  // null or no field leaves it off.
  if (fields.has("bbox_smoothing")) {
    config.bbox_smoothing = bbox_smoothing_config_from_json(fields.at("bbox_smoothing"));
  }
  if (fields.has("keypoint_smoothing")) {
    config.keypoint_smoothing = keypoint_filter_config_from_json(fields.at("keypoint_smoothing"));
  }
  if (fields.has("keypoint_reset_policy")) {
    config.keypoint_reset_policy =
        keypoint_reset_policy_config_from_json(fields.at("keypoint_reset_policy"));
  }
  // Must come after all fields are read, because the rule on object detectors and children needs
  // both. It also walks the children again, although their own calls have checked them.
  config.validate();
  return config;
}

Json to_json(const TrackerConfig& config) {
  Json stages = Json::array();
  for (const auto& stage : config.stages) stages.push_back(to_json(stage));
  return {{"stages", stages}};
}

TrackerConfig tracker_config_from_json(const Json& json) {
  const JsonFields fields(json, "TrackerConfig");
  TrackerConfig config;
  // The list itself is required, but it may be empty, which gives a tracker without stages. No
  // validate call is needed afterwards, since each stage was checked while it was read.
  for (const auto& stage : list_field(fields, "stages")) {
    config.stages.push_back(detection_stage_config_from_json(stage));
  }
  return config;
}

}  // namespace quiltra::tracking
