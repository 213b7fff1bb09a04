// The application object in this process, over real managers whose workers run this program
// again: the holder's two failures, the state snapshot and frames as the websocket takes them, a
// live pipeline whose workers have ended replaced by the next update, and a stopped recorded-video
// pipeline's last message.

#include "server/app/quiltra_application.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <opencv2/core.hpp>
#include <thread>

#include "processing/pipeline/realtime/live_node_fixture.h"
#include "processing/testing/test_videos.h"
#include "runtime/ipc/test_support.h"
#include "runtime/utilities/async_waits.h"
#include "server/app/web_app.h"
#include "testing/run_on_loop.h"
#include "testing/scratch_folder.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using test_helpers::run_on_loop;

std::string error_of(const std::function<void()>& work) {
  return runtime::testing::error_text<RuntimeError>(work);
}

std::unique_ptr<WebApp> web_app_with(runtime::WorkerMode mode) {
  auto flag = runtime::SharedFlag::create(0);
  return std::make_unique<WebApp>(
      runtime::WebAppState{flag, std::make_shared<runtime::WorkerRegistry>(flag, mode), 0},
      CorsPolicy{});
}

TEST(QuiltraApplicationHolder, FailsBeforeCreationAndOnASecondCreation) {
  EXPECT_EQ(error_of([] { get_quiltra_app(); }), "QuiltraApplication does not exist!");
  auto web_app = web_app_with(runtime::WorkerMode::THREAD);
  auto& app = create_quiltra_app(*web_app);
  EXPECT_EQ(&get_quiltra_app(), &app);
  EXPECT_EQ(error_of([&] { create_quiltra_app(*web_app); }), "QuiltraApplication already exists!");
  EXPECT_EQ(&get_quiltra_app(), &app);
}

// Three synthetic cameras (capture processes) and the application over the managers of a registry
// whose workers are processes.
class ApplicationTest : public processing::test_support::LogQueueFirst,
                        public ::testing::Test {
 protected:
  ApplicationTest() {
    ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "3", 1);
    ::setenv("QUILTRA_BASE_FOLDER", (scratch.path() / "base").c_str(), 1);
    web_app->state.worker_registry->start_heartbeat();
    for (int i = 0; i < 3; ++i) {
      auto config = processing::test_support::ring_camera(std::to_string(i), i, 240, 320);
      config.framerate = 30;
      camera_configs[config.camera_id] = config;
    }
    charuco_only.camera_node_config.skeleton_tracking_enabled = false;
  }
  ~ApplicationTest() override {
    run_on_loop(loop, app.close_pipelines());
    run_on_loop(loop, app.camera_group_manager.close_all_camera_groups());
    ::unsetenv("QUILTRA_BASE_FOLDER");
  }

  Json realtime_pipelines() const { return app.to_state_dict()["realtime_pipelines"]; }

  // Passes of the websocket relay until one gives a packet (at most 30 s).
  std::vector<processing::FrontendImagePacket> next_packets() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      run_on_loop(loop, app.wait_for_realtime_result(0.5));
      auto payloads = app.get_latest_frontend_payloads({});
      if (!payloads.packets.empty()) return std::move(payloads.packets);
    }
    ADD_FAILURE() << "no frame arrived";
    return {};
  }

  // Runs `work` while the event loop reads the state and the frames every millisecond, as the
  // websocket does while a route changes the pipelines.
  template <class T>
  T run_while_reading(asio::awaitable<T> work) {
    bool done = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          while (!done) {
            app.to_state_dict();
            app.get_latest_frontend_payloads({});
            co_await runtime::await_1ms();
          }
        },
        asio::detached);
    if constexpr (std::is_void_v<T>) {
      run_on_loop(loop, std::move(work));
      done = true;
      run_on_loop(loop, runtime::await_10ms());
    } else {
      T result = run_on_loop(loop, std::move(work));
      done = true;
      run_on_loop(loop, runtime::await_10ms());
      return result;
    }
  }

  processing::RealtimePipeline& create_or_update() {
    return *run_while_reading(app.create_or_update_realtime_pipeline(camera_configs, charuco_only));
  }

  // The folder of a take of two short videos.
  fs::path write_take() {
    const fs::path videos = scratch.path() / "take" / "synchronized_videos";
    const std::vector<cv::Mat> frames(10, cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 40, 40)));
    for (const std::string camera : {"0", "1"}) {
      processing::test_support::write_video(
          videos / ("take.id-" + camera + ".idx-" + camera + ".mp4"), frames);
    }
    return videos;
  }

  // A recorded-video calibration pipeline over the take, started and stopped at once; its id.
  // The process id of the worker whose name ends in `suffix`; 0 when there is none.
  long worker_pid(const std::string& suffix) const {
    for (const auto& worker : web_app->state.worker_registry->workers()) {
      if (worker->name().ends_with(suffix) && worker->pid()) return *worker->pid();
    }
    return 0;
  }
  std::string start_and_stop_posthoc_pipeline() {
    write_take();
    const auto recording = camera::RecordingInfo::create("take", scratch.path().string());
    auto pipeline = run_on_loop(loop, app.create_posthoc_calibration_pipeline(recording, {}));
    EXPECT_TRUE(app.stop_posthoc_pipeline(pipeline->id()));
    EXPECT_FALSE(app.stop_posthoc_pipeline(pipeline->id()));
    return pipeline->id();
  }

  test_helpers::ScratchFolder scratch{"quiltra_application"};
  std::unique_ptr<WebApp> web_app = web_app_with(runtime::WorkerMode::PROCESS);
  QuiltraApplication& app = create_quiltra_app(*web_app);
  asio::io_context loop;
  camera::CameraConfigs camera_configs;
  processing::RealtimePipelineConfig charuco_only;
};

TEST_F(ApplicationTest, StateAndFramesFollowTheCamerasAndAPipelineWithEndedWorkersIsReplaced) {
  EXPECT_EQ(app.to_state_dict(),
            Json({{"camera_groups", Json::object()}, {"realtime_pipelines", Json::array()}}));
  EXPECT_TRUE(app.get_latest_frontend_payloads({}).packets.empty());
  EXPECT_FALSE(run_on_loop(loop, app.stop_recording_all())) << "no group recorded";

  // Cameras alone: image packets whose payload holds only the group and the frame number.
  auto group =
      run_on_loop(loop, app.camera_group_manager.create_or_update_camera_group(camera_configs));
  auto camera_only = next_packets();
  ASSERT_EQ(camera_only.size(), 1u);
  EXPECT_FALSE(camera_only[0].keypoints_binary_payload);
  const Json payload = camera_only[0].frontend_payload.to_json();
  EXPECT_EQ(payload["camera_group_id"], group->id());
  EXPECT_GE(payload["frame_number"].get<std::int64_t>(), 0);
  EXPECT_EQ(payload["message_type"], "frontend_payload");
  EXPECT_TRUE(payload["pipeline_id"].is_null());
  // A frame already sent is not handed out (nor encoded) again.
  const auto sent = payload["frame_number"].get<std::int64_t>();
  for (const auto& packet : app.get_latest_frontend_payloads({{group->id(), sent}}).packets) {
    EXPECT_GT(packet.frame_number(), sent);
  }

  auto& first = create_or_update();
  const std::string first_id = first.id();
  EXPECT_EQ(realtime_pipelines(), Json::array({{{"id", first_id},
                                                {"camera_group_id", group->id()},
                                                {"camera_ids", {"0", "1", "2"}},
                                                {"alive", true}}}));
  EXPECT_TRUE(app.to_state_dict()["camera_groups"].contains(group->id()));
  auto live = next_packets();
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(live[0].keypoints_binary_payload);
  EXPECT_EQ(live[0].frontend_payload.to_json()["pipeline_id"], first_id);

  // A worker of the pipeline ends (as if it had crashed, without stopping the system).
  std::shared_ptr<runtime::ManagedWorker> aggregator;
  for (const auto& worker : web_app->state.worker_registry->workers()) {
    if (worker->name().ends_with("AggregationNode") && worker->is_alive()) aggregator = worker;
  }
  ASSERT_TRUE(aggregator);
  aggregator->_intentionally_terminated = true;
  aggregator->kill();
  ASSERT_TRUE(processing::test_support::wait_until(
      [&] { return !realtime_pipelines()[0]["alive"].get<bool>(); }));

  const std::string second_id = create_or_update().id();
  EXPECT_NE(second_id, first_id);
  const Json listed = realtime_pipelines();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], second_id);
  EXPECT_EQ(listed[0]["alive"], true);
  EXPECT_EQ(listed[0]["camera_group_id"], group->id());
  live = next_packets();
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live[0].frontend_payload.to_json()["pipeline_id"], second_id);

  // Closing ends the pipelines and leaves the cameras running.
  run_while_reading(app.close_pipelines());
  EXPECT_EQ(realtime_pipelines(), Json::array());
  EXPECT_TRUE(group->alive());
  EXPECT_NE(create_or_update().id(), second_id);
  EXPECT_EQ(realtime_pipelines()[0]["camera_group_id"], group->id());
}

// The "Stopped by user" message of a stopped recorded-video pipeline among `messages`.
const Json* stopped_message(const std::vector<Json>& messages, const std::string& pipeline_id) {
  for (const auto& message : messages) {
    if (message["pipeline_id"] == pipeline_id && message["detail"] == "Stopped by user")
      return &message;
  }
  return nullptr;
}

TEST_F(ApplicationTest, AStoppedRecordedVideoPipelineSendsStoppedByUser) {
  const std::string pipeline_id = start_and_stop_posthoc_pipeline();
  std::vector<Json> messages;
  for (int pass = 0; pass < 3; ++pass) {
    for (auto& message : app.get_latest_frontend_payloads({}).progress_messages)
      messages.push_back(message);
  }
  const Json* stopped = stopped_message(messages, pipeline_id);
  ASSERT_TRUE(stopped) << Json(messages).dump(2);
  EXPECT_EQ((*stopped)["message_type"], "posthoc_progress");
  EXPECT_EQ((*stopped)["phase"], "failed");
  EXPECT_EQ((*stopped)["recording_name"], "take");
}

TEST_F(ApplicationTest, ClosingEndsRecordedVideoPipelinesAndSynchronisationJobsButNotTheCameras) {
  auto group =
      run_on_loop(loop, app.camera_group_manager.create_or_update_camera_group(camera_configs));
  const fs::path videos = write_take();
  const auto recording = camera::RecordingInfo::create("take", scratch.path().string());
  const auto pipeline = run_on_loop(loop, app.create_posthoc_calibration_pipeline(recording, {}));
  const auto job =
      app.create_sync_job({.raw_video_folder_path = videos,
                           .synchronized_video_folder_path = scratch.path() / "synchronised"});
  ASSERT_EQ(app.sync_job_manager->jobs().size(), 1u);

  run_while_reading(app.close_pipelines());
  EXPECT_FALSE(app.stop_posthoc_pipeline(pipeline->id())) << "the pipeline is gone";
  EXPECT_TRUE(app.sync_job_manager->jobs().empty());
  EXPECT_FALSE(app.sync_job_manager->get_job(job->id()));
  EXPECT_TRUE(group->alive());
  EXPECT_TRUE(app.to_state_dict()["camera_groups"].contains(group->id()));
}

// A worker process stopped (SIGSTOP) while this lives, then let go on.
class HeldProcess {
 public:
  explicit HeldProcess(long pid) : pid_(pid) {
    if (pid_ <= 0) throw std::invalid_argument("not a process id");  // kill() would take a group
    EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    EXPECT_TRUE(processing::test_support::wait_until([&] { return state() == 'T'; }));
  }
  ~HeldProcess() { ::kill(pid_, SIGCONT); }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

 private:
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
  }
  long pid_;
};

// A live frame whose ring slot has been written over before the relay took it: the failure carries
// the progress messages taken in the same pass, and they are not handed out again.
TEST_F(ApplicationTest, ProgressTakenBeforeAFrameReadOutOfRangeTravelsWithTheFailure) {
  // One camera at 1920 x 1080 writes its 1 GiB ring over in about six seconds.
  camera::CameraConfigs one_camera;
  auto config = processing::test_support::ring_camera("0", 0, 1080, 1920);
  config.framerate = 30;
  one_camera["0"] = config;
  auto& pipeline =
      *run_on_loop(loop, app.create_or_update_realtime_pipeline(one_camera, charuco_only));
  ASSERT_TRUE(
      processing::test_support::wait_until([&] { return pipeline.result_ready_event().is_set(); }));
  // The aggregator is held still: one that falls behind the camera (a busy machine) requests the
  // next frame before its result is taken and keeps the newest waiting result fresh.
  const long aggregator_pid = worker_pid(pipeline.camera_group_id() + "-AggregationNode");
  ASSERT_GT(aggregator_pid, 0);
  const HeldProcess aggregator(aggregator_pid);
  const auto& shm = *pipeline.camera_group()->shm;
  const std::int64_t waiting_frame_at_most = shm.latest_multiframe_number();
  const std::int64_t ring_frames = (std::int64_t{1} << 30) / (1920 * 1080 * 3);
  const std::string pipeline_id = start_and_stop_posthoc_pipeline();
  ASSERT_TRUE(processing::test_support::wait_until(
      [&] { return shm.latest_multiframe_number() > waiting_frame_at_most + ring_frames + 5; },
      std::chrono::minutes(5)));

  try {
    const auto taken = app.get_latest_frontend_payloads({});
    ADD_FAILURE() << "a frame was read although its slot was written over: " << taken.packets.size()
                  << " packet(s)";
  } catch (const FramesOutOfRange& error) {
    EXPECT_NE(std::string(error.what()).find("has been overwritten by the ring buffer wrapping"),
              std::string::npos)
        << error.what();
    EXPECT_TRUE(stopped_message(error.progress_messages, pipeline_id))
        << Json(error.progress_messages).dump(2);
  }
  EXPECT_FALSE(
      stopped_message(app.get_latest_frontend_payloads({}).progress_messages, pipeline_id));
}

}  // namespace
}  // namespace quiltra::server
