#pragma once
// The configuration tree of a live pipeline, as the front end sends it (the realtime route's
// `realtimeConfig`) and as the pipeline hands it to its nodes. JSON field names are the field
// names below; every field is optional and takes its default when absent; unknown fields are
// ignored (TriangulationConfig, which refuses them, excepted); a wrong type is a ValueError naming
// the record and field. The records are plain values: a copy changed leaves its source alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "processing/tasks/triangulation/triangulation_config.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/ipc/worker_registry.h"
#include "skeleton/realtime/realtime_filter_config.h"
#include "tracking/config/tracker_config.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"
#include "tracking/sessions/execution_provider.h"

namespace quiltra::processing {

using Json = nlohmann::ordered_json;

// One stage "charuco" with the ChArUco detector of `board` as its only keypoint detector.
tracking::TrackerConfig charuco_tracker_config_for(const tracking::CharucoBoardDefinition& board);
// One stage "body": YOLOX person boxes, RTMPose "rtmw-x-l_256x192" whole-body points.
tracking::TrackerConfig default_skeleton_tracker_config();

struct CameraNodeConfig {
  runtime::WorkerMode worker_mode = runtime::WorkerMode::PROCESS;
  bool charuco_tracking_enabled = true;
  bool skeleton_tracking_enabled = true;
  std::string detector_type = "rtmpose";  // "rtmpose" or "mediapipe"
  // "rtmw-x-l_256x192", "rtmw-x-l_384x288" or "rtmw-l-m_256x192"
  std::string rtmpose_model_name = "rtmw-x-l_256x192";
  double rtmpose_confidence_threshold = 0.0025;
  std::string mediapipe_model_complexity = "lite";  // "lite", "full" or "heavy"
  double mediapipe_detection_confidence = 0.5;
  double mediapipe_presence_confidence = 0.5;
  double mediapipe_tracking_confidence = 0.5;
  std::int64_t mediapipe_num_hands = 2;  // passed on; each hand stage looks for one hand
  std::int64_t mediapipe_num_faces = 1;
  tracking::CharucoBoardDefinition charuco_board =
      tracking::CharucoBoardDefinition::create_letter_size_5x3();
  // Always the one derived from `charuco_board` (set by from_json and by create).
  std::optional<tracking::TrackerConfig> charuco_tracker_config =
      charuco_tracker_config_for(charuco_board);
  // Only its presence is read: absent (null in JSON) turns per-camera skeleton tracking off.
  std::optional<tracking::TrackerConfig> skeleton_tracker_config =
      default_skeleton_tracker_config();
  bool enable_keypoint_filter = true;
  double keypoint_filter_min_cutoff = 1.0;  // Hz
  double keypoint_filter_beta = 0.0001;     // per px/s
  double keypoint_filter_d_cutoff = 1.0;    // Hz
  double confidence_threshold = 0.0025;     // skeleton points below lose x and y

  // The board the ChArUco tracker was derived from (its first stage's first detector).
  const tracking::CharucoBoardDefinition& tracker_board() const;

  static CameraNodeConfig from_json(const Json& json);
  Json to_json() const;
};

struct RealtimeSkeletonInferenceNodeConfig {
  std::int64_t max_batch_size = 8;
  std::optional<tracking::ExecutionProviderName> execution_provider;  // absent: automatic
  bool debug_draw_bboxes = false;                                     // accepted; no effect

  static RealtimeSkeletonInferenceNodeConfig from_json(const Json& json);
  Json to_json() const;
};

struct RealtimeAggregatorNodeConfig {
  std::optional<std::string> calibration_toml_path;  // absent: the last successful calibration
  bool triangulation_enabled = true;
  bool filter_enabled = false;
  bool center_of_mass_enabled = true;
  bool skeleton_fitting_enabled = true;
  bool body_proportion_diagnostics_enabled = true;  // carried; nothing depends on it
  skeleton::RealtimeFilterConfig realtime_filter_config;
  TriangulationConfig triangulation_config;

  static RealtimeAggregatorNodeConfig from_json(const Json& json);
  Json to_json() const;
};

struct RealtimePipelineConfig {
  CameraNodeConfig camera_node_config;
  RealtimeAggregatorNodeConfig aggregator_config;
  bool use_centralized_inference = true;
  bool log_pipeline_times = true;
  RealtimeSkeletonInferenceNodeConfig skeleton_inference_node_config;

  static RealtimePipelineConfig from_json(const Json& json);
  Json to_json() const;
};

// What parsing cannot know, checked where a configuration arrives from a client: ValueError naming
// the field when the execution provider is not in this ONNX Runtime build, or when one camera's
// ChArUco result for the board is larger than its topic's queue can carry; ValueError naming the
// configuration when the bus cannot carry it to the nodes.
void check_pipeline_config_runs_here(const RealtimePipelineConfig& config);

// The fields, by name, that the central inference node builds its session and tracker from for the
// detector of `after` and that differ between the two configurations ("rtmpose_model_name,
// max_batch_size"); empty when none does. A setting only the other detector reads is no change.
std::string inference_settings_changed(const RealtimePipelineConfig& before,
                                       const RealtimePipelineConfig& after);

// Whether a running pipeline answers the change from `before` to `after` with a new central
// inference node: skeleton tracking turns on, or stays on with a setting its session and tracker
// are built from changed. The aggregator drops its request outstanding then, as the node that
// had it is gone.
bool replaces_inference_node(const RealtimePipelineConfig& before,
                             const RealtimePipelineConfig& after);

}  // namespace quiltra::processing
