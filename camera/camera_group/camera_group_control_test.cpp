/*
 * Checks the parts a camera group uses to steer its capture processes: the message topics, the
 * per-camera status flags, the lockstep and recording decisions drawn from those flags, and the
 * communication record that carries the handles. No capture process is started. A worker is played
 * by a second object built from the first one's DTO, and flags a camera would raise are set by
 * hand. Errors are compared by their full text, so rewording a message fails a test here.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "camera/camera_group/camera_group_ipc.h"
#include "camera/camera_group/camera_orchestrator.h"
#include "runtime/ipc/test_support.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::camera {
namespace {

using runtime::testing::error_text;
using namespace pubsub;

// Fields other than the camera id and frame number stay value-initialised, so in the checks below
// records differ only in what the message constructor examines.
FrameMetadata metadata_of(const std::string& camera_id, std::int64_t frame_number) {
  FrameMetadata metadata{};
  set_frame_camera_id(metadata.camera_info, camera_id);
  metadata.frame_number = frame_number;
  return metadata;
}

RecordingInfo take() { return RecordingInfo::create("take", "/tmp/quiltra_camera_group_takes"); }

TEST(CameraGroupPubSub, PublishChecksTheMessageTypeAndReachesEverySubscriber) {
  PubSubTopicManager manager;
  std::vector<SubscriptionQueue> workers;
  // Each subscription to the topic has its own queue, so these three entries play three workers
  // that must each receive the update.
  for (int i = 0; i < 3; ++i) workers.push_back(manager.get_subscription(TopicTypes::UPDATE_CAMERA_SETTINGS));
  auto info_queue = manager.get_subscription(TopicTypes::RECORDING_INFO);

  // The type check comes before delivery: a refused message raises and leaves the subscriber's
  // queue untouched.
  EXPECT_EQ(error_text<TypeError>([&] {
              manager.topic(TopicTypes::RECORDING_INFO).publish(SetShmMessage({}));
            }),
            "Expected RecordingInfoMessage but got SetShmMessage");
  EXPECT_TRUE(info_queue->empty());

  CameraConfigs configs;
  configs["cam1"] = CameraConfig{.camera_id = "cam1"}.validate();
  manager.topic(TopicTypes::UPDATE_CAMERA_SETTINGS).publish(UpdateCamerasSettingsMessage(configs));
  for (auto& queue : workers) {
    auto message = poll_message(*queue);
    // The pointer cast yields null both for an empty poll and for another message type, so the
    // assertion below covers either before the dereference.
    auto* update = dynamic_cast<UpdateCamerasSettingsMessage*>(message.get());
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->requested_configs, configs);
    EXPECT_TRUE(queue->empty());
  }
}

// The queue belongs to the original manager, while the publishing goes through copies that know it
// only by its handle. That is the path a worker's read-back settings take to the server.
TEST(CameraGroupPubSub, WorkerCopiesPublishIntoTheMainProcessQueue) {
  PubSubTopicManager manager;
  auto extracted = manager.get_subscription(TopicTypes::EXTRACTED_CONFIG);
  // Three workers, each with its copy built from the manager's handle.
  for (const char* id : {"a", "b", "c"}) {
    // The copy is destroyed at the end of each pass, before the queue is read, so a message has to
    // outlive the object that published it.
    auto copy = PubSubTopicManager::from_dto(manager.to_dto());
    copy->topic(TopicTypes::EXTRACTED_CONFIG)
        .publish(DeviceExtractedConfigMessage(CameraConfig{.camera_id = id}));
  }
  std::vector<std::string> ids;
  // An empty queue polls as null, which ends the loop. The copies published one after another,
  // hence the fixed order a, b, c.
  while (auto message = poll_message(*extracted)) {
    ids.push_back(dynamic_cast<DeviceExtractedConfigMessage&>(*message).extracted_config.camera_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CameraGroupPubSub, SubscriptionsAndManagersOnlyInTheMainProcess) {
  PubSubTopicManager manager;
  // The process name decides what counts as the main process, and it is shared by the whole test
  // binary. Both error texts are therefore collected first and the name restored before anything
  // is compared; a name left changed would have later subscriptions refused.
  runtime::set_current_process_name("Camera0-cam-Worker");
  const auto subscription = error_text<RuntimeError>(
      [&] { manager.get_subscription(TopicTypes::SHM_UPDATES); });
  const auto creation =
      error_text<RuntimeError>([&] { create_camera_group_pubsub_manager("abcdef"); });
  runtime::set_current_process_name("MainProcess");
  EXPECT_EQ(subscription,
            "Subscriptions must be created in the main process and passed to children");
  EXPECT_EQ(creation, "PubSubManager can only be created in the main process.");
  manager.topics.erase(TopicTypes::LOGS);
  EXPECT_EQ(error_text<ValueError>([&] { manager.get_subscription(TopicTypes::LOGS); }),
            "Unknown topic type: LOGS");
}

// Managers are registered by group id. Creating another for the same id empties the first one's
// topics, even while a caller still holds it, and the replacement starts without the old
// subscribers.
TEST(CameraGroupPubSub, SecondManagerForAGroupClosesTheFirst) {
  auto first = create_camera_group_pubsub_manager("g00001");
  auto queue = first->get_subscription(TopicTypes::RECORDING_INFO);
  auto second = create_camera_group_pubsub_manager("g00001");
  EXPECT_TRUE(first->topics.empty());
  EXPECT_EQ(registered_pubsub_manager("g00001"), second);
  EXPECT_EQ(second->topics.size(), 6u);
  EXPECT_TRUE(second->topic(TopicTypes::RECORDING_INFO).subscriptions().empty());
}

// Each refused list breaks one rule only: the a/b pair has consecutive numbers 10 and 11, and the
// list with the gap (11 to 13) has a single camera.
TEST(CameraGroupPubSub, RecordingFinishedMessageChecks) {
  auto build = [](std::vector<FrameMetadata> metadatas) {
    return error_text<ValueError>([&] { RecordingFinishedMessage(take(), metadatas); });
  };
  EXPECT_EQ(build({}), "RecordingFinishedMessage must have at least one frame_metadata.");
  EXPECT_EQ(build({metadata_of("a", 10), metadata_of("b", 11)}),
            "All frame_metadatas must have the same camera_id.");
  EXPECT_EQ(build({metadata_of("a", 10), metadata_of("a", 11), metadata_of("a", 13)}),
            "Frame numbers in frame_metadatas must be sequential.");

  const auto info = take();
  RecordingFinishedMessage message(info, {metadata_of("a", 10), metadata_of("a", 11),
                                            metadata_of("a", 12)});
  EXPECT_EQ(message.camera_id(), "a");
  // Through the codec the records arrive byte for byte.
  auto copy = message_from_codec(message.to_message());
  // A cast to a reference throws on a wrong type instead of giving null. The reference points into
  // `copy`, which must stay alive while it is used.
  auto& received = dynamic_cast<RecordingFinishedMessage&>(*copy);
  ASSERT_EQ(received.frame_metadatas().size(), 3u);
  EXPECT_EQ(received.frame_metadatas()[2].frame_number, 12);
  EXPECT_EQ(received.recording_info(), info);
}

TEST(CameraStatus, FlagsAndDerivedValues) {
  auto status = CameraStatus::create();
  EXPECT_EQ(status.serialize().dump(),
            R"({"connected":false,"closed":false,"recording_in_progress":false,"is_paused":false,"error":false})");
  EXPECT_EQ(status.frame_count.load(), -1);
  EXPECT_FALSE(status.ready());
  // Connected is enough for readiness here; the pause set further down takes it away again.
  set_value(status.connected, true);
  EXPECT_TRUE(status.ready());

  // Another process's view through the handle shares the values.
  auto attached = CameraStatus::attach(status.to_dto());
  // One flag is written through each object and read through the other, which shows that the
  // sharing works in both directions.
  set_value(status.should_pause, true);
  set_value(attached.is_paused, true);
  EXPECT_FALSE(attached.ready());
  // Signalling an error also clears connected and both pause flags, all three of which were set
  // above. Signalling closing then clears the error in turn.
  status.signal_error();
  EXPECT_TRUE(runtime::is_set(attached.error));
  EXPECT_FALSE(runtime::is_set(attached.connected));
  EXPECT_FALSE(runtime::is_set(attached.is_paused));
  EXPECT_FALSE(runtime::is_set(attached.should_pause));
  status.signal_closing();
  EXPECT_TRUE(runtime::is_set(attached.closing));
  EXPECT_FALSE(runtime::is_set(attached.error));
}

// Builds connected cameras named cam0, cam1 and so on, each at the given frame count: {4, 5, 5}
// puts cam0 one frame behind the other two.
CameraOrchestrator ready_orchestrator(const std::vector<std::int64_t>& counts) {
  CameraStatuses statuses;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    auto status = CameraStatus::create();
    set_value(status.connected, true);
    status.frame_count.store(counts[i]);
    statuses.try_emplace("cam" + std::to_string(i), std::move(status));
  }
  return CameraOrchestrator::from_statuses(std::move(statuses));
}

// A camera may grab only while no other is behind it. At counts 4, 5, 5 only cam0 may go; once it
// reaches 5 all three may.
TEST(CameraOrchestrator, LockstepGate) {
  auto orchestrator = ready_orchestrator({4, 5, 5});
  EXPECT_TRUE(orchestrator.should_grab_by_id("cam0"));
  EXPECT_FALSE(orchestrator.should_grab_by_id("cam1"));
  EXPECT_FALSE(orchestrator.should_grab_by_id("cam2"));
  orchestrator.status("cam0").frame_count.store(5);
  for (const auto& id : orchestrator.camera_ids()) EXPECT_TRUE(orchestrator.should_grab_by_id(id));

  // The counts are still equal, so the refusal comes from readiness alone: one camera being
  // updated holds back the whole group.
  set_value(orchestrator.status("cam2").updating, true);
  EXPECT_FALSE(orchestrator.all_ready());
  for (const auto& id : orchestrator.camera_ids()) EXPECT_FALSE(orchestrator.should_grab_by_id(id));

  EXPECT_EQ(error_text<ValueError>([&] { orchestrator.should_grab_by_id("nope"); }),
            "Camera ID nope not found in orchestrator: ['cam0', 'cam1', 'cam2']");
  // A count of -1 means no frame yet, and must not keep the first grab from happening.
  EXPECT_TRUE(ready_orchestrator({-1}).should_grab_by_id("cam0"));
}

// A camera ahead of the others sleeps until one of them publishes its count, instead of polling.
// (A lost wake-up would leave it asleep for a minute.)
TEST(CameraOrchestrator, CameraAheadSleepsUntilTheOthersCatchUp) {
  auto orchestrator = ready_orchestrator({4, 5, 3});
  // Hands over the thread's kernel id, by which the test can see that the thread really sleeps
  // before any count changes.
  std::promise<pid_t> waiting;
  auto turn = std::async(std::launch::async, [&] {
    waiting.set_value(::gettid());
    // The gate is asked again after every wake-up, because one camera's progress may not suffice:
    // after cam0 reaches 5, cam2 is still at 3 and cam1 has to wait on.
    while (!orchestrator.should_grab_by_id("cam1")) {
      orchestrator.wait_for_turn("cam1", std::chrono::minutes(1));
    }
  });
  ASSERT_TRUE(runtime::testing::wait_until_asleep_in_futex(waiting.get_future().get(),
                                                           std::chrono::seconds(30)));
  orchestrator.status("cam0").set_frame_count(5);
  orchestrator.status("cam2").set_frame_count(5);
  // This limit is shorter than the one-minute sleep, so a lost wake-up fails here rather than
  // passing when the sleep runs out.
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(orchestrator.status("cam2").frame_count.load(), 5);
}

TEST(CameraOrchestrator, RecordingWindow) {
  struct Case {
    std::int64_t first, last, frame;
    bool record, finish;
  };
  // -1 leaves a bound unset. The first number is inclusive and the last exclusive: with last 20,
  // frame 19 is recorded and frame 20 finishes the take. Once a last number is set the first is no
  // longer consulted, so {10, 20} still records frame 5.
  const Case cases[] = {
      {-1, -1, 7, false, false}, {10, -1, 9, false, false}, {10, -1, 10, true, false},
      {10, -1, 99, true, false}, {-1, 20, 19, true, false}, {-1, 20, 20, false, true},
      {-1, 20, 25, false, true}, {10, 20, 5, true, false},  {10, 20, 20, false, true},
  };
  auto orchestrator = ready_orchestrator({0});
  for (const auto& c : cases) {
    orchestrator.first_recording_frame_number.store(c.first);
    orchestrator.last_recording_frame_number.store(c.last);
    EXPECT_EQ(orchestrator.should_record_frame_number(c.frame), std::make_pair(c.record, c.finish))
        << c.first << " " << c.last << " " << c.frame;
  }
}

TEST(CameraOrchestrator, HandshakesEndOnEndedWorkersAndOnTheLimit) {
  auto orchestrator = ready_orchestrator({0, 0});
  set_value(orchestrator.status("cam0").is_paused, true);
  EXPECT_TRUE(orchestrator.any_cameras_paused());
  EXPECT_FALSE(orchestrator.all_cameras_paused());
  // cam1 never answers: its worker has ended, so it counts as paused; alive, it hits the limit.
  EXPECT_TRUE(orchestrator.pause(true, [](const auto& id) { return id != "cam1"; }));
  // The callback now reports cam1 as running, so its missing answer uses up the 0.05 s and the
  // call returns false. The request itself is not withdrawn, as the next line shows.
  EXPECT_FALSE(orchestrator.pause(true, [](const auto&) { return true; }, 0.05));
  EXPECT_TRUE(runtime::is_set(orchestrator.status("cam1").should_pause));

  set_value(orchestrator.status("cam0").closed, true);
  EXPECT_TRUE(orchestrator.any_cameras_alive());
  EXPECT_TRUE(orchestrator.close([](const auto& id) { return id == "cam0"; }));
  // Without a liveness callback nothing says that cam1 has ended, so its unset closed flag runs
  // into the limit.
  EXPECT_FALSE(orchestrator.close({}, 0.05));
  EXPECT_TRUE(runtime::is_set(orchestrator.status("cam1").should_close));
}

TEST(CameraGroupIPC, GroupIdAndStopFlags) {
  for (int i = 0; i < 20; ++i) {
    const auto id = create_camera_group_id();
    ASSERT_EQ(id.size(), 6u);
    for (char c : id) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << id;
  }
  auto kill = runtime::SharedFlag::create(0);
  auto heartbeat = runtime::HeartbeatTimestamp::create(runtime::monotonic_seconds());
  auto ipc = CameraGroupIPC::create(kill, heartbeat, "abc123");
  EXPECT_EQ(ipc.group_id, "abc123");
  // `create` opened these two subscriptions itself, since the test runs as the main process.
  EXPECT_EQ(ipc.pubsub->topic(TopicTypes::EXTRACTED_CONFIG).subscriptions().size(), 1u);
  EXPECT_EQ(ipc.pubsub->topic(TopicTypes::RECORDING_FINISHED).subscriptions().size(), 1u);

  auto worker_copy = CameraGroupIPC::attach(ipc.to_dto());
  EXPECT_EQ(worker_copy.timebase_mapping, ipc.timebase_mapping);
  EXPECT_TRUE(worker_copy.should_continue());
  ipc.set_should_continue(false);
  EXPECT_FALSE(worker_copy.should_continue());
  ipc.set_should_continue(true);
  // The local handles share their values with the record and its copy. The worker's check thus
  // sees this old heartbeat, and the kill flag it raises in response is visible here.
  heartbeat.store(runtime::monotonic_seconds() - 301);  // a stale main process
  EXPECT_FALSE(worker_copy.should_continue());
  EXPECT_TRUE(runtime::is_set(kill));
}

}  // namespace
}  // namespace quiltra::camera
