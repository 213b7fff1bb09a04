// The camera group routes' bodies: request checks, the recording folder a request names, and the
// rounded figures of a stopped take.

#include "runtime/system/default_paths.h"
#include "server/api/http/camera_models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace quiltra::server {
namespace {

// One table row: the label shown on failure, the raw body text as a client would send it, so that
// parsing is exercised too, and whether the body should be accepted.
struct ModelCase {
  std::string name;
  std::string body;
  bool valid;
};

// Runs every row through validate_body, the step that parses the text and applies the model's
// checks. With body_required false, an empty text counts as a valid request. A wrong verdict
// prints the collected errors.
void expect_cases(const RequestModel& model, const std::vector<ModelCase>& cases, bool body_required) {
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells which row a failure
    // belongs to.
    SCOPED_TRACE(c.name);
    auto result = validate_body(model, c.body, body_required);
    EXPECT_EQ(result.ok(), c.valid) << result.errors.dump();
    // The message is read only when a refusal was both expected and given; a body wrongly accepted
    // has no first error to look at and has already failed the comparison above.
    if (!c.valid && !result.ok()) {
      EXPECT_FALSE(result.errors[0]["msg"].get<std::string>().empty());
    }
  }
}

TEST(CameraModels, StartRecordingRequestChecksNamesAndFolders) {
  expect_cases(start_recording_request_model(),
               {
                   {"Empty", "", true},
                   {"NamedInHome", R"({"recording_name": "take_1", "recording_directory": "~/takes"})", true},
                   {"Absolute", R"({"recording_directory": "/data/takes", "mic_device_index": 0})", true},
                   {"Separator", R"({"recording_name": "a/b"})", false},
                   {"Backslash", R"({"recording_name": "a\\b"})", false},
                   {"Parent", R"({"recording_name": ".."})", false},
                   {"EmptyName", R"({"recording_name": ""})", false},
                   {"RelativeFolder", R"({"recording_directory": "takes/today"})", false},
                   {"EmptyFolder", R"({"recording_directory": ""})", false},
                   {"NulInFolder", R"({"recording_directory": "/data/a\u0000b"})", false},
                   {"MicAsText", R"({"mic_device_index": "zero"})", false},
                   {"NullName", R"({"recording_name": null})", false},
               },
               false);
}

// "NoCamera" covers the check that camera_group_create_request_model adds, since the shared field
// alone accepts an empty map. "SharedDeviceIndex" has two entries that are valid one by one and
// clash only when compared, both asking for device 1.
TEST(CameraModels, CameraGroupRequestNeedsValidSettingsOfAtLeastOneCamera) {
  expect_cases(camera_group_create_request_model(),
               {
                   {"OneCamera", R"({"camera_configs": {"cam0": {"camera_id": "cam0", "camera_index": 0}}})", true},
                   {"Missing", "{}", false},
                   {"NoCamera", R"({"camera_configs": {}})", false},
                   {"NotAMap", R"({"camera_configs": [1]})", false},
                   {"EntryNotAMap", R"({"camera_configs": {"cam0": 3}})", false},
                   {"WrongFieldType", R"({"camera_configs": {"cam0": {"camera_id": "cam0", "exposure": "x"}}})", false},
                   {"KeyIsNotTheId", R"({"camera_configs": {"cam0": {"camera_id": "cam1"}}})", false},
                   {"IdWithSeparator", R"({"camera_configs": {"../x": {"camera_id": "../x"}}})", false},
                   {"SharedDeviceIndex",
                    R"({"camera_configs": {"a": {"camera_id": "a", "camera_index": 1},
                                           "b": {"camera_id": "b", "camera_index": 1}}})",
                    false},
               },
               true);
  // The documented example has to satisfy the model's own rule of at least one camera.
  EXPECT_EQ(camera_group_create_request_model().example["camera_configs"].size(), 1u);
}

TEST(CameraModels, RecordingFolderFromTheRequest) {
  // Home comes from the same function the code under test uses, so the expectations hold for
  // whichever user runs the test.
  const std::string home = runtime::os_independent_home_dir();
  EXPECT_EQ(expand_recording_directory("~/takes"), home + "/takes");
  EXPECT_EQ(expand_recording_directory("~"), home);
  EXPECT_EQ(expand_recording_directory("/data/~x"), "/data/~x");

  // This call skips validate_body, so the test supplies all three keys itself, as
  // recording_info_from_request expects.
  auto named = recording_info_from_request(
      {{"recording_name", "take"}, {"recording_directory", "~/takes"}, {"mic_device_index", 2}});
  EXPECT_EQ(named.recording_directory(), home + "/takes");
  EXPECT_EQ(named.mic_device_index(), 2);

  // Nulls stand for fields the client left out, in the form the model's defaults give them.
  auto defaults =
      recording_info_from_request({{"recording_name", nullptr}, {"recording_directory", nullptr}, {"mic_device_index", -1}});
  EXPECT_FALSE(defaults.recording_name().empty());
  // Only the parent of the default folder is compared; its last part is left open, so the test
  // does not depend on how that part is named.
  EXPECT_EQ(std::filesystem::path(defaults.recording_directory()).parent_path(),
            std::filesystem::path(camera::get_default_tamselcam_base_folder_path()) / "recordings");
  EXPECT_EQ(defaults.mic_device_index(), -1);
}

TEST(CameraModels, StopRecordingFiguresAreRoundedHalfToEvenOnTheBinaryValue) {
  // The process id keeps test processes running at the same time from sharing, and deleting, one
  // folder.
  const auto folder = std::filesystem::temp_directory_path() / ("camera_models_test_" + std::to_string(::getpid()));
  auto info = camera::RecordingInfo::create("take", folder.string());
  camera::RecordingTimestampsStats stats{info};
  stats.number_of_cameras = 3;
  stats.number_of_frames = 90;
  stats.total_duration_sec = 2.9995;         // just below the half in binary: 2.999
  stats.framerate_stats.mean_value = 2.675;  // 2.67499999... in binary: 2.67
  stats.framerate_stats.median_value = 30.123456;
  stats.inter_camera_grab_range_ms.mean_value = 0.125;  // an exact half: to the even 0.12
  // A NaN is planted in a nested summary, where no rounding touches it, to follow it through to
  // the written text.
  stats.frame_duration_stats.max_value = std::nan("");

  auto answer = stop_recording_response(info, stats);
  EXPECT_EQ(answer["recording_name"], "take");
  EXPECT_EQ(answer["recording_path"], (folder / "take").string());
  EXPECT_EQ(answer["number_of_cameras"], 3);
  EXPECT_EQ(answer["number_of_frames"], 90);
  EXPECT_EQ(answer["total_duration_sec"].get<double>(), 2.999);
  EXPECT_EQ(answer["mean_framerate"].get<double>(), 2.67);
  EXPECT_EQ(answer["mean_inter_camera_sync_ms"].get<double>(), 0.12);
  EXPECT_EQ(answer["framerate_stats"]["median"].get<double>(), 30.123456);  // summaries stay unrounded
  EXPECT_EQ(answer["framerate_stats"]["mean"].get<double>(), 2.675);
  EXPECT_EQ(answer["framerate_stats"].size(), 5u);
  // A figure that is not a number is written as null in the answer.
  EXPECT_EQ(json_response(answer).body.find("NaN"), std::string::npos);
  // remove_all does nothing when the path does not exist, so this works whether or not the folder
  // was ever created.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quiltra::server
