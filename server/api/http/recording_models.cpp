/*
 * Defines what the recording routes accept and return. Request models are assembled from small
 * field builders whose checks run before a handler does, so handlers can read the body without
 * testing it again. A checked folder text is then turned into a take, and before a start the
 * take's folder is searched for videos of an earlier session. The remaining functions build the
 * JSON answers and the schemas that document them; an answer and its schema are written separately
 * and must be changed together.
 */
#include "server/api/http/recording_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "processing/tasks/calibration/posthoc_calibration_task.h"
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"
#include "runtime/system/default_paths.h"
#include "server/api/http/camera_models.h"
#include "server/api/http/http_types.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;

// A task configuration checked by its own reader (a failure is a 422 at the field); optional ones
// default to the configuration's defaults.
template <class Config>
ModelField task_config_field(std::string name, std::string alias, std::string_view model,
                             std::string description, bool required) {
  // No default at all is what marks a field as required; an optional one gets the JSON of a
  // default-constructed Config, so a handler finds a complete configuration when the client sends
  // none.
  ModelField field = make_field(std::move(name), FieldType::OBJECT,
                                required ? std::nullopt : std::optional<Json>(Config{}.to_json()),
                                std::move(alias));
  field.description = std::move(description);
  // The parsed result is dropped, as only an exception matters here. The route parses the value
  // again when it needs it.
  field.check = [](const Json& value) { Config::from_json(value); };
  // The schema lists the default settings even for a required field, where leaving the field out
  // is still an error.
  field.schema_extra = config_model_schema(model, Config{}.to_json());
  return field;
}

ModelField calibration_config_field(bool required) {
  return task_config_field<processing::PosthocCalibrationPipelineConfig>(
      "calibration_config", "calibrationTaskConfig", "PosthocCalibrationPipelineConfig",
      "Settings of the recorded-video calibration", required);
}

ModelField mocap_config_field(bool required) {
  return task_config_field<processing::PosthocMocapPipelineConfig>(
      "mocap_config", "mocapTaskConfig", "PosthocMocapPipelineConfig",
      "Settings of the recorded-video motion capture", required);
}

ModelField folder_field(std::string name, std::string alias, std::string description) {
  // The name is copied here because it is still needed below, where it is moved into the folder
  // check. Swapping the two steps would give the field an empty or unspecified name.
  ModelField field = make_field(name, FieldType::STRING, std::nullopt, std::move(alias));
  field.description = std::move(description);
  field.check = absolute_folder_check(std::move(name));
  return field;
}

// For example, {"type": "string"} becomes {"anyOf": [{"type": "string"}, {"type": "null"}]}.
Json nullable(Json schema) {
  return {{"anyOf", Json::array({std::move(schema), {{"type", "null"}}})}};
}

}  // namespace

RequestModel calibrate_recording_request_model() {
  ModelField folder =
      folder_field("calibration_recording_directory", "calibrationRecordingDirectory",
                   "Folder of the calibration take (\"~\" is the home folder)");
  folder.nullable = true;  // present but null fails in the route
  // aliases_only is not set here, unlike in the start and stop models, so the field names are
  // accepted beside the camelCase ones.
  RequestModel model{"CalibrateRecordingRequest", {calibration_config_field(false), folder}};
  // Used for the documentation only. It starts from the default settings and changes the board,
  // and does not affect the default of the field itself.
  processing::PosthocCalibrationPipelineConfig example;
  example.charuco_board = tracking::CharucoBoardDefinition{7, 5, 54.0};
  model.example = {{"calibrationTaskConfig", example.to_json()},
                   {"calibrationRecordingDirectory", runtime::quiltra_test_data_path()}};
  return model;
}

RequestModel stop_calibration_recording_request_model() {
  RequestModel model{"StopCalibrationRecordingRequest", {calibration_config_field(true)}};
  model.aliases_only = true;
  return model;
}

RequestModel start_mocap_recording_request_model() {
  RequestModel model{"StartMocapRecordingRequest",
                     {folder_field("mocap_recording_directory", "mocapRecordingDirectory",
                                   "Folder of the take (\"~\" is the home folder)"),
                      mocap_config_field(true)}};
  model.aliases_only = true;
  return model;
}

RequestModel stop_mocap_recording_request_model() {
  RequestModel model{"StopMocapRecordingRequest", {mocap_config_field(true)}};
  model.aliases_only = true;
  return model;
}

RequestModel process_mocap_recording_request_model() {
  RequestModel model{"ProcessMocapRecordingRequest",
                     {folder_field("mocap_recording_directory", "mocapRecordingDirectory",
                                   "Folder of the recording to process (\"~\" is the home folder)"),
                      mocap_config_field(false)}};
  processing::PosthocMocapPipelineConfig example;
  example.calibration_toml_path =
      (fs::path(runtime::quiltra_test_data_path()) / "quiltra_test_data_camera_calibration.toml")
          .string();
  // Under the names the documented schema declares, so that the page's "Try it out" sends a body
  // that its own schema (and the route) accepts.
  model.example = {{"mocapRecordingDirectory", runtime::quiltra_test_data_path()},
                   {"mocapTaskConfig", example.to_json()}};
  return model;
}

// Traced for "/data/takes/run.1//": the slashes are dropped, the name is "run.1" and the parent
// folder is "/data/takes". Without the trimming, the final component would be empty. A lone "/" is
// kept by the size test and still has an empty name, which is refused.
camera::RecordingInfo to_recording_info(std::string_view recording_folder) {
  std::string expanded = expand_recording_directory(recording_folder);
  // "~/takes/run.1/" names the folder "run.1" too.
  while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
  // Making the path absolute does not fold ".." away, so "takes/.." still ends in ".." and is
  // refused as a name instead of silently meaning another folder.
  const fs::path folder =
      fs::absolute(fs::path(expanded));  // a relative folder is below the working folder
  // filename() is used and not stem(), which would cut "run.1" down to "run".
  return camera::RecordingInfo::create(folder.filename().string(), folder.parent_path().string(),
                                       std::nullopt, -1);
}

void reject_if_recording_directory_not_empty(const camera::RecordingInfo& recording_info,
                                             std::string_view kind) {
  // Joined by hand: the recording description's path accessors would create the folders.
  const fs::path take_folder =
      fs::path(recording_info.recording_directory()) / recording_info.recording_name();
  const fs::path videos_folder = take_folder / camera::SYNCHRONIZED_VIDEOS_FOLDER_NAME;
  std::error_code error;
  // The error code keeps a missing folder from throwing. A take that has no videos folder yet is
  // the normal case for a new recording and is accepted.
  if (!fs::is_directory(videos_folder, error)) return;
  std::vector<fs::path> videos;
  for (const auto& entry : fs::directory_iterator(videos_folder, error)) {
    // Only regular files with a video extension count, so subfolders and other files, such as
    // notes or timestamps, do not block a new recording.
    if (entry.is_regular_file(error) && camera::has_video_extension(entry.path()))
      videos.push_back(entry.path());
  }
  if (videos.empty()) return;
  // Directory order is unspecified; sorting makes the message list the same files in the same
  // order each time.
  std::sort(videos.begin(), videos.end());
  std::vector<std::string> names;
  for (const auto& video : videos) names.push_back(video.filename().string());
  // The kind appears in the message only and does not change what is checked. The message names
  // every video found, so its length grows with their number.
  throw HTTPException(
      409, fmt::format("Refusing to start a {} recording in '{}': its synchronized_videos/ already "
                       "contains {} video "
                       "file(s) ({}). Starting a new recording here would mix videos from "
                       "different sessions. Use a "
                       "fresh recording directory.",
                       kind, take_folder.string(), videos.size(), fmt::join(names, ", ")));
}

Json pipeline_launched_answer(std::string_view message, const std::string& pipeline_id) {
  return {{"success", true},
          {"message", message},
          {"results", Json::object()},
          {"pipeline_id", pipeline_id}};
}

// Has no "message" key, unlike the late answer. Clients can tell the two apart by "pipeline_id",
// which is a text here and null there.
Json stop_recording_answer(const std::string& pipeline_id,
                           const camera::RecordingInfo& recording_info) {
  return {{"success", true},
          {"pipeline_id", pipeline_id},
          {"recording_name", recording_info.recording_name()},
          {"recording_path", recording_info.full_recording_path()}};
}

Json late_stop_recording_answer(const camera::RecordingInfo& recording_info,
                                const std::string& note) {
  return {{"success", true},
          {"pipeline_id", nullptr},
          {"recording_name", recording_info.recording_name()},
          {"recording_path", recording_info.full_recording_path()},
          {"message", note + " Its processing starts once it is finalised; its progress is sent to "
                             "websocket clients as any pipeline's."}};
}

Json success_message_schema(std::string_view title) {
  return {{"title", title},
          {"type", "object"},
          {"properties",
           {{"success", {{"type", "boolean"}}}, {"message", nullable({{"type", "string"}})}}},
          {"required", Json::array({"success"})}};
}

// Extends the plain success schema. The added properties are not put in "required", so "success"
// remains the only key a client can count on by this schema.
Json pipeline_launched_schema(std::string_view title) {
  Json schema = success_message_schema(title);
  schema["properties"]["results"] = nullable({{"type", "object"}});
  schema["properties"]["pipeline_id"] = nullable({{"type", "string"}});
  return schema;
}

// One schema covers both stop answers: "pipeline_id" may be null for a take finalised later, and
// "message" is left out of "required" because the ordinary answer does not have it.
Json stop_recording_answer_schema() {
  Json text = {{"type", "string"}};
  return {{"type", "object"},
          {"properties",
           {{"success", {{"type", "boolean"}}},
            {"pipeline_id", nullable(text)},
            {"recording_name", text},
            {"recording_path", text},
            {"message", text}}},
          {"required", Json::array({"success"})}};
}

// Here "available" is the required key in place of "success", so this schema cannot be built from
// success_message_schema.
Json ceres_availability_schema() {
  return {{"title", "CeresAvailabilityResponse"},
          {"type", "object"},
          {"properties",
           {{"available", {{"type", "boolean"}}}, {"message", nullable({{"type", "string"}})}}},
          {"required", Json::array({"available"})}};
}

}  // namespace quiltra::server
