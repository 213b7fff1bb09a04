// A seeded random sequence of live changes on the built `quiltra` program (two synthetic cameras,
// stand-in models from a loopback host, a /dev/shm of its own): detector and point thresholds,
// camera nodes switched between processes and threads, model changes while the model host fails
// now and then, ChArUco tracking on and off, the camera group closed and applied again, with a
// lowered open-files limit or a /dev/shm filled nearly up injected now and then. After each change
// the server answers, a 200 was made (the nodes are those of the configuration, skeletons come
// from them), frames keep reaching two websocket clients that acknowledge them (one at once, one
// as a browser that draws each image first, at display sizes), no frame was answered twice, and
// the server holds what a fresh pipeline of that configuration holds. A change
// is refused only for what was injected (no room, no descriptors, the model host failing); the
// sequence then waits until the refusal's handling is over and asks again.
//
// The test runs 40 changes of one seed (a CI run's share; bench/live_soak makes long runs);
// QUILTRA_LIVE_SOAK_SEED, QUILTRA_LIVE_SOAK_CHANGES and
// QUILTRA_LIVE_SOAK_MINUTES (changes until that time is over) run others, and
// QUILTRA_LIVE_SOAK_DEV_SHM_MIB sets the size of the server's /dev/shm (bench/live_soak). A failure
// names the seed and the step.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "processing/testing/tracking_model_server.h"
#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"

namespace quiltra::server::live_soak {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int CAMERAS = 2;
constexpr std::uint64_t MIB = 1 << 20;
// The cameras' rings (1 GiB each) and room for the group's other blocks.
constexpr std::uint64_t DEV_SHM_MIB = CAMERAS * 1024 + 1024;
const char* const FILLER = "live-soak-filler";
const std::array<const char*, 3> MODELS = {"rtmw-x-l_256x192", "rtmw-x-l_384x288",
                                           "rtmw-l-m_256x192"};

std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::stoull(text);
}

// What the live configuration sets; thresholds in thousandths.
struct Settings {
  bool threads = false;
  bool charuco = true;
  std::string model = MODELS[0];
  int detector_threshold = 3;
  int point_threshold = 3;

  Json to_json() const {
    return {{"camera_node_config",
             {{"worker_mode", threads ? "thread" : "process"},
              {"charuco_tracking_enabled", charuco},
              {"rtmpose_model_name", model},
              {"rtmpose_confidence_threshold", detector_threshold / 1000.0},
              {"confidence_threshold", point_threshold / 1000.0}}}};
  }
  // What a fresh pipeline's footprint depends on.
  std::pair<bool, bool> shape() const { return {threads, charuco}; }
};

// What the server holds: its shared-memory blocks (sizes), threads, descriptors and workers.
struct Footprint {
  std::vector<std::uintmax_t> block_sizes;
  std::size_t threads = 0, descriptors = 0;
  std::vector<std::string> workers;
  bool operator==(const Footprint&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  out << f.block_sizes.size() << " blocks (";
  for (auto size : f.block_sizes) out << size << " ";
  out << "bytes), " << f.threads << " threads, " << f.descriptors << " descriptors, workers";
  for (const auto& worker : f.workers) out << " " << worker;
  return out;
}

std::vector<std::uintmax_t> block_sizes_of(pid_t server) {
  std::vector<std::uintmax_t> sizes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(own_dev_shm_folder(server), error)) {
    if (entry.path().filename() != FILLER) sizes.push_back(entry.file_size(error));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

Footprint footprint_of(pid_t server) {
  Footprint f{block_sizes_of(server), thread_count(server), proc_entries(server, "fd"), {}};
  for (pid_t child : children_of(server)) f.workers.push_back(worker_entry_of(child));
  std::sort(f.workers.begin(), f.workers.end());
  return f;
}

Footprint steady_footprint(pid_t server) {
  return steady_reading([server] { return footprint_of(server); });
}

// What a step does.
struct Change {
  enum Kind { DetectorThreshold, PointThreshold, ModeSwitch, Model, Charuco, GroupReapply };
  Kind kind = DetectorThreshold;
  Settings after;
  bool host_fails = false;            // the model host answers 404 and the model cache is emptied
  std::optional<int> descriptors;     // the open-files limit is this many above those open
  std::optional<std::uint64_t> room;  // /dev/shm is filled up to this many bytes before the group

  std::string describe(const Settings& before) const {
    std::ostringstream out;
    switch (kind) {
      case DetectorThreshold:
        out << "rtmpose_confidence_threshold " << after.detector_threshold << "e-3";
        break;
      case PointThreshold:
        out << "confidence_threshold " << after.point_threshold << "e-3";
        break;
      case ModeSwitch:
        out << "worker_mode " << (before.threads ? "thread" : "process") << " -> "
            << (after.threads ? "thread" : "process");
        break;
      case Model:
        out << "rtmpose_model_name " << after.model << (host_fails ? " (model host failing)" : "");
        break;
      case Charuco:
        out << "ChArUco " << (after.charuco ? "on" : "off");
        break;
      case GroupReapply:
        out << "group closed and applied again";
        if (room) out << " (/dev/shm with " << *room / MIB << " MiB left)";
        break;
    }
    if (descriptors) out << " (open-files limit " << *descriptors << " above those open)";
    return out.str();
  }
};

// The sequence of one seed: each change drawn from the seed alone.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : random_(seed) {}

  Change next(const Settings& now) {
    Change change;
    change.after = now;
    const auto pick = draw(100);
    if (pick < 20) {
      change.kind = Change::DetectorThreshold;
      change.after.detector_threshold = other(now.detector_threshold, 1, 40);
    } else if (pick < 30) {
      change.kind = Change::PointThreshold;
      change.after.point_threshold = other(now.point_threshold, 1, 40);
    } else if (pick < 55) {
      change.kind = Change::ModeSwitch;
      change.after.threads = !now.threads;
    } else if (pick < 70) {
      change.kind = Change::Model;
      const auto at = std::find(MODELS.begin(), MODELS.end(), now.model) - MODELS.begin();
      change.after.model = MODELS[(at + 1 + draw(MODELS.size() - 1)) % MODELS.size()];
      change.host_fails = draw(3) == 0;
    } else if (pick < 85) {
      change.kind = Change::Charuco;
      change.after.charuco = !now.charuco;
    } else {
      change.kind = Change::GroupReapply;
      if (draw(3) == 0) change.room = draw(512) * MIB;
    }
    if (draw(8) == 0) change.descriptors = 1 + static_cast<int>(draw(8));
    return change;
  }

 private:
  std::uint64_t draw(std::uint64_t n) { return random_() % n; }
  int other(int now, int low, int high) {
    int value = now;
    while (value == now) value = low + static_cast<int>(draw(high - low + 1));
    return value;
  }

  std::mt19937_64 random_;
};

// Lines of the server's output that show a frame answered twice or the server stopping.
constexpr std::array<const char*, 5> FAULT_LINES = {
    "WRONG FRAME", "global_kill_flag is set", "Unhandled exception in",
    "triggering parent shutdown", "Quiltra API shutting down"};

class LiveChangesSoak : public WebsocketClientProcessTest {
 protected:
  void SetUp() override {
    WebsocketClientProcessTest::SetUp();
    if (IsSkipped()) return;
    const auto dev_shm_mib =
        environment_number("QUILTRA_LIVE_SOAK_DEV_SHM_MIB").value_or(DEV_SHM_MIB);
    launcher_ = private_dev_shm_launcher(std::to_string(dev_shm_mib) + "m");
    if (!launcher_)
      GTEST_SKIP() << "no /dev/shm of the server's own here (unshare, a tmpfs in a user namespace)";
    models_.emplace();  // HOME and the model address with it
    www_ = models_->served_file("http://models/").parent_path();
  }

  void TearDown() override {
    if (server_ && HasFailure()) {
      const std::string output = server_->output_so_far();
      std::cout << "the server's last output:\n"
                << output.substr(output.size() > 20000 ? output.size() - 20000 : 0) << std::endl;
    }
    for (auto& client : held_clients_) client.process.kill();
    if (server_ && is_running(server_->pid())) {
      testing::http_request(PORT, "GET", "/shutdown");
      server_->wait_for_exit();
    }
    server_.reset();
    models_.reset();
    WebsocketClientProcessTest::TearDown();
  }

  pid_t pid() const { return server_->pid(); }

  Json apply_body(const Settings& settings) const {
    return {{"cameraConfigs", camera_configs_}, {"realtimeConfig", settings.to_json()}};
  }

  void close_group() {
    ASSERT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
    ASSERT_EQ(testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status,
              200);
    ASSERT_TRUE(poll_until([&] { return children_of(pid()).empty(); }, 60s))
        << "workers left after the group closed";
    // Only the blocks the server keeps between groups are left.
    if (between_groups_.empty()) return;
    std::vector<std::uintmax_t> left;
    ASSERT_TRUE(poll_until([&] { return (left = block_sizes_of(pid())) == between_groups_; }, 30s))
        << ::testing::PrintToString(left) << " left after the group closed, "
        << ::testing::PrintToString(between_groups_) << " between groups before";
  }

  // Frames keep reaching each client that holds its connection throughout.
  void expect_frames_flow() {
    for (auto& client : held_clients_) {
      SCOPED_TRACE(client.name);
      ASSERT_TRUE(is_running(client.process.pid())) << "the server closed the held websocket";
      const std::size_t before = logged_frame_count(client.frame_log);
      EXPECT_TRUE(
          poll_until([&] { return logged_frame_count(client.frame_log) >= before + 10; }, 60s))
          << "the held websocket client gets no frames";
    }
  }

  // A client that holds its connection and acknowledges every image, as `acknowledging` says.
  void hold_websocket(const std::string& name, const Json& acknowledging) {
    const fs::path frame_log = base_folder_ / (name + ".frames.log");
    Json plan{{"mode", "hold"},  {"clients", 1},        {"seconds", 86400},
              {"autoAck", true}, {"keepEvents", false}, {"frameLog", frame_log.string()}};
    plan.update(acknowledging);
    auto process = runtime::Subprocess::spawn(std::vector<std::string>{
        "node",
        (fs::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/websocket_client.mjs").string(),
        NODE_MODULES.string(), plan.dump()});
    process.bound_output(1 << 16);
    held_clients_.push_back({name, frame_log, std::move(process)});
  }

  void expect_no_fault_in_output() {
    const std::string output = server_->output_so_far();
    for (const char* fault : FAULT_LINES) {
      const auto at = output.find(fault);
      ASSERT_EQ(at, std::string::npos)
          << output.substr(at > 3000 ? at - 3000 : 0, std::min<std::size_t>(at, 3000) + 2000);
    }
  }

  void expect_serving() {
    ASSERT_TRUE(is_running(pid())) << server_->output_so_far();
    ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
    expect_no_fault_in_output();
  }

  // The nodes of `settings` run, skeletons come from them, frames flow, and the server holds what
  // a fresh pipeline of these settings holds (measured when `fresh`).
  void expect_running(const Settings& settings, bool fresh = false) {
    const int camera_nodes = settings.threads ? 0 : CAMERAS;
    EXPECT_TRUE(poll_until(
        [&] { return node_processes(pid(), "camera_node").size() == std::size_t(camera_nodes); },
        60s))
        << "camera node processes for worker_mode " << (settings.threads ? "thread" : "process");
    EXPECT_TRUE(poll_until(
        [&] {
          return node_processes(pid(), "charuco_recorder").size() == (settings.charuco ? 1u : 0u);
        },
        60s))
        << "ChArUco recorder for ChArUco " << (settings.charuco ? "on" : "off");
    EXPECT_EQ(node_processes(pid(), "skeleton_inference").size(), 1u);
    EXPECT_TRUE(skeletons_arrive(pipeline_id_, CAMERAS)) << "no skeletons";
    expect_frames_flow();
    if (fresh && !references_.contains(settings.shape())) {
      references_[settings.shape()] = steady_footprint(pid());
      std::cout << "  fresh footprint: " << references_[settings.shape()] << "\n";
    }
    const Footprint& reference = references_.at(settings.shape());
    Footprint now;
    EXPECT_TRUE(poll_until([&] { return (now = footprint_of(pid())) == reference; }, 60s))
        << "now " << now << "\nfresh " << reference;
    expect_serving();
  }

  void apply(const Settings& settings) {
    const auto answer = post_apply(apply_body(settings));
    ASSERT_EQ(answer.status, 200) << answer.body;
    pipeline_id_ = answer.json()["pipeline_id"];
  }

  // Opens the group and its pipeline afresh with `settings`.
  void start_fresh(const Settings& settings) {
    close_group();
    apply(settings);
  }

  void run_step(const Change& change) {
    const std::string before_pipeline = pipeline_id_;
    const auto inference = node_processes(pid(), "skeleton_inference");
    const std::string model_url =
        *tracking::RTMPOSE_MODEL_SPECS().at(change.after.model).source.url;
    const int downloads = models_->downloads_of(model_url);
    bool host_down = false;
    bool shm_filled = false;
    if (change.kind == Change::GroupReapply) close_group();
    if (change.room) {
      // The room left is below one ring.
      struct statvfs room {};
      ASSERT_EQ(::statvfs(own_dev_shm_folder(pid()).c_str(), &room), 0);
      const std::uint64_t free = std::uint64_t(room.f_bavail) * room.f_frsize;
      if (free > *change.room) {
        const int fd = ::open((own_dev_shm_folder(pid()) / FILLER).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bool filled = ::fallocate(fd, 0, 0, off_t(free - *change.room)) == 0;
        ::close(fd);
        ASSERT_TRUE(filled) << std::strerror(errno);
      }
      shm_filled = true;
    }
    if (change.host_fails) {
      fs::remove_all(models_->model_cache_dir());
      fs::rename(www_, fs::path(www_.string() + ".down"));
      host_down = true;
    }
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    if (change.descriptors) {
      rlimit lower = limit;
      lower.rlim_cur = proc_entries(pid(), "fd") + *change.descriptors;
      ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &lower, nullptr), 0);
    }
    const std::size_t output_before = server_->output_so_far().size();
    const auto answer = post_apply(apply_body(change.after));
    if (change.descriptors) ::prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr);
    // A new pipeline answers once its nodes have started: a thread node that found no descriptor
    // for its start afterwards ends the pipeline saying why, which is a refusal of the fault too.
    bool ended_after_answer = false;
    if (answer.status == 200 && change.descriptors && change.kind == Change::GroupReapply &&
        change.after.threads && !skeletons_arrive(answer.json()["pipeline_id"], CAMERAS)) {
      const std::string since = server_->output_so_far().substr(output_before);
      ASSERT_TRUE(since.find("Too many open files") != std::string::npos &&
                  since.find("— ending the pipeline") != std::string::npos)
          << "no skeletons from the new pipeline:\n"
          << since.substr(since.size() > 5000 ? since.size() - 5000 : 0);
      std::cout << "  ended after its answer as it must be" << std::endl;
      ended_after_answer = true;
    }
    if (answer.status != 200) {
      // Refused only for the fault injected; once its handling is over, asked again.
      const auto names = [&](const char* part) {
        return answer.body.find(part) != std::string::npos;
      };
      ASSERT_TRUE(answer.status == 500 && ((shm_filled && names("Not enough shared memory")) ||
                                           (change.descriptors && names("Too many open files")) ||
                                           (host_down && names("404"))))
          << answer.status << " " << answer.body;
      std::cout << "  refused as it must be: " << answer.body.substr(0, 300) << std::endl;
      const Footprint settled = steady_footprint(pid());
      if (shm_filled) {
        EXPECT_EQ(settled.block_sizes, between_groups_) << "left by the refused group";
      }
      expect_serving();
      if (HasFatalFailure()) return;
    }
    if (host_down) fs::rename(fs::path(www_.string() + ".down"), www_);
    if (shm_filled) fs::remove(own_dev_shm_folder(pid()) / FILLER);
    if (answer.status != 200 || ended_after_answer)
      apply(change.after);
    else
      pipeline_id_ = answer.json()["pipeline_id"];
    if (::testing::Test::HasFatalFailure()) return;
    if (change.kind == Change::GroupReapply) {
      EXPECT_NE(pipeline_id_, before_pipeline);
    } else {
      EXPECT_EQ(pipeline_id_, before_pipeline) << "the change ended the pipeline";
    }
    // The inference node is replaced for a setting its session is built from.
    const bool new_session = change.kind == Change::DetectorThreshold ||
                             change.kind == Change::Model || change.kind == Change::GroupReapply;
    const auto now = node_processes(pid(), "skeleton_inference");
    if (new_session) {
      EXPECT_NE(now, inference) << "the inference node was not replaced";
    } else {
      EXPECT_EQ(now, inference) << "the inference node was replaced";
    }
    if (host_down) {
      EXPECT_GT(models_->downloads_of(model_url), downloads) << "model not fetched";
    }
    expect_running(change.after, change.kind == Change::GroupReapply);
  }

  std::optional<std::vector<std::string>> launcher_;
  std::optional<processing::test_support::TrackingModelServer> models_;
  fs::path www_;
  std::unique_ptr<ServerProcess> server_;
  struct HeldClient {
    std::string name;
    fs::path frame_log;
    runtime::Subprocess process;
  };
  std::vector<HeldClient> held_clients_;
  Json camera_configs_;
  std::string pipeline_id_;
  std::vector<std::uintmax_t> between_groups_;
  std::map<std::pair<bool, bool>, Footprint> references_;
};

// bench/live_soak runs it with any seed, for as long as asked.
TEST_F(LiveChangesSoak, SeededLiveChangesLeaveTheServerAsAFreshPipelineWould) {
  const std::uint64_t seed = environment_number("QUILTRA_LIVE_SOAK_SEED").value_or(98);
  const auto minutes = environment_number("QUILTRA_LIVE_SOAK_MINUTES");
  const std::uint64_t changes =
      environment_number("QUILTRA_LIVE_SOAK_CHANGES").value_or(minutes ? UINT64_MAX : 40);
  const auto deadline =
      minutes ? Clock::now() + std::chrono::minutes(*minutes) : Clock::time_point::max();
  std::cout << "live soak: seed " << seed << ", "
            << (minutes ? std::to_string(*minutes) + " minutes"
                        : std::to_string(changes) + " changes")
            << std::endl;
  {
    SCOPED_TRACE("seed " + std::to_string(seed) + " before the first change");
    server_ = start({"QUILTRA_SYNTHETIC_CAMERAS=" + std::to_string(CAMERAS)}, *launcher_);
    camera_configs_ = synthetic_camera_configs();
    // The blocks the server keeps between groups exist once a group has been made and closed.
    const auto first =
        post_apply({{"cameraConfigs", camera_configs_}, {"realtimeConfig", CHARUCO_ONLY}});
    ASSERT_EQ(first.status, 200) << first.body;
    close_group();
    between_groups_ = steady_footprint(pid()).block_sizes;
    // One acknowledges at once; one as a browser that draws each image first, at display sizes,
    // and may acknowledge an image drawn asynchronously after a later one.
    hold_websocket("immediate", Json::object());
    Json display_sizes = Json::object();
    for (const auto& [id, config] : camera_configs_.items())
      display_sizes[id] = {{"width", 200}, {"height", 150}};
    hold_websocket("browser", {{"ackDelay", {10, 40}}, {"ackSizes", display_sizes}});
  }
  Settings settings;
  // A fresh pipeline of each shape, for the footprints after changes.
  for (const auto& [threads, charuco] : std::vector<std::pair<bool, bool>>{
           {true, false}, {true, true}, {false, false}, {false, true}}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " fresh pipeline");
    settings.threads = threads;
    settings.charuco = charuco;
    start_fresh(settings);
    if (HasFatalFailure()) return;
    expect_running(settings, true);
    if (HasFailure()) return;
  }
  Sequence sequence(seed);
  for (std::uint64_t step = 1; step <= changes && Clock::now() < deadline; ++step) {
    const Change change = sequence.next(settings);
    const std::string what = change.describe(settings);
    std::cout << "step " << step << ": " << what << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + what);
    run_step(change);
    settings = change.after;
    if (HasFailure()) {
      std::cout << "live soak failed: seed " << seed << " step " << step << " (" << what
                << "); replay: bench/live_soak --seed " << seed << " --changes " << step
                << std::endl;
      return;
    }
  }
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  for (auto& client : held_clients_) client.process.kill();
  held_clients_.clear();
  expect_orderly_end(*server_);
  server_.reset();
}

}  // namespace
}  // namespace quiltra::server::live_soak
