#pragma once
// The settings of a recorded-video motion-capture pipeline as the mocap routes accept them
// (request key "mocapTaskConfig"): the detector and its tracker, calibration, triangulation,
// filtering and the optional Blender export.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "processing/blender/blender_export_config.h"
#include "processing/tasks/triangulation/triangulation_config.h"
#include "skeleton/data_models/trajectory3d.h"
#include "tracking/config/tracker_config.h"

namespace quiltra::processing {

struct PosthocMocapPipelineConfig {
  std::string detector_type = "rtmpose";  // "rtmpose" or "mediapipe"
  std::string rtmpose_model_name = "rtmw-x-l_256x192";
  double rtmpose_confidence_threshold = 0.004;       // 0 to 1
  std::optional<std::string> execution_provider;     // "trt", "cuda", "coreml", "directml", "cpu"
  std::string mediapipe_model_complexity = "heavy";  // "lite", "full", "heavy"
  double mediapipe_detection_confidence = 0.5;       // 0 to 1
  double mediapipe_presence_confidence = 0.5;        // 0 to 1
  double mediapipe_tracking_confidence = 0.5;        // 0 to 1
  int mediapipe_num_hands = 2;  // 1 to 4; each MediaPipe hand stage looks for one hand
  int mediapipe_num_faces = 1;  // 1 to 4
  double video_fps = 30.0;      // > 0; sets only the RTMPose re-detection interval
  // Always rebuilt from the detector fields; a client's value is validated, then discarded.
  tracking::TrackerConfig tracker_config;
  std::optional<std::string> calibration_toml_path;  // absent: automatic choice
  TriangulationConfig triangulation_config;
  skeleton::FilterConfig filter_config;
  bool export_to_blender = true;
  std::optional<std::string> blender_exe_path;  // absent: found automatically
  bool auto_open_blend_file = true;
  BlenderExportConfig blender_export_config;

  // The defaults, with the tracker configuration built.
  PosthocMocapPipelineConfig();

  // Each field under its camelCase name or its field name ("tracker_config" only under that name);
  // unknown keys are ignored. A value of the wrong type or out of bounds is a ValueError naming
  // the field.
  static PosthocMocapPipelineConfig from_json(const nlohmann::ordered_json& json);
  // The field names as keys, without tracker_config (from_json rebuilds it).
  nlohmann::ordered_json to_json() const;
  // Checks the bounds and rebuilds tracker_config from the detector fields.
  void validate_and_build_tracker_config();
};

}  // namespace quiltra::processing
