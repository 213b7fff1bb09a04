#pragma once
// The recording library's work, apart from HTTP: resolving a recording inside its parent folder,
// finding its videos and their sources, statistics from timestamp tables (or a probed video), the
// timestamps of one video, the calibration, the keypoint schema, the results table and the listing.
// Only reads the file system; keeps no state. A file is used only when it resolves, links followed,
// to a place inside its recording folder: one that leads outside counts as absent.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/recording_status/recording_status.h"
#include "runtime/system/path_inside.h"
#include "server/api/http/http_types.h"
#include "server/api/http/streamed_json.h"

namespace quiltra::server {

inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {".avi", ".mkv", ".mov", ".mp4",
                                                                     ".webm"};
inline constexpr std::array<std::string_view, 3> TIMESTAMP_FOLDERS = {
    "synchronized_videos/timestamps/camera_timestamps", "synchronized_videos/timestamps",
    "timestamps"};
inline constexpr std::array<std::string_view, 4> TIMESTAMP_COLUMN_KEYWORDS = {"timestamp", "time",
                                                                              "elapsed", "seconds"};

// What each kind of file a recording holds may weigh before it is refused as damaged. A timestamp
// table grows with its take (a day at 60 fps is about 5 M rows) and is read line by line, never
// whole; a tracker schema is a few kilobytes and is held as a document (some 16 bytes per byte
// at worst) while it is read.
inline constexpr std::uintmax_t MAX_TIMESTAMP_TABLE_BYTES = std::uintmax_t{512} << 20;
inline constexpr std::size_t MAX_TRACKER_SCHEMA_BYTES = std::size_t{2} << 20;

// Video stem → path, in path order (a later file of the same stem replaces the earlier one).
using VideoList = std::vector<std::pair<std::string, std::filesystem::path>>;

// "~" expanded, made absolute, links resolved (a missing tail kept as given).
std::filesystem::path resolve_path(std::string_view text);
// Whether `path` equals or lies below `folder`, component by component (both resolved).
using runtime::is_inside;
// `path` resolved when it lies inside `folder` (resolved), else nothing.
std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder);

// The parent folder of recordings: the override when not empty, else the recordings folder;
// resolved.
std::filesystem::path recordings_parent(std::string_view parent_override);
// HTTPException 400 "Invalid recording_id" outside the parent, 404 "Recording directory not found:
// {path}" when it is not a folder.
std::filesystem::path _resolve_recording_path(std::string_view recording_id,
                                              std::string_view parent_override);

bool has_video_suffix(const std::filesystem::path& path);
// The folder's video files inside `recording`. ValueError "Not a directory: {folder}".
VideoList _discover_videos(const std::filesystem::path& folder,
                           const std::filesystem::path& recording);
// "synchronized_videos" when it holds a video, else the recording folder when it holds one; else
// FileNotFoundError "No video files found in {recording} or {recording}/synchronized_videos/".
std::filesystem::path _find_video_folder(const std::filesystem::path& recording);

// The folder of a source: "annotated_videos" for "annotated", "synchronized_videos" for any other.
std::string source_folder_name(std::string_view source);

struct VideoInfo {
  std::string video_id;
  std::string filename;
  std::int64_t size_bytes = 0;
  std::string stream_url;
  Json to_json() const;
};

struct VideoSourceInfo {
  bool available = false;
  bool valid = false;
  int video_count = 0;
  std::vector<VideoInfo> videos;
  Json to_json() const;
};

struct VideoSourcesResponse {
  std::string preferred_source;
  VideoSourceInfo annotated;
  VideoSourceInfo synchronized;
  Json to_json() const;
};

VideoSourceInfo _validate_video_source(const std::filesystem::path& recording,
                                       std::string_view source, std::string_view recording_id,
                                       std::string_view parent_override);
// Both sources and the preferred one, or the recording root's videos as the "synchronized" source
// when neither is available; HTTPException 404 "No video files found in {recording}" without any.
VideoSourcesResponse video_sources(const std::filesystem::path& recording,
                                   std::string_view recording_id, std::string_view parent_override,
                                   bool log_choice);

struct RecordingStats {
  std::optional<std::int64_t> total_frames;
  std::optional<double> duration_seconds;
  std::optional<double> fps;
};

RecordingStats _get_recording_stats(const std::filesystem::path& recording,
                                    const std::filesystem::path& video_folder, bool probe);
// A video's timestamp tables, searched in TIMESTAMP_FOLDERS' order, are those whose stem holds the
// video's id and, for a canonically named video "<name>.id-<camera>.idx-<i>", the recorder's own
// "<name>.camera<camera>.timestamps.csv".
// The timestamp column's values of the first usable table of the video, or nothing.
std::optional<std::vector<double>> _read_timestamp_values_for_video(
    const std::filesystem::path& recording, std::string_view video_id);
// Writes {"timestamps": {id: [...]}, "warnings": [...]} for the videos of the recording's video
// folder, value by value.
void write_all_timestamps(StreamedJson& out, const std::filesystem::path& recording,
                          const VideoList& videos);
// The video timestamps route's answer (a warning, not a failure, when nothing matches).
Json video_timestamp_summary(const std::filesystem::path& recording, std::string_view video_id);

// The recording's calibration file inside it, or nothing.
std::optional<std::filesystem::path> calibration_file(const std::filesystem::path& recording);
// The calibration answer; ValueError/OSError when the file cannot be read or parsed.
Json load_calibration(const std::filesystem::path& calibration_path);

Json fallback_tracker_schema();
// The parsed "tracker_schema.json", nothing when missing; a parse failure propagates.
std::optional<Json> read_tracker_schema(const std::filesystem::path& recording);

std::optional<std::filesystem::path> _find_recording_parquet(
    const std::filesystem::path& recording);

// The recording list of the folder (the override or the recordings folder), newest name first.
Json list_recording_entries(std::string_view parent_override);

// The four flags of a readiness report and how many of its stages are complete.
Json status_summary_of(const processing::RecordingStatus& status);

}  // namespace quiltra::server
