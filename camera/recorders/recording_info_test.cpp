/*
 * Checks how take descriptions turn into file paths and how video file names turn back into their
 * parts. A parameterised suite feeds paths to the name parser, while the fixture-based tests build
 * a RecordingInfo in a scratch folder and compare the strings it returns with hand-built paths.
 * The last tests cover the text and JSON forms of one fixed instant and the default folders under
 * HOME. Expected local times depend on the time zone set at start-up, and the HOME test changes
 * the process environment and puts a value back at its end.
 */
#include "camera/recorders/recording_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "testing/fixed_time_zone.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

// Initialised before main runs, so the zone is set before a test formats a local time. POSIX zone
// strings count westwards: "UTC-2" lies two hours east of UTC, which is why 12:03 UTC is expected
// as 14:03+02:00 below.
const bool time_zone_fixed = quiltra::test_helpers::fix_local_time_zone("UTC-2");

namespace fs = std::filesystem;

// One input path and the four parts expected from it. A camera_index of -1 stands for a name that
// yields no index.
struct ParseCase {
  const char* path;
  const char* recording_name;
  const char* camera_id;
  int camera_index;
  const char* extension;
};

// GoogleTest finds this by argument-dependent lookup and prints the path in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.path; }

class VideoNames : public testing::TestWithParam<ParseCase> {};

TEST_P(VideoNames, ParseCanonicalOrBestGuess) {
  const ParseCase& c = GetParam();
  // Whatever the parser logs while guessing is captured and dropped, so the suite's output stays
  // readable.
  testing::internal::CaptureStderr();
  const ParsedVideoFilename parsed = ParsedVideoFilename::from_path(c.path);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(parsed.recording_name, c.recording_name);
  EXPECT_EQ(parsed.camera_id, c.camera_id);
  EXPECT_EQ(parsed.camera_index, c.camera_index);
  EXPECT_EQ(parsed.extension, c.extension);
}

// The last ".id-" splits a canonical stem, so "my.take.id-x.id-9f00.idx-12" keeps ".id-x" in the
// recording name. A dot inside the id ("a.b") makes the stem non-canonical: the name then comes
// from the parent folder "rec" and the trailing 3 becomes both id and index. "video_03" gives id
// "3", but "007" stays "007" with index 7. In the last case ".idx-2" counts as the suffix, leaving
// the stem "take.id-a", which serves as name and id because there is no parent folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoNames,
    testing::Values(ParseCase{"/r/take1.id-a1b2.idx-3.mp4", "take1", "a1b2", 3, "mp4"},
                    ParseCase{"my.take.id-x.id-9f00.idx-12.avi", "my.take.id-x", "9f00", 12, "avi"},
                    ParseCase{"/rec/take1.id-a.b.idx-3.mp4", "rec", "3", 3, "mp4"},
                    ParseCase{"/rec/Cam_Three.mov", "rec", "Cam_Three", 3, "mov"},
                    ParseCase{"/rec/camera12_left.mp4", "rec", "camera12", 12, "mp4"},
                    ParseCase{"/rec/cam-seventeen.mp4", "rec", "cam-seventeen", 17, "mp4"},
                    ParseCase{"/rec/video_03.mp4", "rec", "3", 3, "mp4"},
                    ParseCase{"/rec/take_35_x.mp4", "rec", "take_35_x", -1, "mp4"},
                    ParseCase{"/rec/12345.mp4", "rec", "12345", -1, "mp4"},
                    ParseCase{"/rec/007.mp4", "rec", "007", 7, "mp4"},
                    ParseCase{"take.id-a.idx-2", "take.id-a", "take.id-a", -1, "idx-2"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A canonical name must survive parsing and rebuilding unchanged. The second half checks that a
// stem without a usable number gives two empty optionals, not an empty id or an index of -1.
TEST(ParsedVideoFilename, StemAndFilenameRoundTrip) {
  const auto parsed = ParsedVideoFilename::from_path("take1.id-a1b2.idx-3.mp4");
  EXPECT_EQ(parsed.stem(), "take1.id-a1b2.idx-3");
  EXPECT_EQ(parsed.filename(), "take1.id-a1b2.idx-3.mp4");
  const auto [id, index, label] = try_extract_camera_info("no_number_here");
  EXPECT_FALSE(id);
  EXPECT_FALSE(index);
  EXPECT_EQ(label, "opaque");
}

class RecordingInfoTest : public testing::Test {
 protected:
  // Must stay declared before folder_, which is initialised from it; members are initialised in
  // declaration order.
  quiltra::test_helpers::ScratchFolder scratch_{"info"};
  const fs::path& folder_ = scratch_.path();
};

TEST_F(RecordingInfoTest, PathsTextFormAndEquality) {
  const RecordingInfo info = RecordingInfo::create("take", folder_.string(), "uuid-1", 2);
  EXPECT_EQ(info.timestamp_file_path(),
            (folder_ / "take/synchronized_videos/timestamps/take_timestamps.csv").string());
  EXPECT_TRUE(fs::is_directory(
      folder_ / "take/synchronized_videos/timestamps"));  // asking creates the folder
  // The camera id follows the word "camera" with no separator, so "a1b2" gives "cameraa1b2".
  EXPECT_EQ(info.camera_timestamps_file_path_from_camera_id("a1b2"),
            (folder_ /
             "take/synchronized_videos/timestamps/camera_timestamps/take.cameraa1b2.timestamps.csv")
                .string());
  EXPECT_EQ(info.audio_timestamps_path(),
            (folder_ / "take/synchronized_videos/take.audio_timestamps.json").string());
  EXPECT_EQ(info.recording_info_path(), (folder_ / "take/take_info.json").string());
  EXPECT_EQ(info.to_string(),
            "RecordingInfo(name=take,\n directory=" + folder_.string() + ",\n uuid=uuid-1)");
  // A given id is kept as it stands, here 6 characters, and is not checked for UUID form. Without
  // one, a 36-character UUID is generated.
  EXPECT_EQ(info.recording_uuid().size(), 6u);
  EXPECT_EQ(RecordingInfo::create("take", folder_.string()).recording_uuid().size(), 36u);

  // The start timestamp takes part in equality, so the JSON must carry it without loss for the
  // round trip to compare equal.
  const nlohmann::ordered_json json = info;
  EXPECT_EQ(json.get<RecordingInfo>(), info);
  EXPECT_NE(RecordingInfo::create("take", folder_.string(), "uuid-1", 2),
            info);  // made at another instant
}

TEST_F(RecordingInfoTest, GroupTagNamesOnlyTheTakeLevelFiles) {
  const RecordingInfo info = RecordingInfo::create("take", folder_.string(), "uuid-1", 0);
  // Returns a tagged copy. The untagged original serves as the reference below, and its empty tag
  // is checked at the end.
  const RecordingInfo tagged = info.with_group_file_tag("ab12cd");
  const fs::path videos = folder_ / "take/synchronized_videos";
  EXPECT_EQ(tagged.recording_info_path(), (folder_ / "take/take.group-ab12cd_info.json").string());
  EXPECT_EQ(tagged.timestamp_file_path(),
            (videos / "timestamps/take.group-ab12cd_timestamps.csv").string());
  EXPECT_EQ(tagged.timestamp_stats_json_file_path(),
            (videos / "timestamps/take.group-ab12cd_stats.json").string());
  EXPECT_EQ(tagged.timestamp_stats_text_file_path(),
            (videos / "timestamps/take.group-ab12cd_stats.txt").string());
  EXPECT_EQ(tagged.audio_file_path(), (videos / "take.group-ab12cd.audio.wav").string());
  EXPECT_EQ(tagged.audio_timestamps_path(),
            (videos / "take.group-ab12cd.audio_timestamps.json").string());
  // Per-camera files are named by camera already.
  EXPECT_EQ(tagged.camera_timestamps_file_path_from_camera_id("a1b2"),
            info.camera_timestamps_file_path_from_camera_id("a1b2"));
  // Tagged and untagged descriptions must give the same path for this camera, or the groups'
  // videos would stop being found by camera stem.
  CameraConfig config;
  config.camera_id = "a1b2";
  EXPECT_EQ(tagged.video_file_path_from_camera_config(config),
            info.video_file_path_from_camera_config(config));
  // The tag is no part of the description.
  EXPECT_EQ(tagged, info);
  EXPECT_EQ(nlohmann::ordered_json(tagged), nlohmann::ordered_json(info));
  EXPECT_EQ(tagged.group_file_tag(), "ab12cd");
  EXPECT_EQ(info.group_file_tag(), "");
}

TEST_F(RecordingInfoTest, RecordingNamesMustBeOneFolderName) {
  // The last entry is the text ..\x: a backslash is refused even on platforms where it is an
  // ordinary file-name character.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x"}) {
    EXPECT_THROW(RecordingInfo::create(bad, folder_.string()), ValueError) << bad;
  }
}

TEST_F(RecordingInfoTest, VideoPathFindsAnExistingFileByStem) {
  const RecordingInfo info = RecordingInfo::create("take", folder_.string());
  CameraConfig config;
  config.camera_id = "c1";
  config.camera_index = 1;
  // No file exists yet, so the extension comes from the config's default writer FourCC. The call
  // also creates the videos folder, which the ofstream below needs because it creates files but no
  // folders.
  EXPECT_EQ(fs::path(info.video_file_path_from_camera_config(config)).filename(),
            "take.id-c1.idx-1.mp4");
  std::ofstream(folder_ / "take/synchronized_videos/take.id-c1.idx-1.avi") << "x";
  testing::internal::CaptureStderr();
  // The existing .avi wins over the requested "mp4"; the mismatch is only logged.
  EXPECT_EQ(fs::path(info.video_file_path_from_camera_config(config, "mp4")).filename(),
            "take.id-c1.idx-1.avi");
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("has different extension than expected [mp4]"),
      std::string::npos);
  // With no extension given, an unknown FourCC throws even though a file with the camera's stem
  // exists.
  config.writer_fourcc = "WXYZ";
  EXPECT_THROW(info.video_file_path_from_camera_config(config), ValueError);
}

TEST(FullTimestamp, FormsOfOneInstant) {
  // 2024-02-29T12:03:22.5 UTC, a Thursday of a leap year.
  const FullTimestamp t = FullTimestamp::from_unix_ns(1'709'208'202'500'000'000, 42);
  // The half second appears as six digits of microseconds; the whole-second instant further down
  // has no fraction at all.
  EXPECT_EQ(t.unix_timestamp_utc_isoformat, "2024-02-29T12:03:22.500000+00:00");
  EXPECT_EQ(t.unix_timestamp_local_isoformat, "2024-02-29T14:03:22.500000+02:00");
  EXPECT_EQ(t.human_friendly_utc, "2024-02-29 12:03:22.500000");
  EXPECT_EQ(t.human_friendly_local, "2024-02-29 14:03:22.500000");
  EXPECT_EQ(t.day_of_week, "Thursday");
  // 1 January 2024 was a Monday, so day 60 falls in week (60 - 1) / 7 + 1 = 9. The day itself is
  // 31 + 29 = 60.
  EXPECT_EQ(t.calendar_week, 9);
  EXPECT_EQ(t.day_of_year, 60);
  EXPECT_TRUE(t.is_leap_year);
  // A fraction of .5 is exact in a double, so plain equality works here.
  EXPECT_EQ(t.unix_timestamp_utc, 1709208202.5);
  EXPECT_EQ(t.perf_counter_ns, 42);
  EXPECT_EQ(FullTimestamp::from_unix_ns(1'709'208'202'000'000'000, 0).unix_timestamp_utc_isoformat,
            "2024-02-29T12:03:22+00:00");
  const nlohmann::ordered_json json = t;
  // ordered_json keeps insertion order; a sorting JSON type would put "calendar_week" before this
  // key.
  EXPECT_EQ(json.begin().key(), "unix_timestamp_utc");
  EXPECT_EQ(json.get<FullTimestamp>(), t);
}

}  // namespace
}  // namespace quiltra::camera

namespace quiltra::camera {
namespace {

TEST(DefaultRecordingPaths, TempTakeUnderTheCameraBaseFolder) {
  // The process id keeps test processes running side by side out of each other's folder.
  const std::string home = "/tmp/quiltra_home_" + std::to_string(::getpid());
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  // Clears leftovers of an earlier process with the same id, which would break the check that
  // nothing was created.
  std::filesystem::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(get_default_tamselcam_base_folder_path(), home + "/tamselcam_data");
  const RecordingInfo temp = RecordingInfo::create_temp();
  EXPECT_TRUE(temp.recording_name().ends_with("_temp"));
  EXPECT_EQ(temp.recording_directory(), home + "/tamselcam_data/recordings");
  EXPECT_FALSE(std::filesystem::exists(home));  // nothing created yet
  // EXPECT failures do not leave the test, so this line still runs after one and later tests do
  // not see the temporary HOME.
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quiltra::camera
