// The live-pipeline and recorded-video-pipeline routes on the built `quiltra` program with three
// synthetic cameras: a pipeline created, re-configured, closed and created again over HTTP, with
// its worker processes watched from outside; and bad requests that are answered and change
// nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

// Shared-memory mappings of the process (rings, flags, events, queues).
std::size_t shared_memory_mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    count += line.find("/dev/shm/") != std::string::npos ? 1 : 0;
  }
  return count;
}

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view PIPELINE_WORKERS = "processing.realtime.";
constexpr std::string_view CAPTURE_WORKERS = "camera.capture_worker";
// Three camera nodes, the ChArUco recorder and the aggregator (no skeleton inference node).
constexpr std::size_t WORKERS_PER_PIPELINE = 5;

// The server's workers of that kind once there are `count` of them (waiting up to 60 s).
std::vector<pid_t> wait_for_workers(pid_t server, std::string_view kind, std::size_t count) {
  std::vector<pid_t> found;
  for (int attempt = 0; attempt < 600; ++attempt) {
    found = workers_of(server, kind);
    if (found.size() == count) break;
    std::this_thread::sleep_for(100ms);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 && !worker_entry_of(pid).empty(); }

// Waits up to 10 s for `text` in the server's output after position `from`.
std::size_t wait_for_output(ServerProcess& server, const std::string& text, std::size_t from = 0) {
  server.wait_for_output(text, from);
  return server.output_so_far().find(text, from);
}

// Waits up to 30 s for `count` nodes to log that they took a configuration update after position
// `from` of the output: nodes do so from their running loop only.
bool wait_for_config_updates(ServerProcess& server, std::size_t from, int count) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    const std::string output = server.output_so_far();
    int found = 0;
    for (auto at = output.find("received config update", from); at != std::string::npos;
         at = output.find("received config update", at + 1)) {
      ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(QuiltraProcessTest, LivePipelineIsCreatedUpdatedClosedAndCreatedAgainOverHttp) {
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});

  auto reset = testing::http_request(PORT, "POST", "/quiltra/realtime/reset-skeleton-fitter");
  EXPECT_EQ(reset.status, 204);
  EXPECT_EQ(reset.body, "");
  EXPECT_NE(wait_for_output(*server, "Skeleton fitter reset signal sent to 0 pipeline(s)"),
            std::string::npos);

  const Json configs = synthetic_camera_configs();
  ASSERT_EQ(configs.size(), 3u);
  auto applied = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Json ids = applied.json();
  ASSERT_EQ(ids.size(), 2u) << applied.body;
  const std::string group_id = ids["camera_group_id"], pipeline_id = ids["pipeline_id"];
  EXPECT_EQ(group_id.size(), 6u);
  EXPECT_EQ(pipeline_id.size(), 6u);
  const auto capture_workers = wait_for_workers(server->pid(), CAPTURE_WORKERS, 3);
  const auto pipeline_workers =
      wait_for_workers(server->pid(), PIPELINE_WORKERS, WORKERS_PER_PIPELINE);
  ASSERT_EQ(capture_workers.size(), 3u);
  ASSERT_EQ(pipeline_workers.size(), WORKERS_PER_PIPELINE) << server->output_so_far();

  reset = testing::http_request(PORT, "POST", "/quiltra/realtime/reset-skeleton-fitter");
  EXPECT_EQ(reset.status, 204);
  EXPECT_NE(wait_for_output(*server, "Skeleton fitter reset signal sent to 1 pipeline(s)"),
            std::string::npos);
  EXPECT_NE(wait_for_output(*server, "skeleton fit reset — rolling length window cleared"),
            std::string::npos)
      << "the aggregator took the reset";

  // Other camera settings and a second live configuration: the same pipeline, which passes the
  // configuration on to its nodes; its workers and camera settings stay as they were.
  Json second_config = CHARUCO_ONLY;
  second_config["aggregator_config"] = {{"filter_enabled", true},
                                        {"center_of_mass_enabled", false}};
  const std::size_t before_second = server->output_so_far().size();
  auto again = post_apply({{"cameraConfigs", synthetic_camera_configs([](Json& edited) {
                              for (auto& [id, config] : edited.items())
                                config["resolution"] = {{"height", 480}, {"width", 640}};
                            })},
                           {"realtimeConfig", second_config}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), ids);
  const auto pushed = wait_for_output(
      *server, "Pushing new config to realtime pipeline: " + pipeline_id, before_second);
  ASSERT_NE(pushed, std::string::npos) << server->output_so_far().substr(before_second);
  // The record may still be arriving: the configuration it prints follows its first line.
  EXPECT_TRUE(server->wait_for_output("\"filter_enabled\": true", pushed))
      << server->output_so_far().substr(pushed, 4000);
  EXPECT_NE(wait_for_output(*server, "received config update", pushed), std::string::npos);
  EXPECT_EQ(workers_of(server->pid(), PIPELINE_WORKERS).size(), WORKERS_PER_PIPELINE);
  EXPECT_EQ(server->output_so_far().find("Updated camera configs", before_second),
            std::string::npos)
      << "a running pipeline's camera settings are left unchanged";

  auto closed = testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.body, "null");
  for (pid_t worker : pipeline_workers)
    EXPECT_FALSE(still_running_after_wait(worker)) << "pipeline worker " << worker;
  for (pid_t worker : capture_workers) EXPECT_TRUE(running(worker)) << "capture worker " << worker;

  // No camera settings: the pipeline attaches to the group still open.
  auto reopened = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(reopened.json()["camera_group_id"], group_id);
  EXPECT_NE(reopened.json()["pipeline_id"], pipeline_id);
  const auto new_workers = wait_for_workers(server->pid(), PIPELINE_WORKERS, WORKERS_PER_PIPELINE);
  EXPECT_EQ(new_workers.size(), WORKERS_PER_PIPELINE);
  EXPECT_EQ(wait_for_workers(server->pid(), CAPTURE_WORKERS, 3), capture_workers);

  // Overlapping applies and a close in their midst: each is answered.
  std::vector<testing::ClientResponse> answers(3);
  {
    std::vector<std::thread> senders;
    senders.emplace_back([&] { answers[0] = post_apply({{"realtimeConfig", CHARUCO_ONLY}}); });
    senders.emplace_back(
        [&] { answers[1] = testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close"); });
    senders.emplace_back([&] { answers[2] = post_apply({{"realtimeConfig", CHARUCO_ONLY}}); });
    for (auto& sender : senders) sender.join();
  }
  for (const auto& answer : answers) EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);

  // Closing the camera group ends its pipeline whole, as a live close does: no worker and no
  // block of it is left once the close has answered (a live close afterwards finds nothing to
  // release); the next apply makes a new pipeline.
  auto live = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(live.status, 200) << live.body;
  const auto live_workers = wait_for_workers(server->pid(), PIPELINE_WORKERS, WORKERS_PER_PIPELINE);
  const std::size_t before_update = server->output_so_far().size();
  ASSERT_EQ(post_apply({{"realtimeConfig", second_config}}).json(), live.json());
  ASSERT_TRUE(wait_for_config_updates(*server, before_update, 4))
      << "the three camera nodes and the aggregator";
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status, 200);
  for (pid_t worker : live_workers)
    EXPECT_FALSE(is_running(worker)) << "pipeline worker " << worker;
  EXPECT_TRUE(workers_of(server->pid(), PIPELINE_WORKERS).empty());
  const std::size_t mapped_after_group_close = shared_memory_mappings(server->pid());
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  EXPECT_EQ(shared_memory_mappings(server->pid()), mapped_after_group_close);
  auto replaced = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_NE(replaced.json()["camera_group_id"], live.json()["camera_group_id"]);
  EXPECT_NE(replaced.json()["pipeline_id"], live.json()["pipeline_id"]);
  EXPECT_EQ(wait_for_workers(server->pid(), PIPELINE_WORKERS, WORKERS_PER_PIPELINE).size(),
            WORKERS_PER_PIPELINE);

  auto stop_all = testing::http_request(PORT, "DELETE", "/quiltra/posthoc/pipeline");
  EXPECT_EQ(stop_all.status, 200);
  EXPECT_EQ(stop_all.json(), Json({{"success", true}}));

  // A camera group closed while the nodes of its new pipeline start: they end, the server goes on.
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  const std::size_t before_race = server->output_so_far().size();
  auto starting = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(starting.status, 200) << starting.body;
  const auto starting_workers = workers_of(server->pid(), PIPELINE_WORKERS);  // not yet attached
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status, 200);
  for (pid_t worker : starting_workers) {
    if (worker_entry_of(worker) == "processing.realtime.charuco_recorder") continue;
    EXPECT_FALSE(still_running_after_wait(worker)) << "pipeline worker " << worker;
  }
  std::this_thread::sleep_for(2s);  // the registry's monitor looks every second
  ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  EXPECT_EQ(server->output_so_far().find("Unhandled exception", before_race), std::string::npos)
      << server->output_so_far().substr(before_race);
  auto after_race = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(after_race.status, 200) << after_race.body;
  EXPECT_NE(after_race.json()["pipeline_id"], starting.json()["pipeline_id"]);

  // The documentation lists the five routes under their tags and summaries.
  const Json paths = testing::http_request(PORT, "GET", "/openapi.json").json()["paths"];
  const std::string realtime = "Realtime Processing Pipeline";
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> documented = {
      {"/quiltra/realtime/apply", "post", realtime,
       "Create/update a processing pipeline and attach it to a camera group"},
      {"/quiltra/realtime/all/close", "delete", realtime,
       "Disconnect/shutdown all processing pipelines"},
      {"/quiltra/realtime/reset-skeleton-fitter", "post", realtime,
       "Arm the skeleton refit ritual — countdown, quality-gated capture, freeze"},
      {"/quiltra/posthoc/pipeline/{pipeline_id}", "delete", "Posthoc", ""},
      {"/quiltra/posthoc/pipeline", "delete", "Posthoc", ""},
  };
  for (const auto& [path, method, tag, summary] : documented) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(paths.contains(path) && paths[path].contains(method));
    EXPECT_EQ(paths[path][method]["tags"], Json::array({tag}));
    if (!summary.empty()) {
      EXPECT_EQ(paths[path][method]["summary"], summary);
    }
  }
  EXPECT_TRUE(
      paths["/quiltra/realtime/reset-skeleton-fitter"]["post"]["responses"].contains("204"));

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Each bad request is answered, changes nothing, and leaves the server healthy: first with nothing
// open, then with a live pipeline (whose workers stay the same).
TEST_F(QuiltraProcessTest, BadPipelineRequestsAreAnsweredAndChangeNothing) {
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});
  const Json configs = synthetic_camera_configs();
  ASSERT_EQ(configs.size(), 3u);
  const std::string prefix = "Error when processing `pipeline/connect` request: ";
  const std::string no_group = prefix +
                               "ValueError - No camera groups currently connected - must provide "
                               "camera configs to create a new camera group "
                               "and attach a pipeline";

  struct Row {
    std::string name;
    std::string method, target, body;
    int status;
    Json detail;  // the whole detail; null: checked by `check` alone
    bool needs_no_group = false;
    std::function<void(const Json&)> check = {};
  };
  const std::vector<Row> rows = {
      {"no camera group", "POST", "/quiltra/realtime/apply", "{}", 500, no_group, true},
      {"snake_case camera_configs", "POST", "/quiltra/realtime/apply",
       Json{{"camera_configs", configs}}.dump(), 500, no_group, true},
      {"empty camera configurations", "POST", "/quiltra/realtime/apply", R"({"cameraConfigs": {}})",
       500,
       prefix + "ValueError - No valid camera configs found in request or current server state"},
      {"malformed JSON", "POST", "/quiltra/realtime/apply", R"({"cameraConfigs": )", 422, nullptr,
       false, [](const Json& detail) { EXPECT_EQ(detail[0]["type"], "json_invalid"); }},
      {"a wrong type inside realtimeConfig", "POST", "/quiltra/realtime/apply",
       R"({"realtimeConfig": {"camera_node_config": {"skeleton_tracking_enabled": "yes"}}})", 422,
       nullptr, false,
       [](const Json& detail) {
         EXPECT_EQ(detail[0]["loc"], Json::array({"body", "realtimeConfig"}));
         EXPECT_NE(detail[0]["msg"].get<std::string>().find("skeleton_tracking_enabled"),
                   std::string::npos)
             << detail.dump();
       }},
      {"an unknown recorded-video pipeline", "DELETE", "/quiltra/posthoc/pipeline/abc123", "", 404,
       "Pipeline 'abc123' not found"},
  };

  auto run_rows = [&](bool group_open) {
    const auto workers_before = workers_of(server->pid(), "");
    for (const auto& row : rows) {
      if (row.needs_no_group && group_open) continue;
      SCOPED_TRACE(row.name);
      auto answer = testing::http_request(PORT, row.method, row.target, row.body);
      EXPECT_EQ(answer.status, row.status) << answer.body;
      const Json body = Json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(body.is_object() && body.contains("detail")) << answer.body;
      if (!row.detail.is_null()) {
        EXPECT_EQ(body["detail"], row.detail);
      }
      if (row.check) row.check(body["detail"]);
      ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200)
          << server->output_so_far();
      auto now = workers_of(server->pid(), "");
      std::sort(now.begin(), now.end());
      auto before = workers_before;
      std::sort(before.begin(), before.end());
      EXPECT_EQ(now, before) << "a bad request started or ended workers";
    }
  };
  run_rows(false);
  EXPECT_TRUE(workers_of(server->pid(), CAPTURE_WORKERS).empty()) << "no camera group was opened";

  auto applied = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  ASSERT_EQ(wait_for_workers(server->pid(), PIPELINE_WORKERS, WORKERS_PER_PIPELINE).size(),
            WORKERS_PER_PIPELINE);
  run_rows(true);
  auto same = post_apply({{"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json(), applied.json());

  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
