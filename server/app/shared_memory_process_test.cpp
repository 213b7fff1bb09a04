// Two servers of the built `quiltra` program on one machine, sharing /dev/shm: the second runs in
// PID, mount and network namespaces of its own (a container; a network of its own lets it take the
// port too), where the first's pid names no process. The second's start and stop leave every
// shared-memory block of the first, which goes on streaming, closes its pipeline and starts
// another. A server whose /dev/shm is smaller than its cameras' frame rings refuses camera groups
// and live pipelines naming the room, runs on, and makes them once there is room.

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

// A /dev/shm too small for the frame rings (64 MiB, as many containers give; just under one ring;
// two and a half rings for three cameras) refuses a camera group and a live apply with the size
// needed and the room left; nothing of them is left in /dev/shm, nothing stops the server, and the
// same applies are made once there is room.
TEST_F(QuiltraProcessTest, ASmallDevShmRefusesFrameRingsNamingTheRoomAndTheServerRunsOn) {
  const auto nsenter = runtime::find_program_on_path("nsenter");
  if (!nsenter) GTEST_SKIP() << "nsenter (util-linux) is needed";
  const auto private_dev_shm = private_dev_shm_launcher("64m");
  if (!private_dev_shm)
    GTEST_SKIP() << "no /dev/shm of the server's own here (unshare, a tmpfs in a user namespace)";
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3"}, *private_dev_shm);
  const pid_t pid = server->pid();
  const auto resize_dev_shm = [&](const std::string& size) {
    const auto resized = runtime::run_program(std::vector<std::string>{
        nsenter->string(), "-t", std::to_string(pid), "-U", "-m", "--preserve-credentials", "--",
        "mount", "-o", "remount,size=" + size, "/dev/shm"});
    ASSERT_EQ(resized.exit_code, 0) << resized.stderr_text;
  };
  const auto blocks_before = own_dev_shm(pid);
  const Json three_cameras = synthetic_camera_configs();
  const Json& first_camera = three_cameras.begin().value();
  const Json one = {{first_camera["camera_id"].get<std::string>(), first_camera}};

  const auto expect_refused = [&](const testing::ClientResponse& answer) {
    EXPECT_EQ(answer.status, 500) << answer.body;
    for (const char* part : {"Not enough shared memory: /quiltra.", " needs ", " bytes (",
                             " MiB) are left in /dev/shm"}) {
      EXPECT_NE(answer.body.find(part), std::string::npos) << answer.body;
    }
    // The failure's handling is over once its capture workers have ended and its blocks are gone.
    EXPECT_TRUE(poll_until([&] { return workers_of(pid, "camera.capture_worker").empty(); }, 60s))
        << "the refused group's capture workers ended";
    EXPECT_TRUE(poll_until([&] { return own_dev_shm(pid) == blocks_before; }, 30s));
    EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  };
  const auto refuse_both = [&](const Json& configs) {
    {
      SCOPED_TRACE("camera group");
      expect_refused(post("/tamselcam/camera/group/apply", {{"camera_configs", configs}}));
    }
    {
      SCOPED_TRACE("live pipeline");
      const auto answer =
          post_apply({{"cameraConfigs", configs}, {"realtimeConfig", CHARUCO_ONLY}});
      expect_refused(answer);
      EXPECT_NE(answer.body.find("Error when processing `pipeline/connect` request: OSError - "),
                std::string::npos)
          << answer.body;
    }
  };
  {
    SCOPED_TRACE("64 MiB, three cameras");
    refuse_both(three_cameras);
  }
  {
    SCOPED_TRACE("just under one ring, one camera");
    resize_dev_shm("1023m");
    refuse_both(one);
  }
  {
    SCOPED_TRACE("two and a half rings, three cameras");
    resize_dev_shm("2560m");
    refuse_both(three_cameras);
  }
  // A refusal that stopped the system would end the server within a second or two.
  const std::size_t after_refusals = server->output_so_far().size();
  EXPECT_FALSE(server->wait_for_output("triggering parent shutdown", after_refusals, 10s))
      << server->output_so_far().substr(after_refusals);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);

  resize_dev_shm("6g");
  const auto group = post("/tamselcam/camera/group/apply", {{"camera_configs", three_cameras}});
  EXPECT_EQ(group.status, 200) << group.body;
  const auto live =
      post_apply({{"cameraConfigs", three_cameras}, {"realtimeConfig", CHARUCO_ONLY}});
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
