/*
 * Builds the GET routes that serve recordings: lists, status, videos, calibration, tables,
 * timestamps and a bundle of playback metadata. playback_route wraps each handler in the origin
 * and host check and assigns its lane. Most handlers resolve the recording from the path and the
 * optional parent directory, ask the recording library for the data, and answer with JSON, a file
 * or JSON written piece by piece. The single-purpose routes turn missing things into 404, while
 * the bundle replaces several failed parts with null, an empty object or a fallback.
 */
#include "server/api/playback/playback_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "processing/pipeline/stage_gate.h"
#include "processing/recording_status/recording_status.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/data_paths.h"
#include "runtime/system/default_paths.h"
#include "runtime/utilities/json_parse.h"
#include "server/api/http/file_response.h"
#include "server/api/playback/recording_library.h"
#include "server/app/web_app.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
auto& playback_router_logger = runtime::get_logger("server.api.playback.playback_router");

// Used both to declare the query parameter and to read it, so the two names cannot drift apart.
const std::string PARENT_PARAM = "recording_parent_directory";

std::string text_param(const RouteRequest& request, const std::string& name) {
  // One branch is a temporary, so the conditional yields a temporary Json, which the const
  // reference keeps alive until the function returns. A missing parameter and one that is not a
  // string both end as empty text; callers cannot tell them apart.
  const Json& value = request.query.contains(name) ? request.query.at(name) : Json(nullptr);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string parent_of(const RouteRequest& request) { return text_param(request, PARENT_PARAM); }

// Usable only from routes whose path has {recording_id}: at() throws when the parameter is absent.
fs::path recording_of(const RouteRequest& request) {
  return _resolve_recording_path(request.path_params.at("recording_id"), parent_of(request));
}

// The extension is compared in lower case, so "take.MP4" gives video/mp4; an extension that is not
// listed gets the general binary type. The unsigned char in the lambda is needed because
// std::tolower is undefined for negative values.
std::string media_type_of(const fs::path& path) {
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (suffix == ".mp4") return "video/mp4";
  if (suffix == ".webm") return "video/webm";
  if (suffix == ".avi") return "video/x-msvideo";
  if (suffix == ".mov") return "video/quicktime";
  if (suffix == ".mkv") return "video/x-matroska";
  return "application/octet-stream";
}

fs::path viewer_html_path() {
  return runtime::data_file_path("server/visualization/parquet_viewer.html");
}

// Reading files from a folder the client names is refused to other sites and to rebound DNS
// names; a request without Origin (a video element of the front end) goes on.
Route playback_route(const WebApp& app, std::string path, std::string summary,
                     std::function<HttpResponse(RouteRequest&)> handler, bool takes_parent = true,
                     RouteLane lane = RouteLane::QUICK) {
  Route route = make_route("GET", std::move(path), std::move(summary));
  route.lane = lane;
  // The app is held by reference and read at each request, so it must outlive the route. The check
  // comes before the handler, so a refused request reaches no file code.
  route.plain_handler = [&app, handler = std::move(handler)](RouteRequest& request) {
    if (auto refusal = app.cors.refuse_foreign(request.http)) return *refusal;
    return handler(request);
  };
  // The viewer and the parquet file named by path pass false: their handlers do not read a parent
  // directory.
  if (takes_parent) {
    ModelField parent = make_field(PARENT_PARAM, FieldType::STRING, Json(nullptr));
    parent.description = "Override the default recordings directory";
    route.query_params.push_back(std::move(parent));
  }
  return route;
}

HttpResponse stream_video(RouteRequest& request) {
  const fs::path recording = recording_of(request);
  const std::string& recording_id = request.path_params.at("recording_id");
  const std::string& video_id = request.path_params.at("video_id");
  const std::string source = text_param(request, "source");
  fs::path folder;
  // A source named by the client must exist, with no falling back to another folder; without one,
  // _find_video_folder chooses. An empty "source=" counts as not given.
  if (!source.empty()) {
    folder = recording / source_folder_name(source);
    std::error_code ec;
    // With an error_code, is_directory returns false on a file system error instead of throwing,
    // so that case ends as the same 404.
    if (!fs::is_directory(folder, ec)) {
      throw HTTPException(404, fmt::format("Video source '{}' not found in recording", source));
    }
  } else {
    try {
      folder = _find_video_folder(recording);
    } catch (const FileNotFoundError& error) {
      throw HTTPException(404, error.what());
    }
  }
  const VideoList videos = _discover_videos(folder, recording);
  // The client's id is only compared with the ids discovered; the path that is served comes from
  // the list and is not built from the id.
  auto found = std::find_if(videos.begin(), videos.end(),
                            [&](const auto& v) { return v.first == video_id; });
  if (found == videos.end()) {
    throw HTTPException(
        404, fmt::format("Video '{}' not found in recording '{}'", video_id, recording_id));
  }
  // The file can disappear between the listing and the opening, which gives a 404 with its own
  // message.
  try {
    return file_response(request.http, found->second, media_type_of(found->second),
                         found->second.filename().string());
  } catch (const FileNotFoundError&) {
    throw HTTPException(404,
                        fmt::format("Video file no longer exists: {}", found->second.string()));
  }
}

HttpResponse recording_calibration(RouteRequest& request) {
  const fs::path recording = recording_of(request);
  auto path = calibration_file(recording);
  if (!path)
    throw HTTPException(
        404, fmt::format("No calibration TOML found in recording: {}", recording.string()));
  // A calibration file that exists but cannot be loaded is a 500 here, whereas the bundle logs the
  // same failure and answers with null.
  try {
    return json_response(load_calibration(*path));
  } catch (const std::exception& error) {
    throw HTTPException(500, fmt::format("Failed to parse calibration TOML: {}", error.what()));
  }
}

// Failures in finding the videos for the timestamps, or in the calibration, schema and statistics,
// cost only their own part of the answer. Those of video_sources, write_all_timestamps and
// compute_recording_status are not caught here and fail the request.
HttpResponse recording_bundle(RouteRequest& request) {
  const fs::path recording = recording_of(request);
  const std::string& recording_id = request.path_params.at("recording_id");
  const std::string parent = parent_of(request);
  // A test may hold the bundle here for ever: a file read that never returns.
  processing::StageGate::from_environment().hold(recording_id, "bundle", [] { return false; });
  Json videos = video_sources(recording, recording_id, parent, false).to_json();

  std::optional<fs::path> video_folder;
  VideoList timestamp_videos;
  try {
    // Set before the discovery that may throw: if only the discovery fails, the folder is still
    // known, the statistics are still tried, and the timestamps are written from an empty list.
    // Without a folder both steps are skipped.
    video_folder = _find_video_folder(recording);
    timestamp_videos = _discover_videos(*video_folder, recording);
  } catch (const std::exception&) {
  }

  // Stays null both when there is no file and when loading it fails; only the failure is logged.
  Json calibration = nullptr;
  if (auto path = calibration_file(recording)) {
    try {
      calibration = load_calibration(*path);
    } catch (const std::exception& error) {
      playback_router_logger.warning("Failed to parse calibration TOML for '{}': {}", recording_id,
                                     error.what());
    }
  }

  // Starting from the fallback means that a missing schema and an unreadable one both leave a
  // usable value; only the unreadable one is logged.
  Json schema = fallback_tracker_schema();
  try {
    if (auto parsed = read_tracker_schema(recording)) schema = std::move(*parsed);
  } catch (const std::exception& error) {
    playback_router_logger.warning("Unreadable tracker_schema.json in {}, using the fallback: {}",
                                   recording.string(), error.what());
  }

  RecordingStats stats;
  if (video_folder) {
    try {
      stats = _get_recording_stats(recording, *video_folder, true);
    } catch (const std::exception& error) {
      playback_router_logger.warning("Statistics of '{}' failed: {}", recording_id, error.what());
    }
  }
  // An unset statistic becomes null and its key is still written, so clients find the same members
  // whether or not the statistics could be computed.
  auto optional_json = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  // The timestamps grow with the take: written value by value into the answer, never held.
  StreamedJson out(request.http, recording_id);
  // Position 0 means that nothing has been written yet: the first call opens the object with "{",
  // and later calls put a comma before their key. Writing anything to out before the first member
  // would lose the opening brace.
  const auto member = [&out](std::string_view key, const Json& value) {
    out.raw(out.position() == 0 ? "{" : ",");
    out.key(key);
    out.value(value);
  };
  member("recording_id", recording_id);
  member("recording_fps", optional_json(stats.fps));
  member("total_frames", optional_json(stats.total_frames));
  member("duration_seconds", optional_json(stats.duration_seconds));
  member("videos", videos);
  // member() takes a finished Json value, which the timestamps are not, so their comma and key are
  // written by hand. Exactly one JSON value must follow the key in either branch, because the next
  // member() begins with a comma.
  out.raw(",");
  out.key("timestamps");
  if (video_folder) {
    write_all_timestamps(out, recording, timestamp_videos);
  } else {
    out.raw("{}");
  }
  member("calibration", calibration);
  member("tracker_schema", schema);
  member("status_summary", status_summary_of(processing::compute_recording_status(recording)));
  out.raw("}");
  // finish() is called on the moved stream, so nothing may be written to out after this.
  return std::move(out).finish();
}

HttpResponse serve_parquet(RouteRequest& request) {
  const fs::path path = resolve_path(text_param(request, "path"));
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::error_code ec;
  // Both paths go through resolve_path, so that is_inside compares them in the same form.
  const fs::path recordings = resolve_path(runtime::get_default_quiltra_recordings_path());
  // A wrong suffix, a path that is not a regular file and a path outside the default recordings
  // folder share one 404 message, which does not say which test failed. The suffix was lowered
  // above, so ".PARQUET" passes.
  if (suffix != ".parquet" || !fs::is_regular_file(path, ec) || !is_inside(path, recordings)) {
    throw HTTPException(404, fmt::format("Parquet file not found: {}", path.string()));
  }
  return file_response(request.http, path, "application/octet-stream", path.filename().string());
}

}  // namespace

// Handlers that look through a recording run in the FILES lane; the viewer and the parquet file
// named by path keep playback_route's default, QUICK.
Router make_playback_router(WebApp& app) {
  Router router("/playback", {"Playback"});
  router.add(playback_route(
      app, "/recordings", "List available recordings",
      [](RouteRequest& request) {
        return json_response(list_recording_entries(parent_of(request)));
      },
      true, RouteLane::FILES));  // reads every recording's tables
  router.add(playback_route(
      app, "/{recording_id}/status",
      "Health/readiness status for a recording (blender inputs, blend file, annotated videos)",
      [](RouteRequest& request) {
        return json_response(processing::compute_recording_status(recording_of(request)).to_json());
      },
      true, RouteLane::FILES));  // looks through the recording's folders
  router.add(playback_route(
      app, "/{recording_id}/videos",
      "List videos in a recording (annotated + synchronized sources)",
      [](RouteRequest& request) {
        const fs::path recording = recording_of(request);
        return json_response(video_sources(recording, request.path_params.at("recording_id"),
                                           parent_of(request), true)
                                 .to_json());
      },
      true, RouteLane::FILES));  // opens every video
  // Kept in a variable because it needs one more query parameter, which has to be added before the
  // route is moved into the router.
  Route stream = playback_route(app, "/{recording_id}/videos/{video_id}",
                                "Stream a video file (supports HTTP range requests for seeking)",
                                stream_video, true, RouteLane::FILES);  // lists the video folder
  ModelField source = make_field("source", FieldType::STRING, Json(nullptr));
  source.description =
      "Video source folder: 'annotated' or 'synchronized'. Defaults to synchronized-first lookup.";
  stream.query_params.push_back(std::move(source));
  router.add(std::move(stream));
  router.add(playback_route(
      app, "/{recording_id}/parquet", "Serve the recording's quiltra_data_by_frame.parquet",
      [](RouteRequest& request) {
        const fs::path recording = recording_of(request);
        // The client names only the recording and the file is searched for, unlike serve_parquet,
        // which takes the file's path.
        auto path = _find_recording_parquet(recording);
        if (!path) {
          throw HTTPException(
              404, fmt::format("No parquet file found in recording: {}", recording.string()));
        }
        return file_response(request.http, *path, "application/octet-stream",
                             path->filename().string());
      },
      true, RouteLane::FILES));  // may search the whole recording
  router.add(playback_route(app, "/{recording_id}/calibration",
                            "Return parsed calibration data (camera poses) for a recording",
                            recording_calibration, true, RouteLane::FILES));
  router.add(playback_route(
      app, "/{recording_id}/tracker-schema",
      "Return the tracker schema (tracked points + connections) for a recording",
      [](RouteRequest& request) {
        const fs::path recording = recording_of(request);
        // There are three outcomes: a schema that was read is returned, an absent one gives the
        // fallback with a warning, and an unreadable one gives a 500. The bundle uses the fallback
        // in the last case too.
        std::optional<Json> schema;
        try {
          schema = read_tracker_schema(recording);
        } catch (const runtime::JsonFileError& error) {  // names the file and the cause
          throw HTTPException(500, fmt::format("Failed to read tracker schema: {}", error.what()));
        }
        if (schema) return json_response(*schema);
        playback_router_logger.warning("No tracker_schema.json in {}, returning fallback",
                                       recording.string());
        return json_response(fallback_tracker_schema());
      },
      true, RouteLane::FILES));
  router.add(playback_route(
      app, "/{recording_id}/timestamps", "Get timestamps for all videos in a recording",
      [](RouteRequest& request) {
        const fs::path recording = recording_of(request);
        fs::path folder;
        // The folder is settled before the streamed answer is begun, so a missing one can still
        // become a plain 404. Exceptions of other types pass through unchanged.
        try {
          folder = _find_video_folder(recording);
        } catch (const FileNotFoundError& error) {
          throw HTTPException(404, error.what());
        }
        StreamedJson out(request.http, request.path_params.at("recording_id"));
        write_all_timestamps(out, recording, _discover_videos(folder, recording));
        return std::move(out).finish();
      },
      true, RouteLane::FILES));  // reads every video's table
  router.add(playback_route(
      app, "/{recording_id}/videos/{video_id}/timestamps",
      "Get timestamp data for a specific video in a recording",
      [](RouteRequest& request) {
        return json_response(
            video_timestamp_summary(recording_of(request), request.path_params.at("video_id")));
      },
      true, RouteLane::FILES));  // reads the whole table
  router.add(playback_route(app, "/{recording_id}/bundle",
                            "All playback metadata for a recording in a single response",
                            recording_bundle, true, RouteLane::FILES));
  Route viewer = playback_route(
      app, "/viewer", "",
      [](RouteRequest& request) {
        const fs::path path = viewer_html_path();
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
          throw HTTPException(404, fmt::format("Viewer HTML not found: {}", path.string()));
        }
        HttpResponse response =
            file_response(request.http, path, "text/html; charset=utf-8", path.filename().string());
        // A content-disposition header can make a browser save the page instead of showing it, so
        // it is taken out after file_response has built the answer. The name is compared exactly
        // and must therefore be stored in lower case.
        response.headers.erase(
            std::remove_if(response.headers.begin(), response.headers.end(),
                           [](const auto& h) { return h.first == "content-disposition"; }),
            response.headers.end());
        return response;
      },
      false);
  viewer.include_in_schema = false;
  router.add(std::move(viewer));
  Route parquet = playback_route(app, "/parquet", "", serve_parquet, false);
  // Declared without the null default that the other query parameters here are given.
  parquet.query_params.push_back(make_field("path", FieldType::STRING));
  parquet.include_in_schema = false;
  router.add(std::move(parquet));
  return router;
}

}  // namespace quiltra::server
