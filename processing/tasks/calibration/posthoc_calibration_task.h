#pragma once
// The calibration task of a recorded-video pipeline: it checks every ChArUco tracking result of a
// calibration recording, writes the detected corners to "output_data/charuco_observations.json",
// runs the chosen solver, saves the calibration file in its three places, logs a health report and
// builds the recording's 3-D board model.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "processing/pipeline/posthoc/posthoc_aggregation_node.h"
#include "processing/tasks/calibration/ceres_solver_config.h"
#include "processing/tasks/triangulation/triangulation_config.h"
#include "tracking/config/tracker_config.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

enum class CalibrationSolverMethod { ANIPOSE, CERES };
std::string_view to_string(CalibrationSolverMethod method);  // "anipose", "ceres"

struct PosthocCalibrationPipelineConfig {
  std::optional<std::string> calibration_recording_folder;  // carried only
  tracking::CharucoBoardDefinition charuco_board =
      tracking::CharucoBoardDefinition::create_letter_size_5x3();
  CalibrationSolverMethod solver_method = CalibrationSolverMethod::ANIPOSE;
  CeresCalibrationSolverConfig ceres_solver_config;
  bool use_groundplane = false;              // move the world frame onto the board after solving
  TriangulationConfig triangulation_config;  // carried only

  // One stage "charuco" whose only keypoint detector finds `charuco_board`.
  tracking::TrackerConfig detector_config() const;

  // Each field under its camelCase key or its field name; other keys ignored. ValueError
  // "PosthocCalibrationPipelineConfig.{field}: ..." for a wrong value.
  static PosthocCalibrationPipelineConfig from_json(const nlohmann::ordered_json& json);
  nlohmann::ordered_json to_json() const;
};

// Runs in the aggregation worker; every failure is an exception.
void run_posthoc_calibration_task(const PosthocTaskArguments& arguments,
                                  const PosthocCalibrationPipelineConfig& task_config);

// The task bound to its configuration, for a pipeline's aggregation node.
PosthocAggregationTask posthoc_calibration_task(const PosthocCalibrationPipelineConfig& config);

}  // namespace quiltra::processing
