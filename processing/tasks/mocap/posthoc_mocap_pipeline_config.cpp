/*
 * Turns JSON settings for a motion capture run into a checked config object and back. Reading
 * starts from an object holding the defaults, overwrites the fields the JSON supplies, then
 * range-checks the result and derives tracker_config from the plain fields. The small helpers
 * check each value's JSON type and report a mismatch through refuse as a ValueError naming the
 * field. Writing leaves tracker_config out, since reading rebuilds it.
 */
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "processing/tracking/tracker_factory.h"
#include "runtime/errors.h"
#include "tracking/sessions/execution_provider.h"

namespace quiltra::processing {
namespace {

using Json = nlohmann::ordered_json;

// Being noreturn lets whole_number end on a call to this without a return statement. The offending
// value is dumped as JSON, so the text "abc" appears with its quotes and the number 3 without.
[[noreturn]] void refuse(std::string_view field, const Json& value, std::string_view expected) {
  throw ValueError(fmt::format("PosthocMocapPipelineConfig: {} should be {}, got {}", field,
                               expected, value.dump()));
}

std::string choice(const Json& value, std::string_view field,
                   std::initializer_list<std::string_view> allowed) {
  // The type test must come first, because get_ref throws the library's own type error on a
  // non-string. Matching is exact, so "MediaPipe" is refused where "mediapipe" is allowed.
  if (!value.is_string() ||
      std::ranges::find(allowed, std::string_view(value.get_ref<const std::string&>())) ==
          allowed.end()) {
    // The outer quotes here and the separator in join together quote each option: 'rtmpose',
    // 'mediapipe'.
    refuse(field, value, fmt::format("one of '{}'", fmt::join(allowed, "', '")));
  }
  return value.get<std::string>();
}

double number(const Json& value, std::string_view field) {
  // Integers pass as well as floats, so 1 is read as 1.0, but the text "0.5" is refused.
  if (!value.is_number()) refuse(field, value, "a number");
  return value.get<double>();
}

int whole_number(const Json& value, std::string_view field) {
  if (value.is_number_integer()) return value.get<int>();
  // A float with no fractional part counts as whole: 2.0 becomes 2, while 2.5 differs from its
  // floor of 2 and is refused.
  if (value.is_number_float() && std::floor(value.get<double>()) == value.get<double>()) {
    return static_cast<int>(value.get<double>());
  }
  refuse(field, value, "a whole number");
}

bool boolean(const Json& value, std::string_view field) {
  // Only JSON true and false pass; 0 and 1 are refused.
  if (!value.is_boolean()) refuse(field, value, "true or false");
  return value.get<bool>();
}

std::optional<std::string> optional_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) refuse(field, value, "a text or null");
  return value.get<std::string>();
}

void check_range(double value, double low, double high, std::string_view field) {
  // Both ends are allowed. The test is negated as a whole so that NaN, for which every comparison
  // is false, is refused too.
  if (!(value >= low && value <= high)) {
    refuse(field, Json(value), fmt::format("between {} and {}", low, high));
  }
}

// The value under the field name or its camelCase name, or null when neither is present.
const Json* field(const Json& json, std::string_view name, std::string_view alias) {
  // The field name is tried first, so it wins when both spellings are present. A key holding JSON
  // null still counts as present, and the caller's reader decides whether null is acceptable.
  for (std::string_view key : {name, alias}) {
    if (auto it = json.find(std::string(key)); it != json.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

// Defaults go through the same checks as loaded values, and tracker_config is filled in from the
// start.
PosthocMocapPipelineConfig::PosthocMocapPipelineConfig() { validate_and_build_tracker_config(); }

PosthocMocapPipelineConfig PosthocMocapPipelineConfig::from_json(const Json& json) {
  if (!json.is_object()) throw ValueError("PosthocMocapPipelineConfig must be a JSON object");
  PosthocMocapPipelineConfig c;
  // An absent key leaves the default alone. The callback gets the field name even when the
  // camelCase key matched, so errors cite one spelling. Keys that no read asks for are ignored.
  auto read = [&](std::string_view name, std::string_view alias, auto&& apply) {
    if (const Json* value = field(json, name, alias)) apply(*value, name);
  };
  read("detector_type", "detectorType", [&](const Json& v, auto f) {
    c.detector_type = choice(v, f, {"rtmpose", "mediapipe"});
  });
  read("rtmpose_model_name", "rtmPoseModelName", [&](const Json& v, auto f) {
    c.rtmpose_model_name =
        choice(v, f, {"rtmw-x-l_256x192", "rtmw-x-l_384x288", "rtmw-l-m_256x192"});
  });
  read("rtmpose_confidence_threshold", "rtmPoseConfidenceThreshold",
       [&](const Json& v, auto f) { c.rtmpose_confidence_threshold = number(v, f); });
  // An explicit null clears the setting, unlike an absent key, which keeps the default.
  read("execution_provider", "executionProvider", [&](const Json& v, auto f) {
    c.execution_provider = v.is_null() ? std::nullopt
                                       : std::optional<std::string>(choice(
                                             v, f, {"trt", "cuda", "coreml", "directml", "cpu"}));
  });
  read("mediapipe_model_complexity", "mediapipeModelComplexity", [&](const Json& v, auto f) {
    c.mediapipe_model_complexity = choice(v, f, {"lite", "full", "heavy"});
  });
  read("mediapipe_detection_confidence", "mediapipeDetectionConfidence",
       [&](const Json& v, auto f) { c.mediapipe_detection_confidence = number(v, f); });
  read("mediapipe_presence_confidence", "mediapipePresenceConfidence",
       [&](const Json& v, auto f) { c.mediapipe_presence_confidence = number(v, f); });
  read("mediapipe_tracking_confidence", "mediapipeTrackingConfidence",
       [&](const Json& v, auto f) { c.mediapipe_tracking_confidence = number(v, f); });
  read("mediapipe_num_hands", "mediapipeNumHands",
       [&](const Json& v, auto f) { c.mediapipe_num_hands = whole_number(v, f); });
  read("mediapipe_num_faces", "mediapipeNumFaces",
       [&](const Json& v, auto f) { c.mediapipe_num_faces = whole_number(v, f); });
  read("video_fps", "videoFps", [&](const Json& v, auto f) { c.video_fps = number(v, f); });
  // Only this spelling is looked up. The parsed result is dropped, so the block cannot change any
  // setting, but an exception thrown while parsing it still stops the load.
  if (auto it = json.find("tracker_config"); it != json.end() && !it->is_null()) {
    tracking::tracker_config_from_json(*it);  // validated, then replaced below
  }
  read("calibration_toml_path", "calibrationTomlPath",
       [&](const Json& v, auto f) { c.calibration_toml_path = optional_text(v, f); });
  read("triangulation_config", "triangulationConfig",
       [&](const Json& v, auto) { c.triangulation_config = TriangulationConfig::from_json(v); });
  read("filter_config", "filterConfig",
       [&](const Json& v, auto) { c.filter_config = v.get<skeleton::FilterConfig>(); });
  read("export_to_blender", "exportToBlender",
       [&](const Json& v, auto f) { c.export_to_blender = boolean(v, f); });
  read("blender_exe_path", "blenderExePath",
       [&](const Json& v, auto f) { c.blender_exe_path = optional_text(v, f); });
  read("auto_open_blend_file", "autoOpenBlendFile",
       [&](const Json& v, auto f) { c.auto_open_blend_file = boolean(v, f); });
  read("blender_export_config", "blenderExportConfig",
       [&](const Json& v, auto) { c.blender_export_config = BlenderExportConfig::from_json(v); });
  // Must follow the last read: the constructor built tracker_config from the defaults, so without
  // this second run the loaded values would be neither range-checked nor reflected in it.
  c.validate_and_build_tracker_config();
  return c;
}

Json PosthocMocapPipelineConfig::to_json() const {
  // An unset optional is written as null, which from_json reads back as unset.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  // The braces become a JSON object only because each entry is a pair starting with a string; one
  // entry of another shape would turn the whole result into an array.
  return {{"detector_type", detector_type},
          {"rtmpose_model_name", rtmpose_model_name},
          {"rtmpose_confidence_threshold", rtmpose_confidence_threshold},
          {"execution_provider", text_or_null(execution_provider)},
          {"mediapipe_model_complexity", mediapipe_model_complexity},
          {"mediapipe_detection_confidence", mediapipe_detection_confidence},
          {"mediapipe_presence_confidence", mediapipe_presence_confidence},
          {"mediapipe_tracking_confidence", mediapipe_tracking_confidence},
          {"mediapipe_num_hands", mediapipe_num_hands},
          {"mediapipe_num_faces", mediapipe_num_faces},
          {"video_fps", video_fps},
          {"calibration_toml_path", text_or_null(calibration_toml_path)},
          {"triangulation_config", triangulation_config.to_json(false)},
          {"filter_config", Json(filter_config)},
          {"export_to_blender", export_to_blender},
          {"blender_exe_path", text_or_null(blender_exe_path)},
          {"auto_open_blend_file", auto_open_blend_file},
          {"blender_export_config", blender_export_config.to_json()}};
}

// Checks everything before building, and checks the settings of both detectors whichever is
// chosen. Run it again after changing a field it reads, or tracker_config will keep the old value.
void PosthocMocapPipelineConfig::validate_and_build_tracker_config() {
  check_range(rtmpose_confidence_threshold, 0.0, 1.0, "rtmpose_confidence_threshold");
  check_range(mediapipe_detection_confidence, 0.0, 1.0, "mediapipe_detection_confidence");
  check_range(mediapipe_presence_confidence, 0.0, 1.0, "mediapipe_presence_confidence");
  check_range(mediapipe_tracking_confidence, 0.0, 1.0, "mediapipe_tracking_confidence");
  // The int widens to double exactly, though an error shows it as a float: 5 is reported as 5.0.
  check_range(mediapipe_num_hands, 1, 4, "mediapipe_num_hands");
  check_range(mediapipe_num_faces, 1, 4, "mediapipe_num_faces");
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(video_fps > 0.0)) refuse("video_fps", Json(video_fps), "greater than 0");
  // Any value other than "mediapipe" takes the else branch, so a new detector needs its own case
  // here as well as an entry in the list in from_json.
  if (detector_type == "mediapipe") {
    tracker_config =
        build_mediapipe_tracker_config({.model_complexity = mediapipe_model_complexity,
                                        .detection_confidence = mediapipe_detection_confidence,
                                        .presence_confidence = mediapipe_presence_confidence,
                                        .tracking_confidence = mediapipe_tracking_confidence,
                                        .num_faces = mediapipe_num_faces,
                                        .num_hands = mediapipe_num_hands});
  } else {
    // The frame rate is passed on only in this branch; the mediapipe one does not use it.
    tracker_config =
        build_skeleton_tracker_config({.model_name = rtmpose_model_name,
                                       .confidence_threshold = rtmpose_confidence_threshold,
                                       .video_fps = video_fps});
  }
}

}  // namespace quiltra::processing
