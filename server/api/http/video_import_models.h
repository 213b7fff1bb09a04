#pragma once
// The bodies of the video check, synchronisation and import routes. Requests take the camelCase
// names only; answers carry the field names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/api/http/request_model.h"

namespace quiltra::server {

// {"videoPaths": [text, ...]}.
RequestModel check_video_sync_request_model();
// {"videoPaths", "method" ("audio cross-correlation" | "brightness change detection"),
//  "brightnessRatioThreshold"}.
RequestModel synchronize_videos_request_model();
// {"videoPaths", "recordingName", "baseDirectory", "syncJobId"}, the last three text or null.
RequestModel import_videos_request_model();

struct VideoSyncInfo {
  std::string filename;  // with its suffix
  std::string camera_id;
  std::int64_t frame_count = 0;
  double fps = 0.0;
  double duration_seconds = 0.0;
};

struct CheckVideoSyncResponse {
  bool synchronized = false;
  std::vector<VideoSyncInfo> videos;  // in path order
  std::optional<std::string> detail;
};

Json to_json(const CheckVideoSyncResponse& response);

struct ImportVideosResponse {
  bool success = true;
  std::string recording_name;
  std::string recording_path;
  std::int64_t video_count = 0;
};

Json to_json(const ImportVideosResponse& response);

// Answer schemas for the documentation.
Json check_video_sync_response_schema();
Json synchronize_videos_start_response_schema();
Json sync_result_schema();
Json import_videos_response_schema();

}  // namespace quiltra::server
