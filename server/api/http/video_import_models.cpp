/*
 * Builds the request models that the video routes attach as their body models, and turns the
 * routes' answers into JSON with a schema for each. The request side composes small field
 * builders, whose checks refuse a bad value by throwing, so the handlers can read the parsed body
 * by field name. The answer side writes its keys by hand twice, once in the conversion and once in
 * the schema, so a renamed or added key must change in both. Nothing is cached or shared: each
 * call builds a fresh value.
 */
#include "server/api/http/video_import_models.h"

#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "server/api/http/camera_models.h"
#include "sync/models.h"

namespace quiltra::server {
namespace {

// The double braces matter: nlohmann reads a list of key-value pairs as an object, while {"type",
// "string"} alone would become a two-element array.
Json text_schema() { return {{"type", "string"}}; }
// Given {"type": "integer"}, this yields {"anyOf": [{"type": "integer"}, {"type": "null"}]}.
Json nullable_schema(Json schema) { return {{"anyOf", Json::array({std::move(schema), {{"type", "null"}}})}}; }

ModelField video_paths_field() {
  ModelField field = make_field("video_paths", FieldType::ARRAY, std::nullopt, "videoPaths");
  field.description = "Paths of the video files, one per camera";
  field.schema_extra = {{"items", text_schema()}};
  // A NUL would cut the path short where the operating system reads it: another file.
  field.check = [](const Json& value) {
    // An empty list passes, since the loop has nothing to look at; requested_videos in the routes
    // answers that case with 400.
    for (const auto& item : value) {
      // The type test comes first because get_ref on a non-string throws nlohmann's own type_error
      // instead of a ValueError. The handlers later read the whole list as strings.
      if (!item.is_string()) throw ValueError("videoPaths must be a list of text");
      if (item.get_ref<const std::string&>().find('\0') != std::string::npos) {
        throw ValueError("videoPaths must not contain NUL characters");
      }
    }
  };
  return field;
}

// Left out, the field becomes null. An empty text passes the check, and the import handler's
// given_text then treats it like null.
ModelField optional_text_field(std::string name, std::string alias, std::string description) {
  ModelField field = make_field(std::move(name), FieldType::STRING, Json(nullptr), std::move(alias));
  field.nullable = true;
  field.description = std::move(description);
  // Expects a string: get_ref throws a type_error for null or another JSON type.
  field.check = [](const Json& value) {
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) {
      throw ValueError("must not contain NUL characters");
    }
  };
  return field;
}

RequestModel camel_case_model(std::string name, std::vector<ModelField> fields) {
  RequestModel model;
  model.name = std::move(name);
  model.fields = std::move(fields);
  model.aliases_only = true;
  return model;
}

// Writes no "required" list; a value that may be null is marked through nullable_schema alone.
Json object_schema(std::string title, Json properties) {
  return {{"title", std::move(title)}, {"type", "object"}, {"properties", std::move(properties)}};
}

Json video_info_schema() {
  return object_schema("VideoInfo", {{"filepath", text_schema()},
                                     {"video_name", text_schema()},
                                     {"duration_seconds", {{"type", "number"}}},
                                     {"fps", {{"type", "number"}}},
                                     {"frame_count", nullable_schema({{"type", "integer"}})}});
}

ModelField base_directory_field() {
  ModelField field = optional_text_field("base_directory", "baseDirectory",
                                         "Folder that receives the recording; the recordings folder when left out");
  // Replaces the check set by optional_text_field rather than adding to it, so this one alone
  // judges the folder.
  field.check = absolute_folder_check("base_directory");
  return field;
}

}  // namespace

RequestModel check_video_sync_request_model() {
  return camel_case_model("CheckVideoSyncRequest", {video_paths_field()});
}

RequestModel synchronize_videos_request_model() {
  ModelField method =
      make_field("method", FieldType::STRING, Json(sync::to_string(sync::SyncMethod::AUDIO)), "method");
  method.description = "How the videos' offsets are found";
  // The choices are listed by hand: a new SyncMethod must be added here to appear in the schema.
  method.schema_extra = {{"enum", Json::array({sync::to_string(sync::SyncMethod::AUDIO),
                                               sync::to_string(sync::SyncMethod::BRIGHTNESS)})}};
  // The converted value is dropped, so only an exception can refuse the text; the handler converts
  // it again when it starts the job.
  method.check = [](const Json& value) { sync::sync_method_from_string(value.get<std::string>()); };
  // No range check is set here, and the handler passes the number on whichever method was chosen.
  ModelField threshold =
      make_field("brightness_ratio_threshold", FieldType::NUMBER, Json(1000.0), "brightnessRatioThreshold");
  threshold.description = "Brightness-change ratio that marks the flash (brightness method)";
  return camel_case_model("SynchronizeVideosRequest", {video_paths_field(), method, threshold});
}

// The paths matter even with a finished job: the import pairs each source with one of the job's
// outputs, so raw_cam1.mov takes synced_cam1.mp4 and is stored as raw_cam1.mp4. With a job the
// frame-count check is skipped.
RequestModel import_videos_request_model() {
  return camel_case_model(
      "ImportVideosRequest",
      {video_paths_field(),
       optional_text_field("recording_name", "recordingName",
                           "Name of the new recording (one folder name); a time-stamped name ending in "
                           "\"_imported\" when left out"),
       base_directory_field(),
       optional_text_field("sync_job_id", "syncJobId",
                           "A finished synchronisation job whose outputs are imported in place of the videos")});
}

Json to_json(const CheckVideoSyncResponse& response) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json videos = Json::array();
  for (const auto& video : response.videos) {
    videos.push_back({{"filename", video.filename},
                      {"camera_id", video.camera_id},
                      {"frame_count", video.frame_count},
                      {"fps", video.fps},
                      {"duration_seconds", video.duration_seconds}});
  }
  // The detail key is present even without a text, as null; both branches are wrapped in Json to
  // give the conditional one type.
  return {{"synchronized", response.synchronized},
          {"videos", std::move(videos)},
          {"detail", response.detail ? Json(*response.detail) : Json(nullptr)}};
}

Json to_json(const ImportVideosResponse& response) {
  return {{"success", response.success},
          {"recording_name", response.recording_name},
          {"recording_path", response.recording_path},
          {"video_count", response.video_count}};
}

Json check_video_sync_response_schema() {
  Json video = object_schema("VideoSyncInfo", {{"filename", text_schema()},
                                               {"camera_id", text_schema()},
                                               {"frame_count", {{"type", "integer"}}},
                                               {"fps", {{"type", "number"}}},
                                               {"duration_seconds", {{"type", "number"}}}});
  return object_schema("CheckVideoSyncResponse", {{"synchronized", {{"type", "boolean"}}},
                                                  {"videos", {{"type", "array"}, {"items", video}}},
                                                  {"detail", nullable_schema(text_schema())}});
}

// This answer has no struct: the start handler writes the job_id object itself.
Json synchronize_videos_start_response_schema() {
  return object_schema("SynchronizeVideosStartResponse", {{"job_id", text_schema()}});
}

Json sync_result_schema() {
  // Copied into both lists below, so it must not be moved into the first.
  Json videos = {{"type", "array"}, {"items", video_info_schema()}};
  Json lag = object_schema("LagResult", {{"video_name", text_schema()},
                                         {"lag_seconds", {{"type", "number"}}},
                                         {"confidence", nullable_schema({{"type", "number"}})}});
  return object_schema("SyncResult", {{"synchronized_video_folder_path", text_schema()},
                                      {"videos_before", videos},
                                      {"videos_after", videos},
                                      {"lags", {{"type", "array"}, {"items", lag}}},
                                      {"debug_artifact_paths", {{"type", "array"}, {"items", text_schema()}}},
                                      {"elapsed_seconds", {{"type", "number"}}},
                                      {"synchronized_frame_count", nullable_schema({{"type", "integer"}})}});
}

Json import_videos_response_schema() {
  return object_schema("ImportVideosResponse", {{"success", {{"type", "boolean"}}},
                                                {"recording_name", text_schema()},
                                                {"recording_path", text_schema()},
                                                {"video_count", {{"type", "integer"}}}});
}

}  // namespace quiltra::server
