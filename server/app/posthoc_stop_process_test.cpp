// Stopping recorded-video pipelines of the built `quiltra` program over HTTP or with Ctrl+C: a stop
// at any phase of a calibration or a motion-capture run leaves every calibration and result file as
// it was, and a second pipeline on a take that one is processing is refused. A task stage is held with the
// server's stage gate (QUILTRA_TASK_STAGE_GATE), so each stop lands in the phase it is meant for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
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
    rig.dump_anipose_toml(own_calibration());  // the take's own, which mocap runs leave alone
    write(take_ / "output_data" / "charuco_observations.json", "earlier observations");
    write(take_ / "output_data" / "rtmpose_body_3d_xyz.npy", "earlier body");
    write(take_ / "tracker_schema.json", "earlier schema");
    // And its annotated videos (unreadable as videos: a new run draws on the source frames).
    for (const auto& video : fs::directory_iterator(take_ / "synchronized_videos")) {
      if (video.path().extension() != ".mp4") continue;
      write(take_ / "annotated_videos" / (video.path().stem().string() + "_annotated.mp4"),
            "earlier annotated " + video.path().stem().string());
    }
  }

  fs::path own_calibration() const { return take_ / "take.1_camera_calibration.toml"; }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::unique_ptr<ServerProcess> start_server() {
    return start({"HOME=" + home_.string(), "QUILTRA_TASK_STAGE_GATE=" + gate_.string()});
  }

  // Every calibration, result and annotated-video file with its content: the take and the
  // calibrations folder, hidden staging folders included.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> contents;
    for (const fs::path& root : {take_, base_folder_ / "calibrations"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(base_folder_).string();
        if (entry.is_regular_file()) contents[relative] = read_file(entry.path());
      }
    }
    return contents;
  }

  // Every entry under `root`, relative to it.
  static std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path().lexically_relative(root).string());
    }
    return entries;
  }

  // Whether a video node has begun writing its annotated video (in a hidden staging folder).
  bool video_phase_begun() const {
    std::error_code error;
    for (fs::recursive_directory_iterator it(take_, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().parent_path().filename() == "writing") return true;
    }
    return false;
  }

  void hold(const std::string& stage) const { write(gate_ / (stage + ".hold"), ""); }
  void release(const std::string& stage) const { fs::remove(gate_ / (stage + ".hold")); }
  bool reached(const std::string& pipeline_id, const std::string& stage) const {
    return poll_until([&] { return fs::exists(gate_ / (pipeline_id + "." + stage + ".reached")); });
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
      hold(phase.held_stage);
      auto launched = launch();
      ASSERT_EQ(launched.status, 200) << launched.body;
      const std::string id = launched.json()["pipeline_id"];
      if (phase.wait_for_stage) {
        ASSERT_TRUE(reached(id, phase.held_stage)) << server.output_so_far();
      } else {
        ASSERT_TRUE(poll_until([&] { return video_phase_begun(); }));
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
  ASSERT_TRUE(poll_until([&] { return read_file(own_calibration()) != earlier; }))
      << server->output_so_far();
  EXPECT_NE(read_file(base_folder_ / "calibrations" / "take.1_camera_calibration.toml"),
            "earlier copy");

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Ctrl+C while a calibration reads its videos (or, had they ended, waits at its first stage): the
// pipeline ends as stopped, not failed, and its staging goes with it before the server's end.
TEST_F(PosthocStopProcessTest, CtrlCDuringACalibrationEndsItAsStoppedLeavingNothingStaged) {
  auto server = start_server();
  const auto before = files();
  hold("validating_observations");
  const auto launched = calibrate();
  ASSERT_EQ(launched.status, 200) << launched.body;
  const std::string id = launched.json()["pipeline_id"];
  ASSERT_TRUE(poll_until([&] { return video_phase_begun(); })) << server->output_so_far();
  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  expect_orderly_end(*server);

  const std::string output = server->output_so_far();
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("|  ERROR |"), std::string::npos) << line;
  }
  EXPECT_TRUE(output.find("Stopped: Pipeline " + id + " ended with ") != std::string::npos ||
              output.find("Pipeline " + id + " stopped during its task") != std::string::npos)
      << output;
  for (const auto& entry : files_under(take_)) {
    EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".quiltra-staging-")) << entry;
  }
  EXPECT_EQ(files(), before);
}

TEST_F(PosthocStopProcessTest, ASecondPipelineOnARunningTakeIsRefusedAndChangesNothing) {
  auto server = start_server();
  hold("validating_observations");
  auto first = calibrate();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["pipeline_id"];
  ASSERT_TRUE(reached(id, "validating_observations"));  // every video is annotated by now
  const auto before = files();

  // The same folder named another way, by each route that starts a pipeline on a take: another
  // spelling and a symbolic link (a bind mount: take_key_test).
  fs::create_directory_symlink(take_, home_ / "linked_take");
  const std::vector<std::string> spellings = {(take_.parent_path() / "." / "take.1").string() + "/",
                                              (home_ / "linked_take").string()};
  for (const std::string& same_take : spellings) {
    for (const auto& [route, body] : std::vector<std::pair<std::string, Json>>{
             {"/quiltra/calibration/recording/calibrate",
              {{"calibrationRecordingDirectory", same_take}}},
             {"/quiltra/mocap/recording/process",
              {{"mocapRecordingDirectory", same_take},
               {"mocapTaskConfig", {{"exportToBlender", false}}}}}}) {
      SCOPED_TRACE(route + " on " + same_take);
      auto second = post(route, body);
      EXPECT_EQ(second.status, 409) << second.body;
      EXPECT_NE(second.body.find("Pipeline " + id + " is already processing"), std::string::npos)
          << second.body;
    }
  }
  EXPECT_EQ(files(), before);  // the first one's annotated videos still staged, none placed

  // Once it has ended the take is free again: the first completes, a second then starts.
  release("validating_observations");
  const std::string earlier = read_file(own_calibration());
  ASSERT_TRUE(poll_until([&] { return read_file(own_calibration()) != earlier; }))
      << server->output_so_far();
  // Placed with the results: one new annotated video per camera, no other file once the commit
  // is done.
  EXPECT_TRUE(poll_until([&] {
    const auto placed = annotated_videos();
    return placed.size() == 3u && std::ranges::none_of(placed, [](const fs::path& video) {
             return read_file(video).starts_with("earlier annotated");
           });
  })) << ::testing::PrintToString(annotated_videos());
  auto late_stop = testing::http_request(PORT, "DELETE", "/quiltra/posthoc/pipeline/" + id);
  EXPECT_TRUE(late_stop.status == 409 || late_stop.status == 404) << late_stop.body;
  ASSERT_TRUE(poll_until([&] { return calibrate().status == 200; }));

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
  ASSERT_TRUE(poll_until([&] {
    return read_file(take_ / "tracker_schema.json") != "earlier schema";
  })) << server->output_so_far();
  EXPECT_NE(read_file(take_ / "output_data" / "rtmpose_body_3d_xyz.npy"), "earlier body");

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// A model host that is down fails a run at once: the run's failure its client receives says why.
TEST_F(PosthocStopProcessTest, AModelHostThatIsDownFailsTheRunSayingWhy) {
  if (!websocket_client_available()) GTEST_SKIP() << "node or its ws package is missing";
  // Nothing listens on the loopback's discard port in the server's network namespace.
  auto server = start({"HOME=" + home_.string(), "QUILTRA_MODEL_BASE_URL=http://127.0.0.1:9"});
  const Json launch = {{"method", "POST"},
                       {"path", "/quiltra/mocap/recording/process"},
                       {"body",
                        {{"mocapRecordingDirectory", take_.string()},
                         {"mocapTaskConfig", {{"exportToBlender", false}}}}}};
  const Json failed = {{"message_type", "posthoc_progress"}, {"phase", "failed"}};
  // The cameras' failures come first; the run's own follows in the same or the next pass.
  const Json report = run_websocket_client(
      {{"steps",
        {{{"http", launch}}, {{"waitFor", failed}, {"timeout", 60000}}, {{"wait", 2000}}}}});
  std::string id;
  std::optional<std::string> detail;
  for (const auto& event : events_of(report)) {
    if (event["kind"] == "http") id = event["answer"].value("pipeline_id", "");
    const Json& message = event.value("json", Json());
    if (!id.empty() && message.is_object() && message.value("pipeline_id", "") == id &&
        message.value("phase", "") == "failed") {
      detail = message["detail"];
    }
  }
  ASSERT_FALSE(id.empty()) << report.dump();
  ASSERT_TRUE(detail) << "no failed record of the run\n" << server->output_so_far();
  EXPECT_TRUE(detail->starts_with("RuntimeError: Pipeline " + id + " ended with ")) << *detail;
  EXPECT_TRUE(
      std::regex_match(*detail, std::regex(".*: camera [0-2] failed: .*127\\.0\\.0\\.1:9/.*")))
      << *detail;
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// A take moved away while its run's task is held at its first stage and a copy of it put in its
// place (as a file manager would), moved away while its videos are read, or exchanged with another
// take while its commit is held (its files flushed, under its lock): the run fails saying the take
// was moved or removed; the replacement, the other take and every calibration are left as they
// were, the take itself receives nothing, and no hidden staging is left in either.
TEST_F(PosthocStopProcessTest, ATakeReplacedMovedOrExchangedMidRunFailsTheRunAndChangesNothing) {
  processing::test_support::TrackingModelServer models;  // the skeleton tracker's models
  auto server = start_server();
  const fs::path moved = take_.parent_path() / "take.1.moved";
  const fs::path other = take_.parent_path() / "take.2";
  const auto copy_take = [&](const fs::path& from,
                             const fs::path& to) {  // its hidden staging left out
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::path target = to / it->path().lexically_relative(from);
      if (it->path().filename().string().starts_with(".")) {
        it.disable_recursion_pending();
      } else if (it->is_directory()) {
        fs::create_directories(target);
      } else {
        fs::copy_file(it->path(), target);
      }
    }
  };
  // Every file under `root` with its content, hidden ones included.
  const auto contents = [](const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        found[entry.path().lexically_relative(root).string()] = read_file(entry.path());
    }
    return found;
  };
  const auto hidden_in = [](const fs::path& folder) {
    std::vector<std::string> hidden;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename().string().starts_with(".")) hidden.push_back(it->path().string());
    }
    return hidden;
  };
  enum class Change { REPLACED, MOVED, EXCHANGED };
  for (const Change change : {Change::REPLACED, Change::MOVED, Change::EXCHANGED}) {
    SCOPED_TRACE(change == Change::REPLACED ? "replaced at the task's first stage"
                 : change == Change::MOVED  ? "moved while its videos are read"
                                            : "exchanged with another take at the commit");
    const std::size_t log_before = server->output_so_far().size();
    const std::string held = change == Change::REPLACED ? "building_recorders" : "commit";
    if (change != Change::MOVED) hold(held);
    if (change == Change::EXCHANGED) copy_take(take_, other);
    const auto launched = process();
    ASSERT_EQ(launched.status, 200) << launched.body;
    const std::string id = launched.json()["pipeline_id"];
    bool at_stage = false;
    std::map<std::string, std::string> before, other_before;
    switch (change) {
      case Change::REPLACED:
        at_stage = reached(id, held);
        fs::rename(take_, moved);
        copy_take(moved, take_);
        before = files();
        break;
      case Change::MOVED:
        at_stage = poll_until([&] { return video_phase_begun(); });
        fs::rename(take_, moved);
        break;
      case Change::EXCHANGED:
        // The commit's gate is named after the take.
        at_stage = reached("take.1", held);
        before = files();  // the take's, before it receives anything; its run's staging left out
        std::erase_if(
            before, [](const auto& entry) { return entry.first.find("/.") != std::string::npos; });
        other_before = contents(other);
        ASSERT_EQ(::renameat2(AT_FDCWD, take_.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                  0);
        break;
    }
    if (change != Change::MOVED) release(held);
    ASSERT_TRUE(at_stage) << server->output_so_far();

    EXPECT_TRUE(poll_until([&] {
      return server->output_so_far().find("was moved or removed while it was processed", log_before) !=
             std::string::npos;
    })) << server->output_so_far().substr(log_before);
    EXPECT_TRUE(poll_until([&] { return workers_of(server->pid(), "processing.posthoc.").empty(); }));
    EXPECT_EQ(server->output_so_far().find("Posthoc mocap complete!", log_before), std::string::npos);
    EXPECT_EQ(server->output_so_far().find("missing frames", log_before), std::string::npos);
    switch (change) {
      case Change::REPLACED:
        EXPECT_EQ(files(), before);
        // The pipeline drops its staging once it has seen its workers end, wherever the take is.
        EXPECT_TRUE(poll_until([&] { return hidden_in(moved).empty(); }))
            << ::testing::PrintToString(hidden_in(moved));
        fs::remove_all(take_);
        fs::rename(moved, take_);
        break;
      case Change::MOVED:
        EXPECT_FALSE(fs::exists(take_)) << "a folder appeared at the take's name: "
                                        << ::testing::PrintToString(files_under(take_));
        EXPECT_TRUE(poll_until([&] { return hidden_in(moved).empty(); }))
            << ::testing::PrintToString(hidden_in(moved));
        fs::rename(moved, take_);
        break;
      case Change::EXCHANGED:
        EXPECT_EQ(contents(take_), other_before) << "the other take, now at the name, changed";
        ASSERT_EQ(::renameat2(AT_FDCWD, take_.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                  0);
        EXPECT_TRUE(poll_until([&] { return hidden_in(take_).empty(); }))
            << ::testing::PrintToString(hidden_in(take_));
        EXPECT_EQ(files(), before) << "the take received files";
        fs::remove_all(other);
        break;
    }
    EXPECT_EQ(hidden_in(take_.parent_path()), std::vector<std::string>{});
  }
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// The aggregation worker killed before, during and after the video phase: at the pipeline's first
// record, at the first record of a video being processed, and with its task held at a stage once
// every video has ended (the pipeline is then let go at once). The websocket client kills it and
// times the report: each death reaches it as the pipeline's failed record naming the exit, within
// 2 s, with a log line.
TEST_F(PosthocStopProcessTest, EveryDeathOfTheAggregationWorkerIsReportedAsTheFinalRecord) {
  if (!websocket_client_available()) GTEST_SKIP() << "node or its ws package is missing";
  auto server = start_server();
  const auto workers_gone = [&] {
    return poll_until([&] { return workers_of(server->pid(), "processing.posthoc.").empty(); });
  };
  struct Case {
    std::string phase;
    Json kill_after;         // the record the client waits for before the kill
    std::string held_stage;  // the task held there (every video has ended), or none
  };
  const Json any_record = {{"message_type", "posthoc_progress"}};
  const Json video_processing = {{"message_type", "posthoc_progress"},
                                 {"phase", "processing_images"}};
  const Case cases[] = {
      {"before the video phase", any_record, ""},
      {"during the video phase", video_processing, ""},
      {"after the video phase", any_record, "validating_observations"},
  };
  constexpr int kRepetitions = 3;
  for (const auto& c : cases) {
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
      SCOPED_TRACE(c.phase + ", run " + std::to_string(repetition));
      if (!c.held_stage.empty()) hold(c.held_stage);
      // Refused (409) until the last pipeline's workers have all ended.
      testing::ClientResponse launched;
      ASSERT_TRUE(poll_until([&] { return (launched = calibrate()).status != 409; }));
      ASSERT_EQ(launched.status, 200) << launched.body;
      const std::string id = launched.json()["pipeline_id"];
      if (!c.held_stage.empty()) {
        ASSERT_TRUE(reached(id, c.held_stage)) << server->output_so_far();
      }
      // The answer comes once the pipeline is made; its workers start beside it.
      std::vector<pid_t> aggregation;
      ASSERT_TRUE(poll_until(
          [&] {
            aggregation = workers_of(server->pid(), "processing.posthoc.aggregation");
            return aggregation.size() == 1;
          },
          std::chrono::seconds(30)))
          << aggregation.size() << " aggregation workers\n"
          << server->output_so_far();

      const Json failed = {
          {"message_type", "posthoc_progress"}, {"pipeline_id", id}, {"phase", "failed"}};
      const Json report = run_websocket_client({{"steps",
                                                 {{{"waitFor", c.kill_after}, {"timeout", 30000}},
                                                  {{"signal", {aggregation[0], "SIGKILL"}}},
                                                  {{"waitFor", failed}, {"timeout", 10000}}}}});
      if (!c.held_stage.empty()) release(c.held_stage);

      std::optional<double> killed_at, reported_at;
      std::string detail;
      for (const auto& event : events_of(report)) {
        if (event["kind"] == "signalled") killed_at = event["t"].get<double>();
        const Json& message = event.value("json", Json());
        if (killed_at && !reported_at && message.is_object() &&
            message.value("pipeline_id", "") == id && message.value("phase", "") == "failed") {
          reported_at = event["t"].get<double>();
          detail = message["detail"];
        }
      }
      ASSERT_TRUE(killed_at) << report.dump();
      ASSERT_TRUE(reported_at) << "no failed record after the death\n" << server->output_so_far();
      EXPECT_LE(*reported_at - *killed_at, 2000.0);
      EXPECT_EQ(detail, "Worker Pipeline-" + id + "-PosthocAggregationNode (PID: " +
                            std::to_string(aggregation[0]) + ") exited with code -9");
      EXPECT_NE(server->output_so_far().find("Pipeline [" + id + "]: " + detail),
                std::string::npos);
    }
  }
  ASSERT_TRUE(workers_gone());
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
