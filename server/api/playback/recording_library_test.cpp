// Timestamp tables read in one pass: blank lines, carriage returns, a last line without newline,
// quoted headers, unparsable rows, and lines that run across the reader's chunks; which table is a
// video's; the Parquet lookup's search below a take.

#include "server/api/playback/recording_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/scratch_folder.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "table";
}

TEST(RecordingParquetLookup, TheSearchBelowTheTakeSkipsHiddenFolders) {
  test_helpers::ScratchFolder scratch("recording_library");
  const fs::path take = scratch.path() / "take";
  // A commit's backup and staging copies of the table, and a hidden file.
  touch(take / ".quiltra-backup-12-ab" / "files" / "take_data.parquet");
  touch(take / "output_data" / ".quiltra-staging-12-cd" / "files" /
        "quiltra_data_by_frame.parquet");
  touch(take / ".old.parquet");
  EXPECT_EQ(_find_recording_parquet(take), std::nullopt);

  touch(take / "exports" / "table.parquet");
  EXPECT_EQ(_find_recording_parquet(take), take / "exports" / "table.parquet");
}

struct TableCase {
  std::string label;
  std::string text;
  // The video timestamps summary: null for "no timestamp data".
  nlohmann::json headers;
  std::int64_t row_count;
  std::optional<std::vector<double>> values;
  std::optional<std::int64_t> total_frames;
  std::optional<double> fps;
};

std::string seconds_text(int frame) { return std::to_string(frame / 30.0); }

std::string many_rows(int rows) {
  std::string text = "frame,timestamp\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(i) + "," + seconds_text(i) + "\n";
  return text;
}

TEST(TimestampTables, AreReadAsTheWholeTextWouldBe) {
  const fs::path root =
      fs::temp_directory_path() / ("quiltra_timestamp_tables_" + std::to_string(::getpid()));
  std::vector<double> long_values;
  for (int i = 0; i < 30000; ++i) long_values.push_back(std::stod(seconds_text(i)));
  const TableCase cases[] = {
      {"blank lines around and between, CRLF",
       "\n  \r\n  timestamp,frame\r\n1.0,0\r\n\r\n2.5,1\r\n  \n",
       {"timestamp", "frame"},
       3,
       std::vector<double>{1.0, 2.5},
       2,
       1.3},
      {"quoted header with a comma, no last newline",
       "\"time, s\",x\n0,1\n3,2\n6",
       {"time, s", "x"},
       3,
       std::vector<double>{0, 3, 6},
       3,
       0.5},
      {"a row without a number", "timestamp\n1\nabc\n3\n", {"timestamp"}, 3, std::nullopt, 3, 1.5},
      {"a header and one row",
       "timestamp\n1\n",
       {"timestamp"},
       1,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a header alone", " timestamp \n\n", nullptr, 0, std::nullopt, std::nullopt, std::nullopt},
      {"rows across the reader's chunks",
       many_rows(30000),
       {"frame", "timestamp"},
       30000,
       long_values,
       30000,
       30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path recording = root / "take";
    fs::remove_all(recording);
    fs::create_directories(recording / "timestamps");
    std::ofstream(recording / "timestamps" / "cam_0.csv", std::ios::binary) << c.text;

    const Json summary = video_timestamp_summary(recording, "cam_0");
    if (c.headers.is_null()) {
      EXPECT_EQ(summary["warning"], "No timestamp data found for video 'cam_0'");
    } else {
      EXPECT_EQ(summary["headers"].dump(), c.headers.dump());
      EXPECT_EQ(summary["row_count"], c.row_count);
    }
    EXPECT_EQ(_read_timestamp_values_for_video(recording, "cam_0"), c.values);
    const RecordingStats stats = _get_recording_stats(recording, recording, false);
    EXPECT_EQ(stats.total_frames, c.total_frames);
    EXPECT_EQ(stats.fps, c.fps);
  }
  fs::remove_all(root);
}

// Each video finds its own table: one whose stem holds the video's id, or, for a canonically named
// video, the recorder's per-camera table of its take and camera (camera 1 is not camera 10).
TEST(TimestampTables, EachVideoFindsItsOwnTableAmongTheRecordersAndOthers) {
  test_helpers::ScratchFolder scratch("recording_library_tables");
  const fs::path take = scratch.path() / "take";
  const fs::path per_camera = take / "synchronized_videos" / "timestamps" / "camera_timestamps";
  fs::create_directories(per_camera);
  auto table = [](const fs::path& path, double last) {
    std::ofstream(path) << "recording_frame_number,timestamp.from_recording_start.sec\n0,0.0\n1,"
                        << last << "\n";
  };
  table(per_camera / "run.1.camera1.timestamps.csv", 0.5);
  table(per_camera / "run.1.camera10.timestamps.csv", 1.5);
  table(per_camera / "cam_7_timestamps.csv", 2.5);
  const struct {
    std::string video_id;
    std::optional<std::string> file;
    std::optional<double> last;
  } cases[] = {
      {"run.1.id-1.idx-0", "run.1.camera1.timestamps.csv", 0.5},
      {"run.1.id-10.idx-1", "run.1.camera10.timestamps.csv", 1.5},
      {"cam_7", "cam_7_timestamps.csv", 2.5},
      {"other.id-1.idx-0", std::nullopt, std::nullopt},  // another take's name
      {"run.1.id-2.idx-2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video_id);
    const Json summary = video_timestamp_summary(take, c.video_id);
    const auto values = _read_timestamp_values_for_video(take, c.video_id);
    if (!c.file) {
      EXPECT_TRUE(summary.contains("warning"));
      EXPECT_FALSE(values);
      continue;
    }
    EXPECT_EQ(summary["file"], *c.file);
    EXPECT_EQ(summary["row_count"], 2);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<double>{0.0, *c.last}));
  }
}

}  // namespace
}  // namespace quiltra::server
