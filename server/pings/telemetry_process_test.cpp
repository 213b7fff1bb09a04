// Usage pings of the built `quiltra` program, against a loopback collection stub: the opt-in and
// user-id files, "app_opened" and a forwarded event arriving by the flush at "/shutdown", the key
// never in the log; opted out, or this build's empty endpoint: nothing sent; a user-id file that
// cannot be written: no pings, the server starts. The start-up system report is in the log.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "server/app/process_test_support.h"
#include "testing/ping_collector_stub.h"

namespace quiltra::server {
namespace {

// Each test prepares the base folder and environment, starts a real server process, talks to it
// over HTTP and then ends it. The outcome is judged from the files in base_folder_, the process's
// output and, where a stub runs, the posts it recorded. SERVER_KEY is given both to the stub and
// to the server, so that signatures made by one can be checked by the other. Checks on what was
// finally sent belong after shut_down, because queued events leave only then.
const std::string SERVER_KEY = "9d8c7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa998877665544";
const std::string TRACK = "/quiltra/telemetry/track";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class TelemetryProcessTest : public QuiltraProcessTest {
 protected:
  std::unique_ptr<test_helpers::PingCollectorStub> collector() {
    return std::make_unique<test_helpers::PingCollectorStub>(base_folder_ / "posts.jsonl", SERVER_KEY,
                                                             "200");
  }
  std::vector<std::string> ping_env(const test_helpers::PingCollectorStub& stub) {
    return {"TAMSELPINGS_SERVER_URL=" + stub.base_url(), "TAMSELPINGS_SECRET=" + SERVER_KEY};
  }
  // An empty list of posts proves something only after this call: before it, an event may simply
  // still be waiting for the flush.
  void shut_down(ServerProcess& server) {
    EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
    expect_orderly_end(server);
  }
  // Also used where pings are off: the route must give the same answer whether or not the event
  // goes anywhere.
  void expect_ok_answer(const std::string& body) {
    auto answer = testing::http_request(PORT, "POST", TRACK, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true})");
  }
};

TEST_F(TelemetryProcessTest, EventsArriveSignedByTheShutdownFlush) {
  auto stub = collector();
  auto server = start(ping_env(*stub));
  // No such file was put there beforehand, so this pins the default as well as the exact layout,
  // down to the last newline.
  EXPECT_EQ(read_text(base_folder_ / "telemetry_config.json"),
            "{\n  \"telemetry_enabled\": true\n}\n");
  const std::string user_id = read_text(base_folder_ / "telemetry_uid");
  EXPECT_TRUE(std::regex_match(user_id, std::regex("[0-9a-f]{32}"))) << user_id;

  expect_ok_answer(
      R"({"eventType": "recording_started", "payload": {"cameras": 3, "name": "caf\u00e9"}})");
  // The refused body must not be queued either: the exact list of types compared below has no room
  // for an "x".
  auto snake_case = testing::http_request(PORT, "POST", TRACK, R"({"event_type": "x"})");
  EXPECT_EQ(snake_case.status, 422);
  EXPECT_NE(snake_case.body.find(R"("loc":["body","eventType"])"), std::string::npos)
      << snake_case.body;
  EXPECT_TRUE(stub->posts().empty());  // nothing before the flush interval or the end
  shut_down(*server);

  std::vector<std::string> types;
  for (const auto& post : stub->posts()) {
    EXPECT_TRUE(post["ascii"] && post["canonical"] && post["signature_ok"]) << post.dump();
    for (const auto& event : post["events"]) {
      types.push_back(event["event_type"]);
      EXPECT_EQ(event["user_id"], user_id);
    }
  }
  // Compares order and number over all posts together, so it holds whether the flush sends one
  // post or several. No request here asked for "app_opened"; the server adds it itself, ahead of
  // forwarded events.
  EXPECT_EQ(types, (std::vector<std::string>{"app_opened", "recording_started"}));
  const auto opened = stub->posts()[0]["events"][0]["payload"];
  EXPECT_EQ(opened["os"], "Linux");
  EXPECT_GT(opened["cpu_count_logical"].get<int>(), 0);
  EXPECT_GT(opened["ram_total_gb"].get<double>(), 0);

  const std::string output = server->output_so_far();
  EXPECT_EQ(output.find(SERVER_KEY), std::string::npos) << "the signing key was logged";
  EXPECT_EQ(output.find(stub->base_url()), std::string::npos) << "the endpoint was logged";
  EXPECT_NE(
      output.find("Tamselpings telemetry initializing: server_url=CONFIGURED, secret=CONFIGURED"),
      std::string::npos);
  // The start-up system report, before the port was served.
  EXPECT_TRUE(std::regex_search(
      output, std::regex("\n  System info:\n    OS:          Linux .*\n    CPU:  ")));
  EXPECT_LT(output.find("  System info:"), output.find("started successfully"));
  EXPECT_NE(output.find("      quiltra_blender_addon=v2026.04.1041"), std::string::npos);
}

TEST_F(TelemetryProcessTest, OptedOutSendsNothingAndWritesNoUserId) {
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the server starts and reads it.
  std::ofstream(base_folder_ / "telemetry_config.json") << R"({"telemetry_enabled": false})";
  auto stub = collector();
  auto server = start(ping_env(*stub));
  expect_ok_answer(R"({"eventType": "clicked"})");
  shut_down(*server);
  EXPECT_TRUE(stub->posts().empty());
  EXPECT_FALSE(std::filesystem::exists(base_folder_ / "telemetry_uid"));
  EXPECT_NE(server->output_so_far().find("Tamselpings telemetry is disabled by user preference"),
            std::string::npos);
}

TEST_F(TelemetryProcessTest, WithoutAnEndpointPingsStayOffAndNothingIsWritten) {
  auto server = start({"TAMSELPINGS_SERVER_URL=", "TAMSELPINGS_SECRET=" + SERVER_KEY});
  expect_ok_answer(R"({"eventType": "clicked", "payload": null})");
  shut_down(*server);
  const std::string output = server->output_so_far();
  EXPECT_NE(output.find("Tamselpings telemetry is off: this build has no collection endpoint"),
            std::string::npos);
  EXPECT_EQ(output.find("Tamselpings tracking event"), std::string::npos);
  // Differs from the first test, where a start with an endpoint creates both files.
  EXPECT_FALSE(std::filesystem::exists(base_folder_ / "telemetry_config.json"));
  EXPECT_FALSE(std::filesystem::exists(base_folder_ / "telemetry_uid"));
}

TEST_F(TelemetryProcessTest, AUserIdFileThatCannotBeWrittenLeavesPingsOffAndTheServerStarts) {
  // A folder of that name makes opening the file for writing fail even for root, whom permission
  // bits would not stop.
  std::filesystem::create_directories(base_folder_ /
                                      "telemetry_uid");  // a folder where the file belongs
  auto stub = collector();
  auto server = start(ping_env(*stub));
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  expect_ok_answer(R"({"eventType": "clicked"})");
  shut_down(*server);
  EXPECT_TRUE(stub->posts().empty());
  EXPECT_NE(
      server->output_so_far().find("Tamselpings telemetry is off: the user id could not be stored"),
      std::string::npos);
}

}  // namespace
}  // namespace quiltra::server
