#pragma once
// The motion-capture task of a recorded-video pipeline: every video's 2-D observations become the
// recording's 3-D result files (triangulated, or projected for one camera, gap-filled, filtered,
// the person model with ground alignment and hands on the wrists), the keypoint schema file and,
// when asked, a Blender scene. Runs once in the pipeline's aggregation worker; keeps no state.

#include <filesystem>
#include <optional>
#include <string_view>

#include "processing/pipeline/posthoc/pipeline_progress.h"
#include "processing/pipeline/posthoc/posthoc_aggregation_node.h"
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"
#include "processing/tasks/triangulation/triangulation_config.h"
#include "processing/tracking/observation_buffer.h"
#include "skeleton/data_models/trajectory3d.h"
#include "skeleton/models/human.h"

namespace quiltra::processing {

inline constexpr std::string_view TRACKER_SCHEMA_FILE_NAME = "tracker_schema.json";
inline constexpr std::string_view PER_CAMERA_WEIGHTS_FILE_NAME = "per_camera_weights.npy";

// Calibration: none for one camera; else the configured path (RuntimeError "Specified calibration
// TOML not found: ..." when missing), else the last successful calibration (RuntimeError "No
// calibration file found — ..." when missing), never a calibration file of the recording folder.
// The chosen file is copied into the recording folder, replacing its copy of an earlier run. A
// failed Blender export is logged and reported as progress; the task still succeeds. The
// observations are moved out of the arguments.
void run_posthoc_mocap_aggregator_task(const PosthocTaskArguments& arguments,
                                       const PosthocMocapPipelineConfig& task_config);

// The task bound to its configuration, as a pipeline runs it.
PosthocAggregationNodeTaskFn make_posthoc_mocap_task(PosthocMocapPipelineConfig task_config);
// The same, in the form a pipeline hands its aggregation worker.
PosthocAggregationTask posthoc_mocap_task(const PosthocMocapPipelineConfig& config);

// Builds, saves and returns the "human" of either detector ("mediapipe" or "rtmpose"; another is a
// ValueError after triangulation). Two or more cameras need the calibration file and triangulate
// in the buffers' order; one camera is projected onto a vertical plane. A cut-off the filter's
// sampling rate cannot carry is lowered below its Nyquist frequency (cutoff_below_nyquist).
skeleton::Human skeleton_from_mediapipe_observation_recorders(
    std::string_view detector, const ObservationBuffers& observation_recorders,
    const std::optional<std::filesystem::path>& path_to_calibration_toml,
    const std::filesystem::path& path_to_output_data_folder,
    const TriangulationConfig& triangulation_config = {},
    const skeleton::InterpolationConfig& interp_config = {},
    const skeleton::FilterConfig& filter_config = {});

// The recording's true frame rate from its timestamp statistics JSON, else its timestamp CSVs;
// nullopt (with a log line) when neither gives a plausible rate (1 to 1000 fps). A CSV without the
// "from_previous.framerate.hz" column is a KeyError.
std::optional<double> get_recording_framerate(const std::filesystem::path& recording_path);

}  // namespace quiltra::processing
