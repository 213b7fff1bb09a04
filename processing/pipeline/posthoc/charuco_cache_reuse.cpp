/*
 * Finds the frames of a recorded video whose ChArUco observations can be taken from the live
 * cache, so that detection can skip them. build_charuco_reuse_map() goes from the cheap checks to
 * the costly ones: the cache file, its board, the camera's entry, then the timestamps table, which
 * is parsed strictly and joined with the cached observations by connection frame. Exceptions from
 * loading and parsing are caught and logged on the way, so to the caller a damaged cache looks the
 * same as none: an empty map.
 */
#include "processing/pipeline/posthoc/charuco_cache_reuse.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/realtime/charuco_observations_cache.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/text_file.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

// These lines are logged under the name ending in "video_node", which fits their "VideoNode [...]"
// prefix.
auto& charuco_cache_reuse_logger = runtime::get_logger("processing.pipeline.posthoc.video_node");

// The cells are views into the line's own characters, so that text must outlive them. Each comma
// splits, with no handling of quotes: "a,,b" gives "a", "" and "b", and an empty line gives one
// empty cell.
std::vector<std::string_view> split_csv_line(std::string_view line) {
  // Without this, a file with Windows line ends would have "\r" stuck to its last cell, and a
  // column name there would not be recognised.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    cells.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return cells;
    start = comma + 1;
  }
}

// The whole text has to be a number: from_chars stops at the first character it cannot use, and
// the check on end rejects the rest. "12" and "-3" pass; "", " 12", "12.0" and values too large
// for 64 bits throw.
std::int64_t parse_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw ValueError("invalid integer '" + std::string(text) + "'");
  }
  return value;
}

// Columns are found by their header names, so their order and additional columns do not matter.
// One bad row throws and discards the whole table, so an alignment with silent gaps is not
// returned.
std::map<std::int64_t, std::int64_t> parse_alignment(const fs::path& csv_path) {
  bool have_header = false;
  std::optional<std::size_t> recording_column;
  std::optional<std::size_t> connection_column;
  std::map<std::int64_t, std::int64_t> alignment;
  std::string line;
  runtime::for_each_line(csv_path, runtime::MAX_TEXT_LINE_BYTES, [&](std::string_view text) {
    // Copied into a string that outlives the call, which the cells then point into; its storage is
    // reused from line to line.
    line.assign(text);
    if (!have_header) {
      have_header = true;
      const auto header = split_csv_line(line);
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "recording_frame_number") recording_column = i;
        if (header[i] == "connection_frame_number") connection_column = i;
      }
      if (!recording_column || !connection_column) {
        throw ValueError("missing frame-number columns");
      }
      return true;
    }
    // Blank lines are skipped, including those that hold just the "\r" of a Windows line end.
    if (line.empty() || line == "\r") return true;
    const auto cells = split_csv_line(line);
    // The row has to reach the further of the two columns: with columns 0 and 3 it needs at least
    // 4 cells.
    if (cells.size() <= std::max(*recording_column, *connection_column)) {
      throw ValueError("short row");
    }
    alignment[parse_integer(cells[*recording_column])] = parse_integer(cells[*connection_column]);
    return true;
  });
  // Reached with no header only when the file gave no lines at all.
  if (!have_header) throw ValueError("no header row");
  return alignment;
}

}  // namespace

bool cached_board_matches(const tracking::CharucoBoardDefinition& cached,
                          const tracking::CharucoBoardDefinition& requested) {
  // The sides are compared in order, so 5x7 does not match 7x5. For the tolerance, 54.0 and 54.005
  // mm match, 54.0 and 54.02 mm do not.
  return cached.squares_x == requested.squares_x && cached.squares_y == requested.squares_y &&
         std::abs(cached.square_length_mm - requested.square_length_mm) <= 0.01 &&
         cached.aruco_dictionary_enum == requested.aruco_dictionary_enum;
}

std::optional<std::map<std::int64_t, std::int64_t>> read_recording_frame_alignment(
    const std::string& camera_id, const fs::path& csv_path) {
  // Stays unset when the file is missing or its parsing throws, and the last warning follows in
  // both cases. A table with a header and no rows is different: it returns a map that is set but
  // empty, and the caller then finds no overlap.
  std::optional<std::map<std::int64_t, std::int64_t>> alignment;
  std::error_code error;
  if (!fs::exists(csv_path, error)) {
    charuco_cache_reuse_logger.warning(
        "VideoNode [{}]: timestamps CSV not found at {} — cannot align realtime cache, falling "
        "back to full detection",
        camera_id, csv_path.string());
  } else {
    try {
      alignment = parse_alignment(csv_path);
    } catch (const std::exception&) {
      charuco_cache_reuse_logger.exception(
          "VideoNode [{}]: failed to parse timestamps CSV {} — falling back to full detection",
          camera_id, csv_path.string());
    }
  }
  if (!alignment) {
    charuco_cache_reuse_logger.warning(
        "VideoNode [{}]: have a realtime Charuco cache but no timestamps CSV to align it — "
        "detecting all frames to stay correct",
        camera_id);
  }
  return alignment;
}

CharucoReuseMap align_cached_observations(
    const std::map<std::int64_t, std::int64_t>& alignment,
    const std::map<std::int64_t, tracking::Observation>& cached_by_connection_frame) {
  CharucoReuseMap reuse;
  // With alignment 0→100, 1→101, 2→103 and cached frames 100 and 103, the result holds recording
  // frames 0 and 2; frame 1 is left out and so remains to be detected.
  for (const auto& [recording_frame, connection_frame] : alignment) {
    const auto cached = cached_by_connection_frame.find(connection_frame);
    if (cached == cached_by_connection_frame.end()) continue;
    // A copy, because the cache is const and two recording frames may name the same connection
    // frame; each then gets its own number.
    tracking::Observation observation = cached->second;
    observation.frame_number = recording_frame;
    reuse.emplace(recording_frame, std::move(observation));
  }
  return reuse;
}

}  // namespace quiltra::processing

namespace quiltra::processing {

CharucoReuseMap build_charuco_reuse_map(const std::string& camera_id,
                                        const tracking::CharucoBoardDefinition& requested_board,
                                        const std::filesystem::path& recording_path) {
  const fs::path cache_path = charuco_cache_path(recording_path);
  std::error_code error;
  // With the error_code overload a failed check counts as no cache instead of throwing.
  if (!fs::exists(cache_path, error)) {
    charuco_cache_reuse_logger.info(
        "VideoNode [{}]: no realtime Charuco cache at {} — detecting all frames", camera_id,
        cache_path.string());
    return {};
  }
  CharucoObservationsCache cache;
  try {
    cache = read_charuco_cache(cache_path);
  } catch (const std::exception&) {
    charuco_cache_reuse_logger.exception(
        "Failed to load Charuco observation cache from {} — falling back to normal detection",
        cache_path.string());
    return {};
  }
  const auto& cached = cache.board_definition;
  // Checked before any observation is used, since corners found on another board layout would not
  // fit the requested one.
  if (!cached_board_matches(cached, requested_board)) {
    charuco_cache_reuse_logger.info(
        "VideoNode [{}]: realtime cache board ({}x{}, {} mm, dictionary {}) does not match the "
        "requested board ({}x{}, {} mm, dictionary {}) — detecting all frames",
        camera_id, cached.squares_x, cached.squares_y,
        runtime::py_float_repr(cached.square_length_mm), cached.aruco_dictionary_enum,
        requested_board.squares_x, requested_board.squares_y,
        runtime::py_float_repr(requested_board.square_length_mm),
        requested_board.aruco_dictionary_enum);
    return {};
  }
  // Points into cache, which therefore has to stay alive and unchanged until the join below.
  const ObservationsByFrame* camera_observations = cache.observations.get(camera_id);
  if (camera_observations == nullptr) {
    std::vector<std::string> cached_ids;
    for (const auto& [id, observations] : cache.observations) cached_ids.push_back("'" + id + "'");
    charuco_cache_reuse_logger.info(
        "VideoNode [{}]: camera not in the realtime Charuco cache (cached cameras: [{}]) — "
        "detecting all frames",
        camera_id, fmt::join(cached_ids, ", "));
    return {};
  }
  std::optional<std::map<std::int64_t, std::int64_t>> alignment;
  try {
    // create() takes the folder's name and its parent separately: "/data/take" is passed as "take"
    // and "/data".
    const fs::path parent = recording_path.parent_path();
    const auto info =
        camera::RecordingInfo::create(recording_path.filename().string(), parent.string());
    // This call handles its own parse errors; the catch below is for failures in building the
    // recording's info or the path.
    alignment = read_recording_frame_alignment(
        camera_id, info.camera_timestamps_file_path_from_camera_id(camera_id));
  } catch (const std::exception&) {
    charuco_cache_reuse_logger.exception(
        "VideoNode [{}]: cannot locate the timestamps CSV — detecting all frames", camera_id);
  }
  // No log line is needed here, as each way to this point has already written one.
  if (!alignment) return {};
  CharucoReuseMap reuse = align_cached_observations(*alignment, *camera_observations);
  // Nothing failed in this case: the table and the cache were both read but share no connection
  // frame.
  if (reuse.empty()) {
    charuco_cache_reuse_logger.info(
        "VideoNode [{}]: realtime cache had no observations overlapping this recording's frames "
        "— detecting all frames",
        camera_id);
  } else {
    charuco_cache_reuse_logger.info(
        "VideoNode [{}]: reusing {} realtime Charuco observations — only uncached frames will be "
        "detected",
        camera_id, reuse.size());
  }
  return reuse;
}

}  // namespace quiltra::processing
