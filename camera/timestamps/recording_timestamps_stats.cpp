/*
 * Reduces a recording's multiframe timestamp rows to one set of statistics per column and saves
 * them as a JSON file and a plain-text report. from_multiframe_rows pulls each column out of the
 * rows and passes it to calculate_statistics, which the frame rate code uses as well. The
 * resulting object is then only read: to_json_value builds the JSON and to_string lays out two
 * tables through rst_table. save_timestamp_statistics_summary runs these steps in order and writes
 * both files with write_new_file, so existing ones are not replaced.
 */
#include "camera/timestamps/recording_timestamps_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "camera/recorders/write_new_file.h"
#include "camera/timestamps/timestamp_tables.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {

namespace {

auto& recording_timestamps_stats_logger =
    runtime::get_logger("camera.core.timestamps.recording_timestamps_stats");

using runtime::NaN;

// Takes the unit as text, not as a char, because the line-drawing signs used below take several
// bytes each in UTF-8.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Display width of UTF-8 text (one column per code point).
std::size_t text_width(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so "─", three bytes
  // long, has width 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The min() keeps the unsigned subtraction from wrapping: text wider than the column gets no
// padding and is not cut.
std::string pad(const std::string& text, std::size_t width, bool right) {
  const std::string fill(width - std::min(width, text_width(text)), ' ');
  return right ? fill + text : text + fill;
}

// A reStructuredText simple table; numeric columns are right-aligned (their cells all have the
// same number of decimals, so this aligns them on the decimal point).
std::string rst_table(const std::vector<std::string>& headers,
                      const std::vector<std::vector<std::string>>& rows,
                      const std::vector<bool>& numeric) {
  // A column is as wide as its header plus 2 or its longest cell, whichever is larger: "Metric"
  // asks for 8, but the label "Inter-Camera Frame Grab Sync (ms)" makes it 33. Each row must have
  // at least as many cells as there are headers, since row[c] is not checked.
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) {
    widths[c] = text_width(headers[c]) + 2;
    for (const auto& row : rows) widths[c] = std::max(widths[c], text_width(row[c]));
  }
  // Joins one cell per column with two spaces; the caller's function supplies the cell, so rules,
  // headers and rows share the same column positions. Trailing blanks are stripped, and for an
  // entirely blank line npos + 1 becomes 0, which erases all of it.
  auto line = [&](auto&& cell) {
    std::string text;
    for (std::size_t c = 0; c < headers.size(); ++c) text += (c == 0 ? "" : "  ") + cell(c);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  const std::string rule = line([&](std::size_t c) { return std::string(widths[c], '='); });
  std::string table = rule + "\n" +
                      line([&](std::size_t c) { return pad(headers[c], widths[c], numeric[c]); }) +
                      "\n" + rule + "\n";
  for (const auto& row : rows) {
    table += line([&](std::size_t c) { return pad(row[c], widths[c], numeric[c]); }) + "\n";
  }
  // The closing rule carries no newline, so callers add their own spacing.
  return table + rule;
}

std::string fixed(double value, int decimals) { return runtime::py_format_fixed(value, decimals); }

// JSON has no notation for NaN or infinity, so such a statistic is stored as null.
nlohmann::ordered_json number_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json stats_json(const StatsRecord& s) {
  return nlohmann::ordered_json{
      {"mean", number_or_null(s.mean_value)},
      {"median", number_or_null(s.median_value)},
      {"standard_deviation", number_or_null(s.standard_deviation_value)},
      {"coefficient_of_variation", number_or_null(s.coefficient_of_variation_value)},
      {"min", number_or_null(s.min_value)},
      {"max", number_or_null(s.max_value)},
      {"range", number_or_null(s.range_value)},
  };
}

// Needs sorted, non-empty input, which calculate_statistics ensures; for n = 0 the index n / 2 - 1
// would wrap around. With 4 values it averages indices 1 and 2, with 5 it takes index 2.
double median_sorted(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

}  // namespace

// Distinguishes two kinds of missing data: an empty span is an error, whereas a span holding only
// NaN gives a record full of NaN, so a column without measurements doesn't stop the summary.
StatsRecord calculate_statistics(std::span<const double> data) {
  if (data.empty()) throw ValueError("Input data array is empty.");
  std::vector<double> values;
  for (const double v : data) {
    // NaN has to go before the sort, because it compares false with everything and breaks the
    // ordering std::sort relies on.
    if (!std::isnan(v)) values.push_back(v);
  }
  if (values.empty()) return StatsRecord{NaN, NaN, NaN, NaN, NaN, NaN, NaN};
  // One sort serves the median, the minimum (front) and the maximum (back).
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (const double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (const double v : values) squares += (v - mean) * (v - mean);
  const double deviation = std::sqrt(squares / static_cast<double>(values.size()));
  StatsRecord stats;
  stats.mean_value = mean;
  stats.median_value = median_sorted(values);
  stats.standard_deviation_value = deviation;
  // abs() keeps the ratio non-negative for a negative mean: deviation 2 with mean -4 gives 0.5. A
  // mean of zero has no ratio and yields NaN.
  stats.coefficient_of_variation_value = mean != 0 ? std::abs(deviation / mean) : NaN;
  stats.min_value = values.front();
  stats.max_value = values.back();
  stats.range_value = values.back() - values.front();
  return stats;
}

// Rows must be in recording order, because the total duration is read from the last one. An empty
// span ends in the ValueError that calculate_statistics throws for the first column.
RecordingTimestampsStats RecordingTimestampsStats::from_multiframe_rows(
    std::span<const MultiframeTimestampsRow> rows, const RecordingInfo& recording_info,
    int number_of_cameras) {
  auto column = [&](auto&& value) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(value(row));
    return calculate_statistics(values);
  };
  // stage_median reduces a stage to one number per row, and the statistics are then taken over
  // those numbers. The report's "Min" and "Max" of a stage are therefore extremes of row values.
  auto median_column = [&](std::string_view base) {
    return column([base](const MultiframeTimestampsRow& row) { return row.stage_median(base); });
  };
  RecordingTimestampsStats stats{recording_info};
  stats.number_of_cameras = number_of_cameras;
  stats.number_of_frames = static_cast<int>(rows.size());
  stats.total_duration_sec = rows.empty() ? NaN : rows.back().from_recording_start_sec;
  stats.framerate_stats = column([](const auto& row) { return row.framerate_hz; });
  stats.frame_duration_stats = column([](const auto& row) { return row.frame_duration_ms; });
  stats.inter_camera_grab_range_ms =
      column([](const auto& row) { return row.frame_grab_range_ms; });
  stats.idle_before_frame_grab_ms = median_column("duration.idle_before_frame_grab");
  stats.during_frame_grab_ms = median_column("duration.during_frame_grab");
  stats.idle_before_retrieve_ms = median_column("duration.idle_before_retrieve");
  stats.during_frame_retrieve_ms = median_column("duration.during_frame_retrieve");
  stats.idle_before_copy_to_camera_shm_ms =
      median_column("duration.idle_before_copy_to_camera_shm");
  stats.during_copy_to_camera_shm_ms = median_column("duration.during_copy_to_camera_shm");
  stats.idle_before_frame_record_ms = median_column("duration.idle_before_frame_record");
  stats.during_frame_record_ms = median_column("duration.during_frame_record");
  stats.total_frame_processing_time_ms = median_column("total.frame_processing_time");
  stats.total_camera_idle_time_ms = median_column("total.camera_idle_time");
  return stats;
}

// exclude is matched against top-level keys only, so it can drop a whole statistics block but not,
// say, the "mean" inside one. A name that matches no key has no effect.
nlohmann::ordered_json RecordingTimestampsStats::to_json_value(
    const std::set<std::string>& exclude) const {
  // Pairs each key with its member; the order here is the order in the output, since ordered_json
  // keeps insertion order. A new statistics field needs an entry here to appear in the JSON.
  const std::pair<const char*, const StatsRecord*> stats_fields[] = {
      {"framerate_stats", &framerate_stats},
      {"frame_duration_stats", &frame_duration_stats},
      {"inter_camera_grab_range_ms", &inter_camera_grab_range_ms},
      {"idle_before_frame_grab_ms", &idle_before_frame_grab_ms},
      {"during_frame_grab_ms", &during_frame_grab_ms},
      {"idle_before_retrieve_ms", &idle_before_retrieve_ms},
      {"during_frame_retrieve_ms", &during_frame_retrieve_ms},
      {"idle_before_copy_to_camera_shm_ms", &idle_before_copy_to_camera_shm_ms},
      {"during_copy_to_camera_shm_ms", &during_copy_to_camera_shm_ms},
      {"idle_before_frame_record_ms", &idle_before_frame_record_ms},
      {"during_frame_record_ms", &during_frame_record_ms},
      {"total_frame_processing_time_ms", &total_frame_processing_time_ms},
      {"total_camera_idle_time_ms", &total_camera_idle_time_ms},
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  auto put = [&](const char* key, nlohmann::ordered_json value) {
    if (!exclude.contains(key)) json[key] = std::move(value);
  };
  put("recording_info", nlohmann::ordered_json(recording_info));
  put("number_of_cameras", number_of_cameras);
  put("number_of_frames", number_of_frames);
  // The statistics blocks get the same null treatment inside stats_json.
  put("total_duration_sec", number_or_null(total_duration_sec));
  for (const auto& [key, stats] : stats_fields) put(key, stats_json(*stats));
  return json;
}

std::string RecordingTimestampsStats::to_json(const std::set<std::string>& exclude,
                                              int indent) const {
  return runtime::py_json_dumps(to_json_value(exclude), indent);
}

std::string RecordingTimestampsStats::to_string() const {
  const std::string separator = repeat("─", SEPARATOR_WIDTH);
  std::string text = separator + "\n";
  text +=
      fmt::format("Timestamp Statistics for recording: {}\n\n", recording_info.recording_name());
  text += fmt::format("Number of Cameras: {}\n", number_of_cameras);
  text += fmt::format("Total Frames:      {}\n", number_of_frames);
  text += fmt::format("Total Duration:    {} seconds\n", fixed(total_duration_sec, 3));
  text += fmt::format("Mean Framerate:    {} Hz\n", fixed(framerate_stats.mean_value, 2));
  text += fmt::format("Mean Inter-Camera Sync: {} ms\n\n",
                      fixed(inter_camera_grab_range_ms.mean_value, 2));

  // The order must match the table headers below: median, mean, standard deviation, minimum,
  // maximum.
  auto values = [](const StatsRecord& s) {
    return std::vector<std::string>{
        fixed(s.median_value, REPORT_PRECISION), fixed(s.mean_value, REPORT_PRECISION),
        fixed(s.standard_deviation_value, REPORT_PRECISION), fixed(s.min_value, REPORT_PRECISION),
        fixed(s.max_value, REPORT_PRECISION)};
  };
  // Without percent a row has six cells, as the first table needs; with it there are seven, for
  // the second.
  auto row = [&](std::string label, const StatsRecord& s,
                 std::optional<std::string> percent = std::nullopt) {
    std::vector<std::string> cells{std::move(label)};
    for (auto& value : values(s)) cells.push_back(std::move(value));
    if (percent) cells.push_back(std::move(*percent));
    return cells;
  };
  text += "FRAME TIMING STATISTICS\n";
  text += rst_table({"Metric", "Median", "Mean", "Std", "Min", "Max"},
                    {row("Framerate/FPS (Hz)", framerate_stats),
                     row("Frame Duration (ms)", frame_duration_stats),
                     row("Inter-Camera Frame Grab Sync (ms)", inter_camera_grab_range_ms)},
                    {false, true, true, true, true, true}) +
          "\n\n";

  // These seven stages form the whole that the "% of Total" shares refer to. The idle time before
  // the frame grab is not among them; it appears in the JSON only.
  const std::pair<const char*, const StatsRecord*> stages[] = {
      {"During frame grab", &during_frame_grab_ms},
      {"Idle before retrieve", &idle_before_retrieve_ms},
      {"During frame retrieve", &during_frame_retrieve_ms},
      {"Idle before copy to camera SHM", &idle_before_copy_to_camera_shm_ms},
      {"During copy to camera SHM", &during_copy_to_camera_shm_ms},
      {"Idle before frame record", &idle_before_frame_record_ms},
      {"During frame record", &during_frame_record_ms},
  };
  // Summing the medians makes the stage shares add up to 100% apart from rounding. This sum need
  // not equal the median of the total processing time.
  double stage_sum = 0;
  for (const auto& [label, stats] : stages) stage_sum += stats->median_value;
  // Medians 2 and 6 with a sum of 8 print as 25.0% and 75.0%. A whole that is zero or NaN fails
  // the comparison and prints 0.0%, so one stage with a NaN median turns the shares of all stages
  // to 0.0%.
  auto percent = [](double part, double whole) {
    return fixed(whole > 0 ? part / whole * 100 : 0.0, 1) + "%";
  };
  std::vector<std::vector<std::string>> rows;
  for (const auto& [label, stats] : stages)
    rows.push_back(row(label, *stats, percent(stats->median_value, stage_sum)));
  // A divider made of ordinary cells, seven to match the headers. Widths count code points, so the
  // multi-byte signs do not stretch the columns.
  rows.push_back({repeat("═", 25), repeat("═", 12), repeat("═", 12), repeat("═", 12),
                  repeat("═", 12), repeat("═", 12), repeat("═", 10)});
  // The two total rows are shares of each other's sum, not of stage_sum: 30 ms processing and 10
  // ms idle print as 75.0% and 25.0%.
  const double totals =
      total_frame_processing_time_ms.median_value + total_camera_idle_time_ms.median_value;
  rows.push_back(row("TOTAL FRAME PROCESSING TIME", total_frame_processing_time_ms,
                     percent(total_frame_processing_time_ms.median_value, totals)));
  rows.push_back(row("TOTAL CAMERA IDLE TIME", total_camera_idle_time_ms,
                     percent(total_camera_idle_time_ms.median_value, totals)));
  text += "FRAME PROCESSING BREAKDOWN\n";
  // All columns are left-aligned here, unlike the numeric columns of the first table.
  text += rst_table({"Stage", "Median (ms)", "Mean (ms)", "Std (ms)", "Min (ms)", "Max (ms)",
                     "% of Total"},
                    rows, std::vector<bool>(7, false)) +
          "\n";
  return text + separator;
}

RecordingTimestampsStats save_timestamp_statistics_summary(
    std::span<const MultiframeTimestampsRow> rows, const RecordingInfo& recording_info,
    int number_of_cameras) {
  // Computed before either file is created, so rows that cannot be summarised throw without
  // leaving a file behind.
  RecordingTimestampsStats stats =
      RecordingTimestampsStats::from_multiframe_rows(rows, recording_info, number_of_cameras);
  // The empty set excludes nothing, so the file holds the complete summary, indented by 4.
  write_new_file(recording_info.timestamp_stats_json_file_path(), stats.to_json({}, 4));
  const std::string text_path = recording_info.timestamp_stats_text_file_path();
  write_new_file(text_path, stats.to_string());
  recording_timestamps_stats_logger.debug("Saved timestamp statistics summary to {}", text_path);
  return stats;
}

}  // namespace quiltra::camera
