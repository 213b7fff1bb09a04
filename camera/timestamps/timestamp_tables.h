#pragma once
// The timestamp tables of a finished take: one per camera (27 columns, one row per recorded
// frame) and one for the group (103 columns, one row per common frame), computed from the frame
// metadata every capture worker kept for its video.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "camera/timestamps/recording_timestamps_stats.h"
#include "camera/types/frame_record.h"
#include "camera/types/keyed_list.h"
#include "camera/types/timebase_mapping.h"

namespace quiltra::camera {

// Camera id -> metadata of every recorded frame, in recording order.
using FrameMetadatasByCamera = KeyedList<std::vector<FrameMetadata>>;

struct FrameDurations {
  std::int64_t idle_before_frame_grab_ns;
  std::int64_t during_frame_grab_ns;
  std::int64_t idle_before_retrieve_ns;
  std::int64_t during_frame_retrieve_ns;
  std::int64_t idle_before_copy_to_camera_shm_ns;
  std::int64_t during_copy_to_camera_shm_ns;
  std::int64_t idle_before_frame_record_ns;
  std::int64_t during_frame_record_ns;
  std::int64_t total_frame_processing_time_ns;
  std::int64_t total_camera_idle_time_ns;
};

FrameDurations calculate_durations(const FrameLifecycleTimestamps& stamps);

// Columns 9 to 27 of a camera row: the nine stamps from the recording start, then the ten
// durations.
inline constexpr std::size_t STAGE_COLUMN_COUNT = 19;

struct CameraTimestampsRow {
  std::int64_t recording_frame_number = 0;
  std::int64_t connection_frame_number = 0;
  double from_recording_start_sec = 0;
  double utc_seconds = 0;
  std::string local_iso8601;
  std::int64_t perf_counter_ns = 0;  // the grab midpoint
  double frame_duration_ms = 0;
  double framerate_hz = 0;
  std::array<std::int64_t, STAGE_COLUMN_COUNT> stage_ns{};
};

struct MultiframeTimestampsRow {
  std::int64_t multiframe_number = 0;
  double from_recording_start_sec = 0;
  double perf_counter_ns = 0;
  double utc_seconds = 0;
  std::string local_iso8601;
  double frame_duration_ms = 0;
  double framerate_hz = 0;
  double frame_grab_range_ms = 0;
  // Per stage column: mean, median, standard deviation, range (ms), coefficient of variation.
  std::array<std::array<double, 5>, STAGE_COLUMN_COUNT> stage_stats{};

  // The ".ms.median" value of a stage column by its base name ("duration.during_frame_grab").
  double stage_median(std::string_view base_name) const;
};

const std::vector<std::string>& camera_timestamps_columns();      // 27 names
const std::vector<std::string>& multiframe_timestamps_columns();  // 103 names
// "frame.initialized", ..., "total.camera_idle_time"
const std::array<std::string, STAGE_COLUMN_COUNT>& stage_base_names();

// Checks the lists agree (same counts, same frame numbers, ids match keys, one time base) and
// names a camera without frames. Returns the connection frame numbers and the time base.
std::pair<std::vector<std::int64_t>, TimebaseMapping> validate_frame_metadatas(
    const FrameMetadatasByCamera& frame_metadatas_by_camera);

// The per-camera rows (camera order of the settings) and files.
KeyedList<std::vector<CameraTimestampsRow>> create_and_save_camera_csvs(
    const FrameMetadatasByCamera& frame_metadatas_by_camera, std::int64_t recording_start_time_ns,
    const RecordingInfo& recording_info, const CameraConfigs& camera_configs,
    const TimebaseMapping& timebase_mapping);

std::vector<MultiframeTimestampsRow> create_and_save_multiframe_csv(
    const KeyedList<std::vector<CameraTimestampsRow>>& timestamps_rows_by_camera,
    const RecordingInfo& recording_info);

// Validates, writes every table and the statistics files; every file must be new. Blocking: call
// it off the event loop.
RecordingTimestampsStats process_and_save_recording_timestamps(
    const FrameMetadatasByCamera& frame_metadatas_by_camera, const CameraConfigs& camera_configs,
    const RecordingInfo& recording_info);

}  // namespace quiltra::camera
