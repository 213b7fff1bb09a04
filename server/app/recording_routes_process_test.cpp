// The recording, calibration and processing routes of the built `quiltra` program over HTTP with
// three synthetic cameras: a calibration take while a live pipeline runs (cameras showing the
// ChArUco board), calibrating that take again, and a motion-capture take, each followed to its end
// through the websocket's progress messages (a real websocket client, node's `ws`); then the
// refusals and bad requests, each answered without changing the disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera/synthetic_board_scene.h"
#include "processing/testing/tracking_model_server.h"
#include "runtime/system/subprocess.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"
#include "server/app/progress_listener.h"
#include "source_dir.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The focal lengths (fx, fy) of every camera of a calibration TOML (the tables that carry a
// camera matrix), read by Python's tomllib.
std::vector<std::pair<double, double>> toml_focal_lengths(const fs::path& toml) {
  // The script prints one "fx fy" line per table whose `matrix` has three rows and passes over
  // values that are not tables or carry no matrix. The path travels as its own argument, which
  // Python sees as `sys.argv[1]` after `-c`, so it needs no quoting inside the script.
  const std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import sys, tomllib\n"
      "data = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "for v in data.values():\n"
      "    m = v.get('matrix', []) if isinstance(v, dict) else []\n"
      "    if len(m) == 3: print(m[0][0], m[1][1])\n",
      toml.string()};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
  // void. After a failed run the function still returns whatever was printed, possibly nothing, so
  // callers have to check the number of pairs.
  auto run = runtime::run_program(argv, {.time_limit = 60s});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::vector<std::pair<double, double>> focal_lengths;
  std::istringstream lines(run.stdout_text);
  // Both extractions must succeed for a pair to be added, so the loop ends at the end of the text
  // or at the first token that is not a number.
  for (double fx = 0, fy = 0; lines >> fx >> fy;) focal_lengths.emplace_back(fx, fy);
  return focal_lengths;
}

// The three scene cameras' focal lengths within 2 % of the truth: cameras showing the swaying
// board at different instants once gave up to 10 % off with success reported.
void expect_scene_focal_lengths(const fs::path& toml) {
  // The size given here must match the resolution the calibration take is recorded at,
  // `camera_configs(1280, 720)`, because focal lengths in pixels depend on the image size. The
  // matrix's fx is the reference for both axes; if it were 1000, fx and fy would each have to lie
  // between 980 and 1020.
  const double truth = camera::synthetic_scene::scene_camera_matrix({1280, 720})(0, 0);
  const auto focal_lengths = toml_focal_lengths(toml);
  // Without this count an unreadable or empty TOML would pass, since the loop below would then
  // check nothing.
  EXPECT_EQ(focal_lengths.size(), 3u);
  for (const auto& [fx, fy] : focal_lengths) {
    EXPECT_NEAR(fx, truth, 0.02 * truth);
    EXPECT_NEAR(fy, truth, 0.02 * truth);
  }
}

// The videos of a take's "synchronized_videos" and their frame counts (ffprobe).
std::vector<int> take_frame_counts(const fs::path& take) {
  std::vector<int> counts;
  // A missing folder makes the iterator throw, which gtest reports as a failure of the test. The
  // extension is compared exactly, so "notes.txt" and "a.MP4" are not counted. Directory order is
  // unspecified, so callers may compare the counts with each other but not tie one to a particular
  // camera.
  for (const auto& entry : fs::directory_iterator(take / "synchronized_videos")) {
    if (entry.path().extension() == ".mp4") counts.push_back(video_frame_count(entry.path()));
  }
  return counts;
}

// Every path below `folder` with its size, to show a request changed nothing.
std::string disk_listing(const fs::path& folder) {
  // The set sorts the entries, as the iterator's order is unspecified and two listings are
  // compared as plain strings. A folder appears as its path with "/" and a file as its path with
  // its size: the 15 bytes of "an earlier take" give a line ending in "a.MP4 15".
  std::set<std::string> entries;
  std::error_code error;
  // With the error code a missing folder yields an empty listing instead of an exception, and a
  // failed step ends the walk with the entries gathered so far.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    entries.insert(it->path().string() +
                   (it->is_regular_file() ? " " + std::to_string(it->file_size()) : "/"));
  }
  std::ostringstream text;
  for (const auto& entry : entries) text << entry << "\n";
  return text.str();
}

// Asks the running server which cameras it detects and builds one configuration for each, keyed by
// camera id, all at 30 frames per second. The server must have been started with three synthetic
// cameras, or the count check below fails.
Json camera_configs(int width, int height) {
  auto detected = testing::http_request(PORT, "POST", "/tamselcam/camera/detect");
  EXPECT_EQ(detected.status, 200) << detected.body;
  Json configs = Json::object();
  const Json cameras = detected.json()["cameras"];
  for (const auto& camera : cameras) {
    const std::string id = camera["camera_id"];
    configs[id] = {{"camera_id", id},
                   {"camera_index", camera["index"]},
                   {"resolution", {{"height", height}, {"width", width}}},
                   {"framerate", 30.0}};
  }
  EXPECT_EQ(configs.size(), 3u) << detected.body;
  return configs;
}

// The search starts at the beginning of the output, so a message logged before this call counts
// too. That suits text expected once per run; a repeated message would need a starting position.
bool output_has(ServerProcess& server, const std::string& text, std::chrono::seconds limit = 30s) {
  return server.wait_for_output(text, 0, limit);
}

// Gives each test a fresh home folder inside the base fixture's folder. Tests pass it to the
// server as HOME, so "~/takes/cal.1" in a request must end up at `home_ / "takes" / "cal.1"` on
// disk, where the checks look.
class RecordingRoutesProcessTest : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be asked for here
    // before more setup is done.
    if (IsSkipped()) return;
    home_ = base_folder_ / "home";
    fs::create_directories(home_);
  }
  fs::path home_;
};

// The steps build on each other: the live pipeline must run before the take for its ChArUco cache
// to be written, the second calibration reads the first take's videos, and the mocap take needs
// the calibration that leaves behind.
TEST_F(RecordingRoutesProcessTest,
       CalibrationTakeWithALivePipelineIsCalibratedThenAMocapTakeIsProcessed) {
  if (!runtime::find_program_on_path("node") ||
      !fs::exists(fs::path(QUILTRA_SOURCE_DIR) / "third_party/node/node_modules/ws")) {
    GTEST_SKIP() << "node with the npm package ws (scripts/install-deps) is the websocket client";
  }
  // The live skeleton tracker's models, from loopback.
  processing::test_support::TrackingModelServer models;
  // The model server is constructed before the program starts and, as locals are destroyed in
  // reverse order, stays until after `server` has gone out of scope.
  auto server = start(
      {"QUILTRA_SYNTHETIC_CAMERAS=3", "QUILTRA_SYNTHETIC_SCENE=charuco", "HOME=" + home_.string()});
  // The listener has to be connected before a pipeline is launched; otherwise the early messages
  // could be missed, and the check that the first phase is "queued" would fail.
  ProgressListener progress(base_folder_);
  ASSERT_TRUE(progress.wait_until_connected()) << "no websocket connection";

  auto live = post("/quiltra/realtime/apply", {{"cameraConfigs", camera_configs(1280, 720)},
                                               {"realtimeConfig", Json::object()}});
  ASSERT_EQ(live.status, 200) << live.body;
  const std::string live_pipeline = live.json()["pipeline_id"];

  // The calibration take: the live pipeline records its ChArUco views and pauses skeleton
  // inference.
  auto started = post("/quiltra/calibration/recording/start",
                      {{"calibrationRecordingDirectory", "~/takes/cal.1"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), (Json{{"success", true}, {"message", "Recording started"}}));
  EXPECT_TRUE(
      output_has(*server, "RealtimePipeline [" + live_pipeline + "]: entering Charuco-only mode"))
      << server->output_so_far();
  std::this_thread::sleep_for(11s);  // one whole period of the board scene
  auto stopped =
      post("/quiltra/calibration/recording/stop", {{"calibrationTaskConfig", Json::object()}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // The whole last path component is the recording's name: ".1" is not cut off as a file
  // extension, and the calibration file is accordingly called "cal.1_camera_calibration.toml".
  const fs::path take = home_ / "takes" / "cal.1";
  const Json answer = stopped.json();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["recording_name"], "cal.1");
  EXPECT_EQ(answer["recording_path"], take.string());
  const std::string calibration_pipeline = answer["pipeline_id"];
  EXPECT_EQ(calibration_pipeline.size(), 6u);
  EXPECT_TRUE(
      output_has(*server, "RealtimePipeline [" + live_pipeline + "]: exiting Charuco-only mode"));

  // The videos are read without waiting, so this also demands that they are complete on disk once
  // the stop has answered.
  const auto counts = take_frame_counts(take);
  ASSERT_EQ(counts.size(), 3u);
  // The board scene runs on the wall clock, so a busy machine records fewer frames of the same
  // poses: the count shows that every camera recorded the take, not the machine's speed.
  EXPECT_GT(counts[0], 30);
  // The set keeps distinct values only: counts of 300, 300 and 300 leave one entry, while 300, 299
  // and 300 leave two and fail.
  EXPECT_EQ(std::set<int>(counts.begin(), counts.end()).size(), 1u) << "frame counts differ";
  // Polled, unlike the videos, so the cache may appear up to 30 seconds after the stop's answer.
  EXPECT_TRUE(poll_until(
      [&] {
        return fs::is_regular_file(take / "output_data" / "charuco_observations_realtime.json");
      },
      30s))
      << "no live ChArUco cache";

  const fs::path toml = take / "cal.1_camera_calibration.toml";
  auto calibrated = progress.until_end(calibration_pipeline);
  // Must be an ASSERT: `front()` and `back()` on an empty vector are undefined behaviour.
  ASSERT_FALSE(calibrated.empty());
  EXPECT_EQ(calibrated.front()["phase"], "queued");
  EXPECT_EQ(calibrated.back()["phase"], "complete") << last_phase(calibrated);
  EXPECT_EQ(calibrated.back()["recording_name"], "cal.1");
  expect_scene_focal_lengths(toml);
  {  // the figures behind the calibration's acceptance, for the record
    std::istringstream lines(server->output_so_far());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("': focal length") != std::string::npos ||
          line.find("Reprojection error after") != std::string::npos)
        std::cout << line << "\n";
    }
  }

  // The same take calibrated again from its videos.
  fs::remove(toml);
  // The TOML was removed just before, so the focal-length check after this run can pass only on a
  // file written by the second calibration.
  auto again = post("/quiltra/calibration/recording/calibrate",
                    {{"calibrationRecordingDirectory", "~/takes/cal.1"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["success"], true);
  EXPECT_EQ(again.json()["message"], "Calibration pipeline launched");
  EXPECT_EQ(again.json()["results"], Json::object());
  auto recalibrated = progress.until_end(again.json()["pipeline_id"].get<std::string>());
  // Only the first eight characters, the length of "complete", are compared, so any text that
  // `last_phase` puts after the phase does not matter.
  EXPECT_EQ(last_phase(recalibrated).substr(0, 8), "complete") << last_phase(recalibrated);
  expect_scene_focal_lengths(toml);

  // A mocap take, processed with the calibration just made.
  const Json mocap_config = {{"exportToBlender", false}};
  auto mocap = post("/quiltra/mocap/recording/start", {{"mocapRecordingDirectory", "~/takes/run.1"},
                                                       {"mocapTaskConfig", mocap_config}});
  ASSERT_EQ(mocap.status, 200) << mocap.body;
  EXPECT_EQ(mocap.json(), (Json{{"success", true}, {"message", "Mocap recording started"}}));
  std::this_thread::sleep_for(3s);
  auto mocap_stopped = post("/quiltra/mocap/recording/stop", {{"mocapTaskConfig", mocap_config}});
  ASSERT_EQ(mocap_stopped.status, 200) << mocap_stopped.body;
  EXPECT_EQ(mocap_stopped.json()["recording_name"], "run.1");
  EXPECT_EQ(mocap_stopped.json()["recording_path"], (home_ / "takes" / "run.1").string());
  auto processed = progress.until_end(mocap_stopped.json()["pipeline_id"].get<std::string>());
  ASSERT_FALSE(processed.empty());
  const std::string end = processed.back()["phase"];
  // The two checks tell failures apart: this one fails when the last message is no end state at
  // all, the next one also when the pipeline ended as "failed".
  EXPECT_TRUE(end == "complete" || end == "failed") << last_phase(processed);
  EXPECT_EQ(end, "complete") << last_phase(processed);

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Order matters here: the first table runs while no camera group is open, then a group is applied
// for the folder refusals, and only then are real takes recorded.
TEST_F(RecordingRoutesProcessTest, RefusalsAndBadRequestsAreAnsweredAndChangeNothing) {
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home_.string()});
  const Json no_export = {{"exportToBlender", false}};

  // A folder whose earlier take left a video, and one that holds only notes.
  const fs::path used = home_ / "used";
  fs::create_directories(used / "synchronized_videos");
  // The upper-case extension is deliberate data: the refusal must count this file as a video
  // although it does not end in ".mp4".
  std::ofstream(used / "synchronized_videos" / "a.MP4") << "an earlier take";
  const fs::path notes = home_ / "notes";
  fs::create_directories(notes / "synchronized_videos");
  std::ofstream(notes / "synchronized_videos" / "notes.txt") << "lighting was poor";
  const fs::path empty = home_ / "empty";
  fs::create_directories(empty);

  // An empty `detail` means its text is not compared. The status adds checks of its own: 200
  // requires the body to be exactly `{"success": true}`, and 422 requires `detail` to be a list.
  struct Row {
    std::string name;
    std::string path;
    Json body;
    int status;
    std::string detail;  // the whole detail, or its start when it ends in "…"
  };
  // The expected message names the absolute folder without a trailing slash, also for the row that
  // sends "~/used/", so that row covers the expansion of "~" and the removal of the slash.
  auto used_refusal = [&](const std::string& kind) {
    return "Refusing to start a " + kind + " recording in '" + used.string() +
           "': its synchronized_videos/ already contains 1 video file(s) (a.MP4). Starting a new "
           "recording here would "
           "mix videos from different sessions. Use a fresh recording directory.";
  };
  // Similar requests differ in their answers on purpose: a missing directory field gives 422 but
  // an explicit null 500, and a stop with nothing recording succeeds for calibration but fails for
  // mocap.
  const std::vector<Row> without_cameras = {
      {"calibration start without a camera group",
       "/quiltra/calibration/recording/start",
       {{"calibrationRecordingDirectory", "~/takes/nothing"}},
       500,
       "No camera group to record with…"},
      {"mocap start without a camera group",
       "/quiltra/mocap/recording/start",
       {{"mocapRecordingDirectory", "~/takes/nothing"}, {"mocapTaskConfig", no_export}},
       500,
       "No camera group to record with…"},
      {"calibration stop with nothing recording",
       "/quiltra/calibration/recording/stop",
       {{"calibrationTaskConfig", Json::object()}},
       200,
       ""},
      {"mocap stop with nothing recording",
       "/quiltra/mocap/recording/stop",
       {{"mocapTaskConfig", no_export}},
       500,
       "No active recording to stop"},
      {"calibrationRecordingDirectory missing", "/quiltra/calibration/recording/start",
       Json::object(), 422, ""},
      {"calibrationRecordingDirectory null (start)",
       "/quiltra/calibration/recording/start",
       {{"calibrationRecordingDirectory", nullptr}},
       500,
       "CalibrationConfig.calibration_recording_directory not set"},
      {"calibrationRecordingDirectory null (calibrate)",
       "/quiltra/calibration/recording/calibrate",
       {{"calibrationRecordingDirectory", nullptr}},
       500,
       "CalibrationConfig.calibration_recording_directory not set"},
      {"an unknown solver method",
       "/quiltra/calibration/recording/calibrate",
       {{"calibrationRecordingDirectory", "~/empty"},
        {"calibrationTaskConfig", {{"solverMethod", "magic"}}}},
       422,
       ""},
      {"snake_case taken by process",
       "/quiltra/mocap/recording/process",
       {{"mocap_recording_directory", "~/empty"}, {"mocap_config", no_export}},
       500,
       "No video files found in " + (empty / "synchronized_videos").string() + "…"},
      {"snake_case refused by mocap start",
       "/quiltra/mocap/recording/start",
       {{"mocap_recording_directory", "~/empty"}, {"mocapTaskConfig", no_export}},
       422,
       ""},
      {"process without videos",
       "/quiltra/mocap/recording/process",
       {{"mocapRecordingDirectory", "~/empty"}},
       500,
       "No video files found in …"},
      {"calibrate without videos",
       "/quiltra/calibration/recording/calibrate",
       {{"calibrationRecordingDirectory", "~/empty"}},
       500,
       "No video files found in …"},
  };
  auto check = [&](const Row& row) {
    SCOPED_TRACE(row.name);
    const std::string before = disk_listing(home_);
    auto answer = post(row.path, row.body);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    if (row.status == 200) {
      EXPECT_EQ(answer.json(), (Json{{"success", true}}));
    }
    if (!row.detail.empty()) {
      // `value` throws when `detail` is present but not a string. Rows with status 422, whose
      // detail is a list, must therefore leave their own `detail` empty so that this branch is
      // skipped.
      const std::string detail = answer.json().value("detail", "");
      if (row.detail.ends_with("…")) {
        // The ellipsis takes three bytes in UTF-8, hence its measured size instead of 1. "No video
        // files found in …" is 27 bytes long, so the first 24 are compared; a shorter answer
        // simply compares unequal.
        const std::string start = row.detail.substr(0, row.detail.size() - std::string("…").size());
        EXPECT_EQ(detail.substr(0, start.size()), start) << answer.body;
      } else {
        EXPECT_EQ(detail, row.detail);
      }
    }
    if (row.status == 422) {
      EXPECT_TRUE(answer.json()["detail"].is_array()) << answer.body;
    }
    EXPECT_EQ(disk_listing(home_), before) << "the request changed the disk";
    EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  };
  for (const auto& row : without_cameras) check(row);
  EXPECT_FALSE(fs::exists(home_ / "takes")) << "a refused start created its folder";

  auto ceres =
      testing::http_request(PORT, "GET", "/quiltra/calibration/solver-methods/ceres-availability");
  ASSERT_EQ(ceres.status, 200);
  EXPECT_EQ(ceres.json(), (Json{{"available", true}, {"message", nullptr}}));

  // With a group open, the next refusals can come only from the folder's contents; without one,
  // the same routes answer 500 for want of cameras. This route takes the snake_case key
  // `camera_configs`.
  ASSERT_EQ(
      post("/tamselcam/camera/group/apply", {{"camera_configs", camera_configs(320, 240)}}).status,
      200);
  const std::vector<Row> with_cameras = {
      {"a video in the calibration take's folder",
       "/quiltra/calibration/recording/start",
       {{"calibrationRecordingDirectory", used.string()}},
       409,
       used_refusal("calibration")},
      {"a video in the mocap take's folder",
       "/quiltra/mocap/recording/start",
       {{"mocapRecordingDirectory", "~/used/"}, {"mocapTaskConfig", no_export}},
       409,
       used_refusal("mocap")},
  };
  for (const auto& row : with_cameras) check(row);

  // Notes beside no videos do not stop a calibration take; its stop launches the calibration.
  auto noted =
      post("/quiltra/calibration/recording/start", {{"calibrationRecordingDirectory", "~/notes"}});
  ASSERT_EQ(noted.status, 200) << noted.body;
  std::this_thread::sleep_for(1s);
  auto noted_stop =
      post("/quiltra/calibration/recording/stop", {{"calibrationTaskConfig", Json::object()}});
  ASSERT_EQ(noted_stop.status, 200) << noted_stop.body;
  EXPECT_EQ(noted_stop.json()["recording_name"], "notes");
  // Three, although "notes.txt" lies in the same folder, because only ".mp4" files are counted.
  // The next check shows that recording into an existing folder keeps what was there.
  EXPECT_EQ(take_frame_counts(notes).size(), 3u);
  EXPECT_TRUE(fs::is_regular_file(notes / "synchronized_videos" / "notes.txt"));

  // "~/takes/run.1/" records "run.1" into "~/takes"; the stop answers the launched pipeline.
  auto run = post("/quiltra/mocap/recording/start",
                  {{"mocapRecordingDirectory", "~/takes/run.1/"}, {"mocapTaskConfig", no_export}});
  ASSERT_EQ(run.status, 200) << run.body;
  // Sent while "run.1" is still recording. The refused start must leave that take alone, which the
  // later stop shows by answering with "run.1" and three videos of equal length, and it must not
  // create "~/takes/other".
  auto busy = post("/quiltra/calibration/recording/start",
                   {{"calibrationRecordingDirectory", "~/takes/other"}});
  EXPECT_EQ(busy.status, 500) << "a second take while one records: " << busy.body;
  std::this_thread::sleep_for(1s);
  auto run_stop = post("/quiltra/mocap/recording/stop", {{"mocapTaskConfig", no_export}});
  ASSERT_EQ(run_stop.status, 200) << run_stop.body;
  const Json run_answer = run_stop.json();
  EXPECT_EQ(run_answer["success"], true);
  EXPECT_EQ(run_answer["recording_name"], "run.1");
  EXPECT_EQ(run_answer["recording_path"], (home_ / "takes" / "run.1").string());
  EXPECT_EQ(run_answer["pipeline_id"].get<std::string>().size(), 6u);
  const auto counts = take_frame_counts(home_ / "takes" / "run.1");
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(std::set<int>(counts.begin(), counts.end()).size(), 1u);
  EXPECT_FALSE(fs::exists(home_ / "takes" / "other"));

  // The pipelines launched by the last two stops are not waited for, so the shutdown may arrive
  // while they are still working and has to end in an orderly way all the same.
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
