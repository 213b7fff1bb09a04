// One start of the built `quiltra` program with two synthetic cameras, taken through a camera
// group's whole cycle: the group applied over a keep-alive connection (no worker holds the
// listening socket or that connection), a websocket that stays open while the group is closed and
// opened again (the new group's images follow at once), a take recorded meanwhile (every video has
// its timestamps on the playback routes), a synchronisation job ended by closing the pipelines
// (its last record says it was stopped), and the server killed while a worker runs (its port is
// free at once).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/system/kill_process_on_port.h"
#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The inodes of the TCP sockets on PORT (local side) in `state`, and, when `remote_port` is given,
// connected to that port.
std::set<std::string> port_socket_inodes(int state, int remote_port = -1) {
  std::set<std::string> inodes;
  for (const auto& socket : runtime::tcp_socket_entries()) {
    if (socket.local_port == PORT && socket.state == state &&
        (remote_port < 0 || socket.remote_port == remote_port)) {
      inodes.insert(std::to_string(socket.inode));
    }
  }
  return inodes;
}

// The inodes of the sockets a process holds.
std::set<std::string> held_socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// One HTTP/1.1 exchange on an open connection that stays open (keep-alive), as a browser's.
testing::ClientResponse keep_alive_request(int fd, const std::string& method,
                                           const std::string& target, const std::string& body) {
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(PORT) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[65536];
  while (true) {
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto parsed = testing::parse_answer(answer);
      const auto length = parsed.headers.find("content-length");
      if (length == parsed.headers.end() || parsed.body.size() >= std::stoul(length->second))
        return parsed;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return testing::parse_answer(answer);
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

int local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The process's state letter ('Z' for a zombie); 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Whether every thread of the process has ended, and with it every descriptor it held: its first
// thread waits as a zombie (or is gone) and no other thread is left.
bool ended_whole(pid_t pid) {
  const char state = process_state(pid);
  if (state == 0) return true;
  if (state != 'Z') return false;
  std::error_code error;
  const auto threads = fs::path("/proc") / std::to_string(pid) / "task";
  return std::distance(fs::directory_iterator(threads, error), fs::directory_iterator()) <= 1;
}

class GroupCycleProcessTest : public WebsocketClientProcessTest {
 protected:
  void SetUp() override {
    WebsocketClientProcessTest::SetUp();
    if (IsSkipped()) return;
    home_ = base_folder_ / "home";
    temp_ = base_folder_ / "tmp";
    gate_ = base_folder_ / "gate";
    for (const fs::path& folder : {home_, temp_, gate_}) fs::create_directories(folder);
  }

  fs::path home_;
  fs::path temp_;
  fs::path gate_;  // holds a synchronisation job at its probing stage
};

// Camera settings of both cameras at `fps`.
Json configs_at(double fps) {
  return synthetic_camera_configs([fps](Json& configs) {
    for (auto& [id, config] : configs.items()) config["framerate"] = fps;
  });
}

TEST_F(GroupCycleProcessTest, WorkersHoldNoSocketTheWebsocketFollowsANewGroupAndJobsEndSaying) {
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=2", "HOME=" + home_.string(),
                       "TMPDIR=" + temp_.string(), "QUILTRA_TASK_STAGE_GATE=" + gate_.string()});

  // The group applied over a keep-alive connection, at a high rate so that its frame numbers run
  // ahead of the next group's: no worker holds the listening socket or that connection.
  const int connection = testing::connect_loopback(PORT);
  ASSERT_GE(connection, 0);
  const auto applied = keep_alive_request(connection, "POST", "/tamselcam/camera/group/apply",
                                          Json{{"camera_configs", configs_at(200.0)}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  const auto listening = port_socket_inodes(runtime::TCP_LISTEN_STATE);
  const auto accepted =
      port_socket_inodes(runtime::TCP_ESTABLISHED_STATE, local_port_of(connection));
  ASSERT_FALSE(listening.empty());
  ASSERT_EQ(accepted.size(), 1u);
  const auto server_sockets = held_socket_inodes(server->pid());
  for (const auto& inode : listening)
    EXPECT_TRUE(server_sockets.contains(inode)) << "the server listens on " << inode;
  EXPECT_TRUE(server_sockets.contains(*accepted.begin()));
  const auto workers = children_of(server->pid());
  EXPECT_GE(workers.size(), 2u) << "a capture worker per camera";
  for (pid_t worker : workers) {
    const auto held = held_socket_inodes(worker);
    for (const auto& inode : listening)
      EXPECT_FALSE(held.contains(inode)) << "worker " << worker << " holds the port";
    EXPECT_FALSE(held.contains(*accepted.begin()))
        << "worker " << worker << " holds the client's connection";
  }
  // The connection serves the next request.
  EXPECT_EQ(keep_alive_request(connection, "GET", "/health", "").status, 200);
  ::close(connection);

  // One websocket throughout: a few hundred frames acknowledged, the group closed and opened again
  // at 30 fps, and the new group's images within 2 s; then a take of the new group.
  const Json reopened_configs = configs_at(30.0);
  const Json report = run_websocket_client(
      {{"steps",
        {{{"waitFor", "frame"}, {"timeout", 30000}},
         {{"autoAck", true}},
         {{"waitFor",
           {{"message_type", "frontend_payload"}, {"frame_number", {{"$atLeast", 300}}}}},
          {"timeout", 60000}},
         {{"http", {{"method", "DELETE"}, {"path", "/tamselcam/camera/group/close/all"}}}},
         {{"http",
           {{"method", "POST"},
            {"path", "/tamselcam/camera/group/apply"},
            {"body", {{"camera_configs", reopened_configs}}}}}},
         {{"waitFor", "frame"}, {"timeout", 2000}},
         {{"http",
           {{"method", "POST"},
            {"path", "/tamselcam/camera/group/all/record/start"},
            {"body", {{"recording_name", "cycle_take"}, {"recording_directory", "~/takes"}}}}}},
         {{"frames", 10}, {"timeout", 30000}},
         {{"http", {{"method", "GET"}, {"path", "/tamselcam/camera/group/all/record/stop"}}}},
         {{"close", 1000}}}}});
  const Json& events = events_of(report);
  std::vector<Json> answers;
  std::vector<bool> waits_found;
  std::string new_group;
  std::int64_t first_new_frame = -1;
  for (const auto& event : events) {
    if (event["kind"] == "http") answers.push_back(event);
    if (event["kind"] == "waited") waits_found.push_back(event["found"].get<bool>());
    if (answers.size() == 2 && first_new_frame < 0 && event.value("message_type", "") == "frontend_payload") {
      new_group = event["json"]["camera_group_id"];
      first_new_frame = event["json"]["frame_number"];
    }
  }
  ASSERT_EQ(answers.size(), 4u) << report.dump().substr(0, 3000);
  for (const auto& answer : answers) EXPECT_EQ(answer["status"], 200) << answer.dump();
  ASSERT_EQ(waits_found.size(), 4u);
  EXPECT_TRUE(waits_found[1]) << "frames numbered 300 and beyond";
  EXPECT_TRUE(waits_found[2]) << "no image of the new group within 2 s on the open websocket";
  EXPECT_TRUE(waits_found[3]) << "frames while the take records";
  EXPECT_EQ(new_group, answers[1]["answer"]["group_id"]);
  EXPECT_LT(first_new_frame, 300) << "the new group numbers its frames from 0 again";

  // Every video of the take has its timestamps on the three routes.
  const fs::path take = home_ / "takes" / "cycle_take";
  ASSERT_EQ(answers[3]["answer"][0]["recording_path"], take.string());
  const std::string recording = "/quiltra/playback/cycle_take";
  const std::string parent = "?recording_parent_directory=" + (home_ / "takes").string();
  const auto videos = testing::http_request(PORT, "GET", recording + "/videos" + parent);
  ASSERT_EQ(videos.status, 200) << videos.body;
  std::vector<std::string> video_ids;
  const Json sources = videos.json()["sources"];
  for (const auto& video : sources["synchronized"]["videos"])
    video_ids.push_back(video["video_id"]);
  ASSERT_EQ(video_ids.size(), 2u) << videos.body;
  const auto all_answer = testing::http_request(PORT, "GET", recording + "/timestamps" + parent);
  const auto bundle_answer = testing::http_request(PORT, "GET", recording + "/bundle" + parent);
  ASSERT_EQ(all_answer.status, 200) << all_answer.body;
  ASSERT_EQ(bundle_answer.status, 200) << bundle_answer.body.substr(0, 2000);
  const Json all = all_answer.json();
  const Json bundle = bundle_answer.json();
  EXPECT_EQ(all["warnings"], Json::array()) << all_answer.body.substr(0, 2000);
  for (const auto& id : video_ids) {
    SCOPED_TRACE(id);
    const auto one =
        testing::http_request(PORT, "GET", recording + "/videos/" + id + "/timestamps" + parent);
    ASSERT_EQ(one.status, 200);
    const Json summary = one.json();
    const std::string camera =
        id.substr(id.find(".id-") + 4, id.find(".idx-") - id.find(".id-") - 4);
    EXPECT_EQ(summary["file"], "cycle_take.camera" + camera + ".timestamps.csv") << one.body;
    EXPECT_EQ(summary["headers"][2], "timestamp.from_recording_start.sec") << one.body;
    EXPECT_GE(summary["row_count"].get<int>(), 2);
    const Json& values = all["timestamps"][id];
    ASSERT_EQ(values.size(), summary["row_count"].get<std::size_t>());
    EXPECT_GT(values.back().get<double>(), values[0].get<double>());
    EXPECT_EQ(bundle["timestamps"]["timestamps"][id], values);
  }

  // A synchronisation job of the take's videos, held running, ended by closing the pipelines: its
  // last record says it was stopped.
  std::ofstream(gate_ / "probing.hold").put('\n');
  std::vector<std::string> video_paths;
  for (const auto& entry : fs::directory_iterator(take / "synchronized_videos")) {
    if (entry.is_regular_file()) video_paths.push_back(entry.path().string());
  }
  auto start_job = [&] {
    const auto started =
        post("/quiltra/mocap/recording/synchronize", {{"videoPaths", video_paths}});
    EXPECT_EQ(started.status, 201) << started.body;
    const std::string job = started.json().value("job_id", "");
    EXPECT_TRUE(poll_until([&] { return fs::exists(gate_ / (job + ".probing.reached")); }, 60s))
        << job;
    return job;
  };
  const std::string closed_job = start_job();
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/quiltra/mocap/recording/synchronize/" + closed_job)
                .status,
            404);
  const Json progress = run_websocket_client(
      {{"steps",
        {{{"waitFor",
           {{"message_type", "sync_progress"}, {"pipeline_id", closed_job}, {"phase", "failed"}}},
          {"timeout", 30000}},
         {{"close", 1000}}}}});
  std::vector<Json> records;
  for (const auto& event : events_of(progress)) {
    if (event.value("message_type", "") == "sync_progress" && event["json"]["pipeline_id"] == closed_job) {
      records.push_back(event["json"]);
    }
  }
  ASSERT_FALSE(records.empty()) << progress.dump().substr(0, 3000);
  EXPECT_EQ(records.front()["phase"], "queued");
  EXPECT_EQ(records.back()["phase"], "failed");
  EXPECT_EQ(records.back()["detail"], "Stopped by user");

  // Killed while a worker runs (a second job, held and stopped so that it cannot end when the
  // server does), the server leaves its port free at once. The cameras are closed first, so no
  // frame ring outlives the server.
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status, 200);
  start_job();
  const auto job_workers = workers_of(server->pid(), "processing.sync_job");
  ASSERT_EQ(job_workers.size(), 1u);
  const pid_t worker = job_workers.front();
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  EXPECT_TRUE(poll_until([&] { return ended_whole(server->pid()); }, 30s));
  EXPECT_NE(process_state(worker), 0) << "the worker outlives the server";
  EXPECT_TRUE(port_is_free()) << "the port is held after the server's end";
  ::kill(worker, SIGKILL);
  EXPECT_FALSE(still_running_after_wait(worker));
  server->wait_for_exit();
}

}  // namespace
}  // namespace quiltra::server
