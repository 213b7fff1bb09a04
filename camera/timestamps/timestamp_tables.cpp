/*
 * Turns the metadata of each recorded frame into CSV tables and hands the group rows on for
 * statistics. Control starts in process_and_save_recording_timestamps, which validates the
 * metadata, finds the recording start, builds and writes the per-camera rows, averages them into
 * multi-frame rows and passes those to the statistics step. The steps depend on that order: later
 * code indexes all cameras by the same frame position, which validation has to establish first.
 * Column names and row values are built separately and match by position alone, so a change to one
 * order must be made in the other.
 */
#include "camera/timestamps/timestamp_tables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "camera/recorders/write_new_file.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/statistics.h"

namespace quiltra::camera {

namespace {

using runtime::NaN;
using runtime::NS_PER_MS;

// Same order as the array from stamps_of: position k here names value k there, and the two are
// paired by index only.
constexpr std::array<const char*, 9> STAMP_NAMES{"initialized",
                                                 "pre_frame_grab",
                                                 "post_frame_grab",
                                                 "pre_frame_retrieve",
                                                 "post_frame_retrieve",
                                                 "pre_copy_to_camera_shm",
                                                 "post_copy_to_camera_shm",
                                                 "pre_frame_record",
                                                 "post_frame_record"};
// Names the first eight values of durations_of. The last two values there are totals, which
// stage_base_names adds itself because they carry the prefix "total." instead of "duration.".
constexpr std::array<const char*, 8> DURATION_NAMES{
    "idle_before_frame_grab",         "during_frame_grab",
    "idle_before_retrieve",           "during_frame_retrieve",
    "idle_before_copy_to_camera_shm", "during_copy_to_camera_shm",
    "idle_before_frame_record",       "during_frame_record"};

std::array<std::int64_t, 9> stamps_of(const FrameLifecycleTimestamps& t) {
  return {t.initialized_ns,
          t.pre_frame_grab_ns,
          t.post_frame_grab_ns,
          t.pre_frame_retrieve_ns,
          t.post_frame_retrieve_ns,
          t.pre_copy_to_camera_shm_ns,
          t.post_copy_to_camera_shm_ns,
          t.pre_frame_record_ns,
          t.post_frame_record_ns};
}

// The two totals must stay last, since the column names put them after the eight stage durations.
std::array<std::int64_t, 10> durations_of(const FrameDurations& d) {
  return {d.idle_before_frame_grab_ns,         d.during_frame_grab_ns,
          d.idle_before_retrieve_ns,           d.during_frame_retrieve_ns,
          d.idle_before_copy_to_camera_shm_ns, d.during_copy_to_camera_shm_ns,
          d.idle_before_frame_record_ns,       d.during_frame_record_ns,
          d.total_frame_processing_time_ns,    d.total_camera_idle_time_ns};
}

// The moment halfway through the grab stands for the time of the whole frame in every table.
std::int64_t grab_midpoint(const FrameMetadata& metadata) {
  const std::int64_t sum =
      metadata.timestamps.pre_frame_grab_ns + metadata.timestamps.post_frame_grab_ns;
  // Integer division cuts toward zero, so a negative sum needs its own branch to round down: -3
  // gives -((3 + 1) / 2) = -2, where -3 / 2 would give -1.
  return sum >= 0 ? sum / 2 : -((-sum + 1) / 2);  // rounds down
}

double mean_of(std::span<const double> values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Skips NaN values, so a camera without a rate for this frame does not wipe out the group's value:
// 30.0 and NaN give 30.0. With nothing left to average the result is NaN, not a division by zero.
double nan_mean(std::span<const double> values) {
  double sum = 0;
  int count = 0;
  for (const double v : values) {
    if (!std::isnan(v)) {
      sum += v;
      ++count;
    }
  }
  return count == 0 ? NaN : sum / count;
}

// Divides by the number of values, not by one less, so a take with a single camera gets a
// deviation of 0 and not NaN.
double population_std(std::span<const double> values, double mean) {
  double sum = 0;
  for (const double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(values.size()));
}

// Fields are joined as they are, without quoting or escaping, so no name or value may contain a
// comma or a line break. The last row ends in a newline too.
std::string csv_text(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows) {
  std::string text = fmt::format("{}\n", fmt::join(header, ","));
  for (const auto& row : rows) text += fmt::format("{}\n", fmt::join(row, ","));
  return text;
}

// The overloads pick the text form by type: counters and nanoseconds stay whole numbers, while
// doubles get a Python-style form such as 1e-06 or nan.
std::string number_text(double value) { return runtime::py_float_repr(value); }
std::string number_text(std::int64_t value) { return std::to_string(value); }

}  // namespace

// Each of the eight stage durations is the gap between two neighbouring stamps, so together they
// cover the whole life of the frame without overlap. Nothing is clamped: stamps out of order give
// a negative duration.
FrameDurations calculate_durations(const FrameLifecycleTimestamps& t) {
  FrameDurations d{};
  d.idle_before_frame_grab_ns = t.pre_frame_grab_ns - t.initialized_ns;
  d.during_frame_grab_ns = t.post_frame_grab_ns - t.pre_frame_grab_ns;
  d.idle_before_retrieve_ns = t.pre_frame_retrieve_ns - t.post_frame_grab_ns;
  d.during_frame_retrieve_ns = t.post_frame_retrieve_ns - t.pre_frame_retrieve_ns;
  d.idle_before_copy_to_camera_shm_ns = t.pre_copy_to_camera_shm_ns - t.post_frame_retrieve_ns;
  d.during_copy_to_camera_shm_ns = t.post_copy_to_camera_shm_ns - t.pre_copy_to_camera_shm_ns;
  d.idle_before_frame_record_ns = t.pre_frame_record_ns - t.post_copy_to_camera_shm_ns;
  d.during_frame_record_ns = t.post_frame_record_ns - t.pre_frame_record_ns;
  // The sum telescopes to post_frame_record_ns - pre_frame_grab_ns. With gaps of 2000, 100000,
  // 2000000, 10000, 500000, 20000 and 3000000 ns it is 5632000 ns.
  d.total_frame_processing_time_ns =
      d.during_frame_grab_ns + d.idle_before_retrieve_ns + d.during_frame_retrieve_ns +
      d.idle_before_copy_to_camera_shm_ns + d.during_copy_to_camera_shm_ns +
      d.idle_before_frame_record_ns + d.during_frame_record_ns;
  // Only the wait before the grab counts as camera idle time; the other idle gaps are already part
  // of the processing time above.
  d.total_camera_idle_time_ns = d.idle_before_frame_grab_ns;
  return d;
}

// The index of a name here is also the index into stage_ns and stage_stats. The list fills 9
// stamps, 8 durations and 2 totals, exactly STAGE_COLUMN_COUNT; one more name would write past the
// array. It is built on first use and lives until the program ends, so callers may keep the
// reference.
const std::array<std::string, STAGE_COLUMN_COUNT>& stage_base_names() {
  static const auto names = [] {
    std::array<std::string, STAGE_COLUMN_COUNT> out;
    std::size_t i = 0;
    for (const char* stamp : STAMP_NAMES) out[i++] = std::string("frame.") + stamp;
    for (const char* duration : DURATION_NAMES) out[i++] = std::string("duration.") + duration;
    out[i++] = "total.frame_processing_time";
    out[i++] = "total.camera_idle_time";
    return out;
  }();
  return names;
}

// Eight leading names plus 19 stage names make the 27 columns. The order must equal that of the
// text fields put together in create_and_save_camera_csvs.
const std::vector<std::string>& camera_timestamps_columns() {
  static const auto columns = [] {
    std::vector<std::string> out{"recording_frame_number",
                                 "connection_frame_number",
                                 "timestamp.from_recording_start.sec",
                                 "timestamp.utc.seconds",
                                 "timestamp.local.iso8601",
                                 "timestamp.perf_counter_ns.ns",
                                 "from_previous.frame_duration.ms",
                                 "from_previous.framerate.hz"};
    for (const auto& base : stage_base_names()) out.push_back(base + ".ns");
    return out;
  }();
  return columns;
}

// Eight leading names plus 19 stages with 5 figures each make 103 columns. The leading columns are
// not in the order of the camera table: here the performance counter comes before the UTC and
// local times.
const std::vector<std::string>& multiframe_timestamps_columns() {
  static const auto columns = [] {
    std::vector<std::string> out{"multiframe_number",
                                 "timestamp.from_recording_start.sec",
                                 "timestamp.perf_counter_ns.ns",
                                 "timestamp.utc.seconds",
                                 "timestamp.local.iso8601",
                                 "from_previous.frame_duration.ms",
                                 "from_previous.framerate.hz",
                                 "inter_camera.frame_grab_range.ms"};
    for (const auto& base : stage_base_names()) {
      // The suffixes follow the order of the five values in stage_stats; stage_median also relies
      // on the median being second.
      for (const char* suffix : {".ms.mean", ".ms.median", ".ms.standard_deviation", ".ms.range",
                                 ".proportion.coefficient_of_variation"}) {
        out.push_back(base + suffix);
      }
    }
    return out;
  }();
  return columns;
}

// Looks the name up in a linear search and uses its position as the index into stage_stats, where
// element 1 is the median. An unknown name throws KeyError with the name in quotes.
double MultiframeTimestampsRow::stage_median(std::string_view base_name) const {
  const auto& names = stage_base_names();
  const auto it = std::find(names.begin(), names.end(), base_name);
  if (it == names.end()) throw KeyError(fmt::format("'{}'", base_name));
  return stage_stats[static_cast<std::size_t>(it - names.begin())][1];
}

// The checks build on one another: empty lists are ruled out before front() is called, and unequal
// lengths before the lists are indexed side by side. The first problem found is thrown as a
// ValueError.
std::pair<std::vector<std::int64_t>, TimebaseMapping> validate_frame_metadatas(
    const FrameMetadatasByCamera& frame_metadatas_by_camera) {
  if (frame_metadatas_by_camera.empty())
    throw ValueError("No timebase mapping found in frame metadata.");
  // Runs before the counts are compared, so that a camera without frames is reported by its id and
  // not as a count mismatch.
  for (const auto& [camera_id, records] : frame_metadatas_by_camera) {
    if (records.empty()) {
      throw ValueError(fmt::format(
          "No frames were recorded for camera {}: no timebase mapping found in frame metadata.",
          camera_id));
    }
  }
  // The set collapses equal counts, so exactly one element means that all cameras agree; the texts
  // keep each camera's count for the message.
  std::set<std::size_t> counts;
  std::vector<std::string> count_texts;
  for (const auto& [camera_id, records] : frame_metadatas_by_camera) {
    counts.insert(records.size());
    count_texts.push_back(fmt::format("'{}': {}", camera_id, records.size()));
  }
  if (counts.size() != 1) {
    throw ValueError(
        fmt::format("Inconsistent number of frames found across cameras: {{{}}}. Expected all "
                    "cameras to have the same number "
                    "of frames.",
                    fmt::join(count_texts, ", ")));
  }
  const std::size_t frame_count = *counts.begin();
  std::vector<std::int64_t> frame_numbers(frame_count);
  // Compares the cameras position by position. Gaps within the sequence are accepted as long as
  // every camera has the same ones: 40, 42 in both passes, 40, 41 against 40, 42 does not.
  for (std::size_t i = 0; i < frame_count; ++i) {
    std::set<std::int64_t> numbers;
    for (const auto& [camera_id, records] : frame_metadatas_by_camera)
      numbers.insert(records[i].frame_number);
    if (numbers.size() != 1) {
      throw ValueError(
          fmt::format("Inconsistent frame numbers found across cameras: {{{}}}. Expected all "
                      "cameras to have the same frame "
                      "numbers.",
                      fmt::join(numbers, ", ")));
    }
    frame_numbers[i] = *numbers.begin();
  }
  for (const auto& [camera_id, records] : frame_metadatas_by_camera) {
    // The id comes from the first record of each list, which exists because empty lists were
    // refused above.
    const std::string frame_camera = frame_camera_id(records.front().camera_info);
    if (frame_camera != camera_id) {
      throw ValueError(fmt::format("Camera ID mismatch: expected {}, got {} in frame metadata.",
                                   camera_id, frame_camera));
    }
  }
  // The first record of the first camera is the reference, and every record of every camera is
  // compared with it. One shared mapping is what lets a single conversion to UTC serve the whole
  // take.
  const auto& first = frame_metadatas_by_camera.begin()->second.front().timebase_mapping;
  const TimebaseMapping mapping = TimebaseMapping::from_record_array(first);
  for (const auto& [camera_id, records] : frame_metadatas_by_camera) {
    for (const auto& record : records) {
      if (TimebaseMapping::from_record_array(record.timebase_mapping) != mapping) {
        throw ValueError(
            fmt::format("Camera {} has inconsistent timebase mapping across frames.", camera_id));
      }
    }
  }
  return {std::move(frame_numbers), mapping};
}

// Walks the cameras in the settings, so they decide the order of the result and which cameras get
// a table. A camera in the settings without metadata throws; one with metadata only is passed
// over.
KeyedList<std::vector<CameraTimestampsRow>> create_and_save_camera_csvs(
    const FrameMetadatasByCamera& frame_metadatas_by_camera, std::int64_t recording_start_time_ns,
    const RecordingInfo& recording_info, const CameraConfigs& camera_configs,
    const TimebaseMapping& timebase_mapping) {
  KeyedList<std::vector<CameraTimestampsRow>> rows_by_camera;
  for (const auto& [camera_id, config] : camera_configs) {
    const auto found = frame_metadatas_by_camera.find(camera_id);
    if (found == frame_metadatas_by_camera.end()) {
      throw ValueError(fmt::format("No frames were recorded for camera {}.", camera_id));
    }
    const auto& records = found->second;
    std::vector<CameraTimestampsRow> rows(records.size());
    std::vector<std::vector<std::string>> texts;
    texts.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const FrameMetadata& record = records[i];
      CameraTimestampsRow& row = rows[i];
      const std::int64_t midpoint = grab_midpoint(record);
      // Two numberings are kept: the position in this recording, from 0, and the number the frame
      // itself carries, which may start anywhere, for example at 40.
      row.recording_frame_number = static_cast<std::int64_t>(i);
      row.connection_frame_number = record.frame_number;
      // The subtraction is done on integers before the conversion, so the small difference keeps
      // its full nanosecond precision.
      row.from_recording_start_sec =
          static_cast<double>(midpoint - recording_start_time_ns) / static_cast<double>(NS_PER_SECOND);
      // A double near 1.7 billion seconds resolves only about a quarter of a microsecond, so exact
      // intervals should be taken from perf_counter_ns instead.
      row.utc_seconds =
          static_cast<double>(timebase_mapping.convert_perf_counter_ns_to_unix_ns(midpoint)) /
          NS_PER_SECOND;
      row.local_iso8601 = unix_seconds_to_local_iso8601(row.utc_seconds);
      row.perf_counter_ns = midpoint;
      // The first frame has no predecessor, and NaN keeps it out of later averages, which a 0
      // would distort.
      if (i == 0) {
        row.frame_duration_ms = NaN;
        row.framerate_hz = NaN;
      } else {
        // Reads the midpoint stored by the previous pass, so the rows must be filled in order. A
        // step of 33000000 ns gives 33 ms and about 30.303 Hz.
        const std::int64_t difference = midpoint - rows[i - 1].perf_counter_ns;
        row.frame_duration_ms = static_cast<double>(difference) / NS_PER_MS;
        // Equal or backward midpoints have no meaningful rate and give NaN, while the duration
        // still shows the 0 or negative step.
        row.framerate_hz =
            difference > 0 ? 1.0 / (static_cast<double>(difference) / static_cast<double>(NS_PER_SECOND)) : NaN;
      }
      const auto stamps = stamps_of(record.timestamps);
      const auto durations = durations_of(calculate_durations(record.timestamps));
      // Stamps are shifted to count from the recording start and can be negative, as when a frame
      // was initialized 5 ms before the first grab: -5000000. Durations are differences already
      // and are stored without a shift.
      for (std::size_t k = 0; k < stamps.size(); ++k)
        row.stage_ns[k] = stamps[k] - recording_start_time_ns;
      for (std::size_t k = 0; k < durations.size(); ++k)
        row.stage_ns[stamps.size() + k] = durations[k];

      // Field order must equal camera_timestamps_columns(); the stage values follow in the order
      // of stage_base_names().
      std::vector<std::string> text{number_text(row.recording_frame_number),
                                    number_text(row.connection_frame_number),
                                    number_text(row.from_recording_start_sec),
                                    number_text(row.utc_seconds),
                                    row.local_iso8601,
                                    number_text(row.perf_counter_ns),
                                    number_text(row.frame_duration_ms),
                                    number_text(row.framerate_hz)};
      for (const std::int64_t value : row.stage_ns) text.push_back(number_text(value));
      texts.push_back(std::move(text));
    }
    write_new_file(recording_info.camera_timestamps_file_path_from_camera_id(camera_id),
                   csv_text(camera_timestamps_columns(), texts));
    rows_by_camera.try_emplace(camera_id, std::move(rows));
  }
  return rows_by_camera;
}

// Expects at least one camera and lists of equal length, because rows of all cameras are read at
// the same index.
std::vector<MultiframeTimestampsRow> create_and_save_multiframe_csv(
    const KeyedList<std::vector<CameraTimestampsRow>>& timestamps_rows_by_camera,
    const RecordingInfo& recording_info) {
  const auto& first_camera = timestamps_rows_by_camera.begin()->second;
  const std::size_t frame_count = first_camera.size();
  std::set<std::int64_t> recording_numbers;
  for (const auto& [camera_id, rows] : timestamps_rows_by_camera) {
    for (const auto& row : rows) recording_numbers.insert(row.recording_frame_number);
  }
  // The numbers of all cameras are merged into one set, so a camera with rows beyond those of the
  // first makes it too large: 3 rows against 4 give the numbers 0 to 3, four instead of three.
  if (recording_numbers.size() != frame_count) {
    throw ValueError("Inconsistent recording_frame_number values found across cameras");
  }
  const std::size_t cameras = timestamps_rows_by_camera.size();
  std::vector<MultiframeTimestampsRow> out(frame_count);
  std::vector<std::vector<std::string>> texts;
  // One buffer with a slot per camera, reused for every column so that nothing is allocated inside
  // the loops.
  std::vector<double> values(cameras);
  // Collects one column of one frame from all cameras. The returned span points into the shared
  // buffer, so the next call overwrites it: finish with one result before asking for another.
  auto across = [&](std::size_t frame, auto&& column) -> std::span<const double> {
    std::size_t c = 0;
    for (const auto& [camera_id, rows] : timestamps_rows_by_camera)
      values[c++] = column(rows[frame]);
    return values;
  };
  for (std::size_t i = 0; i < frame_count; ++i) {
    MultiframeTimestampsRow& row = out[i];
    row.multiframe_number = first_camera[i].recording_frame_number;
    row.from_recording_start_sec =
        mean_of(across(i, [](const auto& r) { return r.from_recording_start_sec; }));
    row.perf_counter_ns =
        mean_of(across(i, [](const auto& r) { return static_cast<double>(r.perf_counter_ns); }));
    row.utc_seconds = mean_of(across(i, [](const auto& r) { return r.utc_seconds; }));
    row.local_iso8601 = unix_seconds_to_local_iso8601(row.utc_seconds);
    // Taken from the integer midpoints, so the spread between the cameras is exact before it
    // becomes milliseconds. A single camera gives 0.
    std::int64_t earliest = INT64_MAX;
    std::int64_t latest = INT64_MIN;
    for (const auto& [camera_id, rows] : timestamps_rows_by_camera) {
      earliest = std::min(earliest, rows[i].perf_counter_ns);
      latest = std::max(latest, rows[i].perf_counter_ns);
    }
    row.frame_grab_range_ms = static_cast<double>(latest - earliest) / NS_PER_MS;
    row.frame_duration_ms =
        i == 0 ? NaN : nan_mean(across(i, [](const auto& r) { return r.frame_duration_ms; }));
    // This is the mean of the cameras' rates, not the inverse of the mean duration: 20 ms and 50
    // ms give 50 and 20 Hz, so 35 Hz, while the mean duration of 35 ms would mean 28.6 Hz.
    row.framerate_hz =
        i == 0 ? NaN : nan_mean(across(i, [](const auto& r) { return r.framerate_hz; }));
    for (std::size_t k = 0; k < STAGE_COLUMN_COUNT; ++k) {
      const auto ms =
          across(i, [k](const auto& r) { return static_cast<double>(r.stage_ns[k]) / NS_PER_MS; });
      const double mean = mean_of(ms);
      const double deviation = population_std(ms, mean);
      const auto [low, high] = std::minmax_element(ms.begin(), ms.end());
      // Values of 0 and 1 ms give a mean of 0.5, a deviation of 0.5, a range of 1 and a
      // coefficient of 1. A mean of exactly 0 would divide by zero, so the coefficient is set to 0
      // there.
      row.stage_stats[k] = {mean, runtime::median_of({ms.begin(), ms.end()}), deviation, *high - *low,
                            mean != 0 ? deviation / mean : 0.0};
    }
    // Field order must equal multiframe_timestamps_columns(), which differs from the camera table.
    std::vector<std::string> text{number_text(row.multiframe_number),
                                  number_text(row.from_recording_start_sec),
                                  number_text(row.perf_counter_ns),
                                  number_text(row.utc_seconds),
                                  row.local_iso8601,
                                  number_text(row.frame_duration_ms),
                                  number_text(row.framerate_hz),
                                  number_text(row.frame_grab_range_ms)};
    for (const auto& stats : row.stage_stats) {
      for (const double value : stats) text.push_back(number_text(value));
    }
    texts.push_back(std::move(text));
  }
  write_new_file(recording_info.timestamp_file_path(),
                 csv_text(multiframe_timestamps_columns(), texts));
  return out;
}

RecordingTimestampsStats process_and_save_recording_timestamps(
    const FrameMetadatasByCamera& frame_metadatas_by_camera, const CameraConfigs& camera_configs,
    const RecordingInfo& recording_info) {
  // Comes before any file is written, so metadata that fails the checks leaves no tables behind.
  const auto [frame_numbers, timebase_mapping] =
      validate_frame_metadatas(frame_metadatas_by_camera);
  // Time zero is the earliest start of a first grab among all cameras. The first midpoint
  // therefore lies slightly after zero, by half the grab time for the camera that began first.
  std::int64_t recording_start = INT64_MAX;
  for (const auto& [camera_id, records] : frame_metadatas_by_camera) {
    recording_start = std::min(recording_start, records.front().timestamps.pre_frame_grab_ns);
  }
  // The steady clock is not moved by changes to the system time, so the printed durations cannot
  // jump or turn negative.
  const auto started = std::chrono::steady_clock::now();
  auto seconds_since = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const auto camera_rows = create_and_save_camera_csvs(
      frame_metadatas_by_camera, recording_start, recording_info, camera_configs, timebase_mapping);
  std::printf("Processed timestamps for %zu cameras in %s seconds.\n", camera_configs.size(),
              runtime::py_format_fixed(seconds_since(started), 3).c_str());
  const auto multiframe_started = std::chrono::steady_clock::now();
  const auto multiframe_rows = create_and_save_multiframe_csv(camera_rows, recording_info);
  std::printf("Processed multiframe timestamps in %s seconds.\n",
              runtime::py_format_fixed(seconds_since(multiframe_started), 3).c_str());
  // Pushes the two progress lines out now, since stdout is usually held back in a buffer when it
  // is not a terminal.
  std::fflush(stdout);
  return save_timestamp_statistics_summary(multiframe_rows, recording_info,
                                           static_cast<int>(frame_metadatas_by_camera.size()));
}

}  // namespace quiltra::camera
