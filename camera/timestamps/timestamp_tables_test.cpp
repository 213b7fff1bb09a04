/*
 * Checks the timestamp tables and statistics against synthetic takes whose stamps are known to the
 * nanosecond. The helpers build frame metadata and matching camera settings, and the tests feed
 * them through the whole pipeline or directly into a single step. Results are compared as returned
 * values, as the exact text of a CSV row and the report, and through a Python script run on the
 * recording folder. Other tests cover the validation messages, two frames with equal times, and
 * the statistics function with NaN and empty input.
 */
#include "camera/timestamps/timestamp_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/errors.h"
#include "runtime/ipc/child_process.h"
#include "testing/fixed_time_zone.h"
#include "testing/scratch_folder.h"
#include "source_dir.h"

namespace quiltra::camera {
namespace {

// POSIX zone strings count westward, so "UTC-2" is two hours ahead of UTC and matches the +02:00
// in the expected rows. As a namespace-scope variable it is set before any test runs.
const bool time_zone_fixed = quiltra::test_helpers::fix_local_time_zone("UTC-2");

namespace fs = std::filesystem;

constexpr std::int64_t MS = 1'000'000;

// Frame i of a camera whose grab midpoints start at first_midpoint_ns, 33 ms apart.
FrameMetadata frame(const std::string& camera_id, std::int64_t frame_number,
                    std::int64_t midpoint_ns, const TimebaseMapping& mapping) {
  FrameMetadata m{};
  set_frame_camera_id(m.camera_info, camera_id);
  m.camera_info.color_channels = 3;
  m.camera_info.rotation = -1;
  m.frame_number = frame_number;
  m.timebase_mapping = mapping.to_record_array();
  auto& t = m.timestamps;
  // The gaps between neighbouring stamps all differ, from 2000 ns for the grab to 5 ms before it,
  // so two swapped duration columns would show in the expected row. The grab stamps lie evenly
  // around midpoint_ns, which makes it the exact midpoint.
  t.pre_frame_grab_ns = midpoint_ns - 1000;
  t.post_frame_grab_ns = midpoint_ns + 1000;
  t.initialized_ns = t.pre_frame_grab_ns - 5 * MS;
  t.pre_frame_retrieve_ns = t.post_frame_grab_ns + 100'000;
  t.post_frame_retrieve_ns = t.pre_frame_retrieve_ns + 2 * MS;
  t.pre_copy_to_camera_shm_ns = t.post_frame_retrieve_ns + 10'000;
  t.post_copy_to_camera_shm_ns = t.pre_copy_to_camera_shm_ns + 500'000;
  t.pre_frame_record_ns = t.post_copy_to_camera_shm_ns + 20'000;
  t.post_frame_record_ns = t.pre_frame_record_ns + 3 * MS;
  return m;
}

// 2025-06-01T12:03:22.5 UTC at 1 s of the performance counter.
const TimebaseMapping MAPPING{1'748'779'402'500'000'000, 1'000'000'000, 7200};

// Keys each configuration by its id, as the tables look cameras up by that key, and numbers the
// indexes from 0 in the order given.
CameraConfigs configs_for(const std::vector<std::string>& ids) {
  CameraConfigs configs;
  int index = 0;
  for (const auto& id : ids) {
    CameraConfig config;
    config.camera_id = id;
    config.camera_index = index++;
    configs[id] = config.validate();
  }
  return configs;
}

// Frame i of camera c has its midpoint at 1 s + 33 * i ms + c ms, so each camera runs 1 ms behind
// the one before. Numbers start at 40 to keep the connection number apart from the recording
// number, which starts at 0. With zero frames no camera entry is created.
FrameMetadatasByCamera take(const std::vector<std::string>& ids, int frames) {
  FrameMetadatasByCamera metadatas;
  for (std::size_t c = 0; c < ids.size(); ++c) {
    for (int i = 0; i < frames; ++i) {
      metadatas[ids[c]].push_back(
          frame(ids[c], 40 + i, 1'000'000'000 + i * 33 * MS + static_cast<std::int64_t>(c) * MS,
                MAPPING));
    }
  }
  return metadatas;
}

class TimestampTables : public testing::Test {
 protected:
  // Runs the pandas check script; returns its output.
  std::string check_with_pandas(const RecordingInfo& info, const std::string& check_case) {
    runtime::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = runtime::ChildProcess::spawn(
        {"/usr/bin/python3",
         std::string(QUILTRA_SOURCE_DIR) +
             "/camera/timestamps/testdata/check_timestamp_tables.py",
         info.full_recording_path(), check_case},
        options);
    // The output is read to its end before waiting, as a child blocked on a full pipe would never
    // exit. Each line gets its newline back, hence "OK\n" in the tests.
    std::string output;
    while (auto line = child.read_stdout_line(120.0)) output += *line + "\n";
    child.wait(120.0);
    return output;
  }

  // folder_ refers to a path obtained from scratch_, so scratch_ must stay declared first: members
  // are initialised in the order of declaration.
  quiltra::test_helpers::ScratchFolder scratch_{"tables"};
  const fs::path& folder_ = scratch_.path();
};

TEST_F(TimestampTables, TwoCamerasThreeFramesReadBackWithPandas) {
  const RecordingInfo info = RecordingInfo::create("take_two", folder_.string());
  testing::internal::CaptureStdout();
  const RecordingTimestampsStats stats = process_and_save_recording_timestamps(
      take({"cam_a", "cam_b"}, 3), configs_for({"cam_a", "cam_b"}), info);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Processed timestamps for 2 cameras in "), std::string::npos);
  EXPECT_NE(printed.find("Processed multiframe timestamps in "), std::string::npos);
  EXPECT_EQ(stats.number_of_frames, 3);
  // The second camera runs 1 ms behind in every frame, so the range is 1 ms each time and so is
  // its mean.
  EXPECT_DOUBLE_EQ(stats.inter_camera_grab_range_ms.mean_value, 1.0);
  EXPECT_EQ(check_with_pandas(info, "two_cameras"), "OK\n");

  // The per-camera text as written, to the digit.
  std::ifstream table(info.camera_timestamps_file_path_from_camera_id("cam_a"));
  std::string header, first_row;
  std::getline(table, header);
  std::getline(table, first_row);
  // The recording starts with this camera's first grab, 1000 ns before the midpoint, hence 1e-06
  // s. Initialization came 5 ms earlier, hence -5000000. Both nan fields are there because no
  // frame precedes this one.
  EXPECT_EQ(first_row,
            "0,40,1e-06,1748779402.5,2025-06-01T14:03:22.500000+02:00,1000000000,nan,nan,-5000000,"
            "0,2000,102000,"
            "2102000,2112000,2612000,2632000,5632000,5000000,2000,100000,2000000,10000,500000,"
            "20000,3000000,5632000,"
            "5000000");

  // The report's tables.
  const std::string report = stats.to_string();
  // Steps of 33 ms give 1000 / 33 = 30.303 Hz. The NaN of the first frame is left out, and the two
  // remaining rates agree to the three digits shown, so the deviation reads 0.000.
  EXPECT_NE(
      report.find("=================================  ========  ======  =====  ======  ======\n"
                  "Metric                               Median    Mean    Std     Min     Max\n"
                  "=================================  ========  ======  =====  ======  ======\n"
                  "Framerate/FPS (Hz)                   30.303  30.303  0.000  30.303  30.303\n"),
      std::string::npos)
      << report;
  EXPECT_NE(report.find("TOTAL CAMERA IDLE TIME"), std::string::npos);

  // A second take into the same files is refused; the first one's tables stay as they were.
  EXPECT_THROW(process_and_save_recording_timestamps(take({"cam_a", "cam_b"}, 3),
                                                     configs_for({"cam_a", "cam_b"}), info),
               FileExistsError);
}

TEST_F(TimestampTables, OneCameraOneFrame) {
  const RecordingInfo info = RecordingInfo::create("take_one", folder_.string());
  testing::internal::CaptureStdout();
  const RecordingTimestampsStats stats =
      process_and_save_recording_timestamps(take({"solo"}, 1), configs_for({"solo"}), info);
  // The text is not needed, but the call is what ends the capture.
  testing::internal::GetCapturedStdout();
  // The only frame has no predecessor, so the rate column holds nothing but NaN and its statistics
  // are NaN too.
  EXPECT_TRUE(std::isnan(stats.framerate_stats.mean_value));
  EXPECT_EQ(check_with_pandas(info, "one_frame"), "OK\n");
}

TEST(TimestampValidation, MessagesNameTheProblem) {
  auto expect_message = [](const FrameMetadatasByCamera& metadatas, const std::string& message) {
    try {
      validate_frame_metadatas(metadatas);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      // message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(error.what(), message);
    }
  };
  auto short_b = take({"a1b2", "c3d4"}, 3);
  short_b["c3d4"].pop_back();
  expect_message(short_b,
                 "Inconsistent number of frames found across cameras: {'a1b2': 3, 'c3d4': 2}. "
                 "Expected all cameras "
                 "to have the same number of frames.");
  auto shifted = take({"a1b2", "c3d4"}, 3);
  // The second frame was number 41. The message lists the differing numbers in ascending order
  // because they come out of a set.
  shifted["c3d4"][1].frame_number = 99;
  expect_message(shifted,
                 "Inconsistent frame numbers found across cameras: {41, 99}. Expected all cameras "
                 "to have the same "
                 "frame numbers.");
  auto renamed = take({"a1b2", "c3d4"}, 2);
  // The change goes into the first record, the one whose id is compared with the key.
  set_frame_camera_id(renamed["c3d4"][0].camera_info, "zzzz");
  expect_message(renamed, "Camera ID mismatch: expected c3d4, got zzzz in frame metadata.");
  auto other_base = take({"a1b2", "c3d4"}, 2);
  // A single nanosecond in one later record is enough to be refused, as the mappings must be equal
  // and not merely close.
  other_base["c3d4"][1].timebase_mapping.utc_time_ns += 1;
  expect_message(other_base, "Camera c3d4 has inconsistent timebase mapping across frames.");
  FrameMetadatasByCamera empty_camera = take({"a1b2"}, 2);
  // Indexing an absent key adds the camera with an empty list. The message must name that camera
  // and not report counts of 2 and 0.
  empty_camera["c3d4"];
  expect_message(
      empty_camera,
      "No frames were recorded for camera c3d4: no timebase mapping found in frame metadata.");
}

TEST(TimestampRows, EqualMidpointsGiveZeroDurationAndNoRate) {
  // The process id in the folder name keeps test runs going on at the same time apart.
  const fs::path folder =
      fs::temp_directory_path() / ("quiltra_rows_" + std::to_string(::getpid()));
  const RecordingInfo info = RecordingInfo::create("same", folder.string());
  FrameMetadatasByCamera metadatas;
  metadatas["cam"] = {frame("cam", 0, 2'000'000'000, MAPPING),
                      frame("cam", 1, 2'000'000'000, MAPPING)};
  // Calls the step directly, without validation. The start passed in is the grab start of both
  // frames, 1000 ns before their midpoint.
  const auto rows =
      create_and_save_camera_csvs(metadatas, 1'999'999'000, info, configs_for({"cam"}), MAPPING);
  EXPECT_EQ(rows.at("cam")[1].frame_duration_ms, 0.0);
  EXPECT_TRUE(std::isnan(rows.at("cam")[1].framerate_hz));
  fs::remove_all(folder);
}

TEST(Statistics, CalculateStatistics) {
  const double nan = std::nan("");
  // The NaN is dropped, leaving 2, 4 and 6: the mean is 4 and the squared deviations 4, 0 and 4
  // over three values give a variance of 8/3.
  const StatsRecord s = calculate_statistics(std::vector<double>{nan, 2.0, 4.0, 6.0});
  EXPECT_DOUBLE_EQ(s.mean_value, 4.0);
  EXPECT_DOUBLE_EQ(s.median_value, 4.0);
  EXPECT_DOUBLE_EQ(s.standard_deviation_value, std::sqrt(8.0 / 3.0));
  EXPECT_DOUBLE_EQ(s.range_value, 4.0);
  EXPECT_DOUBLE_EQ(s.coefficient_of_variation_value, std::sqrt(8.0 / 3.0) / 4.0);
  // A mean of 0 gives NaN here, unlike the stage columns of the multi-frame table, which hold 0 in
  // that case.
  EXPECT_TRUE(std::isnan(
      calculate_statistics(std::vector<double>{-1.0, 1.0}).coefficient_of_variation_value));
  EXPECT_TRUE(std::isnan(calculate_statistics(std::vector<double>{nan}).median_value));
  try {
    calculate_statistics({});
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Input data array is empty.");
  }
}

}  // namespace
}  // namespace quiltra::camera
