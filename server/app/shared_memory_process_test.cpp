// Two servers of the built `quiltra` program on one machine, sharing /dev/shm: the second runs in
// PID, mount and network namespaces of its own (a container; a network of its own lets it take the
// port too), where the first's pid names no process. The second's start and stop leave every
// shared-memory block of the first, which goes on streaming, closes its pipeline and starts
// another. A server whose /dev/shm is smaller than a camera's frame ring refuses camera groups and
// live pipelines naming the room, and runs on.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::set<std::string> shared_memory_names_of(pid_t server) {
  const std::string prefix = "quiltra." + std::to_string(server) + ".";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.insert(std::move(name));
  }
  return names;
}

class SharedMemoryProcessTest : public WebsocketClientProcessTest {
 protected:
  void SetUp() override {
    WebsocketClientProcessTest::SetUp();
    if (IsSkipped()) return;
    const auto unshare = runtime::find_program_on_path("unshare");
    if (!unshare) GTEST_SKIP() << "unshare (util-linux) is needed for the second server";
    unshare_ = unshare->string();
    home_ = base_folder_ / "home";
    fs::create_directories(home_);
  }

  std::string unshare_;
  fs::path home_;
};

TEST_F(SharedMemoryProcessTest, AServerInAnotherPidNamespaceLeavesTheBlocksOfARunningServer) {
  auto first = start({"QUILTRA_SYNTHETIC_CAMERAS=2", "HOME=" + home_.string()});
  auto applied =
      post_apply({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const fs::path frame_log = base_folder_ / "frames.log";
  const Json plan{{"mode", "hold"},
                  {"clients", 1},
                  {"seconds", 600},
                  {"autoAck", true},
                  {"frameLog", frame_log.string()}};
  const std::vector<std::string> argv{
      "node", (fs::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/websocket_client.mjs").string(),
      NODE_MODULES.string(), plan.dump()};
  auto client = runtime::Subprocess::spawn(argv);
  ASSERT_TRUE(poll_until([&] { return logged_frame_count(frame_log) >= 10; }))
      << first->output_so_far();
  const auto blocks = shared_memory_names_of(first->pid());
  ASSERT_GT(blocks.size(), 2u) << "the live pipeline's blocks";

  // A user namespace of its own lets the test make the others without privileges.
  const fs::path second_base = base_folder_ / "second";
  fs::create_directories(second_base);
  ServerProcess second(second_base, {"HOME=" + home_.string()},
                       {unshare_, "--user", "--map-root-user", "--pid", "--fork", "--kill-child",
                        "--mount-proc", "--net"});
  ASSERT_TRUE(second.wait_for_output("started successfully", 0, std::chrono::seconds(180)))
      << second.output_so_far();
  const auto inside = children_of(second.pid());
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(::kill(inside[0], SIGTERM), 0);
  EXPECT_EQ(second.wait_for_exit(), 0) << second.output_so_far();
  EXPECT_EQ(last_line(second.output_so_far()), "Done!");

  for (const auto& name : blocks) EXPECT_TRUE(fs::exists("/dev/shm/" + name)) << name;
  const std::size_t after_second = logged_frame_count(frame_log);
  EXPECT_TRUE(poll_until([&] { return logged_frame_count(frame_log) >= after_second + 10; }))
      << "no frames after the second server's stop";

  // Workers of a new pipeline open their blocks.
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  const std::size_t after_close = logged_frame_count(frame_log);
  applied =
      post_apply({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(poll_until([&] { return logged_frame_count(frame_log) >= after_close + 10; }))
      << first->output_so_far();
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*first);
  EXPECT_TRUE(client.drain_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(client.wait(), 0) << client.stderr_text();
}

// A /dev/shm of 64 MiB, as many containers give, is smaller than one camera's frame ring: a camera
// group and a live apply are refused with the size needed and the room left, nothing of them is
// left in /dev/shm, and the server runs on.
TEST_F(QuiltraProcessTest, ASmallDevShmRefusesFrameRingsNamingTheRoomAndTheServerRunsOn) {
  const auto private_dev_shm = private_dev_shm_launcher("64m");
  if (!private_dev_shm)
    GTEST_SKIP() << "no /dev/shm of the server's own here (unshare, a tmpfs in a user namespace)";
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"}, *private_dev_shm);
  const pid_t pid = server->pid();
  const auto blocks_before = own_dev_shm(pid);
  const Json configs = synthetic_camera_configs();

  const auto expect_refused = [&](const testing::ClientResponse& answer) {
    EXPECT_EQ(answer.status, 500) << answer.body;
    for (const char* part : {"Not enough shared memory: /quiltra.", " needs ", " bytes (",
                             " MiB) are left in /dev/shm"}) {
      EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(poll_until([&] { return workers_of(pid, "camera.capture_worker").empty(); }, 60s))
        << "the refused group's capture workers ended";
    EXPECT_EQ(own_dev_shm(pid), blocks_before);
    EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  };
  {
    SCOPED_TRACE("camera group");
    expect_refused(post("/tamselcam/camera/group/apply", {{"camera_configs", configs}}));
  }
  {
    SCOPED_TRACE("live pipeline");
    const auto answer = post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
    expect_refused(answer);
    EXPECT_NE(answer.body.find("Error when processing `pipeline/connect` request: OSError - "),
              std::string::npos)
        << answer.body;
  }
  const auto state = testing::http_request(PORT, "GET", "/health");
  EXPECT_EQ(state.status, 200);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
