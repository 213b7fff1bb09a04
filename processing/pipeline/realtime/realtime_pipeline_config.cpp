/*
 * Turns the live pipeline's configuration into JSON and back, tests whether this machine can run
 * it, and decides whether a change needs a new central inference node. Reading goes down from the
 * pipeline record to its nodes' records, each through a `Fields` reader that keeps the default of
 * an absent field and raises an error naming record and field for a wrong one. The JSON form also
 * serves the comparison: two configurations are reduced to the settings the inference node is
 * built from, and these are compared by field name. A field's key therefore has to stay the same
 * in reader, writer and comparison.
 */
#include "processing/pipeline/realtime/realtime_pipeline_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "processing/pipeline/realtime/live_trackers.h"
#include "processing/pubsub/pubsub_topics.h"
#include "runtime/errors.h"
#include "skeleton/data_models/json_fields.h"
#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/sessions/onnx_providers.h"

namespace quiltra::processing {
namespace {

// Typed fields of one record; a field present with the wrong type (null included, unless the
// field may be null) is a ValueError "{record}.{field}: Input should be ..., got ...".
class Fields {
 public:
  // Keeps a reference to `json` but copies the record name, so the JSON must outlive the reader
  // while the name may be a temporary. `as_object` is called for its check alone; its result is
  // not used.
  Fields(const Json& json, std::string_view record) : json_(json), record_(record) {
    skeleton::as_object(json, record);
  }

  std::string where(std::string_view key) const { return fmt::format("{}.{}", record_, key); }
  // Null pointer for an absent field only. A field present as JSON null gives a pointer to a null
  // value, which lets callers treat absent and null differently.
  const Json* find(std::string_view key) const {
    auto found = json_.find(key);
    return found == json_.end() ? nullptr : &*found;
  }
  // Quotes the offending value as JSON: a `charuco_tracking_enabled` of 1 gives
  // "CameraNodeConfig.charuco_tracking_enabled: Input should be a valid boolean, got 1". Being
  // noreturn, it can end a function such as `choice` that has no return after it.
  [[noreturn]] void fail(std::string_view key, std::string_view expected) const {
    throw ValueError(fmt::format("{}: Input should be {}, got {}", where(key), expected,
                                 find(key) ? find(key)->dump() : "nothing"));
  }

  // Takes JSON true and false only: 0, 1 and "true" are refused, not converted.
  bool boolean(std::string_view key, bool fallback) const {
    const Json* value = find(key);
    if (!value) return fallback;
    if (!value->is_boolean()) fail(key, "a valid boolean");
    return value->get<bool>();
  }
  // The full field path goes along to `as_number`, which has no other way to know which field it
  // is reading.
  double number(std::string_view key, double fallback) const {
    const Json* value = find(key);
    return value ? skeleton::as_number(*value, where(key)) : fallback;
  }
  std::int64_t integer(std::string_view key, std::int64_t fallback) const {
    const Json* value = find(key);
    return value ? skeleton::as_integer(*value, where(key)) : fallback;
  }
  // The value must match one of `allowed` exactly, case included. The fallback is returned without
  // that check, so a caller must pass one it accepts itself.
  std::string choice(std::string_view key, std::string_view fallback,
                     const std::vector<std::string_view>& allowed) const {
    const Json* value = find(key);
    if (!value) return std::string(fallback);
    if (value->is_string() &&
        std::find(allowed.begin(), allowed.end(), value->get<std::string>()) != allowed.end()) {
      return value->get<std::string>();
    }
    // Builds the list for the error text: the first name gets no separator, the last " or ", those
    // between a comma. Three names give "'lite', 'full' or 'heavy'", two give "'rtmpose' or
    // 'mediapipe'".
    std::string expected;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      expected += fmt::format("{}'{}'",
                              i == 0                    ? ""
                              : i + 1 == allowed.size() ? " or "
                                                        : ", ",
                              allowed[i]);
    }
    fail(key, expected);
  }
  // Absent and null mean the same here, no text, unlike in the readers above, which refuse null.
  std::optional<std::string> optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return skeleton::as_text(*value, where(key));
  }
  // A sub-record read by `read`, or the default when absent.
  template <class Record, class Read>
  Record record(std::string_view key, Read read) const {
    // An absent key gives a default-constructed record without calling `read`, so whatever `read`
    // derives from other fields is not derived then. Null counts as present and is refused. Errors
    // raised inside `read` carry the name of the sub-record's own reader, not this key.
    const Json* value = find(key);
    if (!value) return Record{};
    if (!value->is_object()) fail(key, "a valid dictionary");
    return read(*value);
  }

 private:
  const Json& json_;
  std::string record_;
};

// Expects an object, which the caller has checked: erasing by key throws on other JSON types. The
// erase works on a copy, leaving the caller's JSON as it was, and does nothing when the key is
// absent, so both forms of a board can be read.
tracking::CharucoBoardDefinition board_from_json(const Json& json) {
  // The derived marker length that the board's own form carries is not one of its fields.
  Json fields = json;
  fields.erase("aruco_marker_length_mm");
  return tracking::CharucoBoardDefinition::from_json(fields);
}

// Drops the same key that `board_from_json` drops, so the written board holds the stored fields
// only.
Json board_to_json(const tracking::CharucoBoardDefinition& board) {
  Json json = board.to_json();
  json.erase("aruco_marker_length_mm");
  return json;
}

// No tracker is written as null, which `CameraNodeConfig::from_json` reads back as no skeleton
// tracker.
Json optional_tracker_json(const std::optional<tracking::TrackerConfig>& config) {
  return config ? tracking::to_json(*config) : Json();
}

// The settings the central inference node builds its session and tracker from for its detector, by
// field name: the MediaPipe tracker reads only its own settings, the RTMPose session and tracker
// theirs.
Json inference_build_settings(const RealtimePipelineConfig& config) {
  // Goes through the JSON forms so that settings of different types can be compared in one loop.
  // `at` throws when a name listed below is not a key of `to_json`, so renaming a key there means
  // renaming it here too.
  const Json nodes = config.camera_node_config.to_json();
  const Json inference = config.skeleton_inference_node_config.to_json();
  Json settings = Json::object();
  // Part of both sets, so switching the detector counts as a change by itself.
  settings["detector_type"] = nodes.at("detector_type");
  if (config.camera_node_config.detector_type == "mediapipe") {
    for (const char* field : {"mediapipe_model_complexity", "mediapipe_detection_confidence",
                              "mediapipe_presence_confidence", "mediapipe_tracking_confidence",
                              "mediapipe_num_hands", "mediapipe_num_faces"}) {
      settings[field] = nodes.at(field);
    }
    // Batch size and execution provider stay out for this detector: changing `max_batch_size` from
    // 4 to 8 under "mediapipe" is no difference and keeps the running node, while under "rtmpose"
    // it replaces it.
    return settings;
  }
  for (const char* field : {"rtmpose_model_name", "rtmpose_confidence_threshold"})
    settings[field] = nodes.at(field);
  for (const char* field : {"max_batch_size", "execution_provider"})
    settings[field] = inference.at(field);
  return settings;
}

}  // namespace

// Members of `CameraNodeConfig` have a field called `charuco_tracker_config`, which hides the free
// function of that name in their scope; this second name reaches it without qualification.
tracking::TrackerConfig charuco_tracker_config_for(const tracking::CharucoBoardDefinition& board) {
  return charuco_tracker_config(board);
}

tracking::TrackerConfig default_skeleton_tracker_config() {
  return build_skeleton_tracker_config(
      {.model_name = "rtmw-x-l_256x192", .confidence_threshold = 0.0025});
}

// The board the tracker really detects, read out of the first detector of its first stage. It
// throws when there is no tracker configuration, no such stage or detector, or a detector of
// another type. The reference points into that detector's configuration and must not be kept after
// the configuration is replaced.
const tracking::CharucoBoardDefinition& CameraNodeConfig::tracker_board() const {
  const auto& detector = charuco_tracker_config.value().stages.at(0).keypoint_detectors.at(0);
  return dynamic_cast<const tracking::CharucoDetectorConfig&>(*detector).board;
}

// `c` starts with the defaults and hands each one in as the fallback, so an empty object is a
// valid configuration. The ChArUco tracker is derived last, once the board has its final value; a
// `charuco_tracker_config` in the JSON is not read.
CameraNodeConfig CameraNodeConfig::from_json(const Json& json) {
  const Fields f(json, "CameraNodeConfig");
  CameraNodeConfig c;
  // `choice` works on text, so the default is spelled out here, and `worker_mode_from_text` gets
  // only one of the two listed names.
  c.worker_mode =
      runtime::worker_mode_from_text(f.choice("worker_mode", "process", {"process", "thread"}));
  c.charuco_tracking_enabled = f.boolean("charuco_tracking_enabled", c.charuco_tracking_enabled);
  c.skeleton_tracking_enabled = f.boolean("skeleton_tracking_enabled", c.skeleton_tracking_enabled);
  c.detector_type = f.choice("detector_type", c.detector_type, {"rtmpose", "mediapipe"});
  c.rtmpose_model_name = f.choice("rtmpose_model_name", c.rtmpose_model_name,
                                  {"rtmw-x-l_256x192", "rtmw-x-l_384x288", "rtmw-l-m_256x192"});
  c.rtmpose_confidence_threshold =
      f.number("rtmpose_confidence_threshold", c.rtmpose_confidence_threshold);
  c.mediapipe_model_complexity = f.choice("mediapipe_model_complexity",
                                          c.mediapipe_model_complexity, {"lite", "full", "heavy"});
  c.mediapipe_detection_confidence =
      f.number("mediapipe_detection_confidence", c.mediapipe_detection_confidence);
  c.mediapipe_presence_confidence =
      f.number("mediapipe_presence_confidence", c.mediapipe_presence_confidence);
  c.mediapipe_tracking_confidence =
      f.number("mediapipe_tracking_confidence", c.mediapipe_tracking_confidence);
  c.mediapipe_num_hands = f.integer("mediapipe_num_hands", c.mediapipe_num_hands);
  c.mediapipe_num_faces = f.integer("mediapipe_num_faces", c.mediapipe_num_faces);
  if (const Json* board = f.find("charuco_board")) {
    if (!board->is_object()) f.fail("charuco_board", "a valid dictionary");
    // Parsing and the dictionary check share one try block, so a ValueError from either is raised
    // again with "CameraNodeConfig.charuco_board: " in front. Other exception types pass through
    // unchanged.
    try {
      c.charuco_board = board_from_json(*board);
      c.charuco_board.check_markers_fit_dictionary();  // the camera nodes detect it
    } catch (const ValueError& error) {
      throw ValueError(fmt::format("{}: {}", f.where("charuco_board"), error.what()));
    }
  }
  // Three cases: absent keeps what `c` started with, null clears it, and an object is parsed.
  // Registration has to come before the parse, which looks detectors up by the names in the JSON.
  if (const Json* skeleton = f.find("skeleton_tracker_config")) {
    if (skeleton->is_null()) {
      c.skeleton_tracker_config.reset();
    } else {
      if (!skeleton->is_object()) f.fail("skeleton_tracker_config", "a valid dictionary or null");
      ensure_detectors_registered();  // the detectors a stored configuration may name
      c.skeleton_tracker_config = tracking::tracker_config_from_json(*skeleton);
    }
  }
  c.enable_keypoint_filter = f.boolean("enable_keypoint_filter", c.enable_keypoint_filter);
  c.keypoint_filter_min_cutoff =
      f.number("keypoint_filter_min_cutoff", c.keypoint_filter_min_cutoff);
  c.keypoint_filter_beta = f.number("keypoint_filter_beta", c.keypoint_filter_beta);
  c.keypoint_filter_d_cutoff = f.number("keypoint_filter_d_cutoff", c.keypoint_filter_d_cutoff);
  c.confidence_threshold = f.number("confidence_threshold", c.confidence_threshold);
  // Whatever the client sent: the ChArUco tracker always follows the board.
  c.charuco_tracker_config = charuco_tracker_config_for(c.charuco_board);
  return c;
}

// Uses the keys that `from_json` reads. `charuco_tracker_config` is written for readers of the
// JSON only: reading it back derives the tracker from `charuco_board` again.
// `inference_build_settings` also looks fields up by these keys.
Json CameraNodeConfig::to_json() const {
  return {{"worker_mode", runtime::worker_mode_text(worker_mode)},
          {"charuco_tracking_enabled", charuco_tracking_enabled},
          {"skeleton_tracking_enabled", skeleton_tracking_enabled},
          {"detector_type", detector_type},
          {"rtmpose_model_name", rtmpose_model_name},
          {"rtmpose_confidence_threshold", rtmpose_confidence_threshold},
          {"mediapipe_model_complexity", mediapipe_model_complexity},
          {"mediapipe_detection_confidence", mediapipe_detection_confidence},
          {"mediapipe_presence_confidence", mediapipe_presence_confidence},
          {"mediapipe_tracking_confidence", mediapipe_tracking_confidence},
          {"mediapipe_num_hands", mediapipe_num_hands},
          {"mediapipe_num_faces", mediapipe_num_faces},
          {"charuco_board", board_to_json(charuco_board)},
          {"charuco_tracker_config", optional_tracker_json(charuco_tracker_config)},
          {"skeleton_tracker_config", optional_tracker_json(skeleton_tracker_config)},
          {"enable_keypoint_filter", enable_keypoint_filter},
          {"keypoint_filter_min_cutoff", keypoint_filter_min_cutoff},
          {"keypoint_filter_beta", keypoint_filter_beta},
          {"keypoint_filter_d_cutoff", keypoint_filter_d_cutoff},
          {"confidence_threshold", confidence_threshold}};
}

RealtimeSkeletonInferenceNodeConfig RealtimeSkeletonInferenceNodeConfig::from_json(
    const Json& json) {
  const Fields f(json, "RealtimeSkeletonInferenceNodeConfig");
  RealtimeSkeletonInferenceNodeConfig c;
  c.max_batch_size = f.integer("max_batch_size", c.max_batch_size);
  // `integer` checks the type only, so the range is tested here: 1 is the smallest batch accepted,
  // and 0 or a negative number is refused.
  if (c.max_batch_size < 1) f.fail("max_batch_size", "greater than or equal to 1");
  // Null is sorted out before `choice`, which would refuse it, and leaves the provider as it was
  // by default. The fallback given to `choice` is never returned, as the field is known to be
  // present.
  if (const Json* provider = f.find("execution_provider"); provider && !provider->is_null()) {
    std::vector<std::string_view> names(tracking::EXECUTION_PROVIDER_NAMES.begin(),
                                        tracking::EXECUTION_PROVIDER_NAMES.end());
    c.execution_provider =
        tracking::parse_execution_provider_name(f.choice("execution_provider", "", names));
  }
  c.debug_draw_bboxes = f.boolean("debug_draw_bboxes", c.debug_draw_bboxes);
  return c;
}

// A provider that is not set is written as null, which `from_json` accepts.
Json RealtimeSkeletonInferenceNodeConfig::to_json() const {
  return {{"max_batch_size", max_batch_size},
          {"execution_provider",
           execution_provider ? Json(tracking::to_string(*execution_provider)) : Json()},
          {"debug_draw_bboxes", debug_draw_bboxes}};
}

RealtimeAggregatorNodeConfig RealtimeAggregatorNodeConfig::from_json(const Json& json) {
  const Fields f(json, "RealtimeAggregatorNodeConfig");
  RealtimeAggregatorNodeConfig c;
  c.calibration_toml_path = f.optional_text("calibration_toml_path");
  c.triangulation_enabled = f.boolean("triangulation_enabled", c.triangulation_enabled);
  c.filter_enabled = f.boolean("filter_enabled", c.filter_enabled);
  c.center_of_mass_enabled = f.boolean("center_of_mass_enabled", c.center_of_mass_enabled);
  c.skeleton_fitting_enabled = f.boolean("skeleton_fitting_enabled", c.skeleton_fitting_enabled);
  c.body_proportion_diagnostics_enabled =
      f.boolean("body_proportion_diagnostics_enabled", c.body_proportion_diagnostics_enabled);
  // The conversion is wrapped in a lambda because `record` needs something it can call with the
  // JSON, and this type has no `from_json` member used here, unlike the triangulation record
  // below.
  c.realtime_filter_config = f.record<skeleton::RealtimeFilterConfig>(
      "realtime_filter_config",
      [](const Json& j) { return j.get<skeleton::RealtimeFilterConfig>(); });
  c.triangulation_config =
      f.record<TriangulationConfig>("triangulation_config", &TriangulationConfig::from_json);
  return c;
}

Json RealtimeAggregatorNodeConfig::to_json() const {
  return {{"calibration_toml_path", calibration_toml_path ? Json(*calibration_toml_path) : Json()},
          {"triangulation_enabled", triangulation_enabled},
          {"filter_enabled", filter_enabled},
          {"center_of_mass_enabled", center_of_mass_enabled},
          {"skeleton_fitting_enabled", skeleton_fitting_enabled},
          {"body_proportion_diagnostics_enabled", body_proportion_diagnostics_enabled},
          {"realtime_filter_config", Json(realtime_filter_config)},
          {"triangulation_config", triangulation_config.to_json(/*by_alias=*/false)}};
}

// Each sub-record is optional and is read by its own `from_json`, so an error in one names that
// record, as in "CameraNodeConfig.detector_type: ...".
RealtimePipelineConfig RealtimePipelineConfig::from_json(const Json& json) {
  const Fields f(json, "RealtimePipelineConfig");
  RealtimePipelineConfig c;
  c.camera_node_config =
      f.record<CameraNodeConfig>("camera_node_config", &CameraNodeConfig::from_json);
  c.aggregator_config = f.record<RealtimeAggregatorNodeConfig>(
      "aggregator_config", &RealtimeAggregatorNodeConfig::from_json);
  c.use_centralized_inference = f.boolean("use_centralized_inference", c.use_centralized_inference);
  c.log_pipeline_times = f.boolean("log_pipeline_times", c.log_pipeline_times);
  c.skeleton_inference_node_config = f.record<RealtimeSkeletonInferenceNodeConfig>(
      "skeleton_inference_node_config", &RealtimeSkeletonInferenceNodeConfig::from_json);
  return c;
}

Json RealtimePipelineConfig::to_json() const {
  return {{"camera_node_config", camera_node_config.to_json()},
          {"aggregator_config", aggregator_config.to_json()},
          {"use_centralized_inference", use_centralized_inference},
          {"log_pipeline_times", log_pipeline_times},
          {"skeleton_inference_node_config", skeleton_inference_node_config.to_json()}};
}

// Raises a ValueError naming the setting at fault and changes nothing in `config`. The checks are
// the size of the configuration message, the execution provider, then the size of a ChArUco
// result.
void check_pipeline_config_runs_here(const RealtimePipelineConfig& config) {
  // Every later change reaches the nodes on the bus: a configuration it cannot carry is refused
  // here, before anything is started or changed.
  try {
    // Measures the message as it would be sent, encoded in full, rather than estimating its size
    // from the fields.
    PipelineConfigUpdateTopic.check_message_fits(
        runtime::encode_message(PipelineConfigUpdateMessage(config).to_message()).size());
  } catch (const MessageTooLargeError& error) {
    throw ValueError(
        fmt::format("RealtimePipelineConfig: too large for the live pipeline: {}", error.what()));
  }
  // Tested only when a provider is named. Any standard exception from the test becomes a
  // ValueError, so callers have one type to handle for a setting that cannot be used.
  if (const auto& provider = config.skeleton_inference_node_config.execution_provider) {
    try {
      tracking::require_provider(*provider);
    } catch (const std::exception& error) {
      throw ValueError(
          fmt::format("RealtimeSkeletonInferenceNodeConfig.execution_provider: {}", error.what()));
    }
  }
  const auto& camera = config.camera_node_config;
  // Returns from the whole function when there is no ChArUco result to measure, so a check that
  // does not concern ChArUco has to stand before this line.
  if (!camera.charuco_tracking_enabled || !camera.charuco_tracker_config) return;
  // The tracker's result has every corner and marker corner of the board, found or not, so a blank
  // image gives the size of every result.
  auto tracker = build_live_charuco_tracker(camera);
  // The content does not matter, only that it is an 8-bit, three-channel image; 64 x 64 pixels
  // keep the trial detection cheap.
  const cv::Mat blank(64, 64, CV_8UC3, cv::Scalar::all(0));
  auto observation = tracker->process_image(blank, 0, {}).first;
  // A long camera id and a late frame number: the largest such message of a realistic run.
  const CameraNodeOutputMessage output(std::string(64, 'c'), std::int64_t{1} << 40,
                                       std::move(observation));
  const auto bytes = runtime::encode_message(output.to_message());
  try {
    CameraNodeOutputTopic.check_message_fits(bytes.size());
  } catch (const MessageTooLargeError& error) {
    // Names the board because the number of its corners decides the size of the result: a board
    // with fewer squares is what brings it under the limit.
    throw ValueError(
        fmt::format("CameraNodeConfig.charuco_board: too large for the live "
                    "pipeline: {}",
                    error.what()));
  }
}

// Gives the names of the changed settings joined by ", ", or an empty string when none changed.
// Only settings in `inference_build_settings` count, so a change of `debug_draw_bboxes` alone
// gives an empty string.
std::string inference_settings_changed(const RealtimePipelineConfig& before,
                                       const RealtimePipelineConfig& after) {
  const Json old_settings = inference_build_settings(before);
  const Json new_settings = inference_build_settings(after);
  std::string changed;
  // Walking the new settings is enough: the two sets differ in their fields only when the detector
  // differs, and then `detector_type` is reported anyway. From "rtmpose" to "mediapipe" it lists
  // `detector_type` and all the MediaPipe settings, which the old set lacks.
  for (const auto& [field, value] : new_settings.items()) {
    // The test for presence comes first because `at` throws on a missing key.
    if (!old_settings.contains(field) || old_settings.at(field) != value)
      changed += (changed.empty() ? "" : ", ") + field;
  }
  return changed;
}

bool replaces_inference_node(const RealtimePipelineConfig& before,
                             const RealtimePipelineConfig& after) {
  // With no central node wanted afterwards there is nothing to replace it with, whatever else
  // changed; turning tracking off therefore gives false.
  if (!after.use_centralized_inference || !after.camera_node_config.skeleton_tracking_enabled)
    return false;
  // Turning tracking on needs a node even with equal settings, as none was tracking before. With
  // tracking on both before and after, only a changed build setting gives true.
  return !before.camera_node_config.skeleton_tracking_enabled ||
         !inference_settings_changed(before, after).empty();
}

}  // namespace quiltra::processing
