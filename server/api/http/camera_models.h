#pragma once
// The bodies of the camera group routes: the request models (checked before a route runs) and the
// answers built from the camera subsystem's records.

#include "camera/recorders/recording_info.h"
#include "camera/timestamps/recording_timestamps_stats.h"
#include "server/api/http/request_model.h"

#include <functional>
#include <string>
#include <string_view>

namespace quiltra::server {

// "camera_configs" ({camera id: CameraConfig}), required: every setting valid and no two cameras
// on one device index; an empty map passes.
ModelField camera_configs_field();

// {"camera_configs": {camera id: CameraConfig}}: at least one camera, every setting valid and no
// two cameras on one device index.
RequestModel camera_group_create_request_model();

// {"recording_name", "recording_directory", "mic_device_index"}; the name and folder are left null
// when the client sends none (the defaults are made per request). A name is one folder name; a
// folder is an absolute path or begins with "~" (the home folder).
RequestModel start_recording_request_model();

// The folder a recording request names: its first "~" replaced by the home folder when it begins
// with one.
std::string expand_recording_directory(std::string_view recording_directory);

// The check of a field that names a recording folder: ValueError unless it is an absolute path or
// begins with "~" (a relative one would depend on the server's working folder).
std::function<void(const Json&)> absolute_folder_check(std::string field_name);

// The recording description for a validated start request, with the default name and folder for
// the fields left null (nothing created).
camera::RecordingInfo recording_info_from_request(const Json& body);

// {"median", "mean", "std", "min", "max"}, unrounded.
Json stats_summary(const camera::StatsRecord& stats);

// One StopRecordingResponse: the take's name and folder and its rounded timing figures.
Json stop_recording_response(const camera::RecordingInfo& info, const camera::RecordingTimestampsStats& stats);
// A stopped take finalised later (its frame metadata waits for room): its name, folder and the
// note saying when.
Json late_stop_recording_response(const camera::RecordingInfo& info, const std::string& note);

// Answer schemas for the documentation.
Json create_camera_group_response_schema();
Json stop_recording_response_list_schema();

}  // namespace quiltra::server
