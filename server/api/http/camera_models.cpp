/*
 * Defines what the camera group routes accept and answer. Each request model carries checks that
 * return nothing and refuse a value by throwing ValueError; once a body has passed,
 * recording_info_from_request turns it into a recording description. The folder check and that
 * conversion both go through expand_recording_directory, so the folder that was checked is the
 * folder that gets used. Answers are built from the camera records, while their schemas are
 * written out separately, so a key changed in one has to be changed in the other by hand.
 */
#include "server/api/http/camera_models.h"

#include "camera/types/camera_config.h"
#include "runtime/errors.h"
#include "runtime/system/default_paths.h"
#include "runtime/utilities/py_format.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;

// Both the schema and the example body start from these defaults, so a change to CameraConfig's
// defaults reaches the documentation without an edit here.
Json default_camera_config_json() { return camera::CameraConfig{}.validate(); }

Json camera_config_schema() {
  return schema_from_defaults("CameraConfig", default_camera_config_json());
}

// The keys are camera ids, not known in advance, so the schema describes only the values, through
// additionalProperties.
Json camera_configs_schema() { return {{"type", "object"}, {"additionalProperties", camera_config_schema()}}; }

Json stats_summary_schema() {
  Json number = {{"type", "number"}};
  return {{"title", "StatsSummary"},
          {"type", "object"},
          {"properties", {{"median", number}, {"mean", number}, {"std", number}, {"min", number}, {"max", number}}}};
}

}  // namespace

ModelField camera_configs_field() {
  ModelField configs = make_field("camera_configs", FieldType::OBJECT);
  configs.description = "Camera id to the settings of that camera";
  configs.schema_extra = {{"additionalProperties", camera_config_schema()}};
  // The parsed settings are dropped: the check runs for the exceptions these two calls raise, and
  // the apply route parses the body again for its own use.
  configs.check = [](const Json& value) {
    camera::validate_requested_camera_configs(camera::camera_configs_from_json(value));
  };
  return configs;
}

RequestModel camera_group_create_request_model() {
  ModelField configs = camera_configs_field();
  // The init-capture copies the field's existing check before the assignment replaces it, so the
  // new check calls the old one and not itself. The shared field lets {} pass; here {} is refused
  // first, and any other map goes on to the settings check.
  configs.check = [settings_check = configs.check](const Json& value) {
    if (value.empty()) throw ValueError("camera_configs must hold the settings of at least one camera");
    settings_check(value);
  };
  RequestModel model;
  model.name = "CameraGroupCreateRequest";
  model.fields = {configs};
  const Json default_config = default_camera_config_json();
  // The entry is keyed by the default config's own camera_id because a key that differs from the
  // id inside its entry is refused.
  model.example = {{"camera_configs", {{default_config["camera_id"].get<std::string>(), default_config}}}};
  return model;
}

RequestModel start_recording_request_model() {
  // The null default makes the field optional. A client that sends null itself is still refused,
  // since the field is not marked nullable.
  ModelField name = make_field("recording_name", FieldType::STRING, Json(nullptr));
  name.description = "Name of the take (one folder name); a new time-stamped name when left out";
  // The same rule the recording description applies; making one creates nothing.
  name.check = [](const Json& value) { camera::RecordingInfo::create(value.get<std::string>(), "/"); };
  ModelField directory = make_field("recording_directory", FieldType::STRING, Json(nullptr));
  directory.description = "Folder that receives the take's folder; the default recording folder when left out";
  directory.check = absolute_folder_check("recording_directory");
  ModelField microphone = make_field("mic_device_index", FieldType::INTEGER, Json(-1));
  microphone.description = "Microphone device index; -1 records no audio";
  RequestModel model;
  model.name = "StartRecordingRequest";
  model.fields = {name, directory, microphone};
  return model;
}

// The name is moved into the closure because the check is stored in a model and runs long after
// this call has returned.
std::function<void(const Json&)> absolute_folder_check(std::string field_name) {
  return [field_name = std::move(field_name)](const Json& value) {
    const std::string text = value.get<std::string>();
    // A std::string can hold a NUL, but system calls end a path there: "/data/a", NUL, "b" would
    // name the folder "/data/a".
    if (text.find('\0') != std::string::npos) throw ValueError(field_name + " must not contain NUL characters");
    // Expansion comes before the test so that "~/takes" counts as absolute. An empty text expands
    // to an empty path, which is not absolute, and is refused.
    if (!fs::path(expand_recording_directory(text)).is_absolute()) {
      throw ValueError(field_name + " must be an absolute path or begin with '~' (the home folder), got '" + text + "'");
    }
  };
}

std::string expand_recording_directory(std::string_view recording_directory) {
  std::string text(recording_directory);
  // Only a "~" in first place is replaced: "~/takes" becomes the home folder plus "/takes", while
  // "/data/~x" stays as it is.
  if (!text.empty() && text.front() == '~') text.replace(0, 1, runtime::os_independent_home_dir());
  return text;
}

camera::RecordingInfo recording_info_from_request(const Json& body) {
  // The body must already hold all three keys, with null for a name or folder not sent: operator[]
  // on a const Json has no defined result for a missing key.
  const std::string name =
      body["recording_name"].is_null() ? runtime::default_recording_name() : body["recording_name"].get<std::string>();
  const std::string directory = body["recording_directory"].is_null()
                                    ? camera::get_default_recording_folder_path()
                                    : expand_recording_directory(body["recording_directory"].get<std::string>());
  return camera::RecordingInfo::create(name, directory, std::nullopt, body["mic_device_index"].get<int>());
}

Json stats_summary(const camera::StatsRecord& stats) {
  // A NaN figure stays a number in this object and turns into null only when nlohmann writes the
  // text.
  return {{"median", stats.median_value},
          {"mean", stats.mean_value},
          {"std", stats.standard_deviation_value},
          {"min", stats.min_value},
          {"max", stats.max_value}};
}

// Only the headline figures are rounded; the nested summaries keep full precision. A mean
// framerate of 2.675 therefore appears as 2.67 in mean_framerate and as 2.675 in framerate_stats.
Json stop_recording_response(const camera::RecordingInfo& info, const camera::RecordingTimestampsStats& stats) {
  return {{"recording_name", info.recording_name()},
          {"recording_path", info.full_recording_path()},
          {"number_of_cameras", stats.number_of_cameras},
          {"number_of_frames", stats.number_of_frames},
          {"total_duration_sec", runtime::py_round(stats.total_duration_sec, 3)},
          {"mean_framerate", runtime::py_round(stats.framerate_stats.mean_value, 2)},
          {"mean_inter_camera_sync_ms", runtime::py_round(stats.inter_camera_grab_range_ms.mean_value, 2)},
          {"framerate_stats", stats_summary(stats.framerate_stats)},
          {"frame_duration_stats", stats_summary(stats.frame_duration_stats)},
          {"inter_camera_grab_range_ms_stats", stats_summary(stats.inter_camera_grab_range_ms)}};
}

Json late_stop_recording_response(const camera::RecordingInfo& info, const std::string& note) {
  // The timing keys are left out rather than sent as zeros, and "message" is present only in this
  // form, so a client can tell the two answers apart by it.
  return {{"recording_name", info.recording_name()},
          {"recording_path", info.full_recording_path()},
          {"message", note}};
}

Json create_camera_group_response_schema() {
  return {{"title", "CreateCameraGroupResponse"},
          {"type", "object"},
          {"properties", {{"group_id", {{"type", "string"}}}, {"camera_configs", camera_configs_schema()}}}};
}

Json stop_recording_response_list_schema() {
  Json integer = {{"type", "integer"}};
  Json number = {{"type", "number"}};
  // One item schema covers both the full and the late answer. It has no "required" list, so an
  // item without statistics or without "message" still fits.
  Json response = {{"title", "StopRecordingResponse"},
                   {"type", "object"},
                   {"properties",
                    {{"recording_name", {{"type", "string"}}},
                     {"recording_path", {{"type", "string"}}},
                     {"number_of_cameras", integer},
                     {"number_of_frames", integer},
                     {"total_duration_sec", number},
                     {"mean_framerate", number},
                     {"mean_inter_camera_sync_ms", number},
                     {"framerate_stats", stats_summary_schema()},
                     {"frame_duration_stats", stats_summary_schema()},
                     {"inter_camera_grab_range_ms_stats", stats_summary_schema()},
                     // only for a take finalised later, which has no statistics yet
                     {"message", {{"type", "string"}}}}}};
  return {{"type", "array"}, {"items", response}};
}

}  // namespace quiltra::server
