/*
 * Turns the shared records and enumerations into JSON and back, and names the output videos.
 * Enumerations travel as the text from to_string, and the parsers search that same text, so both
 * directions agree. Optional fields pass through two helpers that map an empty value to null and
 * back. Reading is strict for the main fields, where a missing key throws, and lenient for
 * optional ones and some request settings.
 */
#include "sync/models.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::sync {
namespace {

// Both branches are spelled as ordered_json because the conditional operator needs one common
// type.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A missing key and an explicit null both mean no value; a value of the wrong type still throws.
template <class T>
std::optional<T> optional_from(const ordered_json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<T>();
}

}  // namespace

std::string_view to_string(SyncMethod method) {
  // Whatever is not AUDIO gets the brightness text, so a new enumerator needs its own case here
  // and a place in the list of sync_method_from_string.
  return method == SyncMethod::AUDIO ? "audio cross-correlation" : "brightness change detection";
}

std::string_view to_string(VideoBackendKind kind) {
  return kind == VideoBackendKind::FFMPEG ? "ffmpeg" : "piped_decoder";
}

SyncMethod sync_method_from_string(std::string_view value) {
  // Comparing with to_string keeps the names in one place. The match is exact, including case and
  // spaces.
  for (auto m : {SyncMethod::AUDIO, SyncMethod::BRIGHTNESS}) {
    if (to_string(m) == value) return m;
  }
  throw ValueError(fmt::format("Unknown synchronization method: {}", value));
}

VideoBackendKind video_backend_kind_from_string(std::string_view value) {
  for (auto k : {VideoBackendKind::FFMPEG, VideoBackendKind::PIPED_DECODER}) {
    if (to_string(k) == value) return k;
  }
  throw ValueError(fmt::format("Unknown video backend kind: {}", value));
}

std::string synced_video_filename(std::string_view video_name) {
  // Only one prefix goes: "raw_cam1" gives "synced_cam1.mp4", while "raw_raw_a" gives
  // "synced_raw_a.mp4".
  if (video_name.starts_with(RAW_VIDEO_PREFIX)) video_name.remove_prefix(RAW_VIDEO_PREFIX.size());
  return fmt::format("{}{}.mp4", SYNCED_VIDEO_PRECURSOR, video_name);
}

void to_json(ordered_json& j, const VideoInfo& v) {
  j = ordered_json{{"filepath", v.filepath.string()},
                   {"video_name", v.video_name},
                   {"duration_seconds", v.duration_seconds},
                   {"fps", v.fps},
                   {"frame_count", optional_json(v.frame_count)}};
}

// The two start times are not touched, so a fresh record keeps 0 for the video and none for the
// audio.
void from_json(const ordered_json& j, VideoInfo& v) {
  v.filepath = j.at("filepath").get<std::string>();
  v.video_name = j.at("video_name").get<std::string>();
  v.duration_seconds = j.at("duration_seconds").get<double>();
  v.fps = j.at("fps").get<double>();
  v.frame_count = optional_from<std::int64_t>(j, "frame_count");
}

void to_json(ordered_json& j, const LagResult& v) {
  j = ordered_json{{"video_name", v.video_name},
                   {"lag_seconds", v.lag_seconds},
                   {"confidence", optional_json(v.confidence)}};
}

void from_json(const ordered_json& j, LagResult& v) {
  v.video_name = j.at("video_name").get<std::string>();
  v.lag_seconds = j.at("lag_seconds").get<double>();
  v.confidence = optional_from<double>(j, "confidence");
}

void to_json(ordered_json& j, const SyncRequest& v) {
  j = ordered_json{
      {"raw_video_folder_path", v.raw_video_folder_path.string()},
      {"synchronized_video_folder_path",
       v.synchronized_video_folder_path ? ordered_json(v.synchronized_video_folder_path->string())
                                        : ordered_json(nullptr)},
      {"method", to_string(v.method)},
      {"video_handler", to_string(v.video_handler)},
      {"brightness_ratio_threshold", v.brightness_ratio_threshold},
      {"create_debug_artifacts", v.create_debug_artifacts}};
}

void from_json(const ordered_json& j, SyncRequest& v) {
  // Resetting first gives keys missing from the JSON their defaults instead of values left in a
  // reused object.
  v = SyncRequest{};
  v.raw_video_folder_path = j.at("raw_video_folder_path").get<std::string>();
  if (auto out = optional_from<std::string>(j, "synchronized_video_folder_path")) {
    v.synchronized_video_folder_path = fs::path(*out);
  }
  v.method = sync_method_from_string(j.at("method").get<std::string>());
  if (j.contains("video_handler")) {
    v.video_handler = video_backend_kind_from_string(j.at("video_handler").get<std::string>());
  }
  // These fallbacks repeat the member defaults of SyncRequest and must change with them. They
  // apply only to a missing key; a null throws.
  v.brightness_ratio_threshold = j.value("brightness_ratio_threshold", 1000.0);
  v.create_debug_artifacts = j.value("create_debug_artifacts", true);
}

void to_json(ordered_json& j, const SyncResult& v) {
  ordered_json paths = ordered_json::array();
  for (const auto& p : v.debug_artifact_paths) paths.push_back(p.string());
  j = ordered_json{{"synchronized_video_folder_path", v.synchronized_video_folder_path.string()},
                   {"videos_before", v.videos_before},
                   {"videos_after", v.videos_after},
                   {"lags", v.lags},
                   {"debug_artifact_paths", std::move(paths)},
                   {"elapsed_seconds", v.elapsed_seconds},
                   {"synchronized_frame_count", optional_json(v.synchronized_frame_count)}};
}

void from_json(const ordered_json& j, SyncResult& v) {
  v.synchronized_video_folder_path = j.at("synchronized_video_folder_path").get<std::string>();
  // Each element goes through the from_json of its record, so one bad entry throws and leaves v
  // partly filled.
  v.videos_before = j.at("videos_before").get<std::vector<VideoInfo>>();
  v.videos_after = j.at("videos_after").get<std::vector<VideoInfo>>();
  v.lags = j.at("lags").get<std::vector<LagResult>>();
  // The loop below appends, so without this a reused result would keep its old paths; the other
  // fields are overwritten.
  v.debug_artifact_paths.clear();
  for (const auto& p : j.at("debug_artifact_paths")) {
    v.debug_artifact_paths.emplace_back(p.get<std::string>());
  }
  v.elapsed_seconds = j.at("elapsed_seconds").get<double>();
  v.synchronized_frame_count = optional_from<std::int64_t>(j, "synchronized_frame_count");
}

}  // namespace quiltra::sync
