// Capture workers as real worker processes of this test program, over synthetic cameras.
#include "camera/camera/capture_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <opencv2/core.hpp>
#include <thread>

#include "camera/camera/camera_manager.h"
#include "camera/camera/synthetic_camera.h"
#include "camera/camera_group/camera_group_shared_memory.h"
#include "runtime/ipc/test_support.h"
#include "runtime/logs/log_record.h"
#include "runtime/logs/logging_config.h"
#include "testing/processor_use.h"
#include "testing/scratch_folder.h"

// The variable is set in this process's own environment before control is handed over, so the
// worker processes started later inherit the same value as the tests.
int main(int argc, char** argv) {
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "4", 1);
  return quiltra::runtime::testing::child_role_or_test_main(argc, argv);
}

namespace quiltra::camera {
namespace {

using namespace std::chrono_literals;
using runtime::is_set;

// Grabs 61 to 90 of the device fail: one whole pass of failed attempts.
class FailingForAWhile final : public CaptureDevice {
 public:
  bool open(int index, int backend) override { return camera_.open(index, backend); }
  bool is_opened() const override { return camera_.is_opened(); }
  void release() override { camera_.release(); }
  bool set(int property, double value) override { return camera_.set(property, value); }
  double get(int property) const override { return camera_.get(property); }
  // Counts attempts, not successes: the failing grabs move the counter on too, so the window from
  // 61 to 90 ends by itself. Counting successes only would stop at 60 and never leave it.
  bool grab() override {
    ++grabs_;
    return (grabs_ > 60 && grabs_ <= 90) ? false : camera_.grab();
  }
  bool retrieve(cv::Mat& image) override { return camera_.retrieve(image); }
  int backend_id() const override { return camera_.backend_id(); }

 private:
  SyntheticCamera camera_;
  // Lives as long as the device object, so releasing and opening the same object does not start
  // the window again; a new object from the factory would.
  int grabs_ = 0;
};

// Registered by a namespace-scope initializer, which runs in each process of this program, so the
// name is known in the test process and in its workers alike.
const runtime::WorkerEntry& FAILING_GRABS = runtime::register_worker_entry(
    "test.capture_worker.failing_grabs",
    capture_worker_function({.device_factory = [](int) -> std::unique_ptr<CaptureDevice> {
      return std::make_unique<FailingForAWhile>();
    }}));

// Publishing frames 101 to 140 takes 70 ms each.
const runtime::WorkerEntry& SLOW_STEP = runtime::register_worker_entry(
    "test.capture_worker.slow_step",
    capture_worker_function({.after_frame_published = [](const FrameRecord& record) {
      // The window opens right after STALL_CHECK_AFTER_FRAME (100). Its 40 slow frames pass
      // STALL_TRIGGER_COUNT (30) once, and the 9 or so left after the 31st are too few to pass it
      // again.
      if (record.frame_number() > 100 && record.frame_number() <= 140) {
        // Just above SLOW_FRAME_LIMIT_MS, which is 2 * 33.33 = 66.67 ms, so the sleep alone makes
        // the frame count as slow.
        std::this_thread::sleep_for(70ms);
      }
    }}));

// Camera "stubborn" ignores every request and signal short of SIGKILL, camera "deaf" everything but
// its own stop flag; the others capture.
const runtime::WorkerEntry& ONE_STUBBORN =
    runtime::register_worker_entry("test.capture_worker.one_stubborn", [](const auto& context) {
      // Branches off before the capture body, so this camera opens no device and never reports
      // itself connected. The loop never asks should_stop either.
      if (context.kwargs.at("camera_id") == "stubborn") {
        ::signal(SIGTERM, SIG_IGN);
        while (true) std::this_thread::sleep_for(1s);
      }
      if (context.kwargs.at("camera_id") == "deaf") {  // hears nothing but its own stop flag
        while (!context.should_stop()) std::this_thread::sleep_for(10ms);
        // A plain return from the entry, which the stop ladder test expects to see as exit code 0.
        return;
      }
      capture_worker_function({})(context);
    });

// Log messages the workers sent, collected from the process-wide log queue.
struct LogCollector {
  // Keeps growing for the life of the group, so a count covers the whole test so far and not only
  // the messages since the last drain.
  std::vector<std::string> messages;
  void drain() {
    auto queue = runtime::get_websocket_log_queue();
    while (auto record = queue->get_message(0.0)) {
      messages.push_back(record->at("message").get<std::string>());
    }
  }
  // Drains first, then counts the messages that contain the text anywhere. A message counts once
  // however often the text occurs in it, and a prefix such as "Camera bad setup failed:" matches
  // whatever reason follows.
  int count(std::string_view text) {
    drain();
    int n = 0;
    for (const auto& m : messages) n += m.find(text) != std::string::npos;
    return n;
  }
};

// One camera group of synthetic cameras: its communication record, rings and manager.
class WorkerGroup {
 public:
  // Leaves the group running: the workers are started and the ring message is published, but the
  // first frames may still be to come, so tests wait on min_count before they look at anything.
  WorkerGroup(std::vector<std::string> ids, const runtime::WorkerEntry& entry = capture_worker_entry(),
              int camera_index_offset = 0, ImageResolution resolution = {240, 320})
      : registry_(runtime::SharedFlag::create(0), runtime::WorkerMode::PROCESS),
        ipc_(CameraGroupIPC::create(registry_.global_kill_flag(), registry_.heartbeat_timestamp())) {
    // Cameras get consecutive indexes from the offset; an offset of 40 gives the first camera
    // index 40.
    int index = camera_index_offset;
    for (const auto& id : ids) {
      CameraConfig config{.camera_id = id, .camera_index = index++, .resolution = resolution};
      // Asks for 5 ms a frame, so that waiting for a hundred frames or more stays short.
      config.framerate = 200;
      configs_[id] = config.validate();
    }
    manager_ = CameraManager::create(ipc_, registry_, configs_, entry);
    // Built from the same validated configs as the workers' arguments, so the ring layouts match
    // the frames the workers are asked for.
    shm_ = CameraGroupSharedMemory::create(configs_, ipc_.timebase_mapping);
    manager_->start();
    // Has to come after CameraManager::create, which makes the workers' subscriptions to this
    // topic; the rings reach the workers only through this message.
    ipc_.publish_shm_message(shm_.to_dto());
  }
  // Also ends the workers when a failed ASSERT leaves a test early. A test that closed the manager
  // itself has left camera_workers empty, so close is not run twice.
  ~WorkerGroup() {
    if (!manager_->camera_workers.empty()) manager_->close();
  }

  // Polls until `done` or about 30 s; draining the log queue meanwhile.
  bool wait_until(const std::function<bool()>& done) {
    // 3000 rounds of 10 ms make the 30 s, plus whatever the condition itself takes.
    for (int i = 0; i < 3000; ++i) {
      // Tested before the first sleep, so a condition that already holds returns at once. It may
      // run many times, so a condition that consumes messages must keep its results outside
      // itself.
      if (done()) return true;
      logs.drain();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The count of the camera furthest behind, so reaching a target means that all the cameras have
  // reached it. A count equals the number of the newest frame in the ring, which is why loops over
  // frames run up to and including it.
  std::int64_t min_count() {
    // An empty group would return this value and meet any target; the groups here have at least
    // one camera.
    std::int64_t least = INT64_MAX;
    for (const auto& [id, count] : manager_->orchestrator.camera_frame_counts()) {
      least = std::min(least, count);
    }
    return least;
  }

  runtime::WorkerRegistry registry_;
  CameraGroupIPC ipc_;
  CameraConfigs configs_;
  std::unique_ptr<CameraManager> manager_;
  CameraGroupSharedMemory shm_;
  LogCollector logs;
};

// Pixels of the label's pale blue (255, 210, 210) in the label's band of the image.
int label_pixels(const FrameRecord& record) {
  cv::Mat image = const_cast<FrameRecord&>(record).image();
  // Needs an image at least 290 pixels wide and 45 high, since OpenCV throws when the rectangle
  // leaves the matrix.
  cv::Mat band = image(cv::Rect(10, 20, 280, 25));
  cv::Mat mask;
  // Equal lower and upper bounds make this an exact match on all three channels; blended edge
  // pixels of the letters do not count.
  cv::inRange(band, cv::Scalar(255, 210, 210), cv::Scalar(255, 210, 210), mask);
  return cv::countNonZero(mask);
}

TEST(CaptureWorkers, ThreeCamerasCaptureInLockstep) {
  WorkerGroup group({"c0", "c1", "c2"});
  auto& orchestrator = group.manager_->orchestrator;
  for (int round = 0; round < 3; ++round) {
    // Relative to the current count, so each round waits for 40 new frames instead of passing on
    // the frames of the round before.
    const auto target = group.min_count() + 40;
    ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= target; }));
    ASSERT_TRUE(group.manager_->pause());  // a stable moment to compare counts
    std::int64_t least = INT64_MAX, most = -1;
    for (const auto& [id, count] : orchestrator.camera_frame_counts()) {
      least = std::min(least, count);
      most = std::max(most, count);
    }
    // Counts of 41, 41 and 40 are in lockstep; 42 and 40 would mean that one camera ran ahead
    // without waiting for the others.
    EXPECT_LE(most - least, 1);
    for (const auto& [id, config] : group.configs_) {
      EXPECT_EQ(group.shm_.camera_shm(id).latest_frame_number(),
                orchestrator.status(id).frame_count.load());
    }
    ASSERT_TRUE(group.manager_->unpause());
  }
  const auto newest = group.min_count();
  FrameRecords records;
  // Starts at frame 0 while the cameras go on capturing, so the rings must still hold the roughly
  // 120 frames of the three rounds.
  for (std::int64_t n = 0; n <= newest; ++n) {
    group.shm_.get_images_by_frame_number(n, records);
    for (const auto& [id, record] : records) {
      ASSERT_EQ(record.frame_number(), n);
      ASSERT_EQ(frame_camera_id(record.metadata().camera_info), id);
      ASSERT_GT(label_pixels(record), 40) << id << " frame " << n;
      ASSERT_GT(record.metadata().timestamps.post_frame_retrieve_ns, 0);
    }
  }
  // Read before close, which empties camera_workers.
  EXPECT_EQ(group.manager_->to_state()["c1"]["status"]["connected"], true);
  group.manager_->close();
  EXPECT_TRUE(group.manager_->camera_workers.empty());
  EXPECT_FALSE(is_set(group.registry_.global_kill_flag()));
  EXPECT_EQ(group.logs.count("didn't exit in time"), 0);
}

TEST(CaptureWorkers, PausedWorkersSleepAndASettingsMessageOrResumeWakesThem) {
  WorkerGroup group({"p0", "p1"});
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= 5; }));
  ASSERT_TRUE(group.manager_->pause());
  // Asleep, not polling: a quiet second costs a few wake-ups (a poll every millisecond, a
  // thousand).
  std::map<std::string, double> before;
  for (const auto& [id, worker] : group.manager_->camera_workers)
    before[id] = test_helpers::process_processor_use(*worker.worker->pid()).runs;
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  // The real duration is measured because sleep_for may last longer than asked, which would
  // otherwise inflate the rate on a busy machine.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (const auto& [id, worker] : group.manager_->camera_workers) {
    EXPECT_LT(
        (test_helpers::process_processor_use(*worker.worker->pid()).runs - before[id]) / seconds,
        100)
        << id << " wake-ups per second";
  }
  // A paused camera applies a settings change, and stays paused.
  CameraConfigs update = group.configs_;
  update["p0"].rotation = RotationTypes::CLOCKWISE_90;
  // Taken before the message goes out, so a frame captured in answer to it would show as a higher
  // count.
  const auto paused_count = group.min_count();
  group.ipc_.pubsub->topic(pubsub::TopicTypes::UPDATE_CAMERA_SETTINGS)
      .publish(pubsub::UpdateCamerasSettingsMessage(update));
  std::vector<int> rotations;
  ASSERT_TRUE(group.wait_until([&] {
    while (auto message = pubsub::poll_message(*group.ipc_.extracted_config_subscription)) {
      rotations.push_back(static_cast<int>(
          dynamic_cast<pubsub::DeviceExtractedConfigMessage&>(*message).extracted_config.rotation));
    }
    // Both cameras first report -1 after opening, and p0 then reports 0 for the clockwise turn, so
    // the list ends up with two -1 and one 0. The list lives outside the lambda because each poll
    // removes the messages it reads.
    return std::count(rotations.begin(), rotations.end(), 0) == 1;
  }));
  EXPECT_EQ(group.min_count(), paused_count);
  EXPECT_TRUE(group.manager_->orchestrator.all_cameras_paused());
  ASSERT_TRUE(group.manager_->unpause());
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= paused_count + 10; }));
  EXPECT_FALSE(is_set(group.registry_.global_kill_flag()));
}

TEST(CaptureWorkers, LiveRotationShowsInTheNextFrames) {
  WorkerGroup group({"r0"});
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= 10; }));
  CameraConfigs update = group.configs_;
  update["r0"].rotation = RotationTypes::CLOCKWISE_90;
  CameraConfigs other;  // a message for other cameras only is consumed and changes nothing
  other["x9"] = CameraConfig{.camera_id = "x9", .camera_index = 3};
  auto& topic = group.ipc_.pubsub->topic(pubsub::TopicTypes::UPDATE_CAMERA_SETTINGS);
  topic.publish(pubsub::UpdateCamerasSettingsMessage(other));
  // Sampled just before the update is published, so it bounds where the change may appear.
  const auto before = group.min_count();
  topic.publish(pubsub::UpdateCamerasSettingsMessage(update));
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= before + 20; }));

  FrameRecord record(frame_record_layout(group.configs_.at("r0")));
  auto& ring = group.shm_.camera_shm("r0");
  std::int64_t first_rotated = -1;
  for (std::int64_t n = 0; n <= before + 20; ++n) {
    ring.get_frame(n, record);
    const bool rotated = record.metadata().camera_info.rotation == 0;
    if (first_rotated < 0 && rotated) first_rotated = n;
    // Once one frame is rotated, all later ones must be; a mix would mean that the setting was
    // lost again.
    if (first_rotated >= 0) {
      EXPECT_TRUE(rotated) << n;
    }
  }
  // Fails both when no frame was rotated (-1) and when the very first one already was.
  EXPECT_GT(first_rotated, 0);
  // With `before` at 12, the first rotated frame may be number 15 at the latest.
  EXPECT_LE(first_rotated, before + 3);
  // Two read-backs: after opening and after the change (the other camera's message gave none).
  std::vector<int> rotations;
  while (auto message = pubsub::poll_message(*group.ipc_.extracted_config_subscription)) {
    rotations.push_back(static_cast<int>(
        dynamic_cast<pubsub::DeviceExtractedConfigMessage&>(*message).extracted_config.rotation));
  }
  EXPECT_EQ(rotations, (std::vector<int>{-1, 0}));
}

TEST(CaptureWorkers, ThirtyFailedGrabsPublishNothing) {
  WorkerGroup group({"f0"}, FAILING_GRABS);
  // At most 60 frames can come from the grabs before the window, so reaching frame 80 proves that
  // the camera recovered from the failures.
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= 80; }));
  EXPECT_EQ(group.logs.count("Failed to grab frame from camera f0. Retrying..."), 30);
  // Frame numbers stay continuous across the failed pass, each at its own ring index.
  FrameRecord record(frame_record_layout(group.configs_.at("f0")));
  for (std::int64_t n = 0; n <= 80; ++n) {
    group.shm_.camera_shm("f0").get_frame(n, record);
    ASSERT_EQ(record.frame_number(), n);
  }
  EXPECT_FALSE(is_set(group.registry_.global_kill_flag()));
}

TEST(CaptureWorkers, StallAfterFrame100ReopensTheDeviceOnce) {
  WorkerGroup group({"s0"}, SLOW_STEP);
  // Goes past frame 140, the last slow one, so a second reopening would have been logged by now.
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= 160; }));
  EXPECT_EQ(group.logs.count("Camera s0 has had 31 consecutive frames that were longer than "
                             "acceptable duration (66.67ms)"),
            1);
  // Leaves out the number of frames, so a second stall report with any other count would be caught
  // too.
  EXPECT_EQ(group.logs.count("consecutive frames that were longer"), 1);
}

TEST(CaptureWorkers, CloseDuringARecordingPublishesItsFrames) {
  test_helpers::ScratchFolder folder("capture_close_recording");
  WorkerGroup group({"v0", "v1"});
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= 5; }));
  // Holds the counts still while the first recording frame is chosen from them.
  ASSERT_TRUE(group.manager_->pause());
  const auto info = RecordingInfo::create("take1", folder.path().string());
  group.ipc_.pubsub->topic(pubsub::TopicTypes::RECORDING_INFO)
      .publish(pubsub::RecordingInfoMessage(info));
  ASSERT_TRUE(group.wait_until([&] { return group.manager_->orchestrator.all_cameras_recording(); }));
  std::int64_t highest = -1;
  for (const auto& [id, count] : group.manager_->orchestrator.camera_frame_counts()) {
    highest = std::max(highest, count);
  }
  // Must lie ahead of all the cameras: with counts of 7 and 8 recording starts at frame 11, which
  // neither has captured yet.
  const std::int64_t first = highest + 3;
  // Stored before the cameras resume; stored later, they could already have passed that frame.
  group.manager_->orchestrator.first_recording_frame_number.store(first);
  ASSERT_TRUE(group.manager_->unpause());
  // Frames first to first + 15 are 16 per camera, enough for the check on at least 15 below.
  ASSERT_TRUE(group.wait_until([&] { return group.min_count() >= first + 15; }));
  group.manager_->close();

  std::map<std::string, std::int64_t> first_frames;
  // Read only after close, because it is the closing workers that finish the videos and send these
  // messages.
  while (auto message = pubsub::poll_message(*group.ipc_.recording_finished_subscription)) {
    auto& finished = dynamic_cast<pubsub::RecordingFinishedMessage&>(*message);
    EXPECT_EQ(finished.recording_info(), info);
    EXPECT_GE(finished.frame_metadatas().size(), 15u);
    first_frames[finished.camera_id()] = finished.frame_metadatas().front().frame_number;
  }
  EXPECT_EQ(first_frames, (std::map<std::string, std::int64_t>{{"v0", first}, {"v1", first}}));
  EXPECT_EQ(group.logs.count("closed mid-recording!"), 2);
  EXPECT_FALSE(is_set(group.registry_.global_kill_flag()));
}

TEST(CaptureWorkers, SetupFailureEndsTheWorkerQuietly) {
  // Taken before the group is built, since its constructor already starts the worker and with it
  // the open retries.
  const auto start = std::chrono::steady_clock::now();
  WorkerGroup group({"bad"}, capture_worker_entry(), 40);  // no synthetic camera, no device
  auto& worker = *group.manager_->camera_workers.at("bad").worker;
  ASSERT_TRUE(worker.join(60.0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);  // about 5 s of open retries
  EXPECT_EQ(worker.exitcode(), 0);
  const auto& status = group.manager_->orchestrator.status("bad");
  EXPECT_TRUE(is_set(status.closed));
  // The failed camera stops its whole group, while the system stop flag checked next stays clear.
  EXPECT_FALSE(group.ipc_.should_continue());
  EXPECT_FALSE(is_set(group.registry_.global_kill_flag()));
  EXPECT_EQ(group.logs.count("Camera bad setup failed:"), 2);  // the setup's and the entry's
}

TEST(CameraManager, StopLadderEndsStuckWorkersAloneAndKillsOnlyTheOneThatIgnoresItsStop) {
  WorkerGroup group({"k0", "stubborn", "deaf", "k2"}, ONE_STUBBORN);
  group.manager_->close_wait_limit_seconds = 0.5;
  auto& orchestrator = group.manager_->orchestrator;
  // Waits for k0 and k2 alone; the other two never connect, so waiting for all four would run into
  // the time limit.
  ASSERT_TRUE(group.wait_until([&] {  // the others open their cameras and wait for the group
    return is_set(orchestrator.status("k0").connected) && is_set(orchestrator.status("k2").connected);
  }));
  std::map<std::string, std::shared_ptr<runtime::ManagedWorker>> workers;
  // Shared pointers are copied out because close empties camera_workers, and the exit codes are
  // read after that.
  for (const auto& [id, worker] : group.manager_->camera_workers) workers[id] = worker.worker;
  group.manager_->close();
  EXPECT_TRUE(group.manager_->camera_workers.empty());
  // A worker ended by a signal reports the negative signal number, here -9.
  EXPECT_EQ(workers["stubborn"]->exitcode(), -SIGKILL);
  // Exit code 0 shows that it returned through its own stop flag and was not ended by a signal.
  EXPECT_EQ(workers["deaf"]->exitcode(), 0);
  EXPECT_FALSE(is_set(group.registry_.global_kill_flag())) << "no worker stops the system";
  EXPECT_EQ(workers["k0"]->exitcode(), 0);
  EXPECT_EQ(workers["k2"]->exitcode(), 0);
}

TEST(CameraManager, StateOfAWorkerNeverStarted) {
  runtime::WorkerRegistry registry(runtime::SharedFlag::create(0), runtime::WorkerMode::PROCESS);
  auto ipc = CameraGroupIPC::create(registry.global_kill_flag(), registry.heartbeat_timestamp());
  CameraConfigs configs;
  configs["n0"] = CameraConfig{.camera_id = "n0"}.validate();
  auto manager = CameraManager::create(ipc, registry, configs);
  const auto state = manager->to_state()["n0"];
  // The manager is created but never started, so there is no process and the state carries -1 in
  // place of a pid.
  EXPECT_EQ(state["pid"], -1);
  EXPECT_EQ(state["alive"], false);
  EXPECT_EQ(state["name"], "Camera0-n0-Worker");
  EXPECT_TRUE(state["error"].is_null());
  // The one camera's subscription exists before any start, so a ring message published from now on
  // has a receiver.
  EXPECT_EQ(ipc.pubsub->topic(pubsub::TopicTypes::SHM_UPDATES).subscriptions().size(), 1u);
}

}  // namespace
}  // namespace quiltra::camera
