// Live settings on the built `quiltra` program with three synthetic cameras: values that cannot
// work are refused with a 422 naming the field and leave the running pipeline as it was; every
// other change to a running pipeline is made (by its nodes, or by replacing the parts built from
// it), or, for the few it cannot take, refused naming the field while it keeps sending skeletons;
// a close while thread nodes wait on a name lookup that never answers returns at once; an apply
// while nodes wait for their models answers without them, and a close then ends only the
// pipeline; a new pipeline whose model the host refuses is refused naming it; a change that waits
// for a new node's models never stalls the event loop, and a close makes it give up; apply/close
// cycles leave no shared memory mapped, and neither do nodes replaced over and over; a setting the
// active detector does not read keeps the inference node; a null tracker configuration keeps the
// running tracker, also in nodes built later; a camera selection other than the running cameras,
// or naming a camera the group does not have, is refused; a new node that cannot start or get
// ready (a tracker this build cannot make, a model the host answers 404 for) is named in the
// answer and leaves the pipeline running as it was, and so does a worker_mode switch whose
// registry or new camera nodes cannot be made or started.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "processing/testing/tracking_model_server.h"
#include "server/api/http/http_test_client.h"
#include "server/app/health_poller.h"
#include "server/app/process_test_support.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"

namespace quiltra::server {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json with_board(const Json& board) {
  Json config = CHARUCO_ONLY;
  config["camera_node_config"]["charuco_board"] = board;
  return config;
}

double health_ms() {
  const auto began = Clock::now();
  const auto answer = testing::http_request(PORT, "GET", "/health");
  EXPECT_EQ(answer.status, 200);
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Shared-memory mappings of the process (the frame rings, flags, events and queues).
std::size_t shared_memory_mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    count += line.find("/dev/shm/") != std::string::npos ? 1 : 0;
  }
  return count;
}

struct BadSetting {
  const char* name;
  Json realtime_config;
  const char* detail;  // a part of the 422's message
};

TEST_F(QuiltraProcessTest, LiveSettingsThatCannotWorkAreRefusedAndOnlyTheirPipelineFails) {
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});
  const Json configs = synthetic_camera_configs();
  auto applied = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Json ids = applied.json();

  const std::vector<BadSetting> bad = {
      {"UnknownDictionary",
       with_board({{"squares_x", 5},
                   {"squares_y", 3},
                   {"square_length_mm", 54.0},
                   {"aruco_dictionary_enum", 99}}),
       "CameraNodeConfig.charuco_board: Unknown ArUco dictionary: 99"},
      {"NoMarker",
       with_board({{"squares_x", 5},
                   {"squares_y", 3},
                   {"square_length_mm", 54.0},
                   {"marker_length_ratio", 0}}),
       "CameraNodeConfig.charuco_board: marker_length_ratio must be above 0"},
      {"150x150", with_board({{"squares_x", 150}, {"squares_y", 150}, {"square_length_mm", 10.0}}),
       "CameraNodeConfig.charuco_board: A 150x150 board has 11250 markers"},
      {"100000x100000",
       with_board({{"squares_x", 100000}, {"squares_y", 100000}, {"square_length_mm", 10.0}}),
       "CameraNodeConfig.charuco_board: A 100000x100000 board has 5000000000 markers"},
      {"BatchSizeZero",
       {{"skeleton_inference_node_config", {{"max_batch_size", 0}}}},
       "RealtimeSkeletonInferenceNodeConfig.max_batch_size: Input should be greater than or "
       "equal to 1"},
      {"TensorRtMissing",
       {{"skeleton_inference_node_config", {{"execution_provider", "trt"}}}},
       "RealtimeSkeletonInferenceNodeConfig.execution_provider: Requested "
       "execution_provider='trt' is not available"},
  };
  for (const auto& setting : bad) {
    SCOPED_TRACE(setting.name);
    auto refused = post_apply({{"realtimeConfig", setting.realtime_config}});
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_NE(refused.body.find(setting.detail), std::string::npos) << refused.body;
    EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
    auto good = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.json(), ids) << "the running pipeline took the good settings";
  }

  // Also refused when no pipeline runs yet; the next good apply creates one.
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  for (const auto& setting : bad) {
    SCOPED_TRACE(setting.name);
    EXPECT_EQ(post_apply({{"realtimeConfig", setting.realtime_config}}).status, 422);
  }
  auto created = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.json()["pipeline_id"], ids["pipeline_id"]);

  // A skeleton tracker that cannot be made (MediaPipe, whose bundles cannot be fetched without a
  // network): the inference node made for it is never ready, the answer names the cause, and the
  // pipeline runs on as it was.
  const auto running_nodes = [&] {
    auto workers = workers_of(server->pid(), "processing.realtime.");
    std::sort(workers.begin(), workers.end());
    return workers;
  };
  const auto nodes_before = running_nodes();
  Json mediapipe = {{"camera_node_config", {{"detector_type", "mediapipe"}}}};
  auto failing = post_apply({{"realtimeConfig", mediapipe}});
  EXPECT_EQ(failing.status, 500) << failing.body;
  for (const char* part : {"RealtimeSkeletonInferenceNode could not start",
                           "could not construct tracker/session for MediaPipe"}) {
    EXPECT_NE(failing.body.find(part), std::string::npos) << failing.body;
  }
  EXPECT_EQ(running_nodes(), nodes_before);
  EXPECT_EQ(workers_of(server->pid(), "camera.capture_worker").size(), 3u);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  auto kept = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["pipeline_id"], created.json()["pipeline_id"]);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// A loopback listener that accepts model downloads and never answers them.
class SilentModelHost {
 public:
  SilentModelHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(where);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
  }
  ~SilentModelHost() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Three synthetic cameras whose models come from this host, with a model cache of their own
  // in `home`.
  std::vector<std::string> server_environment(const std::filesystem::path& home) const {
    std::filesystem::create_directories(home);
    return {"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string(),
            "QUILTRA_MODEL_BASE_URL=" + base_url()};
  }
  // Waits up to 120 s for a download to begin; keeps it open, unanswered.
  bool wait_for_download() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    accepted_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return accepted_.back() >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Skeleton tracking switched on waits for the new inference node's models, which never come; the
// node is held (SIGSTOP) so that it cannot look at its stop flag. A close meanwhile makes that
// change give up (answered with the cause) and waits until the node is killed seconds later, and
// meanwhile "/health" answers as fast as it does when idle, with a websocket client taking frames
// and state throughout.
TEST_F(QuiltraProcessTest, AChangeWhileModelsDownloadNeverStallsTheServer) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  SilentModelHost models;
  auto server = start(models.server_environment(base_folder_ / "home"));
  auto applied =
      post_apply({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  testing::ClientResponse waiting_change;
  std::thread tracking_on([&] {  // central skeleton inference
    waiting_change = post_apply({{"realtimeConfig", Json::object()}});
  });
  ASSERT_TRUE(models.wait_for_download()) << server->output_so_far();
  const auto inference = workers_of(server->pid(), "processing.realtime.skeleton_inference");
  ASSERT_EQ(inference.size(), 1u);
  ASSERT_EQ(::kill(inference[0], SIGSTOP), 0);  // a download would stop at once on its flag

  Json report;
  std::thread client([&] {
    report = run_websocket_client({{"steps",
                                    {{{"autoAck", true}},
                                     {{"waitFor", "app_state"}, {"timeout", 60000}},
                                     {{"wait", 12000}},
                                     {{"close", 1000}}}}});
  });
  std::this_thread::sleep_for(1s);  // the client connects and takes frames

  double idle_worst = 0.0;
  for (int i = 0; i < 20; ++i) idle_worst = std::max(idle_worst, health_ms());

  std::atomic<bool> changing = true;
  double change_ms = 0.0;
  std::thread change([&] {
    const auto began = Clock::now();
    auto answer = testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close");
    change_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    EXPECT_EQ(answer.status, 200) << answer.body;
    changing = false;
  });
  // How late this process's own threads wake meanwhile: the machine's share of any slow answer.
  std::atomic<double> late_wake_ms = 0.0;
  std::thread probe([&] {
    while (changing) {
      const auto began = Clock::now();
      std::this_thread::sleep_for(5ms);
      const double late =
          std::chrono::duration<double, std::milli>(Clock::now() - began).count() - 5.0;
      if (late > late_wake_ms) late_wake_ms = late;
    }
  });
  std::vector<double> during;
  while (changing) {
    during.push_back(health_ms());
    std::this_thread::sleep_for(20ms);
  }
  change.join();
  probe.join();
  client.join();
  tracking_on.join();
  EXPECT_EQ(waiting_change.status, 500) << waiting_change.body;
  EXPECT_NE(
      waiting_change.body.find(
          "RealtimeSkeletonInferenceNode could not start: the live pipelines are being closed"),
      std::string::npos)
      << waiting_change.body;

  // The change waits seconds for the node it stops, and an event loop that waited with it would
  // hold every answer that long. On this shared machine single answers take up to a few hundred
  // milliseconds now and then, idle or not (the nodes rebuild their trackers at a change), so the
  // bound separates a stall of the change's length from that noise.
  EXPECT_GT(change_ms, 2000.0) << "the change stopped a worker that ignores its flag";
  ASSERT_GE(during.size(), 10u);
  const double bound = std::max(500.0, 3.0 * idle_worst);
  const double worst = *std::max_element(during.begin(), during.end());
  EXPECT_LT(worst, bound) << "idle worst " << idle_worst << " ms, change " << change_ms << " ms";
  std::cout << "/health: idle worst " << idle_worst << " ms; during the " << change_ms
            << " ms change worst " << worst << " ms over " << during.size()
            << " requests; this process woke up to " << late_wake_ms << " ms late\n";
  int frames = 0, states = 0;
  for (const auto& event : events_of(report)) {
    frames += event["kind"] == "binary" && event["type"] == 0 ? 1 : 0;
    states += event.value("message_type", "") == "app_state" ? 1 : 0;
  }
  EXPECT_GT(frames, 0);
  EXPECT_GT(states, 0);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// When a websocket client, connected for `ms`, took frames of `pipeline_id` with a skeleton
// overlay for each of the three cameras: ms after it connected.
std::vector<double> skeleton_frame_times(const std::string& pipeline_id, int ms) {
  const Json report =
      run_websocket_client({{"steps", {{{"autoAck", true}}, {{"wait", ms}}, {{"close", 1000}}}}},
                           std::chrono::seconds(60 + ms / 1000));
  std::vector<double> times;
  for (const auto& event : events_of(report)) {
    if (event.value("message_type", "") != "frontend_payload") continue;
    const Json& payload = event["json"];
    if (payload["pipeline_id"] == pipeline_id && payload["skeleton_overlays"].is_object() &&
        payload["skeleton_overlays"].size() == 3u) {
      times.push_back(event["t"].get<double>());
    }
  }
  return times;
}

// Skeleton frames of the pipeline from within 10 s of a client connecting, at 10 per second or
// more from the first on.
void expect_skeletons_at_ten_per_second(const std::string& pipeline_id) {
  const auto times = skeleton_frame_times(pipeline_id, 13000);
  ASSERT_FALSE(times.empty()) << "no skeleton frame";
  EXPECT_LE(times.front(), 10000.0);
  const double seconds = (times.back() - times.front()) / 1000.0;
  EXPECT_GE(times.size(), 20u);
  const double rate = (times.size() - 1) / std::max(seconds, 1e-3);
  EXPECT_GE(rate, 10.0) << times.size() << " skeleton frames in " << seconds << " s";
  std::cout << "skeleton frames: first after " << times.front() << " ms, " << rate
            << " per second over " << seconds << " s\n";
}

// Changes a running pipeline cannot take, or that cannot work anywhere, answered with a 4xx that
// names the field: the pipeline stays as it was and goes on sending skeletons, and a good apply
// afterwards is taken.
TEST_F(QuiltraProcessTest, ChangesARunningPipelineCannotTakeAreRefusedAndItRunsOn) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  processing::test_support::TrackingModelServer models;  // HOME and the model address with it
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"});
  const Json configs = synthetic_camera_configs();
  const Json central = Json::object();
  const Json per_camera = {{"use_centralized_inference", false}};

  struct Row {
    const char* name;
    Json running;  // the configuration the pipeline runs with
    Json refused;  // the configuration applied to it
    int status;
    const char* detail;            // a part of the answer's detail
    bool watch_skeletons = false;  // whether the pipeline is watched after the refusal
  };
  const std::string long_path(3'500'000, 'a');
  const std::vector<Row> rows = {
      {"PerCameraToCentral", per_camera, central, 409, "use_centralized_inference cannot change",
       true},
      {"CentralToPerCamera", central, per_camera, 409, "use_centralized_inference cannot change",
       true},
      {"TooLargeForTheBus",
       central,
       {{"aggregator_config", {{"calibration_toml_path", long_path}}}},
       422,
       "RealtimePipelineConfig: too large for the live pipeline",
       true},
      {"TriangulationBeyondInt",
       central,
       {{"aggregator_config",
         {{"triangulation_config", {{"minimum_cameras_for_triangulation", 4294967298}}}}}},
       422,
       "TriangulationConfig: minimum_cameras_for_triangulation is out of range, got 4294967298"},
      {"SquareZeroAsFloat",
       central,
       {{"camera_node_config",
         {{"charuco_board", {{"squares_x", 5}, {"squares_y", 3}, {"square_length_mm", 1e-300}}}}}},
       422,
       "square_length_mm must be a positive length that single precision holds, got 1e-300"},
  };
  Json running;
  std::string pipeline_id;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.running != running) {
      ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
      auto applied = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", row.running}});
      ASSERT_EQ(applied.status, 200) << applied.body;
      pipeline_id = applied.json()["pipeline_id"];
      running = row.running;
      ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    }
    const auto pipeline_workers = [&] {
      auto workers = workers_of(server->pid(), "processing.realtime.");
      std::sort(workers.begin(), workers.end());
      return workers;
    };
    const auto workers = pipeline_workers();
    auto refused = post_apply({{"realtimeConfig", row.refused}});
    EXPECT_EQ(refused.status, row.status) << refused.body.substr(0, 2000);
    EXPECT_NE(refused.body.find(row.detail), std::string::npos) << refused.body.substr(0, 2000);
    EXPECT_EQ(pipeline_workers(), workers);
    if (row.watch_skeletons) expect_skeletons_at_ten_per_second(pipeline_id);
    auto good = post_apply({{"realtimeConfig", running}});
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.json()["pipeline_id"], pipeline_id);
  }
  expect_skeletons_at_ten_per_second(pipeline_id);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// The live pipelines the state message lists to a client that connects now (null when none
// came).
Json listed_pipelines() {
  const Json report = run_websocket_client(
      {{"steps", {{{"waitFor", "app_state"}, {"timeout", 30000}}, {{"close", 1000}}}}});
  for (const auto& event : events_of(report)) {
    if (event.value("message_type", "") == "app_state")
      return event["json"]["state"]["realtime_pipelines"];
  }
  ADD_FAILURE() << "no state message: " << report.dump();
  return nullptr;
}

// Seconds `request` takes to be answered.
double seconds_to_answer(const std::function<void()>& request) {
  const auto began = Clock::now();
  request();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// Nodes waiting for a model download that never answers, camera nodes running as threads of the
// server with inference in each, or a central inference node: the apply answers once they have
// started, without waiting for the models, and the pipeline is listed as alive; a close stops them
// (the download looks at their stop flags) and ends only the pipeline; the server runs on and a
// good apply afterwards sends frames. (The bounds are deadlines for a hang: the download's own
// time limit is minutes.)
TEST_F(QuiltraProcessTest, AnApplyAndACloseDuringAHangingDownloadAnswerAndEndOnlyThePipeline) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  SilentModelHost models;
  auto server = start(models.server_environment(base_folder_ / "home"));
  ASSERT_EQ(
      post_apply({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}})
          .status,
      200);
  const Json threads_per_camera = {{"use_centralized_inference", false},
                                   {"camera_node_config", {{"worker_mode", "thread"}}}};
  std::size_t before_close = 0;
  testing::ClientResponse applied;
  for (const Json& hanging : {Json::object(), threads_per_camera}) {
    SCOPED_TRACE(hanging.dump());
    ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
    const double apply_s = seconds_to_answer([&] {
      applied = post_apply({{"realtimeConfig", hanging}});
    });
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_LT(apply_s, 10.0);
    ASSERT_TRUE(models.wait_for_download()) << server->output_so_far();
    const Json listed = {{"id", applied.json()["pipeline_id"]},
                         {"camera_group_id", applied.json()["camera_group_id"]},
                         {"alive", true}};
    const Json pipelines = listed_pipelines();
    ASSERT_EQ(pipelines.size(), 1u) << pipelines.dump();
    for (const auto& [key, value] : listed.items()) EXPECT_EQ(pipelines[0][key], value) << key;

    before_close = server->output_so_far().size();
    testing::ClientResponse closed;
    const double close_s = seconds_to_answer(
        [&] { closed = testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close"); });
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.body, "null");
    EXPECT_LT(close_s, 10.0);
    EXPECT_TRUE(workers_of(server->pid(), "processing.realtime.").empty());
    std::cout << "apply " << apply_s << " s, close " << close_s << " s during the download\n";
  }
  std::this_thread::sleep_for(2s);  // the registry's monitor looks every second
  ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200) << server->output_so_far();
  const std::string after_close = server->output_so_far().substr(before_close);
  EXPECT_EQ(after_close.find("triggering parent shutdown"), std::string::npos) << after_close;
  EXPECT_EQ(after_close.find("could not be stopped"), std::string::npos) << after_close;

  auto good = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(good.status, 200) << good.body;
  const std::string pipeline_id = good.json()["pipeline_id"];
  EXPECT_NE(pipeline_id, applied.json()["pipeline_id"]);
  const Json report = run_websocket_client({{"steps",
                                             {{{"autoAck", true}},
                                              {{"waitFor", "frame"}, {"timeout", 60000}},
                                              {{"wait", 3000}},
                                              {{"close", 1000}}}}});
  int frames_of_the_new_pipeline = 0;
  for (const auto& event : events_of(report)) {
    frames_of_the_new_pipeline +=
        event.value("message_type", "") == "frontend_payload" && event["json"]["pipeline_id"] == pipeline_id
            ? 1
            : 0;
  }
  EXPECT_GT(frames_of_the_new_pipeline, 0);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

Json edited(Json config, const std::function<void(Json&)>& edit) {
  edit(config);
  return config;
}

// Every field of a running pipeline's configuration, central and per camera: a change is made
// (applied by the nodes, or the part built from it replaced; a new model's archive is fetched and
// the skeletons come from the node that loaded it) or refused with a 409 naming the field, the
// pipeline left as it was. Skeletons keep coming after every row.
TEST_F(QuiltraProcessTest, EveryChangeToARunningPipelineIsMadeOrRefusedNamingTheField) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  processing::test_support::TrackingModelServer models;  // HOME and the model address with it
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"});
  const Json configs = synthetic_camera_configs();
  const auto model_url = [](const std::string& name) {
    return *tracking::RTMPOSE_MODEL_SPECS().at(name).source.url;
  };

  // What shows the change made.
  enum class Effect {
    NodesApplyIt,          // the same workers go on with it
    NewInferenceNode,      // the inference node's process is replaced
    CameraNodesThreads,    // the camera nodes run as threads of the server
    CameraNodesProcesses,  // the camera nodes are processes again, new ones
    NewRecorder,           // the ChArUco recorder's process is replaced
    Refused,               // 409 naming the field; nothing replaced
  };
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    Effect effect;
    const char* fetched_model = nullptr;  // the RTMPose model whose archive the change fetches
    const char* detail = nullptr;         // a part of a refusal's detail
  };
  auto nodes = [](Json& c) -> Json& { return c["camera_node_config"]; };
  const std::vector<std::pair<Json, std::vector<Row>>> tables = {
      {Json::object(),  // central inference
       {
           {"Model", [&](Json& c) { nodes(c)["rtmpose_model_name"] = "rtmw-l-m_256x192"; },
            Effect::NewInferenceNode, "rtmw-l-m_256x192"},
           {"BatchSize", [](Json& c) { c["skeleton_inference_node_config"]["max_batch_size"] = 2; },
            Effect::NewInferenceNode},
           {"ExecutionProvider",
            [](Json& c) { c["skeleton_inference_node_config"]["execution_provider"] = "cpu"; },
            Effect::NewInferenceNode},
           {"TrackerConfig", [&](Json& c) { nodes(c)["skeleton_tracker_config"] = nullptr; },
            Effect::NodesApplyIt},
           {"DetectorThreshold", [&](Json& c) { nodes(c)["rtmpose_confidence_threshold"] = 0.01; },
            Effect::NewInferenceNode},
           {"ConfidenceThreshold", [&](Json& c) { nodes(c)["confidence_threshold"] = 0.001; },
            Effect::NodesApplyIt},
           {"KeypointFilter", [&](Json& c) { nodes(c)["keypoint_filter_min_cutoff"] = 2.0; },
            Effect::NodesApplyIt},
           {"Smoothing",
            [](Json& c) {
              c["aggregator_config"]["realtime_filter_config"]["min_cutoff"] = 2.0;
              c["aggregator_config"]["filter_enabled"] = true;
            },
            Effect::NodesApplyIt},
           {"ToThreads", [&](Json& c) { nodes(c)["worker_mode"] = "thread"; },
            Effect::CameraNodesThreads},
           {"ToProcesses", [&](Json& c) { nodes(c)["worker_mode"] = "process"; },
            Effect::CameraNodesProcesses},
           {"Board",
            [&](Json& c) {
              nodes(c)["charuco_board"] = {
                  {"squares_x", 7}, {"squares_y", 5}, {"square_length_mm", 40.0}};
            },
            Effect::NewRecorder},
           {"PipelineTimes", [](Json& c) { c["log_pipeline_times"] = false; }, Effect::Refused,
            nullptr, "log_pipeline_times cannot change"},
       }},
      {{{"use_centralized_inference", false}},  // per-camera skeleton tracking
       {
           {"Model", [&](Json& c) { nodes(c)["rtmpose_model_name"] = "rtmw-x-l_384x288"; },
            Effect::NodesApplyIt, "rtmw-x-l_384x288"},
           {"ToThreads", [&](Json& c) { nodes(c)["worker_mode"] = "thread"; },
            Effect::CameraNodesThreads},
           {"ToProcesses", [&](Json& c) { nodes(c)["worker_mode"] = "process"; },
            Effect::CameraNodesProcesses},
       }},
  };

  const pid_t pid = server->pid();
  for (const auto& [initial, rows] : tables) {
    ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
    auto applied = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", initial}});
    ASSERT_EQ(applied.status, 200) << applied.body;
    const std::string pipeline_id = applied.json()["pipeline_id"];
    ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    Json running = initial;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(initial.empty() ? "Central" : "PerCamera") + row.name);
      const auto inference = node_processes(pid, "skeleton_inference");
      const auto cameras = node_processes(pid, "camera_node");
      const auto recorder = node_processes(pid, "charuco_recorder");
      if (row.fetched_model) {
        ASSERT_EQ(models.downloads_of(model_url(row.fetched_model)), 0);
      }
      const Json changed = edited(running, row.change);
      auto answer = post_apply({{"realtimeConfig", changed}});
      if (row.effect == Effect::Refused) {
        EXPECT_EQ(answer.status, 409) << answer.body;
        EXPECT_NE(answer.body.find(row.detail), std::string::npos) << answer.body;
      } else {
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.json()["pipeline_id"], pipeline_id);
        running = changed;
      }
      const bool replaced_inference = row.effect == Effect::NewInferenceNode;
      EXPECT_TRUE(poll_until(
          [&] {
            const auto now = node_processes(pid, "skeleton_inference");
            return replaced_inference ? now.size() == 1 && now != inference : now == inference;
          },
          30s))
          << "inference node";
      switch (row.effect) {
        case Effect::CameraNodesThreads:
          EXPECT_TRUE(poll_until([&] { return node_processes(pid, "camera_node").empty(); }, 30s));
          break;
        case Effect::CameraNodesProcesses:
          EXPECT_TRUE(poll_until(
              [&] {
                const auto now = node_processes(pid, "camera_node");
                return now.size() == 3u && now != cameras;
              },
              30s));
          break;
        default:
          EXPECT_EQ(node_processes(pid, "camera_node"), cameras);
      }
      if (row.effect == Effect::NewRecorder) {
        EXPECT_TRUE(poll_until(
            [&] {
              const auto now = node_processes(pid, "charuco_recorder");
              return now.size() == 1u && now != recorder;
            },
            30s));
      } else {
        EXPECT_EQ(node_processes(pid, "charuco_recorder"), recorder);
      }
      // The skeletons come from the nodes as they now are: a replaced node has fetched and loaded
      // its model (frames already under way when it was replaced may still arrive before that).
      if (row.fetched_model) {
        EXPECT_TRUE(poll_until([&] {
          return models.downloads_of(model_url(row.fetched_model)) >= 1;
        })) << server->output_so_far();
      }
      EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    }
    const auto ended = server->output_so_far();
    EXPECT_EQ(ended.find("Exception in"), std::string::npos) << ended;
  }

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// A UDP socket on the loopback's name-server port that takes every query and answers none, and a
// resolv.conf that names it.
class SilentNameServer {
 public:
  explicit SilentNameServer(const std::filesystem::path& folder)
      : resolv_conf_(folder / "resolv.conf") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
    std::filesystem::create_directories(folder);
    std::ofstream(resolv_conf_) << "nameserver 127.0.0.1\n";
  }
  ~SilentNameServer() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The server in a mount namespace of its own in which /etc/resolv.conf is this one.
  std::vector<std::string> launcher() const {
    return {"/usr/bin/unshare",
            "--mount",
            "--",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"",
            resolv_conf_.string()};
  }
  // Waits up to 120 s for a query and takes every query waiting, leaving them unanswered.
  bool wait_for_query() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    char datagram[512];
    while (::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
    }
    return true;
  }

 private:
  std::filesystem::path resolv_conf_;
  int fd_ = -1;
  bool bound_ = false;
};

// A thread-mode pipeline with inference in each camera node, applied while the model host's name
// lookup never answers, three times: the apply answers once its nodes have started (within 5 s),
// the close answers at once (within 3 s) and leaves no thread or lookup of theirs behind, and
// "/health" answers throughout. (The bounds are deadlines for a hang: the lookup alone would take
// its resolver's attempts of 5 s each.)
TEST_F(QuiltraProcessTest, AThreadModePipelineAppliedWhileTheNameLookupHangsAnswersAndCloses) {
  SilentNameServer names(base_folder_ / "names");
  if (!names.bound()) GTEST_SKIP() << "cannot bind the loopback's port 53 in the test namespace";
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string(),
                       "QUILTRA_MODEL_BASE_URL=http://models.quiltra-test.example:8000"},
                      names.launcher());
  // A pipeline made and closed first, so that what the server keeps between pipelines exists.
  ASSERT_EQ(
      post_apply({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}})
          .status,
      200);
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  std::this_thread::sleep_for(2s);
  const std::size_t threads_between_pipelines = thread_count(server->pid());

  HealthPoller poller;
  const Json threads_per_camera = {{"use_centralized_inference", false},
                                   {"camera_node_config", {{"worker_mode", "thread"}}}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto began = Clock::now();
    const auto applied = post_apply({{"realtimeConfig", threads_per_camera}});
    const double apply_s = std::chrono::duration<double>(Clock::now() - began).count();
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_LT(apply_s, 5.0);
    ASSERT_TRUE(names.wait_for_query()) << server->output_so_far();
    std::this_thread::sleep_for(500ms);  // every node is in its download by now

    began = Clock::now();
    auto closed = testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close");
    const double close_s = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_LT(close_s, 3.0);
    std::cout << "apply " << apply_s << " s, close " << close_s << " s during the name lookup\n";
    EXPECT_TRUE(
        poll_until([&] { return thread_count(server->pid()) <= threads_between_pipelines; }, 3s))
        << thread_count(server->pid()) << " threads, " << threads_between_pipelines
        << " between pipelines";
    const auto children = children_of(server->pid());
    EXPECT_TRUE(std::none_of(children.begin(), children.end(), [](pid_t child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name == "getent";
    })) << "a lookup is left running";
  }
  const auto health = poller.take(Clock::now());
  EXPECT_EQ(health.failures, 0);
  EXPECT_GT(health.answers, 0);
  std::cout << "/health: " << health.answers << " answers, longest " << health.longest_seconds
            << " s\n";

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

TEST_F(QuiltraProcessTest, FiftyApplyCloseCyclesLeaveNoSharedMemoryMapped) {
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});
  auto cycle = [](const Json& body) {
    ASSERT_EQ(post_apply(body).status, 200);
    ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  };
  cycle({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}});
  const std::size_t before = shared_memory_mappings(server->pid());
  for (int i = 0; i < 50; ++i) cycle({{"realtimeConfig", CHARUCO_ONLY}});
  const std::size_t after = shared_memory_mappings(server->pid());
  EXPECT_EQ(after, before);
  std::cout << "shared-memory mappings: " << before << " before, " << after
            << " after 50 apply/close cycles\n";

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// A camera selection sent to a running pipeline of two of the three cameras: another set (other
// cameras, every camera, only ids the group lacks) is refused with a 409 naming
// realtimeCameraIds and the pipeline keeps its two camera nodes; none, its own cameras in another
// order, or its own cameras with an id the group lacks (ignored with a warning naming it), is
// taken. Without a pipeline, such an id is ignored the same way.
TEST_F(QuiltraProcessTest, ACameraSelectionOtherThanTheRunningCamerasIsRefused) {
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"});
  const pid_t pid = server->pid();
  const Json configs = synthetic_camera_configs();
  std::vector<std::string> ids;
  for (const auto& [id, config] : configs.items()) ids.push_back(id);
  ASSERT_EQ(ids.size(), 3u);
  auto applied = post_apply({{"cameraConfigs", configs},
                             {"realtimeCameraIds", {ids[0], ids[1]}},
                             {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];
  const auto cameras = node_processes(pid, "camera_node");
  ASSERT_EQ(cameras.size(), 2u);

  struct Row {
    const char* name;
    Json camera_ids;
    int status;
  };
  const std::vector<Row> rows = {
      {"OtherCameras", {ids[1], ids[2]}, 409},
      {"EveryCamera", {ids[0], ids[1], ids[2]}, 409},
      {"UnknownId", {ids[0], ids[1], "no-such-camera"}, 200},
      {"OnlyUnknownIds", {"no-such-camera"}, 409},
      {"SameCamerasReordered", {ids[1], ids[0]}, 200},
      {"None", nullptr, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer =
        post_apply({{"realtimeCameraIds", row.camera_ids}, {"realtimeConfig", CHARUCO_ONLY}});
    EXPECT_EQ(answer.status, row.status) << answer.body;
    if (row.status == 409) {
      EXPECT_NE(answer.body.find("realtimeCameraIds"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.json()["pipeline_id"], pipeline_id);
    }
    EXPECT_EQ(node_processes(pid, "camera_node"), cameras);
  }

  const std::string warning =
      "realtimeCameraIds ['no-such-camera'] are not cameras of camera group";
  EXPECT_TRUE(
      poll_until([&] { return server->output_so_far().find(warning) != std::string::npos; }, 10s))
      << "the ignored id is named";

  // With no pipeline, a selection naming a camera the group does not have builds one without it;
  // the same selection then finds that pipeline.
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  const Json selection = {ids[0], "no-such-camera"};
  const auto created =
      post_apply({{"realtimeCameraIds", selection}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(node_processes(pid, "camera_node").size(), 1u);
  const auto again =
      post_apply({{"realtimeCameraIds", selection}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["pipeline_id"], created.json()["pipeline_id"]);
  EXPECT_EQ(node_processes(pid, "camera_node").size(), 1u);
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  const auto none =
      post_apply({{"realtimeCameraIds", {"no-such-camera"}}, {"realtimeConfig", CHARUCO_ONLY}});
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_NE(none.body.find("name no camera of camera group"), std::string::npos) << none.body;
  EXPECT_TRUE(workers_of(pid, "processing.realtime.").empty());

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// What the server holds that a replaced node could leave behind.
struct Footprint {
  std::size_t shared_memory = 0, threads = 0, descriptors = 0;
  bool operator==(const Footprint&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << f.shared_memory << " shared-memory mappings, " << f.threads << " threads, "
             << f.descriptors << " descriptors";
}
Footprint footprint_of(pid_t pid) {
  return {shared_memory_mappings(pid), thread_count(pid), proc_entries(pid, "fd")};
}

// Nodes replaced over and over (camera nodes by worker_mode switches, the inference node by
// detector threshold changes) leave nothing behind: the server holds what it held after the first
// change, and skeletons keep coming.
TEST_F(QuiltraProcessTest, FortyModeSwitchesAndThirtyThresholdChangesLeaveTheServerAsItWas) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  processing::test_support::TrackingModelServer models;  // HOME and the model address with it
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"});
  const pid_t pid = server->pid();
  auto applied = post_apply(
      {{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", Json::object()}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();

  Json config = {{"camera_node_config", {{"worker_mode", "thread"}}}};
  const auto apply = [&](const Json& changed) {
    const auto answer = post_apply({{"realtimeConfig", changed}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(answer.json()["pipeline_id"], pipeline_id);
  };
  apply(config);  // the first change: camera nodes as threads of the server
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  std::this_thread::sleep_for(2s);
  const Footprint after_first = footprint_of(pid);

  const auto began = Clock::now();
  for (int i = 0; i < 40; ++i) {  // ends in thread mode, as after the first change
    config["camera_node_config"]["worker_mode"] = i % 2 == 0 ? "process" : "thread";
    apply(config);
  }
  const auto switched = Clock::now();
  for (int i = 0; i < 30; ++i) {
    config["camera_node_config"]["rtmpose_confidence_threshold"] = 0.01 + 0.001 * i;
    apply(config);
  }
  std::cout << "40 worker_mode switches: "
            << std::chrono::duration<double>(switched - began).count()
            << " s, 30 threshold changes: "
            << std::chrono::duration<double>(Clock::now() - switched).count() << " s\n";
  EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  Footprint now;
  EXPECT_TRUE(poll_until([&] { return (now = footprint_of(pid)) == after_first; }, 60s))
      << now << " after the changes, " << after_first << " after the first";
  std::cout << "after 40 worker_mode switches and 30 threshold changes: " << now
            << " (after the first change: " << after_first << ")\n";
  EXPECT_EQ(node_processes(pid, "skeleton_inference").size(), 1u);
  EXPECT_TRUE(node_processes(pid, "camera_node").empty());
  const auto output = server->output_so_far();
  EXPECT_EQ(output.find("Exception in"), std::string::npos) << output;

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// A threshold change (a new inference node), then a switch of the camera nodes to threads and
// back and forth, with a websocket client taking every frame meanwhile, so that a request is
// outstanding at every switch: each request is answered by the old camera nodes or the new ones,
// never both (a second answer would end the system, "WRONG FRAME") and never neither (the frames
// would stop); skeletons come after every switch and the client's frames never stop.
TEST_F(QuiltraProcessTest, CameraNodeSwitchesUnderLoadAnswerEveryFrameOnce) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  processing::test_support::TrackingModelServer models;  // HOME and the model address with it
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"});
  auto applied = post_apply(
      {{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", Json::object()}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();

  const auto log = base_folder_ / "frames.log";
  std::atomic<bool> switching = true;
  Json load;
  std::thread client([&] {
    load = run_websocket_client(
        {{"frameLog", log.string()},
         {"steps",
          {{{"autoAck", true}}, {{"waitFor", "frame"}, {"timeout", 60000}}, {{"wait", 1000}}}}});
    while (switching) {
      run_websocket_client({{"frameLog", log.string()},
                            {"steps", {{{"autoAck", true}}, {{"wait", 2000}}, {{"close", 1000}}}}});
    }
  });
  const auto frames_logged = [&] {
    std::ifstream in(log);
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  Json config = {{"camera_node_config", {{"rtmpose_confidence_threshold", 0.05}}}};
  std::vector<std::string> steps = {"threshold"};
  for (int i = 0; i < 6; ++i) steps.push_back(i % 2 == 0 ? "thread" : "process");
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    if (step != "threshold") config["camera_node_config"]["worker_mode"] = step;
    const int before = frames_logged();
    const auto answer = post_apply({{"realtimeConfig", config}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    EXPECT_TRUE(poll_until([&] { return frames_logged() > before + 10; }, 60s))
        << "the client's frames stopped";
  }
  switching = false;
  client.join();
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  const auto output = server->output_so_far();
  EXPECT_EQ(output.find("WRONG FRAME"), std::string::npos) << output;
  EXPECT_EQ(output.find("Exception in"), std::string::npos) << output;
  EXPECT_NE(output.find("camera node set 6 answers the requests"), std::string::npos);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// When a websocket client, connected for `ms`, took image messages: ms after it connected.
std::vector<double> image_frame_times(int ms) {
  const Json report =
      run_websocket_client({{"steps", {{{"autoAck", true}}, {{"wait", ms}}, {{"close", 1000}}}}},
                           std::chrono::seconds(60 + ms / 1000));
  std::vector<double> times;
  for (const auto& event : events_of(report)) {
    if (event["kind"] == "binary" && event["type"] == 0) times.push_back(event["t"].get<double>());
  }
  return times;
}

double longest_gap_ms(const std::vector<double>& times) {
  double longest = 0;
  for (std::size_t i = 1; i < times.size(); ++i)
    longest = std::max(longest, times[i] - times[i - 1]);
  return longest;
}

// A new pipeline whose model the host refuses (404), with central inference or per camera, is
// refused naming the node, the model and the cause, and leaves nothing behind. A setting only
// MediaPipe reads, on a central RTMPose pipeline, leaves the inference node as it runs: the same
// process, no new session, skeletons without a gap. A setting the inference node is
// built from replaces it without a gap in the images. A new inference node that cannot start is
// named in the answer and the running one goes on; the change is made once the node can start;
// closed, the pipeline leaves the blocks as they were before it. Per camera, a null tracker
// configuration keeps the running nodes' tracker, and nodes built later by a worker_mode switch
// track as well; a model change after it fetches the model and the skeletons come from it.
TEST_F(QuiltraProcessTest, ASettingTheDetectorDoesNotReadAndANullTrackerConfigKeepWhatRuns) {
  if (!websocket_client_available()) GTEST_SKIP() << "node with the npm package ws is needed";
  processing::test_support::TrackingModelServer models;  // HOME and the model address with it
  const auto failures = base_folder_ / "start_failures";
  std::filesystem::create_directories(failures);
  // A new pipeline waits for its nodes' models as long as they take, here on a busy machine too.
  auto server =
      start({"QUILTRA_SYNTHETIC_CAMERAS=3", "QUILTRA_TEST_NODE_START_FAILURES=" + failures.string(),
             "QUILTRA_TEST_NODE_READY_WAIT_S=120"});
  const pid_t pid = server->pid();
  const Json configs = synthetic_camera_configs();
  // A pipeline made and closed first: the blocks the server keeps between pipelines exist.
  ASSERT_EQ(post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}}).status, 200);
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  const std::size_t blocks_between_pipelines = shared_memory_mappings(pid);
  {
    // A new pipeline whose model the host refuses, central or per camera (threads): the answer
    // names the node, the model and the cause, and no pipeline is left (no worker, no block,
    // none in the state); the server runs on.
    const auto served =
        models.served_file(*tracking::RTMPOSE_MODEL_SPECS().at("rtmw-x-l_256x192").source.url);
    const std::filesystem::path hidden = served.string() + ".hidden";
    std::filesystem::rename(served, hidden);  // the model host answers 404
    const Json threads_per_camera = {{"use_centralized_inference", false},
                                     {"camera_node_config", {{"worker_mode", "thread"}}}};
    for (const auto& [config, node] :
         {std::pair{Json::object(), "RealtimeSkeletonInferenceNode could not start"},
          std::pair{threads_per_camera, "CameraNode could not start"}}) {
      SCOPED_TRACE(node);
      testing::ClientResponse refused;
      const double refused_s = seconds_to_answer([&] {
        refused = post_apply({{"realtimeConfig", config}});
      });
      std::cout << "refused in " << refused_s << " s: " << refused.body.substr(0, 400) << "\n";
      EXPECT_EQ(refused.status, 500) << refused.body;
      for (const char* part : {node, "model 'rtmw-x-l_256x192'", "404"}) {
        EXPECT_NE(refused.body.find(part), std::string::npos) << refused.body;
      }
      EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
      EXPECT_TRUE(workers_of(pid, "processing.realtime.").empty());
      EXPECT_TRUE(
          poll_until([&] { return shared_memory_mappings(pid) == blocks_between_pipelines; }, 30s))
          << shared_memory_mappings(pid) << " blocks, " << blocks_between_pipelines
          << " between pipelines";
    }
    EXPECT_EQ(listed_pipelines(), Json::array());
    std::filesystem::rename(hidden, served);
  }
  auto applied = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", Json::object()}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  std::string pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  {
    SCOPED_TRACE("MediaPipe setting on RTMPose");
    const auto inference = node_processes(pid, "skeleton_inference");
    const std::size_t mark = server->output_so_far().size();
    std::vector<double> times;
    std::thread watcher([&] { times = skeleton_frame_times(pipeline_id, 12000); });
    std::this_thread::sleep_for(4s);
    const auto answer = post_apply(
        {{"realtimeConfig",
          {{"camera_node_config", {{"mediapipe_num_faces", 2}, {"mediapipe_num_hands", 1}}}}}});
    watcher.join();
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_GE(times.size(), 2u);
    const double gap_ms = longest_gap_ms(times);
    EXPECT_LT(gap_ms, 1000.0);
    EXPECT_GT(times.back(), 11000.0);
    std::cout << times.size() << " skeleton frames over the change, longest gap " << gap_ms
              << " ms\n";
    EXPECT_EQ(node_processes(pid, "skeleton_inference"), inference);
    EXPECT_EQ(server->output_so_far().find("restarting SkeletonInferenceNode", mark),
              std::string::npos);
  }
  {
    SCOPED_TRACE("Inference node replaced");
    const auto inference = node_processes(pid, "skeleton_inference");
    std::vector<double> times;
    std::thread watcher([&] { times = image_frame_times(12000); });
    std::this_thread::sleep_for(4s);
    const auto answer = post_apply(
        {{"realtimeConfig", {{"camera_node_config", {{"rtmpose_confidence_threshold", 0.01}}}}}});
    watcher.join();
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_GE(times.size(), 2u);
    EXPECT_LT(longest_gap_ms(times), 1000.0);
    EXPECT_GT(times.back(), 11000.0);
    std::cout << times.size() << " image messages over the inference node's replacement, longest "
              << "gap " << longest_gap_ms(times) << " ms\n";
    const auto now = node_processes(pid, "skeleton_inference");
    EXPECT_EQ(now.size(), 1u);
    EXPECT_NE(now, inference);
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  }
  // A new inference node that cannot start or get ready: named with its cause, twice (not made,
  // so tried again), the running node going on; once the cause is gone the change is made.
  const char* model = "rtmw-x-l_384x288";
  const auto served = models.served_file(*tracking::RTMPOSE_MODEL_SPECS().at(model).source.url);
  const std::filesystem::path hidden = served.string() + ".hidden";
  const auto spawn_fails = failures / "RealtimeSkeletonInferenceNode.fail";
  struct NotReady {
    const char* name;
    Json config;
    std::function<void(bool)> fault;  // puts the cause in place (true) or takes it away
    std::vector<const char*> detail;  // parts of the answer's detail
    bool watch_rate;                  // whether the skeletons' rate is measured meanwhile
  };
  const std::vector<NotReady> not_ready = {
      {"InferenceNodeThatCannotStart",
       {{"camera_node_config", {{"rtmpose_confidence_threshold", 0.02}}}},
       [&](bool on) {
         if (on) std::ofstream(spawn_fails).close();
         if (!on) std::filesystem::remove(spawn_fails);
       },
       {"RealtimeSkeletonInferenceNode could not start", "could not be spawned"},
       false},
      {"ModelWhoseDownloadFails",
       {{"camera_node_config", {{"rtmpose_model_name", model}}}},
       [&](bool on) {  // the model host answers 404
         on ? std::filesystem::rename(served, hidden) : std::filesystem::rename(hidden, served);
       },
       {"RealtimeSkeletonInferenceNode could not start", "model 'rtmw-x-l_384x288'", "404"},
       true},
  };
  for (const auto& row : not_ready) {
    SCOPED_TRACE(row.name);
    const auto inference = node_processes(pid, "skeleton_inference");
    row.fault(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto answer = post_apply({{"realtimeConfig", row.config}});
      EXPECT_EQ(answer.status, 500) << answer.body;
      for (const char* part : row.detail) {
        EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
      }
      EXPECT_EQ(node_processes(pid, "skeleton_inference"), inference);
    }
    if (row.watch_rate) expect_skeletons_at_ten_per_second(pipeline_id);
    row.fault(false);
    const auto answer = post_apply({{"realtimeConfig", row.config}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["pipeline_id"], pipeline_id);
    const auto now = node_processes(pid, "skeleton_inference");
    EXPECT_EQ(now.size(), 1u);
    EXPECT_NE(now, inference);
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  }
  Json running = not_ready.back().config;
  Json threads = running;
  threads["camera_node_config"]["worker_mode"] = "thread";
  {
    SCOPED_TRACE("Thread registry that cannot be made");
    const auto fail_file = failures / "ThreadWorkerRegistry.fail";
    std::ofstream(fail_file).close();
    const auto cameras = node_processes(pid, "camera_node");
    ASSERT_EQ(cameras.size(), 3u);
    const auto answer = post_apply({{"realtimeConfig", threads}});
    EXPECT_EQ(answer.status, 500) << answer.body;
    for (const char* part : {"camera nodes for worker_mode thread could not take over",
                             "Too many open files", "the running ones go on"}) {
      EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
    }
    EXPECT_EQ(node_processes(pid, "camera_node"), cameras);
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    std::filesystem::remove(fail_file);
    // A later change is made: a new inference node for the new threshold.
    const auto inference = node_processes(pid, "skeleton_inference");
    running["camera_node_config"]["rtmpose_confidence_threshold"] = 0.03;
    threads["camera_node_config"]["rtmpose_confidence_threshold"] = 0.03;
    const auto changed = post_apply({{"realtimeConfig", running}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json()["pipeline_id"], pipeline_id);
    EXPECT_NE(node_processes(pid, "skeleton_inference"), inference);
    EXPECT_EQ(node_processes(pid, "camera_node"), cameras);
  }
  // New camera nodes that cannot start (their worker cannot be spawned, or fails as it starts, as
  // a thread near the open-files limit does) never take a request: the answer names the cause
  // and the pipeline runs on with its camera nodes; the same switch is made once they can start.
  const std::vector<std::pair<const char*, const char*>> cannot_start = {
      {"CameraNode.fail", "could not be spawned"},
      {"RealtimeCameraNode.fail", "Too many open files"},
  };
  for (const auto& [file, cause] : cannot_start) {
    SCOPED_TRACE(file);
    const auto fail_file = failures / file;
    std::ofstream(fail_file).close();
    const auto cameras = node_processes(pid, "camera_node");
    const auto answer = post_apply({{"realtimeConfig", threads}});
    EXPECT_EQ(answer.status, 500) << answer.body;
    for (const char* part : {"camera nodes for worker_mode thread could not take over", cause,
                             "the running ones go on"}) {
      EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
    }
    EXPECT_EQ(node_processes(pid, "camera_node"), cameras);
    EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    std::filesystem::remove(fail_file);
  }
  {
    // A real open-files limit a few above those open: whichever step of the switch runs out
    // first (the server's, or a new node's as it starts), a refusal names the cause; a switch
    // made is switched back.
    for (int extra = 1; extra <= 8; ++extra) {
      SCOPED_TRACE("open-files limit " + std::to_string(extra) + " above those open");
      const auto cameras = node_processes(pid, "camera_node");
      rlimit limit{};
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
      rlimit lower = limit;
      lower.rlim_cur = proc_entries(pid, "fd") + extra;
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0);
      const auto answer = post_apply({{"realtimeConfig", threads}});
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
      if (answer.status == 200) {
        ASSERT_EQ(post_apply({{"realtimeConfig", running}}).status, 200);
      } else {
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_NE(answer.body.find("Too many open files"), std::string::npos) << answer.body;
        EXPECT_EQ(node_processes(pid, "camera_node"), cameras);
      }
      EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    }
  }
  {
    const auto switched = post_apply({{"realtimeConfig", threads}});
    ASSERT_EQ(switched.status, 200) << switched.body;
    EXPECT_EQ(switched.json()["pipeline_id"], pipeline_id);
    EXPECT_TRUE(node_processes(pid, "camera_node").empty());
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  }

  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  EXPECT_TRUE(
      poll_until([&] { return shared_memory_mappings(pid) == blocks_between_pipelines; }, 30s))
      << shared_memory_mappings(pid) << " blocks after the close, " << blocks_between_pipelines
      << " between pipelines";
  Json config = {{"use_centralized_inference", false}};
  applied = post_apply({{"realtimeConfig", config}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  const char* per_camera_model = "rtmw-l-m_256x192";
  const std::string model_url = *tracking::RTMPOSE_MODEL_SPECS().at(per_camera_model).source.url;
  ASSERT_EQ(models.downloads_of(model_url), 0);
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> steps = {
      {"TrackerConfigNull",
       [](Json& c) { c["camera_node_config"]["skeleton_tracker_config"] = nullptr; }},
      {"ToThreads", [](Json& c) { c["camera_node_config"]["worker_mode"] = "thread"; }},
      {"Model", [&](Json& c) { c["camera_node_config"]["rtmpose_model_name"] = per_camera_model; }},
  };
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change(config);
    const auto answer = post_apply({{"realtimeConfig", config}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["pipeline_id"], pipeline_id);
    EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  }
  EXPECT_GE(models.downloads_of(model_url), 1);
  const auto output = server->output_so_far();
  EXPECT_EQ(output.find("Exception in"), std::string::npos) << output;

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
