/*
 * Checks the recording folder report against real files laid out in scratch folders. The
 * parameterized test builds a folder from each FolderCase, runs compute_recording_status once and
 * compares every stage, the summary fields and the detector helpers with the expected values. The
 * single tests cover what the table does not express: older file names, size and time, JSON keys,
 * paths that are not folders, and the text of the error. Expected input names mostly come from
 * BLENDER_INPUT_FILES_BY_DETECTOR itself, so the literal names in some cases are what pins the
 * spelling.
 */
#include "processing/recording_status/recording_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Creates missing parent folders and replaces any earlier content. The temporary stream closes at
// the end of its statement, so the file has its full size when touch returns.
void touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Writes all six inputs under their current names, which makes the recording ready for export
// until a test removes or renames one.
void write_inputs(const fs::path& recording, std::string_view detector) {
  for (const auto& name : BLENDER_INPUT_FILES_BY_DETECTOR(detector)) {
    touch(recording / "output_data" / name);
  }
}

// One folder layout and the report it should give. The defaults describe a folder with no videos,
// no calibration and no scene but with all mediapipe inputs present, so a case spells out only its
// differences.
struct FolderCase {
  std::string name;
  std::vector<std::string> files;  // relative to the recording folder; a trailing '/' is a folder
  // Matters for the scene lookup, which prefers a blend file named after the folder's stem.
  std::string recording_name = "rec";
  // Expected
  int synchronized = 0;
  std::vector<std::string> synchronized_names = {};
  std::optional<std::string> calibration = {};
  std::string detector = "mediapipe";
  std::vector<std::string> missing = {};  // empty: all six present
  // Shorthand for all six names of `detector`; when set, `missing` is ignored.
  bool all_missing = false;
  int annotated_present = 0;
  int annotated_total = 1;
  std::optional<std::string> blend = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class RecordingFolderCases : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RecordingFolderCases, ReportsEveryStage) {
  const FolderCase& c = GetParam();
  test_helpers::ScratchFolder scratch("recording_status");
  const fs::path recording = scratch.path() / c.recording_name;
  // Created before any file, so the case without files still has a folder to report on rather than
  // the default report.
  fs::create_directories(recording);
  for (const auto& file : c.files) {
    // An "inputs:" entry stands for a full set of arrays. The prefix has seven characters, so
    // substr(7) leaves just the detector name.
    if (file == "inputs:mediapipe" || file == "inputs:rtmpose") {
      write_inputs(recording, file.substr(7));
    } else if (file.ends_with('/')) {
      fs::create_directories(recording / file);
    } else {
      touch(recording / file);
    }
  }

  const RecordingStatus status = compute_recording_status(recording);
  // Asserted rather than expected, because the checks below index stages 0 to 4 and must not run
  // on a shorter list.
  ASSERT_EQ(status.stages.size(), 5u);
  std::vector<std::string> stage_names;
  for (const auto& stage : status.stages) stage_names.push_back(stage.name);
  EXPECT_THAT(stage_names,
              ElementsAre("Synchronized videos", "Calibration", "Blender input data (.npy)",
                          "Annotated videos", "Blender scene"));

  const StageStatus& videos = status.stages[0];
  EXPECT_EQ(status.synchronized_video_count, c.synchronized);
  EXPECT_EQ(videos.present_count, c.synchronized);
  // The total follows the number found, so a recording without videos reads 0 of 0, unlike the
  // annotated stage with its 0 of 1.
  EXPECT_EQ(videos.total_count, c.synchronized);
  EXPECT_EQ(videos.complete, c.synchronized > 0);
  std::vector<std::string> video_names;
  for (const auto& file : videos.files) video_names.push_back(file.name);
  // Compares the order too, which shows that files are sorted and not left in directory order.
  EXPECT_THAT(video_names, ElementsAreArray(c.synchronized_names));

  EXPECT_EQ(status.has_calibration_toml, c.calibration.has_value());
  EXPECT_EQ(status.stages[1].present_count, c.calibration ? 1 : 0);
  if (c.calibration) {
    EXPECT_EQ(status.calibration_toml_path, (recording / *c.calibration).string());
  }

  const StageStatus& inputs = status.stages[2];
  EXPECT_EQ(inputs.total_count, 6);
  // Holds even when the file is absent: a missing input keeps its entry, and the first one shows
  // which detector was chosen.
  EXPECT_EQ(inputs.files.front().name, c.detector + "_body_3d_xyz.npy");
  const auto expected_missing =
      c.all_missing ? BLENDER_INPUT_FILES_BY_DETECTOR(c.detector) : c.missing;
  EXPECT_EQ(status.missing_blender_inputs, expected_missing);
  EXPECT_EQ(status.blender_export_ready, expected_missing.empty());
  EXPECT_EQ(inputs.complete, expected_missing.empty());
  // In the case with both body files, five rtmpose names are missing, so one of six must be
  // present; the complete mediapipe set does not count.
  EXPECT_EQ(inputs.present_count, 6 - static_cast<int>(expected_missing.size()));
  EXPECT_EQ(detect_blender_input_detector(recording / "output_data"), c.detector);
  // The detector argument is deliberately one that does not exist: the answer has to come from the
  // files alone.
  EXPECT_EQ(missing_blender_input_files(recording, "ignored"), expected_missing);

  const StageStatus& annotated = status.stages[3];
  EXPECT_EQ(annotated.present_count, c.annotated_present);
  EXPECT_EQ(annotated.total_count, c.annotated_total);
  EXPECT_EQ(annotated.complete, c.annotated_present > 0);
  EXPECT_EQ(status.has_annotated_videos, c.annotated_present > 0);
  EXPECT_EQ(status.annotated_video_count, c.annotated_present);
  // The empty annotated folder exists on disk, yet its path must not be reported.
  EXPECT_EQ(status.annotated_videos_path.has_value(), c.annotated_present > 0);

  EXPECT_EQ(status.has_blend_file, c.blend.has_value());
  EXPECT_EQ(status.stages[4].complete, c.blend.has_value());
  if (c.blend) {
    EXPECT_EQ(status.blend_file_path, (recording / *c.blend).string());
  }
}

// Each case isolates one selection rule. Entries such as "a_calibration.toml/" and
// "synchronized_videos/timestamps/" are folders, proving that only regular files are picked: the
// former sorts first, yet "b_calibration.toml" is expected. The case name becomes part of the test
// name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Folders, RecordingFolderCases,
    ::testing::Values(
        FolderCase{.name = "Empty", .files = {}, .all_missing = true},
        FolderCase{.name = "VideosDirectlyInsideWithoutSynchronizedFolder",
                   .files = {"b.MP4", "a.avi", "notes.txt"},
                   .synchronized = 2,
                   .synchronized_names = {"a.avi", "b.MP4"},
                   .all_missing = true},
        FolderCase{.name = "SynchronizedFolderWinsOverTopLevelVideos",
                   .files = {"top.mp4", "synchronized_videos/cam1.webm",
                             "synchronized_videos/cam0.mkv", "synchronized_videos/timestamps/"},
                   .synchronized = 2,
                   .synchronized_names = {"cam0.mkv", "cam1.webm"},
                   .all_missing = true},
        FolderCase{.name = "EmptyAnnotatedFolderIsZeroOfOne",
                   .files = {"annotated_videos/"},
                   .all_missing = true,
                   .annotated_present = 0,
                   .annotated_total = 1},
        FolderCase{
            .name = "AnnotatedVideosCounted",
            .files = {"annotated_videos/a.mp4", "annotated_videos/b.mov", "annotated_videos/c.txt"},
            .all_missing = true,
            .annotated_present = 2,
            .annotated_total = 2},
        FolderCase{
            .name = "BothBodyFilesJudgedRtmpose",
            .files = {"inputs:mediapipe", "output_data/rtmpose_body_3d_xyz.npy"},
            .detector = "rtmpose",
            .missing = {"rtmpose_right_hand_3d_xyz.npy", "rtmpose_left_hand_3d_xyz.npy",
                        "rtmpose_face_3d_xyz.npy", "rtmpose_body_total_body_center_of_mass.npy",
                        "rtmpose_body_segment_center_of_mass.npy"}},
        FolderCase{.name = "NeitherBodyFileJudgedMediapipe",
                   .files = {"output_data/mediapipe_face_3d_xyz.npy"},
                   .missing = {"mediapipe_body_3d_xyz.npy", "mediapipe_right_hand_3d_xyz.npy",
                               "mediapipe_left_hand_3d_xyz.npy",
                               "mediapipe_body_total_body_center_of_mass.npy",
                               "mediapipe_body_segment_center_of_mass.npy"}},
        FolderCase{.name = "AllMediapipeInputsReady", .files = {"inputs:mediapipe"}},
        FolderCase{.name = "UpperCaseSuffixes",
                   .files = {"Camera_Calibration.TOML", "scene.BLEND", "x.MP4"},
                   .synchronized = 1,
                   .synchronized_names = {"x.MP4"},
                   .calibration = "Camera_Calibration.TOML",
                   .all_missing = true,
                   .blend = "scene.BLEND"},
        FolderCase{.name = "TwoCalibrationFilesFirstBySortedName",
                   .files = {"z_calibration.toml", "b_calibration.toml", "calibration.txt",
                             "settings.toml", "a_calibration.toml/"},
                   .calibration = "b_calibration.toml",
                   .all_missing = true},
        FolderCase{.name = "DottedFolderLooksForStemBlendFirst",
                   .files = {"a.blend", "walk.blend"},
                   .recording_name = "walk.trial",
                   .all_missing = true,
                   .blend = "walk.blend"},
        FolderCase{.name = "SeveralBlendFilesFirstBySortedName",
                   .files = {"zz.blend", "mm.blend"},
                   .all_missing = true,
                   .blend = "mm.blend"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordingStatus, LegacyHandNameCountsAsPresentUnderTheCurrentName) {
  test_helpers::ScratchFolder scratch("recording_status");
  const fs::path recording = scratch.path() / "rec";
  write_inputs(recording, "mediapipe");
  // A rename rather than an extra file, so that only the older name is left to find.
  fs::rename(recording / "output_data" / "mediapipe_right_hand_3d_xyz.npy",
             recording / "output_data" / "mediapipe_right_hand_right_hand.npy");

  const auto status = compute_recording_status(recording);
  EXPECT_TRUE(status.blender_export_ready);
  // Index 1 is the right hand, following the order of BLENDER_INPUT_FILES_BY_DETECTOR.
  const FileStatus& right_hand = status.stages[2].files[1];
  // The name stays the current one while the path below shows the older file that was really
  // found.
  EXPECT_EQ(right_hand.name, "mediapipe_right_hand_3d_xyz.npy");
  EXPECT_EQ(right_hand.path,
            (recording / "output_data" / "mediapipe_right_hand_right_hand.npy").string());
  EXPECT_TRUE(right_hand.exists);
  // The export check must accept the older name as well, not only the report.
  EXPECT_NO_THROW(raise_if_not_blender_ready(recording, "mediapipe"));
}

TEST(RecordingStatus, FileStatusAndJson) {
  test_helpers::ScratchFolder scratch("recording_status");
  const fs::path recording = scratch.path() / "rec";
  touch(recording / "rec.blend", "12345");
  // The time is set after the content is written, because writing would replace it with the
  // present time.
  const fs::path blend = recording / "rec.blend";
  // 2025-01-31T14:05:09.700 UTC.
  fs::last_write_time(
      blend, std::chrono::file_clock::from_sys(
                 std::chrono::system_clock::time_point(std::chrono::milliseconds(1738332309700))));

  const auto status = compute_recording_status(recording);
  const FileStatus& file = status.stages[4].files.at(0);
  // The content "12345" is five bytes long.
  EXPECT_EQ(file.size_bytes, 5);
  // The 700 ms are cut off, not rounded up to 14:05:10.
  EXPECT_EQ(file.modified_timestamp, "2025-01-31T14:05:09+00:00");

  const auto json = status.to_json();
  std::vector<std::string> keys;
  // Collects the keys in output order; the check below therefore fails on a reordered key as well
  // as on a missing one.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("has_blend_file", "blend_file_path", "has_annotated_videos",
                          "annotated_videos_path", "blender_export_ready", "missing_blender_inputs",
                          "stages", "synchronized_video_count", "annotated_video_count",
                          "calibration_toml_path", "has_calibration_toml"));
  EXPECT_TRUE(json["annotated_videos_path"].is_null());
  EXPECT_EQ(json["stages"][4]["files"][0]["size_bytes"], 5);
  // No inputs were written, so the first one has a null size next to exists = false; its key is
  // still there.
  EXPECT_EQ(json["stages"][2]["files"][0]["size_bytes"], nullptr);
  EXPECT_EQ(json["stages"][2]["files"][0]["exists"], false);
}

TEST(RecordingStatus, NotAFolderGivesTheDefaultReport) {
  test_helpers::ScratchFolder scratch("recording_status");
  touch(scratch.path() / "file.txt");
  // Tries both ways of not being a folder: nothing at the path, and a regular file.
  for (const fs::path& path : {scratch.path() / "absent", scratch.path() / "file.txt"}) {
    const auto status = compute_recording_status(path);
    // The structs have no equality operator, so their JSON forms are compared, which covers every
    // reported field.
    EXPECT_EQ(status.to_json(), RecordingStatus{}.to_json());
    EXPECT_TRUE(status.stages.empty());
  }
  // Called directly, the calibration lookup throws where the full report returns its defaults.
  EXPECT_THROW(_find_calibration_toml(scratch.path() / "absent"), FileNotFoundError);
}

TEST(RecordingStatus, NotReadyNamesEveryMissingFile) {
  test_helpers::ScratchFolder scratch("recording_status");
  const fs::path recording = scratch.path() / "rec";
  write_inputs(recording, "mediapipe");
  // The face is removed before the left hand, but the message must name the left hand first: it
  // follows the list order, not the order of removal.
  fs::remove(recording / "output_data" / "mediapipe_face_3d_xyz.npy");
  fs::remove(recording / "output_data" / "mediapipe_left_hand_3d_xyz.npy");
  try {
    raise_if_not_blender_ready(recording, "mediapipe");
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "no failure";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Missing 2 required Blender input file(s) in " +
                  (recording / "output_data").string() +
                  ": mediapipe_left_hand_3d_xyz.npy, mediapipe_face_3d_xyz.npy");
  }
}

}  // namespace
}  // namespace quiltra::processing
