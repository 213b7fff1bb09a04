#pragma once
// The bodies of the recording, calibration and processing routes: the request models (checked
// before a route runs), the take a folder path names, the refusal of a take folder that already
// holds videos, and the answers.

#include <string>
#include <string_view>

#include "camera/recorders/recording_info.h"
#include "server/api/http/request_model.h"

namespace quiltra::server {

// CalibrateRecordingRequest (camelCase or field names): calibrationTaskConfig (defaults) and
// calibrationRecordingDirectory (required, may be null).
RequestModel calibrate_recording_request_model();
// StopCalibrationRecordingRequest (camelCase only): calibrationTaskConfig, required.
RequestModel stop_calibration_recording_request_model();
// StartMocapRecordingRequest (camelCase only): mocapRecordingDirectory and mocapTaskConfig, both
// required.
RequestModel start_mocap_recording_request_model();
// StopMocapRecordingRequest (camelCase only): mocapTaskConfig, required.
RequestModel stop_mocap_recording_request_model();
// ProcessMocapRecordingRequest (camelCase or field names): mocapRecordingDirectory, required;
// mocapTaskConfig (defaults).
RequestModel process_mocap_recording_request_model();

// The take a folder path names: "~" expanded, the folder's whole final component as the recording
// name ("~/takes/run.1" records "run.1" into "~/takes"), no microphone. ValueError when the final
// component is no recording name ("", ".", "..").
camera::RecordingInfo to_recording_info(std::string_view recording_folder);

// HTTPException 409 "Refusing to start a <kind> recording in '<folder>': ..." when the take's
// "synchronized_videos" already holds video files; reads only, creates nothing.
void reject_if_recording_directory_not_empty(const camera::RecordingInfo& recording_info,
                                             std::string_view kind);

// The answer of a route that launched a recorded-video pipeline: success, the message, empty
// results and the pipeline's id.
Json pipeline_launched_answer(std::string_view message, const std::string& pipeline_id);

// The answer of both stop routes.
// A take finalised later (its frame metadata waits for room): no pipeline is launched yet
// ("pipeline_id" null); the message says when the take is finalised and that its processing
// starts then.
Json late_stop_recording_answer(const camera::RecordingInfo& recording_info,
                                const std::string& note);
Json stop_recording_answer(const std::string& pipeline_id,
                           const camera::RecordingInfo& recording_info);

// Answer schemas for the documentation.
Json success_message_schema(std::string_view title);
Json pipeline_launched_schema(std::string_view title);
Json stop_recording_answer_schema();
Json ceres_availability_schema();

}  // namespace quiltra::server
