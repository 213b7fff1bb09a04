// Stopping recorded-video pipelines of the built `quiltra` program over HTTP: a stop at any phase
// of a calibration or a motion-capture run leaves every calibration and result file as it was, and
// a second pipeline on a take that one is processing is refused. A task stage is held with the
// server's stage gate (QUILTRA_TASK_STAGE_GATE), so each stop lands in the phase it is meant for.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/testing/rendered_take.h"
#include "processing/testing/tracking_model_server.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"
#include "testing/file_text.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kFrames = 40;

template <class Condition>
bool wait_for(Condition condition, std::chrono::seconds limit = 180s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

using test_helpers::read_file;

class PosthocStopProcessTest : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    home_ = base_folder_ / "home";
    gate_ = base_folder_ / "gate";
    fs::create_directories(gate_);
    take_ = home_ / "takes" / "take.1";
    auto truth = processing::test_rig::render_take(
        take_, tracking::CharucoBoardDefinition::create_letter_size_5x3(),
        {.n_frames = kFrames, .size = {640, 360}});
    // The calibration in force before: the rig itself, under the videos' camera ids.
    for (std::size_t c = 0; c < truth.size(); ++c) truth[c].id = std::to_string(c);
    processing::CalibrationResult rig{
        .cameras = truth, .board = tracking::CharucoBoardDefinition::create_letter_size_5x3()};
    fs::create_directories(base_folder_ / "calibrations");
    rig.dump_anipose_toml(base_folder_ / "calibrations" /
                          "last_successful_camera_calibration.toml");
    // An earlier calibration's and an earlier processing's files.
    write(base_folder_ / "calibrations" / "take.1_camera_calibration.toml", "earlier copy");
    rig.dump_anipose_toml(own_calibration());  // the take's own, which mocap runs use first
    write(take_ / "output_data" / "charuco_observations.json", "earlier observations");
    write(take_ / "output_data" / "rtmpose_body_3d_xyz.npy", "earlier body");
    write(take_ / "tracker_schema.json", "earlier schema");
  }

  fs::path own_calibration() const { return take_ / "take.1_camera_calibration.toml"; }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::unique_ptr<ServerProcess> start_server() {
    return start({"HOME=" + home_.string(), "QUILTRA_TASK_STAGE_GATE=" + gate_.string()});
  }

  // Every calibration and result file with its content: the take without its annotated videos
  // (redrawn by every run) and the calibrations folder, hidden staging folders included.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> contents;
    for (const fs::path& root : {take_, base_folder_ / "calibrations"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(base_folder_).string();
        if (relative.find("annotated_videos") != std::string::npos) continue;
        if (entry.is_regular_file()) contents[relative] = read_file(entry.path());
      }
    }
    return contents;
  }

  void hold(const std::string& stage) const { write(gate_ / (stage + ".hold"), ""); }
  void release(const std::string& stage) const { fs::remove(gate_ / (stage + ".hold")); }
  bool reached(const std::string& pipeline_id, const std::string& stage) const {
    return wait_for([&] { return fs::exists(gate_ / (pipeline_id + "." + stage + ".reached")); });
  }

  std::vector<fs::path> annotated_videos() const {
    std::vector<fs::path> videos;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(take_ / "annotated_videos", error)) {
      videos.push_back(entry.path());
    }
    return videos;
  }

  struct PhaseCase {
    std::string phase;
    std::string held_stage;  // the task stage held while the stop comes
    bool wait_for_stage;     // else: wait for the video nodes to write
  };

  // For each phase: starts a pipeline with `launch` (which gives its id), stops it in that phase
  // and checks the answer and that no calibration or result file changed.
  void stop_in_each_phase(ServerProcess& server, std::span<const PhaseCase> phases,
                          const std::function<testing::ClientResponse()>& launch) {
    const auto before = files();
    for (const auto& phase : phases) {
      SCOPED_TRACE(phase.phase);
      fs::remove_all(take_ / "annotated_videos");
      hold(phase.held_stage);
      auto launched = launch();
      ASSERT_EQ(launched.status, 200) << launched.body;
      const std::string id = launched.json()["pipeline_id"];
      if (phase.wait_for_stage) {
        ASSERT_TRUE(reached(id, phase.held_stage)) << server.output_so_far();
      } else {
        ASSERT_TRUE(wait_for([&] { return !annotated_videos().empty(); }));
      }
      auto stopped = testing::http_request(PORT, "DELETE", "/quiltra/posthoc/pipeline/" + id);
      EXPECT_EQ(stopped.status, 200) << stopped.body;
      EXPECT_EQ(stopped.json(), (Json{{"success", true}, {"pipeline_id", id}}));
      EXPECT_EQ(files(), before);
      release(phase.held_stage);
    }
  }

  testing::ClientResponse calibrate() const {
    return post("/quiltra/calibration/recording/calibrate",
                {{"calibrationRecordingDirectory", take_.string()}});
  }
  testing::ClientResponse process() const {
    return post("/quiltra/mocap/recording/process",
                {{"mocapRecordingDirectory", take_.string()},
                 {"mocapTaskConfig", {{"exportToBlender", false}}}});
  }

  fs::path home_;
  fs::path gate_;
  fs::path take_;
};

TEST_F(PosthocStopProcessTest, AStopAtAnyPhaseOfACalibrationLeavesEveryFileAsItWas) {
  auto server = start_server();
  const PhaseCase phases[] = {
      {"videos", "validating_observations", false},
      {"running_solver", "running_solver", true},
      {"saving", "saving_calibration", true},
  };
  stop_in_each_phase(*server, phases, [&] { return calibrate(); });

  // Unheld, the same take calibrates and replaces the files.
  ASSERT_EQ(calibrate().status, 200);
  const std::string earlier = read_file(own_calibration());
  ASSERT_TRUE(wait_for([&] { return read_file(own_calibration()) != earlier; }))
      << server->output_so_far();
  EXPECT_NE(read_file(base_folder_ / "calibrations" / "take.1_camera_calibration.toml"),
            "earlier copy");

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

TEST_F(PosthocStopProcessTest, ASecondPipelineOnARunningTakeIsRefusedAndChangesNothing) {
  auto server = start_server();
  hold("validating_observations");
  auto first = calibrate();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["pipeline_id"];
  ASSERT_TRUE(reached(id, "validating_observations"));  // every video is annotated by now
  const auto videos = annotated_videos();
  ASSERT_EQ(videos.size(), 3u);
  std::map<std::string, std::string> annotated;
  for (const auto& video : videos) annotated[video.filename().string()] = read_file(video);

  // The same folder named another way, by each route that starts a pipeline on a take.
  const std::string same_take = (take_.parent_path() / "." / "take.1").string() + "/";
  const std::pair<std::string, Json> second_requests[] = {
      {"/quiltra/calibration/recording/calibrate", {{"calibrationRecordingDirectory", same_take}}},
      {"/quiltra/mocap/recording/process",
       {{"mocapRecordingDirectory", same_take}, {"mocapTaskConfig", {{"exportToBlender", false}}}}},
  };
  for (const auto& [route, body] : second_requests) {
    SCOPED_TRACE(route);
    auto second = post(route, body);
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_NE(second.body.find("Pipeline " + id + " is already processing"), std::string::npos)
        << second.body;
  }
  for (const auto& video : annotated_videos()) {
    EXPECT_EQ(read_file(video), annotated[video.filename().string()]) << video;
  }
  EXPECT_EQ(annotated_videos().size(), 3u);  // no ".prev" copy either

  // Once it has ended the take is free again: the first completes, a second then starts.
  release("validating_observations");
  const std::string earlier = read_file(own_calibration());
  ASSERT_TRUE(wait_for([&] { return read_file(own_calibration()) != earlier; }))
      << server->output_so_far();
  auto late_stop = testing::http_request(PORT, "DELETE", "/quiltra/posthoc/pipeline/" + id);
  EXPECT_TRUE(late_stop.status == 409 || late_stop.status == 404) << late_stop.body;
  ASSERT_TRUE(wait_for([&] { return calibrate().status == 200; }));

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

TEST_F(PosthocStopProcessTest, AStopAtAnyPhaseOfAMocapRunLeavesEveryFileAsItWas) {
  processing::test_support::TrackingModelServer models;  // the skeleton tracker's models
  auto server = start_server();
  const PhaseCase phases[] = {
      {"tracking", "building_recorders", false},
      {"triangulation", "triangulating", true},
  };
  stop_in_each_phase(*server, phases, [&] { return process(); });

  // Unheld, the run replaces the results.
  ASSERT_EQ(process().status, 200);
  ASSERT_TRUE(wait_for([&] {
    return read_file(take_ / "tracker_schema.json") != "earlier schema";
  })) << server->output_so_far();
  EXPECT_NE(read_file(take_ / "output_data" / "rtmpose_body_3d_xyz.npy"), "earlier body");

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
