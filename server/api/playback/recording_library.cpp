/*
 * Reads recording folders from disk and turns what it finds into JSON for playback: videos and
 * their sources, frame statistics, timestamps, calibration, tracker schema and the results table.
 * An id becomes a folder through the path helpers, which resolve links so that a path can be
 * tested for lying inside its recording before it is used. CSV tables go line by line through one
 * reader with size limits, on which the statistics, the timestamp stream and the table summary are
 * built. No state is kept between calls, so results follow the files as they are at that moment.
 * The listing at the end combines most of these steps for each folder under the parent.
 */
#include "server/api/playback/recording_library.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/posthoc/video_group_helper.h"
#include "processing/pipeline/posthoc/video_helper.h"
#include "processing/recording_status/recording_status.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"
#include "runtime/utilities/json_parse.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/text_cut.h"
#include "runtime/utilities/text_file.h"
#include "runtime/utilities/toml_mixin.h"
#include "server/api/http/file_response.h"
#include "server/api/http/streamed_json.h"
#include "server/api/playback/recording_structure.h"

namespace quiltra::server {

namespace fs = std::filesystem;

namespace {

auto& recording_library_logger = runtime::get_logger("server.api.playback.recording_library");

// What the table readers take for blanks around a value.
constexpr std::string_view BLANKS = " \t\r\n";

// Entries of a folder sorted by path; an unreadable folder gives none.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // Directory iteration has no defined order, and callers depend on this one: it decides which of
  // two videos with the same stem is kept, which table is tried first and which video is probed.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The file test follows links, so a linked CSV passes here. Callers pair this with resolved_inside
// to turn away a link whose target lies outside the recording.
bool is_csv(const fs::path& path) {
  std::error_code ec;
  return runtime::ascii_lower(path.extension().string()) == ".csv" && fs::is_regular_file(path, ec);
}

// Hands each character of one CSV line to `on_char` with the index of its field; quoted fields
// may hold commas and doubled quotes. Gives the number of fields.
template <class OnChar>
std::size_t scan_csv_line(std::string_view line, OnChar&& on_char) {
  std::size_t field = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes, a doubled quote is one literal quote, and the extra increment skips its
      // second half. Without it that half would be taken as the closing quote. The field "a""b"
      // gives a"b.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        on_char(field, '"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        on_char(field, c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // A comma outside quotes moves on to the next field without a call to on_char, so an empty
      // field shows up in the index and the returned count but hands over no character.
      ++field;
    } else if (c != '\r') {
      // Carriage returns outside quotes are dropped, which keeps the \r of a Windows line ending
      // out of the last field.
      on_char(field, c);
    }
  }
  return field + 1;
}

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields(1);
  scan_csv_line(line, [&](std::size_t field, char c) {
    // Fields come into being when their first character arrives, so a jump in the index fills the
    // gap with empty strings. For "a,,b" the b arrives with index 2 and the vector becomes "a",
    // "", "b", which keeps header positions in step with csv_field.
    if (field >= fields.size()) fields.resize(field + 1);
    fields[field].push_back(c);
  });
  return fields;
}

// The field `column` of a CSV line, without splitting the rest; nothing when the line is shorter.
std::optional<std::string> csv_field(std::string_view line, std::size_t column) {
  std::string text;
  const std::size_t fields = scan_csv_line(line, [&](std::size_t field, char c) {
    if (field == column) text.push_back(c);
  });
  // The field count tells an empty field from a missing one: column 1 of "a," is an empty string,
  // while column 2 gives nothing. For column_value both end as no number, since parse_float
  // refuses empty text.
  if (column >= fields) return std::nullopt;
  return text;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(BLANKS) == std::string_view::npos;
}

// Calls `on_line` with each line of the table until it returns false. False, with a warning naming
// the file, when the file cannot be read or has a line too long for a table (a damaged file).
bool for_each_file_line(const fs::path& path,
                        const std::function<bool(std::string_view)>& on_line) {
  try {
    std::error_code ec;
    // The size is checked before any line is read, and the error thrown here lands in the catch
    // below, so an oversized table is skipped with the same warning as an unreadable one. If the
    // size cannot be found, the check is passed over and the read itself decides.
    if (const auto size = fs::file_size(path, ec); !ec && size > MAX_TIMESTAMP_TABLE_BYTES) {
      throw runtime::TextFileError(
          fmt::format("{} is larger than {} bytes", path.string(), MAX_TIMESTAMP_TABLE_BYTES));
    }
    runtime::for_each_line(path, runtime::MAX_TEXT_LINE_BYTES, on_line);
    // This is also reached when on_line stopped the reading early. True therefore does not mean
    // that the table was good, and callers that stop on bad content must keep a flag of their own.
    return true;
  } catch (const runtime::TextFileError& error) {
    // Only TextFileError is turned into a skipped table. Another exception, such as one thrown by
    // on_line, passes through to the caller.
    recording_library_logger.warning("Skipping a table that cannot be read: {}", error.what());
    return false;
  }
}

// The header, the first and the last rows and the number of rows of a CSV table (blank lines left
// out), read in one pass that keeps no other row.
struct CsvTableEnds {
  std::vector<std::string> header;
  std::string first_row;
  std::string last_row;
  std::size_t rows = 0;
};

std::optional<CsvTableEnds> read_csv_ends(const fs::path& path) {
  CsvTableEnds table;
  bool have_header = false;
  const bool read = for_each_file_line(path, [&](std::string_view line) {
    if (is_blank(line)) return true;
    if (!have_header) {
      table.header = split_csv_line(line);
      have_header = true;
    } else {
      // The line is copied into the strings because the view belongs to the reader. With a single
      // row, first_row and last_row are the same text.
      if (table.rows == 0) table.first_row = line;
      table.last_row = line;
      ++table.rows;
    }
    return true;
  });
  // A table with a header and no rows is still returned, with rows at 0. Nothing is returned for a
  // file that failed to read or holds only blank lines.
  if (!read || !have_header) return std::nullopt;
  return table;
}

// Python's float() of a text: surrounding blanks allowed, the whole rest must be the number.
std::optional<double> parse_float(std::string_view text) {
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  // Trimming first lets the end pointer be compared with the end of the text: " 1.5 " gives 1.5,
  // while "1.5s" stops at the s and gives nothing.
  const std::string value(runtime::trimmed(text, BLANKS));
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size()) return std::nullopt;
  return number;
}

// Finds the leftmost column whose lower-cased name contains one of the keywords. Column order
// decides, not keyword order, and the keywords have to be lower case to match.
std::optional<std::size_t> timestamp_column(const std::vector<std::string>& header) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = runtime::ascii_lower(runtime::trimmed(header[i], BLANKS));
    for (auto keyword : TIMESTAMP_COLUMN_KEYWORDS) {
      if (name.find(keyword) != std::string::npos) return i;
    }
  }
  return std::nullopt;
}

std::optional<double> column_value(std::string_view row, std::size_t column) {
  auto field = csv_field(row, column);
  if (!field) return std::nullopt;
  return parse_float(*field);
}

// Formats a file time in the server's local time zone, with no offset in the text, as in
// "2024-01-02T03:04:05". The file clock may have another epoch and tick than the system clock, so
// the time is converted and then cast before to_time_t accepts it.
std::string local_iso_seconds(fs::file_time_type time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(time)));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Takes any value that can be tested and dereferenced like an optional; an empty one becomes JSON
// null, so the key stays present in the answer.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Makes a path absolute and resolves links and ".." so that two paths can be compared for
// containment. The path need not exist: weakly_canonical resolves the part that does and
// normalises the rest. If that fails, the absolute path is tidied as text alone, with links left
// unresolved.
fs::path resolve_path(std::string_view text) {
  std::string expanded(text);
  // Only "~" and "~/..." are expanded. A name such as "~other/x" is left as it is and becomes a
  // path relative to the working directory, as does "~" itself when HOME is not set.
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
    if (const char* home = std::getenv("HOME")) expanded = home + expanded.substr(1);
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(expanded, ec);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// Both sides are resolved before the comparison, so a link is judged by its target, and a
// recording that is itself reached through a link still contains its own files. The result is the
// resolved path, not the one passed in.
std::optional<fs::path> resolved_inside(const fs::path& path, const fs::path& folder) {
  fs::path resolved = resolve_path(path.string());
  if (!is_inside(resolved, resolve_path(folder.string()))) return std::nullopt;
  return resolved;
}

// The result has been through resolve_path, so callers can hand it straight to is_inside, and an
// override may start with "~".
fs::path recordings_parent(std::string_view parent_override) {
  return resolve_path(parent_override.empty() ? runtime::get_default_quiltra_recordings_path()
                                              : std::string(parent_override));
}

// Containment is tested before existence, so an id that leads outside is answered with 400 whether
// or not its target exists. With the parent /data/rec, the id "../x" resolves to /data/x and is
// refused. An absolute id is caught the same way, because joining it replaces the parent.
fs::path _resolve_recording_path(std::string_view recording_id, std::string_view parent_override) {
  const fs::path parent = recordings_parent(parent_override);
  const fs::path recording = resolve_path((parent / std::string(recording_id)).string());
  if (!is_inside(recording, parent)) throw HTTPException(400, "Invalid recording_id");
  std::error_code ec;
  if (!fs::is_directory(recording, ec)) {
    throw HTTPException(404, fmt::format("Recording directory not found: {}", recording.string()));
  }
  return recording;
}

// The suffix is lower-cased before the lookup, so "A.MP4" and "a.mp4" are treated alike. Entries
// of VIDEO_EXTENSIONS must be lower case and include the dot, as extension() does.
bool has_video_suffix(const fs::path& path) {
  const std::string suffix = runtime::ascii_lower(path.extension().string());
  return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), suffix) !=
         VIDEO_EXTENSIONS.end();
}

// Lists the videos directly in a folder as pairs of stem and path, in path order and with unique
// stems. The stem serves as the video's id. The folder must exist, otherwise ValueError is thrown;
// one without videos gives an empty list.
VideoList _discover_videos(const fs::path& folder, const fs::path& recording) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw ValueError(fmt::format("Not a directory: {}", folder.string()));
  // Links are measured against the whole recording, not the folder being listed, so a link from
  // one subfolder to a video in another one is accepted.
  const fs::path root = resolve_path(recording.string());
  VideoList videos;
  for (const auto& path : sorted_entries(folder)) {
    if (!has_video_suffix(path) || !fs::is_regular_file(path, ec)) continue;
    if (!is_inside(resolve_path(path.string()), root)) continue;  // a link out of the recording
    const std::string stem = path.stem().string();
    auto same =
        std::find_if(videos.begin(), videos.end(), [&](const auto& v) { return v.first == stem; });
    if (same != videos.end()) {
      // When two files share a stem, the later path takes over the entry but the position of the
      // first stays. If a.avi and a.mp4 are both accepted suffixes, the id "a" stands for a.mp4.
      same->second = path;
    } else {
      videos.emplace_back(stem, path);
    }
  }
  return videos;
}

// Prefers synchronized_videos, but only when it holds a usable video; an empty one falls back to
// the recording's root. It throws when neither has a video, which list_recording_entries uses to
// leave a folder out and video_sources turns into a 404.
fs::path _find_video_folder(const fs::path& recording) {
  std::error_code ec;
  const fs::path synchronized = recording / "synchronized_videos";
  if (fs::is_directory(synchronized, ec) && !_discover_videos(synchronized, recording).empty())
    return synchronized;
  if (!_discover_videos(recording, recording).empty()) return recording;
  throw FileNotFoundError(fmt::format("No video files found in {} or {}/synchronized_videos/",
                                      recording.string(), recording.string()));
}

// Any source other than "annotated", an empty one included, maps to the synchronized folder.
std::string source_folder_name(std::string_view source) {
  return source == "annotated" ? "annotated_videos" : "synchronized_videos";
}

Json VideoInfo::to_json() const {
  return {{"video_id", video_id},
          {"filename", filename},
          {"size_bytes", size_bytes},
          {"stream_url", stream_url}};
}

Json VideoSourceInfo::to_json() const {
  Json list = Json::array();
  for (const auto& video : videos) list.push_back(video.to_json());
  return {{"available", available},
          {"valid", valid},
          {"video_count", video_count},
          {"videos", std::move(list)}};
}

Json VideoSourcesResponse::to_json() const {
  return {
      {"preferred_source", preferred_source},
      {"sources", {{"annotated", annotated.to_json()}, {"synchronized", synchronized.to_json()}}}};
}

namespace {

// "/quiltra/playback/<id>/videos/<video>" with `query` (already encoded, may be empty) and the
// parent folder; every part percent-encoded.
std::string stream_url(std::string_view recording_id, std::string_view video_id, std::string query,
                       std::string_view parent_override) {
  // The parent folder is carried along in the link, because an id alone would be looked up under
  // the default parent. For recording "r1", video "cam0" and the query "source=annotated" without
  // an override, the result is "/quiltra/playback/r1/videos/cam0?source=annotated".
  if (!parent_override.empty()) {
    query += (query.empty() ? "" : "&") + std::string("recording_parent_directory=") +
             percent_encode(parent_override, true);
  }
  return "/quiltra/playback/" + percent_encode(recording_id) + "/videos/" +
         percent_encode(video_id) + (query.empty() ? "" : "?" + query);
}

std::vector<VideoInfo> video_infos(const VideoList& videos, std::string_view recording_id,
                                   std::string_view source, std::string_view parent_override) {
  std::vector<VideoInfo> infos;
  for (const auto& [stem, path] : videos) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    infos.push_back(
        {stem, path.filename().string(), ec ? 0 : static_cast<std::int64_t>(size),
         stream_url(recording_id, stem, source.empty() ? "" : "source=" + percent_encode(source),
                    parent_override)});
  }
  return infos;
}

}  // namespace

// Tells two things apart: available means that the folder holds at least one video, valid that
// these videos also open together as a group. A missing or empty folder gives the default value
// and is not an error.
VideoSourceInfo _validate_video_source(const fs::path& recording, std::string_view source,
                                       std::string_view recording_id,
                                       std::string_view parent_override) {
  const fs::path folder = recording / source_folder_name(source);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  const VideoList videos = _discover_videos(folder, recording);
  if (videos.empty()) return {};
  VideoSourceInfo info;
  // Set before the group is opened, so a failure there leaves the source available but not valid.
  // The count and the video list are filled in after the catch for the same reason.
  info.available = true;
  try {
    std::vector<fs::path> paths;
    for (const auto& [stem, path] : videos) paths.push_back(path);
    auto group = processing::VideoGroupHelper::from_video_paths(paths);
    group.frame_count();  // refuses differing counts
    info.valid = true;
  } catch (const std::exception& error) {
    recording_library_logger.warning("Video source '{}' of '{}' is not a valid video group: {}",
                                     source, recording_id, error.what());
  }
  info.video_count = static_cast<int>(videos.size());
  info.videos = video_infos(videos, recording_id, source, parent_override);
  return info;
}

// Describes both source folders and names the one to prefer. Videos lying in the recording's root
// are looked for only when neither folder has any, and 404 is thrown when that search finds
// nothing either.
VideoSourcesResponse video_sources(const fs::path& recording, std::string_view recording_id,
                                   std::string_view parent_override, bool log_choice) {
  VideoSourcesResponse response;
  response.annotated =
      _validate_video_source(recording, "annotated", recording_id, parent_override);
  response.synchronized =
      _validate_video_source(recording, "synchronized", recording_id, parent_override);
  if (!response.annotated.available && !response.synchronized.available) {
    VideoList videos;
    try {
      // A throw from the search and an empty result mean the same here, so the exception is
      // swallowed and the empty list below leads to the 404.
      videos = _discover_videos(_find_video_folder(recording), recording);
    } catch (const std::exception&) {
    }
    if (videos.empty())
      throw HTTPException(404, fmt::format("No video files found in {}", recording.string()));
    if (log_choice) {
      recording_library_logger.info(
          "Recording '{}': no subfolder sources; found {} video(s) in recording root", recording_id,
          videos.size());
    }
    response.preferred_source = "synchronized";
    response.synchronized.available = true;
    response.synchronized.video_count = static_cast<int>(videos.size());
    // The empty source keeps "source=" out of these links, since the files were found in the
    // recording's root and not in a source's subfolder.
    response.synchronized.videos = video_infos(videos, recording_id, "", parent_override);
    return response;
  }
  const auto& a = response.annotated;
  const auto& s = response.synchronized;
  // A valid source beats an invalid one, and annotated wins a tie. If annotated is broken and
  // synchronized is valid, synchronized is chosen; if both are present but invalid, annotated is
  // chosen.
  if (a.available && a.valid) {
    response.preferred_source = "annotated";
  } else if (s.available && s.valid) {
    response.preferred_source = "synchronized";
  } else {
    response.preferred_source = a.available ? "annotated" : "synchronized";
  }
  if (log_choice) {
    recording_library_logger.info(
        "Recording '{}': annotated available={} valid={}, synchronized available={} valid={}, "
        "preferred={}",
        recording_id, a.available, a.valid, s.available, s.valid, response.preferred_source);
  }
  return response;
}

// Takes the frame count, and where possible duration and rate, from the first CSV table with at
// least two rows. Only when there is none, and probe is set, is the first video opened instead.
// Values that could not be found stay unset.
RecordingStats _get_recording_stats(const fs::path& recording, const fs::path& video_folder,
                                    bool probe) {
  RecordingStats stats;
  std::vector<fs::path> folders;
  for (auto folder : TIMESTAMP_FOLDERS) folders.push_back(recording / folder);
  // The video folder comes last, so a table in one of the timestamp folders wins over a CSV lying
  // beside the videos.
  folders.push_back(video_folder);
  for (const auto& folder : folders) {
    for (const auto& path : sorted_entries(folder)) {
      if (!is_csv(path) || !resolved_inside(path, recording)) continue;
      auto table = read_csv_ends(path);
      // A span needs two ends, so a table with fewer than two rows is passed over and the next one
      // is tried.
      if (!table || table->rows < 2) continue;
      stats.total_frames = static_cast<std::int64_t>(table->rows);
      if (auto column = timestamp_column(table->header)) {
        auto first = column_value(table->first_row, *column);
        auto last = column_value(table->last_row, *column);
        if (first && last) {
          double duration = std::abs(*last - *first);
          if (duration > 1e15) {
            duration /= 1e9;
          } else if (duration > 1e6) {
            duration /= 1e3;
          }
          // A span of zero would make the rate a division by zero, so duration and rate then stay
          // unset.
          if (duration > 0) {
            stats.duration_seconds = runtime::py_round(duration, 2);
            stats.fps = runtime::py_round(static_cast<double>(table->rows) / duration, 1);
          }
        }
      }
      // The first table with enough rows settles the matter, even if it has no timestamp column or
      // its values are not numbers. The caller then gets a frame count alone, and no video is
      // probed.
      return stats;
    }
  }
  if (!probe) return stats;
  recording_library_logger.warning(
      "No timestamp tables found in {}; probing the first video instead", recording.string());
  try {
    const VideoList videos = _discover_videos(video_folder, recording);
    if (videos.empty()) return stats;
    auto video = processing::VideoHelper::from_video_path(videos.front().second);
    const auto& metadata = video.metadata();
    // A video that reports no frames sets nothing, and one without a positive rate sets the frame
    // count alone, which also keeps the division below away from zero.
    if (metadata.frame_count > 0) {
      stats.total_frames = metadata.frame_count;
      if (metadata.fps > 0) {
        stats.fps = runtime::py_round(metadata.fps, 1);
        stats.duration_seconds =
            runtime::py_round(static_cast<double>(metadata.frame_count) / metadata.fps, 2);
      }
    } else {
      recording_library_logger.warning("The first video of {} reports 0 frames",
                                       recording.string());
    }
  } catch (const std::exception& error) {
    // Failing to open the video is logged and not passed on, so a damaged file costs the
    // statistics and not the whole request.
    recording_library_logger.warning("Probing the first video of {} failed: {}", recording.string(),
                                     error.what());
  }
  return stats;
}

namespace {

// Whether a timestamp table is the one of a video: its stem holds the video's id, or the video has
// a canonical name "<name>.id-<camera>.idx-<i>" and the table is the recorder's own per-camera
// table of that take and camera, "<name>.camera<camera>.timestamps".
class VideoTables {
 public:
  // Keeps a view of the id and no copy, so the caller's text must outlive this object. For a video
  // "take1.id-3.idx-0" the recorder's stem becomes "take1.camera3.timestamps"; for an id that is
  // not canonical it stays empty and only the search for the id counts.
  explicit VideoTables(std::string_view video_id) : video_id_(video_id) {
    if (auto parsed = camera::ParsedVideoFilename::from_canonical_stem(video_id)) {
      recorder_stem_ = parsed->recording_name + ".camera" + parsed->camera_id + ".timestamps";
    }
  }
  bool holds(const fs::path& path) const {
    if (!is_csv(path)) return false;
    // stem() removes just the last extension, so "take1.camera3.timestamps.csv" yields the full
    // stem that is compared below.
    const std::string stem = path.stem().string();
    return stem.find(video_id_) != std::string::npos ||
           (!recorder_stem_.empty() && stem == recorder_stem_);
  }

 private:
  std::string_view video_id_;
  std::string recorder_stem_;
};

// Hands each value of the timestamp column of the video's first usable table to `on_value`; when a
// table proves unusable part way, `on_unusable` drops what it was given before the next is tried.
// True when a table was usable. Nothing but the current line is held.
bool for_each_timestamp_value(const fs::path& recording, std::string_view video_id,
                              const std::function<void(double)>& on_value,
                              const std::function<void()>& on_unusable) {
  const VideoTables tables(video_id);
  for (auto name : TIMESTAMP_FOLDERS) {
    for (const auto& path : sorted_entries(recording / name)) {
      if (!tables.holds(path) || !resolved_inside(path, recording)) continue;
      // One pass: the header names the column, each row gives its value; a row without one
      // makes the table unusable.
      std::optional<std::size_t> column;
      bool have_header = false;
      bool usable = true;
      std::size_t values = 0;
      const bool read = for_each_file_line(path, [&](std::string_view line) {
        if (is_blank(line)) return true;
        if (!have_header) {
          have_header = true;
          column = timestamp_column(split_csv_line(line));
          // Without a timestamp column there is no point in reading on. The empty column then
          // fails the test after the loop, and no value has been handed out yet.
          return column.has_value();
        }
        auto value = column_value(line, *column);
        // Records the bad row and stops the reading in one step. The flag is needed because
        // for_each_file_line returns true for an early stop as well.
        if (!value) return usable = false;
        on_value(*value);
        ++values;
        return true;
      });
      // A table with fewer than two values does not count as usable. Its single value has already
      // gone out by then, which is why on_unusable is called below before the next table is tried.
      if (read && column && usable && values >= 2) return true;
      if (values > 0) on_unusable();
    }
  }
  return false;
}

}  // namespace

// Collects the values in file order and empties the list when a table turns out unusable, so
// values from two tables are not mixed. A returned list has at least two entries.
std::optional<std::vector<double>> _read_timestamp_values_for_video(const fs::path& recording,
                                                                    std::string_view video_id) {
  std::vector<double> values;
  if (!for_each_timestamp_value(
          recording, video_id, [&](double value) { values.push_back(value); },
          [&] { values.clear(); })) {
    return std::nullopt;
  }
  return values;
}

// Writes the values while they are being read, so no table is held as a whole. As a table can
// prove unusable after values were written, the output must be able to go back to a remembered
// position. If video "a" has no table and "b" has 1.5 and 2.5, the result is
// {"timestamps":{"b":[1.5,2.5]},"warnings":[...]} with one warning for "a".
void write_all_timestamps(StreamedJson& out, const fs::path& recording, const VideoList& videos) {
  Json warnings = Json::array();
  out.raw("{\"timestamps\":{");
  bool first_video = true;
  for (const auto& [video_id, path] : videos) {
    // Taken before the comma, so that going back also removes the comma, the key and the opening
    // bracket of a video without data.
    const auto before_video = out.position();
    out.raw(first_video ? "" : ",");
    out.key(video_id);
    out.raw("[");
    const auto first_value = out.position();
    const bool found = for_each_timestamp_value(
        recording, video_id,
        [&](double value) {
          // The position doubles as the test for the first element. After a rewind it equals
          // first_value again, so the next table starts without a stray comma and no counter has
          // to be reset.
          if (out.position() != first_value) out.raw(",");
          out.value(Json(value));
        },
        [&] { out.rewind_to(first_value); });
    if (found) {
      out.raw("]");
      // Cleared only once a video has been kept. Were it cleared for a dropped one, the object
      // would begin with a comma.
      first_video = false;
    } else {
      out.rewind_to(before_video);
      warnings.push_back(fmt::format("No timestamp data found for video '{}'", video_id));
    }
  }
  out.raw("},\"warnings\":");
  out.value(warnings);
  out.raw("}");
}

// Describes the first table of the video that has something below its header: column names, row
// count and file name. No timestamp column is required here, unlike for_each_timestamp_value. If
// no table fits, the answer keeps headers and row_count, both empty, and carries a warning in
// place of the file name.
Json video_timestamp_summary(const fs::path& recording, std::string_view video_id) {
  const VideoTables tables(video_id);
  for (auto name : TIMESTAMP_FOLDERS) {
    for (const auto& path : sorted_entries(recording / name)) {
      if (!tables.holds(path) || !resolved_inside(path, recording)) continue;
      // As the text stripped of surrounding blanks and split at its newlines: the header is the
      // first line that is not blank (without its leading blanks), the rows run to the last one.
      std::string header;
      std::size_t line_number = 0;
      std::optional<std::size_t> first_filled;
      std::size_t last_filled = 0;
      const bool read = for_each_file_line(path, [&](std::string_view line) {
        if (!is_blank(line)) {
          if (!first_filled) {
            first_filled = line_number;
            header = line.substr(line.find_first_not_of(BLANKS));
          }
          last_filled = line_number;
        }
        ++line_number;
        return true;
      });
      if (!read || !first_filled || last_filled == *first_filled) continue;
      const std::size_t row_count = last_filled - *first_filled;
      Json headers = Json::array();
      for (auto& name : split_csv_line(header)) headers.push_back(std::move(name));
      return {{"video_id", video_id},
              {"headers", std::move(headers)},
              {"row_count", row_count},
              {"file", path.filename().string()}};
    }
  }
  return {{"video_id", video_id},
          {"warning", fmt::format("No timestamp data found for video '{}'", video_id)},
          {"headers", Json::array()},
          {"row_count", 0}};
}

// A calibration file that is a link out of the recording is treated as if there were none. The
// path is returned as found, not in its resolved form.
std::optional<fs::path> calibration_file(const fs::path& recording) {
  auto found = processing::_find_calibration_toml(recording);
  if (!found || !resolved_inside(*found, recording)) return std::nullopt;
  return found;
}

// Gives the cameras, the metadata table and the file's change time as JSON. Nothing is caught
// here, so a failure to read, parse or query the file reaches the caller.
Json load_calibration(const fs::path& calibration_path) {
  // The text is read once and parsed twice, so the values and the order of the keys come from the
  // same content even if the file changes meanwhile. The lookup of each key in values depends on
  // that.
  const std::string text = runtime::read_toml_file_text(calibration_path);
  const Json values = runtime::parse_toml(text);
  // The cameras in the file's order, which the parsed tree does not keep.
  std::vector<std::pair<toml::source_position, std::string>> order;
  for (const auto& [key, node] : toml::parse(text))
    order.emplace_back(node.source().begin, std::string(key.str()));
  std::sort(order.begin(), order.end());
  Json cameras = Json::array();
  for (const auto& [position, key] : order) {
    const Json& table = values.at(key);
    // Only tables with both a world position and a world orientation count as cameras, so other
    // top-level entries are passed over. The metadata table is left out by name and returned
    // beside the list.
    if (key == "metadata" || !table.is_object() || !table.contains("world_position") ||
        !table.contains("world_orientation")) {
      continue;
    }
    auto value_or_null = [&table](const char* name) {
      return table.contains(name) ? table.at(name) : Json(nullptr);
    };
    const Json& name = value_or_null("name");
    // The name always comes out as text: a string is used as it is, a missing one falls back to
    // the table's key, and another type is written out as JSON, so the number 3 becomes "3".
    cameras.push_back({{"id", key},
                       {"name", name.is_string() ? name.get<std::string>()
                                : name.is_null() ? key
                                                 : name.dump()},
                       {"size", value_or_null("size")},
                       {"matrix", value_or_null("matrix")},
                       {"distortions", value_or_null("distortions")},
                       {"rotation", value_or_null("rotation")},
                       {"translation", value_or_null("translation")},
                       {"world_orientation", table.at("world_orientation")},
                       {"world_position", table.at("world_position")}});
  }
  // Converted from the file clock to the system clock so that the milliseconds count from the Unix
  // epoch. The value is a double and may have a fraction.
  const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(calibration_path));
  const double mtime_ms =
      std::chrono::duration<double, std::milli>(modified.time_since_epoch()).count();
  return {{"path", calibration_path.string()},
          {"mtimeMs", mtime_ms},
          {"cameras", std::move(cameras)},
          {"metadata", values.contains("metadata") ? values.at("metadata") : Json(nullptr)}};
}

Json fallback_tracker_schema() {
  return {{"name", "fallback"},
          {"tracker_type", "unknown"},
          {"tracked_points", Json::array()},
          {"connections", Json::array()},
          {"landmark_schema", "generic"}};
}

// Nothing is returned when the file is absent or links out of the recording. The read is bounded
// by MAX_TRACKER_SCHEMA_BYTES, and an exception from it is not caught here.
std::optional<Json> read_tracker_schema(const fs::path& recording) {
  const fs::path path = recording / "tracker_schema.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || !resolved_inside(path, recording)) return std::nullopt;
  return runtime::read_json_file(path, MAX_TRACKER_SCHEMA_BYTES);
}

// Tries the table named after the folder first, for "take1" that is "take1_data.parquet", then the
// legacy location, and searches the whole tree only when both are missing. Each candidate must
// resolve to a place inside the recording.
std::optional<fs::path> _find_recording_parquet(const fs::path& recording) {
  const fs::path canonical = recording / (recording.filename().string() + "_data.parquet");
  std::error_code ec;
  if (fs::is_regular_file(canonical, ec) && resolved_inside(canonical, recording)) {
    recording_library_logger.info("Found canonical parquet: {}", canonical.string());
    return canonical;
  }
  const fs::path legacy = recording / "output_data" / "quiltra_data_by_frame.parquet";
  if (fs::is_regular_file(legacy, ec) && resolved_inside(legacy, recording)) {
    recording_library_logger.info("Found legacy parquet: {}", legacy.string());
    return legacy;
  }
  // Links are not followed into folders, and a linked file counts only when it stays inside.
  std::vector<fs::path> matches;
  for (fs::recursive_directory_iterator
           it(recording, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // Hidden entries are another writer's staging or backups, never the recording's own table.
    if (it->path().filename().string().starts_with('.')) {
      // Skipping the entry alone would still let the iterator descend into a hidden folder, so the
      // pending recursion is cancelled as well.
      it.disable_recursion_pending();
      continue;
    }
    if (runtime::ascii_lower(it->path().extension().string()) == ".parquet" && it->is_regular_file(ec) &&
        resolved_inside(it->path(), recording)) {
      matches.push_back(it->path());
    }
  }
  if (matches.empty()) return std::nullopt;
  recording_library_logger.warning("No canonical or legacy parquet in {}; using {} of {} match(es)",
                                   recording.string(), matches.front().string(), matches.size());
  return matches.front();
}

Json status_summary_of(const processing::RecordingStatus& status) {
  const auto complete = std::count_if(status.stages.begin(), status.stages.end(),
                                      [](const auto& s) { return s.complete; });
  return {{"blender_export_ready", status.blender_export_ready},
          {"has_blend_file", status.has_blend_file},
          {"has_annotated_videos", status.has_annotated_videos},
          {"has_calibration_toml", status.has_calibration_toml},
          {"stages_complete", complete},
          {"stages_total", status.stages.size()}};
}

// Builds one entry for each folder under the parent that has videos. A parent that does not exist
// gives an empty list and not an error.
Json list_recording_entries(std::string_view parent_override) {
  const fs::path parent = recordings_parent(parent_override);
  Json entries = Json::array();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return entries;
  auto folders = sorted_entries(parent);
  // Reverse path order puts the newest first where folder names begin with a sortable date; file
  // times play no part in it.
  std::reverse(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    // The try covers a single folder, so one that throws is dropped and the loop goes on. An entry
    // is added in one step at the end, which means that no half-filled one can remain.
    try {
      if (!fs::is_directory(folder, ec) || !is_inside(resolve_path(folder.string()), parent))
        continue;
      const fs::path video_folder = _find_video_folder(folder);
      const VideoList videos = _discover_videos(video_folder, folder);
      if (videos.empty()) continue;
      std::int64_t total_size = 0;
      for (const auto& [stem, path] : videos) {
        const auto size = fs::file_size(path, ec);
        // A video whose size cannot be read adds nothing to the total but is still part of
        // video_count.
        if (!ec) total_size += static_cast<std::int64_t>(size);
      }
      // Probing is off, so listing many recordings opens no video for these statistics. Without a
      // usable table the frame count, duration and rate appear as null.
      const RecordingStats stats = _get_recording_stats(folder, video_folder, false);
      const auto status = processing::compute_recording_status(folder);
      const auto layout =
          RecordingStructure(folder.parent_path(), folder.filename().string()).validate_layout();
      // The created_timestamp value is the folder's last modification time. The call that reads it
      // throws on failure, which leaves the folder out through the catch below.
      entries.push_back({{"name", folder.filename().string()},
                         {"path", folder.string()},
                         {"video_count", videos.size()},
                         {"total_size_bytes", total_size},
                         {"created_timestamp", local_iso_seconds(fs::last_write_time(folder))},
                         {"total_frames", optional_json(stats.total_frames)},
                         {"duration_seconds", optional_json(stats.duration_seconds)},
                         {"fps", optional_json(stats.fps)},
                         {"status_summary", status_summary_of(status)},
                         {"status", status.to_json()},
                         {"layout_validation", layout.to_json()}});
    } catch (const std::exception&) {
      // No video folder, or entries that cannot be read: the folder is left out.
    }
  }
  return entries;
}

}  // namespace quiltra::server
