// The live pipeline of the built `quiltra` program with the MediaPipe tracker: three synthetic
// cameras, MediaPipe's bundles (scripts/install-deps) and the RTMPose stand-in models on a
// loopback host. Frames and skeletons reach a websocket client with MediaPipe in the central
// inference node and in the camera nodes; switching detectors back and forth leaves the server as
// it was with each; camera nodes as threads rebuild their trackers side by side without harming
// each other; a bad bundle or a failing host is refused with its cause while the running pipeline
// goes on, and nothing of it stays in the model cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "processing/testing/tracking_model_server.h"
#include "runtime/system/subprocess.h"
#include "server/app/mediapipe_bundles.h"
#include "server/app/process_test_support.h"
#include "source_dir.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using processing::test_support::TrackingModelServer;

std::vector<std::string> mediapipe_urls() {
  std::vector<std::string> urls = {tracking::HAND_MODEL_URL, tracking::FACE_MODEL_URL};
  for (const auto& [complexity, url] : tracking::POSE_MODEL_URLS) urls.push_back(url);
  return urls;
}

Json with_detector(const std::string& type) {
  return {{"camera_node_config", {{"detector_type", type}}}};
}

// What the server holds: its threads, descriptors, workers and shared-memory blocks. Blocks count
// by number and size, not name: a replaced node's queues are new blocks with new random names.
struct ServerHoldings {
  std::size_t threads = 0, descriptors = 0;
  std::vector<std::string> workers;
  std::size_t blocks = 0;
  std::uintmax_t block_bytes = 0;
  bool operator==(const ServerHoldings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ServerHoldings& f) {
  out << f.threads << " threads, " << f.descriptors << " descriptors, workers";
  for (const auto& worker : f.workers) out << " " << worker;
  return out << ", " << f.blocks << " shared-memory blocks of " << f.block_bytes << " bytes";
}

ServerHoldings holdings_of(pid_t server) {
  ServerHoldings f{thread_count(server), proc_entries(server, "fd"), {}, 0, 0};
  for (pid_t child : children_of(server)) f.workers.push_back(worker_entry_of(child));
  std::sort(f.workers.begin(), f.workers.end());
  const std::string prefix = "quiltra." + std::to_string(server) + ".";
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    std::error_code gone;  // a block may go while it is counted
    const auto bytes = entry.file_size(gone);
    if (!gone && entry.path().filename().string().starts_with(prefix)) {
      ++f.blocks;
      f.block_bytes += bytes;
    }
  }
  return f;
}

ServerHoldings steady_holdings(pid_t server) {
  return steady_reading([server] { return holdings_of(server); });
}

// Every file below `folder`, relative to it; the caches' download locks left out.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() != ".lock") {
      files.push_back(it->path().lexically_relative(folder).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class LiveMediapipeProcessTest : public WebsocketClientProcessTest {
 protected:
  void SetUp() override {
    WebsocketClientProcessTest::SetUp();
    if (IsSkipped()) return;
    if (const auto problem = mediapipe_problem()) GTEST_SKIP() << *problem;
    home_ = base_folder_ / "home";
    fs::create_directories(home_);
    models_.emplace();
    serve_good_bundles();
  }

  // MediaPipe's real bundles in place of the model host's placeholders.
  void serve_good_bundles() const {
    for (const auto& url : mediapipe_urls()) {
      fs::create_directories(models_->served_file(url).parent_path());
      fs::copy_file(local_bundle(url), models_->served_file(url),
                    fs::copy_options::overwrite_existing);
    }
  }

  std::unique_ptr<ServerProcess> start_server(int cameras = 3) {
    return start({"QUILTRA_SYNTHETIC_CAMERAS=" + std::to_string(cameras), "HOME=" + home_.string(),
                  "QUILTRA_MODEL_BASE_URL=" + models_->base_url()});
  }

  std::vector<pid_t> pipeline_nodes(pid_t server) const {
    auto workers = workers_of(server, "processing.realtime.");
    std::sort(workers.begin(), workers.end());
    return workers;
  }

  fs::path home_;
  std::optional<TrackingModelServer> models_;
};

TEST_F(LiveMediapipeProcessTest, SkeletonsComeFromEitherDetectorAndSwitchingKeepsTheFootprint) {
  auto server = start_server();
  auto applied = post_apply({{"cameraConfigs", synthetic_camera_configs()},
                             {"realtimeConfig", with_detector("rtmpose")}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();

  // Central inference: each switch replaces the inference node of the same pipeline (an apply
  // answers once the new node is ready, so a 200 means MediaPipe's tracker was built).
  std::map<std::string, ServerHoldings> footprints{{"rtmpose", steady_holdings(server->pid())}};
  for (const std::string type : {"mediapipe", "rtmpose", "mediapipe"}) {
    SCOPED_TRACE(type);
    auto switched = post_apply({{"realtimeConfig", with_detector(type)}});
    ASSERT_EQ(switched.status, 200) << switched.body;
    EXPECT_EQ(switched.json()["pipeline_id"], pipeline_id);
    ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
    const ServerHoldings now = steady_holdings(server->pid());
    const auto [known, fresh] = footprints.try_emplace(type, now);
    if (!fresh) {
      EXPECT_EQ(now, known->second);
    }
  }

  // MediaPipe in each camera node.
  ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  Json per_camera = with_detector("mediapipe");
  per_camera["use_centralized_inference"] = false;
  auto camera_nodes = post_apply({{"realtimeConfig", per_camera}});
  ASSERT_EQ(camera_nodes.status, 200) << camera_nodes.body;
  EXPECT_TRUE(skeletons_arrive(camera_nodes.json()["pipeline_id"])) << server->output_so_far();

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Camera nodes as threads of the server, each with its own MediaPipe tracker, rebuild their
// trackers side by side on every change of the pose model: each build makes a session (whose GPU
// probe makes a trial landmarker) and the landmarkers, none of which may fail for want of a GPU
// context because of another's, which would end the pipeline.
TEST_F(LiveMediapipeProcessTest, CameraThreadsRebuildTheirTrackersSideBySide) {
  constexpr int CAMERAS = 4;
  constexpr int CHANGES = 60;
  auto server = start_server(CAMERAS);
  const auto config = [](const std::string& complexity) {
    return Json{{"use_centralized_inference", false},
                {"camera_node_config",
                 {{"worker_mode", "thread"},
                  {"detector_type", "mediapipe"},
                  {"mediapipe_model_complexity", complexity}}}};
  };
  auto applied = post_apply(
      {{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", config("lite")}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id, CAMERAS)) << server->output_so_far();
  for (int change = 1; change <= CHANGES; ++change) {
    const auto changed = post_apply({{"realtimeConfig", config(change % 2 ? "full" : "lite")}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json()["pipeline_id"], pipeline_id);
  }
  EXPECT_TRUE(skeletons_arrive(pipeline_id, CAMERAS)) << server->output_so_far();

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
  const std::string log = server->output_so_far();
  EXPECT_EQ(log.find("Could not create a GPU context"), std::string::npos) << log;
  EXPECT_EQ(log.find("ending the pipeline"), std::string::npos) << log;
}

struct BadBundle {
  const char* name;
  const char* damage;              // damaged_bundle.py's damage, or "host_fails"
  std::vector<std::string> cause;  // parts of the answer that name the cause
};

TEST_F(LiveMediapipeProcessTest, ABadBundleIsRefusedWithItsCauseAndTheRunningPipelineGoesOn) {
  // The live tracker's bundle ("lite"), damaged in each way on the host.
  const std::string url = tracking::POSE_MODEL_URLS.at("lite");
  const fs::path served = models_->served_file(url);
  const std::vector<BadBundle> bad = {
      {"MissingMember", "missing_member", {"has no member 'pose_landmarks_detector.tflite'"}},
      {"TruncatedNetwork", "truncated", {"pose_landmarks_detector.tflite", "damaged TFLite model"}},
      {"ScrambledNetwork", "scrambled", {"pose_landmarks_detector.tflite", "damaged TFLite model"}},
      {"UnknownOperator",
       "unknown_operator",
       {"pose_landmarks_detector.tflite", "unsupported TFLite operator 'builtin code 30'"}},
      {"HostFails", "host_fails", {"404", "pose_landmarker_lite.task"}},
  };
  auto server = start_server();
  auto applied = post_apply({{"cameraConfigs", synthetic_camera_configs()},
                             {"realtimeConfig", with_detector("rtmpose")}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string pipeline_id = applied.json()["pipeline_id"];
  ASSERT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();
  const auto nodes = pipeline_nodes(server->pid());
  const auto cache_before = files_below(home_);

  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    if (std::string(c.damage) == "host_fails") {
      fs::remove(served);
    } else {
      const auto made = runtime::run_program(std::vector<std::string>{
          "/usr/bin/python3",
          (fs::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/damaged_bundle.py").string(),
          local_bundle(url).string(), c.damage, "pose_landmarks_detector.tflite", served.string()});
      ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    }
    auto refused = post_apply({{"realtimeConfig", with_detector("mediapipe")}});
    EXPECT_EQ(refused.status, 500) << refused.body;
    for (const std::string& part : c.cause) {
      EXPECT_NE(refused.body.find(part), std::string::npos) << refused.body;
    }
    EXPECT_NE(refused.body.find("could not construct tracker/session for MediaPipe"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(pipeline_nodes(server->pid()), nodes) << "the running nodes were replaced";
    EXPECT_EQ(files_below(home_), cache_before) << "the bad bundle stayed in the cache";
    EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  }
  EXPECT_TRUE(skeletons_arrive(pipeline_id)) << "the running pipeline stopped";

  // The good bundle back on the host: the same request now switches the running pipeline.
  serve_good_bundles();
  auto switched = post_apply({{"realtimeConfig", with_detector("mediapipe")}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.json()["pipeline_id"], pipeline_id);
  EXPECT_TRUE(skeletons_arrive(pipeline_id)) << server->output_so_far();

  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

}  // namespace
}  // namespace quiltra::server
