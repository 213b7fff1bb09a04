#pragma once
// Timing statistics of a finished take, summarising its multi-frame timestamp table, and the two
// files they are written to (JSON and a text report).

#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "camera/recorders/recording_info.h"

namespace quiltra::camera {

struct MultiframeTimestampsRow;

inline constexpr int SEPARATOR_WIDTH = 80;
inline constexpr int REPORT_PRECISION = 3;

struct StatsRecord {
  double mean_value = 0;
  double median_value = 0;
  double standard_deviation_value = 0;
  double coefficient_of_variation_value = 0;
  double min_value = 0;
  double max_value = 0;
  double range_value = 0;
};

// NaN values are left out; a column of NaN only gives NaN everywhere. ValueError when empty.
StatsRecord calculate_statistics(std::span<const double> data);

struct RecordingTimestampsStats {
  RecordingInfo recording_info;
  int number_of_cameras = 0;
  int number_of_frames = 0;
  double total_duration_sec = 0;
  StatsRecord framerate_stats{};
  StatsRecord frame_duration_stats{};
  StatsRecord inter_camera_grab_range_ms{};
  StatsRecord idle_before_frame_grab_ms{};
  StatsRecord during_frame_grab_ms{};
  StatsRecord idle_before_retrieve_ms{};
  StatsRecord during_frame_retrieve_ms{};
  StatsRecord idle_before_copy_to_camera_shm_ms{};
  StatsRecord during_copy_to_camera_shm_ms{};
  StatsRecord idle_before_frame_record_ms{};
  StatsRecord during_frame_record_ms{};
  StatsRecord total_frame_processing_time_ms{};
  StatsRecord total_camera_idle_time_ms{};

  static RecordingTimestampsStats from_multiframe_rows(
      std::span<const MultiframeTimestampsRow> rows, const RecordingInfo& recording_info,
      int number_of_cameras);
  // Fields in order, stats as objects keyed without "_value". Values that are not numbers are
  // written as null, which every JSON reader accepts.
  nlohmann::ordered_json to_json_value(const std::set<std::string>& exclude = {}) const;
  std::string to_json(const std::set<std::string>& exclude = {}, int indent = 4) const;
  // The text report.
  std::string to_string() const;
};

// Builds the statistics and writes "<name>_stats.json" and "<name>_stats.txt" (both new files).
RecordingTimestampsStats save_timestamp_statistics_summary(
    std::span<const MultiframeTimestampsRow> rows, const RecordingInfo& recording_info,
    int number_of_cameras);

}  // namespace quiltra::camera
