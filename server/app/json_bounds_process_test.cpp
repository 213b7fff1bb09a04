// JSON from files and bodies that would crash or stall a careless server, on the built `quiltra`
// program, one table row each, while another thread polls "/health" all along: a recording whose
// "tracker_schema.json" is a million levels deep, one with 60,000 keys, a 14.7 MB body of keys
// that collide under std::hash against an ordinary body of the same size, and numbers beyond a
// double. No row may hold up the health answer, and the server lives on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "runtime/utilities/json_parse.h"
#include "server/app/health_poller.h"
#include "server/app/process_test_support.h"
#include "testing/json_shapes.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::string PLAYBACK_ROUTES = "/quiltra/playback/";

double json_bounds_seconds_of(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class JsonBoundsProcessTest : public QuiltraProcessTest {
 protected:
  // A recording with one short video and the given "tracker_schema.json".
  void make_recording(const std::string& name, const std::string& schema) {
    const fs::path recording = base_folder_ / "recordings" / name;
    fs::create_directories(recording / "synchronized_videos");
    auto out = runtime::run_program(
        std::vector<std::string>{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=64x48:rate=30", "-frames:v", "10", "-c:v", "mpeg4",
                                 (recording / "synchronized_videos" / "cam_0.mp4").string()},
        {.time_limit = std::chrono::seconds(120)});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    std::ofstream(recording / "tracker_schema.json", std::ios::binary) << schema;
  }
};

TEST_F(JsonBoundsProcessTest, HostileJsonIsRefusedOrReadInLinearTimeWithoutHoldingUpHealth) {
  make_recording("deep", std::string(1000000, '[') + std::string(1000000, ']'));
  std::string wide = R"({"name": "wide", "tracked_points": [)";
  for (int i = 0; i < 60000; ++i) wide += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  wide += "]";
  for (int i = 0; i < 60000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  make_recording("wide", wide);
  const std::string ordinary_body = test_helpers::flat_object_text(14'700'000, false);
  const std::string colliding_body = test_helpers::flat_object_text(14'700'000, true);

  auto server = start();
  HealthPoller poller;
  const auto idle = idle_window(poller);
  ASSERT_GT(idle.answers, 0);

  const std::vector<LoadRow> rows = {
      {"a schema a million levels deep",
       [&] {
         // The schema route fails as for any unreadable schema, naming the file and the bound;
         // the bundle falls back to the fallback schema.
         auto schema = testing::http_request(PORT, "GET", PLAYBACK_ROUTES + "deep/tracker-schema");
         EXPECT_EQ(schema.status, 500) << schema.body;
         auto bundle = testing::http_request(PORT, "GET", PLAYBACK_ROUTES + "deep/bundle");
         ASSERT_EQ(bundle.status, 200) << bundle.body.substr(0, 300);
         EXPECT_EQ(bundle.json()["tracker_schema"]["name"], "fallback");
         const std::string output = server->output_so_far();
         EXPECT_NE(output.find("tracker_schema.json is not valid JSON: JSON nested deeper than 256 "
                               "levels at byte 256"),
                   std::string::npos);
       }},
      {"a schema of 60,000 keys",
       [&] {
         testing::ClientResponse schema;
         const double seconds = json_bounds_seconds_of([&] {
           schema = testing::http_request(PORT, "GET", PLAYBACK_ROUTES + "wide/tracker-schema");
         });
         ASSERT_EQ(schema.status, 200) << schema.body.substr(0, 300);
         EXPECT_LT(seconds, 2.0);  // was 4.7 s: the wide object was read in quadratic time
         const Json answer = runtime::parse_json(schema.body);
         EXPECT_EQ(answer.size(), 60002u);
         EXPECT_EQ(answer["tracked_points"].size(), 60000u);
         EXPECT_EQ(answer.back(), 59999);
         auto bundle = testing::http_request(PORT, "GET", PLAYBACK_ROUTES + "wide/bundle");
         ASSERT_EQ(bundle.status, 200);
         EXPECT_EQ(runtime::parse_json(bundle.body)["tracker_schema"]["name"], "wide");
       }},
      {"14.7 MB bodies of ordinary and of colliding keys",
       [&] {
         // Both are read whole, then refused for the missing field: the time is the reading.
         auto post = [&](const std::string& body) {
           double best = 1e9;
           for (int round = 0; round < 2; ++round) {
             best = std::min(best, json_bounds_seconds_of([&] {
                               auto answer = testing::http_request(
                                   PORT, "POST", "/quiltra/mocap/recording/process", body);
                               EXPECT_EQ(answer.status, 422) << answer.body.substr(0, 300);
                               EXPECT_EQ(answer.json()["detail"][0]["type"], "missing")
                                   << answer.body.substr(0, 300);
                             }));
           }
           return best;
         };
         const double ordinary = post(ordinary_body);
         const double colliding = post(colliding_body);
         std::cout << "  ordinary keys " << ordinary << " s, colliding keys " << colliding
                   << " s\n";
         EXPECT_LT(colliding, 3 * ordinary + 0.2);
       }},
      {"numbers beyond a double",
       [&] {
         struct Case {
           std::string path, body;
           Json loc;
         };
         const std::vector<Case> cases = {
             {"/quiltra/mocap/recording/process",
              R"({"mocapRecordingDirectory": "/tmp/a", "fps": 1e400})",
              Json::array({"body", "fps"})},
             {"/quiltra/realtime/apply",
              R"({"realtimeConfig": {"camera_node_config": {"skeleton_tracking_enabled": false}},
                  "cameraConfigs": {"0": {"exposure": -1e999}}})",
              Json::array({"body", "cameraConfigs", "0", "exposure"})},
         };
         for (const auto& c : cases) {
           auto answer = testing::http_request(PORT, "POST", c.path, c.body);
           ASSERT_EQ(answer.status, 422) << c.path << " " << answer.body;
           const Json problem = answer.json()["detail"][0];
           EXPECT_EQ(problem["type"], "finite_number") << answer.body;
           EXPECT_EQ(problem["loc"], c.loc) << answer.body;
           EXPECT_EQ(problem["msg"], "Input should be a finite number");
         }
       }},
  };

  run_rows(poller, idle, rows);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
