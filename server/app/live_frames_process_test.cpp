// Live frames of the built `quiltra` program reach acknowledging websocket clients (npm "ws" under
// node) whatever the order in which the aggregator hands a result over and the server takes it:
// the aggregator is held right after it put a result (the server's stage gate,
// QUILTRA_TASK_STAGE_GATE) until the server has taken and sent it; afterwards frames keep coming,
// and the server's main process sleeps while none come.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "testing/file_text.h"
#include "testing/processor_use.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The frame numbers the clients logged so far.
std::set<std::int64_t> logged_frames(const fs::path& log) {
  std::set<std::int64_t> frames;
  std::ifstream in(log);
  for (std::int64_t frame = 0; in >> frame;) frames.insert(frame);
  return frames;
}

class LiveFramesProcessTest : public WebsocketClientProcessTest {
 protected:
  void SetUp() override {
    WebsocketClientProcessTest::SetUp();
    if (IsSkipped()) return;
    gate_ = base_folder_ / "gate";
    fs::create_directories(gate_);
  }

  fs::path gate_;
};

TEST_F(LiveFramesProcessTest, FramesKeepComingWhenTheServerTakesAResultBeforeItIsAnnounced) {
  const auto home = base_folder_ / "home";
  fs::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string(),
                       "QUILTRA_TASK_STAGE_GATE=" + gate_.string()});
  auto applied =
      post_apply({{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", CHARUCO_ONLY}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];

  // Three clients that acknowledge every frame, until the server shuts down.
  const fs::path frame_log = base_folder_ / "frames.log";
  const Json plan{{"mode", "hold"},
                  {"clients", 3},
                  {"seconds", 600},
                  {"autoAck", true},
                  {"frameLog", frame_log.string()}};
  const std::vector<std::string> argv{
      "node", (fs::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/websocket_client.mjs").string(),
      NODE_MODULES.string(), plan.dump()};
  auto clients = runtime::Subprocess::spawn(argv);
  ASSERT_TRUE(poll_until([&] { return logged_frames(frame_log).size() >= 10; }))
      << server->output_so_far();

  const fs::path hold = gate_ / "aggregator_publish.hold";
  const fs::path reached = gate_ / (pipeline_id + ".aggregator_publish.reached");
  for (int window = 0; window < 3; ++window) {
    SCOPED_TRACE("window " + std::to_string(window));
    fs::remove(reached);
    std::ofstream(hold).flush();
    // The aggregator has put frame `held` and waits before announcing it.
    ASSERT_TRUE(poll_until([&] { return !test_helpers::read_file(reached).empty(); }));
    const std::int64_t held = std::stoll(test_helpers::read_file(reached));
    // The server takes and sends it meanwhile.
    ASSERT_TRUE(poll_until([&] { return logged_frames(frame_log).contains(held); }))
        << "frame " << held << " was not sent while the aggregator held";
    // With the cameras paused nothing new comes once the aggregator goes on and announces it.
    ASSERT_EQ(testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/pause_unpause").body,
              "true");
    fs::remove(hold);

    // The main process sleeps while nothing comes (a spinning relay costs a whole core and
    // thousands of wake-ups per second).
    std::this_thread::sleep_for(200ms);  // the announcement and the pause's log records pass
    const auto before = test_helpers::process_processor_use(server->pid());
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto used = test_helpers::process_processor_use(server->pid()) - before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double share = used.seconds / seconds;
    const double runs = used.runs / seconds;
    EXPECT_LT(share, 0.25) << "of a core in the quiet second";
    EXPECT_LT(runs, 1500) << "wake-ups per second in the quiet second";

    // Resumed, the aggregator asks for frames again and the clients get them.
    ASSERT_EQ(testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/pause_unpause").body,
              "true");
    ASSERT_TRUE(poll_until([&] {
      const auto frames = logged_frames(frame_log);
      return !frames.empty() && *frames.rbegin() > held + 3;
    })) << "no frames after the window";
  }

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
  ASSERT_TRUE(clients.drain_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(clients.wait(), 0) << clients.stderr_text();
  const Json report = Json::parse(last_line(clients.stdout_text()));
  for (const auto& opened : report["opened"]) EXPECT_TRUE(opened.get<bool>());
}

}  // namespace
}  // namespace quiltra::server
