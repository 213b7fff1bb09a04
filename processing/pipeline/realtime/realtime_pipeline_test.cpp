#include "processing/pipeline/realtime/realtime_pipeline.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "processing/pipeline/realtime/charuco_observations_cache.h"
#include "processing/pipeline/realtime/live_node_fixture.h"
#include "processing/testing/keypoints_message_decoder.h"
#include "processing/testing/synthetic_scene_rig.h"
#include "processing/testing/tracking_model_server.h"
#include "processing/tracking/tracker_factory.h"
#include "testing/process_table.h"
#include "testing/run_on_loop.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace asio = boost::asio;
namespace scene = camera::synthetic_scene;
using namespace std::chrono_literals;

using test_helpers::run_on_loop;

constexpr auto PACKET_WAIT_LIMIT = std::chrono::minutes(5);

// A real camera group of synthetic cameras (capture processes) showing the board scene, and the
// manager with the server's registry.
class LivePipelineTest : public test_support::LogQueueFirst,
                         public test_support::SharedMemoryCheckedTest {
 protected:
  LivePipelineTest() {
    ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "4", 1);
    ::setenv("QUILTRA_SYNTHETIC_SCENE", "charuco", 1);
    registry.start_heartbeat();
  }
  ~LivePipelineTest() override {
    try {
      manager.shutdown();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    if (group) run_on_loop(loop, group->close());
    ::unsetenv("QUILTRA_SYNTHETIC_SCENE");
  }

  void start_group(int cameras, cv::Size size = {1280, 720}) {
    camera::CameraConfigs configs;
    for (int i = 0; i < cameras; ++i) {
      camera::CameraConfig config{.camera_id = std::to_string(i),
                                  .camera_index = i,
                                  .resolution = {size.height, size.width}};
      config.framerate = 30;
      configs[config.camera_id] = config.validate();
    }
    group = camera::CameraGroup::create(configs, registry.heartbeat_timestamp(), flag, registry);
    run_on_loop(loop, group->start());
    ids = group->camera_ids();
    test_rig::write_synthetic_scene_calibration(calibration_path, ids, size);
  }

  RealtimePipelineConfig charuco_only() const {
    RealtimePipelineConfig config;
    config.camera_node_config.skeleton_tracking_enabled = false;
    config.aggregator_config.calibration_toml_path = calibration_path.string();
    return config;
  }

  // Packets as the server's relay takes them, until `count` arrived (a busy machine may take its
  // time; the limit only ends a pipeline that stopped delivering).
  std::vector<FrontendImagePacket> packets(std::size_t count) {
    std::vector<FrontendImagePacket> taken;
    const auto deadline = std::chrono::steady_clock::now() + PACKET_WAIT_LIMIT;
    while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
      run_on_loop(loop, manager.wait_for_any_result_ready(0.5));
      for (auto& packet : manager.get_latest_frontend_payloads({}))
        taken.push_back(std::move(packet));
    }
    return taken;
  }

  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry{flag, runtime::WorkerMode::PROCESS};
  RealtimePipelineManager manager{registry};
  asio::io_context loop;
  std::shared_ptr<camera::CameraGroup> group;
  std::vector<std::string> ids;
  test_helpers::ScratchFolder scratch{"live_pipeline"};
  std::filesystem::path calibration_path = scratch.path() / "calibration.toml";
};

std::int64_t image_message_frame_number(const std::vector<std::uint8_t>& bytes) {
  std::int64_t frame = 0;
  std::memcpy(&frame, bytes.data() + 8, sizeof(frame));
  return frame;
}

// The inference node is built from the settings of its detector alone: a change of any of them
// makes a new one; a change of anything else, a setting only the other detector reads included,
// does not.
TEST(InferenceSettingsChanged, NamesTheSettingsTheActiveDetectorIsBuiltFrom) {
  struct Case {
    const char* detector;
    std::function<void(RealtimePipelineConfig&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rtmpose", [](auto& c) { c.camera_node_config.rtmpose_model_name = "rtmw-l-m_256x192"; },
       "rtmpose_model_name"},
      {"rtmpose", [](auto& c) { c.camera_node_config.rtmpose_confidence_threshold = 0.5; },
       "rtmpose_confidence_threshold"},
      {"rtmpose",
       [](auto& c) {
         c.skeleton_inference_node_config.max_batch_size = 2;
         c.skeleton_inference_node_config.execution_provider = tracking::ExecutionProviderName::cpu;
       },
       "max_batch_size, execution_provider"},
      {"rtmpose",
       [](auto& c) {
         c.camera_node_config.mediapipe_model_complexity = "full";
         c.camera_node_config.mediapipe_num_faces = 2;
       },
       ""},
      {"mediapipe", [](auto& c) { c.camera_node_config.mediapipe_model_complexity = "full"; },
       "mediapipe_model_complexity"},
      {"mediapipe", [](auto& c) { c.camera_node_config.mediapipe_num_faces = 2; },
       "mediapipe_num_faces"},
      {"mediapipe",
       [](auto& c) {
         c.camera_node_config.rtmpose_model_name = "rtmw-l-m_256x192";
         c.skeleton_inference_node_config.max_batch_size = 2;
         c.skeleton_inference_node_config.execution_provider = tracking::ExecutionProviderName::cpu;
       },
       ""},
      {"rtmpose",
       [](auto& c) {
         c.camera_node_config.skeleton_tracker_config.reset();
         c.camera_node_config.confidence_threshold = 0.5;
         c.camera_node_config.worker_mode = runtime::WorkerMode::THREAD;
         c.camera_node_config.enable_keypoint_filter = false;
         c.skeleton_inference_node_config.debug_draw_bboxes = true;
         c.aggregator_config.filter_enabled = true;
       },
       ""},
  };
  for (const auto& [detector, change, expected] : cases) {
    RealtimePipelineConfig base;
    base.camera_node_config.detector_type = detector;
    auto changed = base;
    change(changed);
    EXPECT_EQ(inference_settings_changed(base, changed), expected) << detector << " " << expected;
    EXPECT_EQ(inference_settings_changed(changed, base), expected) << detector << " " << expected;
  }
  RealtimePipelineConfig mediapipe;
  mediapipe.camera_node_config.detector_type = "mediapipe";
  EXPECT_TRUE(
      inference_settings_changed(RealtimePipelineConfig{}, mediapipe).starts_with("detector_type"));
}

// A null tracker configuration in an update keeps the tracker the running nodes have, and the
// adopted configuration says so; one that builds no tracker (null at start, or tracking off) stays
// null, and a present one replaces what was in force.
TEST(TrackerInForce, ANullTrackerConfigurationKeepsTheOneTheRunningNodesHave) {
  RealtimePipelineConfig tracking;  // the default tracker configuration
  RealtimePipelineConfig none = tracking;
  none.camera_node_config.skeleton_tracker_config.reset();
  none.camera_node_config.rtmpose_model_name = "rtmw-l-m_256x192";
  RealtimePipelineConfig off = tracking;
  off.camera_node_config.skeleton_tracking_enabled = false;
  RealtimePipelineConfig off_none = none;
  off_none.camera_node_config.skeleton_tracking_enabled = false;
  RealtimePipelineConfig other = tracking;
  other.camera_node_config.skeleton_tracker_config->stages.clear();

  const auto tracker = [](const RealtimePipelineConfig& c) {
    return c.camera_node_config.to_json().at("skeleton_tracker_config");
  };
  const auto adopted = with_tracker_in_force(tracking, none);
  EXPECT_EQ(tracker(adopted), tracker(tracking));
  EXPECT_EQ(adopted.camera_node_config.rtmpose_model_name, "rtmw-l-m_256x192");
  EXPECT_EQ(tracker(with_tracker_in_force(adopted, none)), tracker(tracking));
  EXPECT_TRUE(tracker(with_tracker_in_force(none, none)).is_null());
  EXPECT_TRUE(tracker(with_tracker_in_force(off, none)).is_null());
  EXPECT_TRUE(tracker(with_tracker_in_force(tracking, off_none)).is_null());
  EXPECT_EQ(tracker(with_tracker_in_force(tracking, other)), tracker(other));
  EXPECT_NE(tracker(other), tracker(tracking));
}

TEST_F(LivePipelineTest, CharucoOnlyPacketsCarryOverlaysImagesAndTheBoardWithinTwoMillimetres) {
  start_group(3);
  auto& pipeline = manager.create_pipeline(group, charuco_only());
  EXPECT_TRUE(pipeline.alive());
  EXPECT_FALSE(pipeline.has_skeleton_inference_node());
  EXPECT_EQ(manager.pipelines.size(), 1u);

  // The scene runs on the clock: the board stands still in its first stretch in a packet whose
  // grab time falls well inside that stretch (margins for the grab time's spread).
  const auto scene_frame = [](const FrontendImagePacket& packet) {
    return scene::scene_frame_at(static_cast<std::int64_t>(packet.multiframe_timestamp), 30.0);
  };
  const auto board_still = [&](const FrontendImagePacket& packet) {
    const std::int64_t phase = scene_frame(packet) % scene::SCENE_PERIOD_FRAMES;
    return phase >= 10 && phase < 85;
  };
  // The aggregator smooths and gates the corners: they settle over a few processed frames of a
  // still stretch, and a busy machine processes few of them. A packet is settled once three packets
  // before it showed the same still stretch.
  const auto settled = [&](const std::vector<FrontendImagePacket>& packets) {
    std::map<std::int64_t, int> seen;  // packets so far per still stretch
    std::vector<bool> result;
    for (const auto& packet : packets) {
      const bool still = board_still(packet);
      result.push_back(still && seen[scene_frame(packet) / scene::SCENE_PERIOD_FRAMES]++ >= 3);
    }
    return result;
  };
  // As many packets as it takes, however slowly a busy machine delivers them.
  std::vector<FrontendImagePacket> taken;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::ranges::move(packets(1), std::back_inserter(taken));
        return taken.size() >= 40 && std::ranges::count_if(taken, board_still) > 10 &&
               std::ranges::count(settled(taken), true) > 0;
      },
      PACKET_WAIT_LIMIT));
  const auto settled_packets = settled(taken);
  int full_views = 0, board_checks = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto& packet = taken[i];
    SCOPED_TRACE(packet.frame_number());
    EXPECT_EQ(image_message_frame_number(packet.images_bytearray), packet.frame_number());
    EXPECT_EQ(packet.camera_group_id(), group->id());
    const auto json = packet.frontend_payload.to_json();
    EXPECT_EQ(json["pipeline_id"], pipeline.id());
    ASSERT_EQ(json["charuco_overlays"].size(), 3u);
    const bool still = board_still(packet);
    if (still) {
      for (const auto& id : ids)
        EXPECT_EQ(json["charuco_overlays"][id]["charuco_corners"].size(), 8u) << id;
      ++full_views;
    }
    ASSERT_TRUE(packet.keypoints_binary_payload);
    if (i % 8 != 0 && !(settled_packets[i] && board_checks == 0))
      continue;  // an independent read of some of them
    const auto message = test_rig::decode_keypoints_message(*packet.keypoints_binary_payload);
    EXPECT_EQ(message["frame_number"], packet.frame_number());
    EXPECT_EQ(message["blocks"][0]["num_points"], 133);
    const auto calib = std::find_if(message["blocks"].begin(), message["blocks"].end(),
                                    [](const auto& b) { return b["tracker_id"] == "calib3d"; });
    ASSERT_NE(calib, message["blocks"].end());
    if (!settled_packets[i]) continue;
    const auto truth = scene::scene_board_corners(scene_frame(packet));
    int corners_checked = 0;
    for (std::size_t row = 0; row < (*calib)["names"].size(); ++row) {
      const std::string name = (*calib)["names"][row];
      if (!name.starts_with("CharucoCorner-")) continue;
      ++corners_checked;
      const int k = std::stoi(name.substr(name.find('-') + 1));
      const auto& xyz = (*calib)["rows"][row];
      ASSERT_FALSE(xyz[0].is_null()) << name;
      EXPECT_NEAR(xyz[0].get<double>(), truth[k].x, 2.0) << name;
      EXPECT_NEAR(xyz[1].get<double>(), truth[k].y, 2.0) << name;
      EXPECT_NEAR(xyz[2].get<double>(), truth[k].z, 2.0) << name;
    }
    EXPECT_EQ(corners_checked, 8);
    ++board_checks;
  }
  EXPECT_GT(full_views, 10);
  EXPECT_GT(board_checks, 0);

  // The payload as Python's json reads it: the keys in order.
  const auto keys = test_rig::run_python(
      "import json, sys\n"
      "p = json.loads(sys.stdin.read())\n"
      "c = next(iter(p['charuco_overlays'].values()))\n"
      "print(list(p), list(c), list(c['metadata']), c['metadata']['n_aruco_total'], "
      "c['metadata']['n_aruco_detected'])\n",
      taken.back().frontend_payload.to_json_text());
  EXPECT_EQ(
      keys,
      "['frame_number', 'camera_group_id', 'message_type', 'pipeline_id', 'charuco_overlays', "
      "'skeleton_overlays', 'center_of_mass', 'xcom', 'body_kinematics'] ['camera_id', "
      "'frame_number', "
      "'metadata', 'message_type', 'charuco_corners', 'aruco_markers'] ['n_charuco_detected', "
      "'n_charuco_total', 'n_aruco_detected', 'n_aruco_total', 'image_width', 'image_height'] 7 "
      "7\n");
}

TEST_F(LivePipelineTest, SelectionsMatchOnTheGroupsCamerasAndShutdownLeavesNothing) {
  start_group(3, {640, 360});
  auto& first = manager.create_pipeline(group, charuco_only(), std::vector<std::string>{"2", "0"});
  EXPECT_EQ(first.camera_ids(), (std::vector<std::string>{"0", "2"}));  // the group's order
  // The same cameras in another order, or with a camera the group does not have (ignored): the
  // same pipeline. A selection of no camera the group has is refused.
  EXPECT_EQ(&manager.create_pipeline(group, charuco_only(), std::vector<std::string>{"0", "2"}),
            &first);
  const auto workers = registry.workers().size();
  EXPECT_EQ(
      &manager.create_pipeline(group, charuco_only(), std::vector<std::string>{"2", "nope", "0"}),
      &first);
  EXPECT_THROW(manager.create_pipeline(group, charuco_only(), std::vector<std::string>{"nope"}),
               PipelineChangeRefusedError);
  EXPECT_EQ(manager.pipelines.size(), 1u);
  EXPECT_EQ(registry.workers().size(), workers);
  EXPECT_EQ(manager.pipelines.size(), 1u);
  // A creation that fails after the camera nodes were built (a ChArUco recorder without a board)
  // leaves no worker registered and no bus behind (the fixture checks the shared memory).
  auto boardless = charuco_only();
  boardless.camera_node_config.charuco_tracker_config.reset();
  EXPECT_ANY_THROW(manager.create_pipeline(group, boardless, std::vector<std::string>{"1"}));
  EXPECT_EQ(registry.workers().size(), workers);
  EXPECT_EQ(manager.pipelines.size(), 1u);
  // Changes the running pipeline cannot take leave it as it was.
  auto switched = charuco_only();
  switched.use_centralized_inference = false;
  EXPECT_THROW(first.update_config(switched), PipelineChangeRefusedError);
  auto untimed = charuco_only();
  untimed.log_pipeline_times = !untimed.log_pipeline_times;
  EXPECT_THROW(first.update_config(untimed), PipelineChangeRefusedError);
  auto too_large = charuco_only();
  too_large.aggregator_config.calibration_toml_path = std::string(3'500'000, 'a');
  EXPECT_THROW(first.update_config(too_large), MessageTooLargeError);
  EXPECT_EQ(first.config().to_json(), charuco_only().to_json());

  // Three outputs waiting: the newest is handed over, once.
  ASSERT_EQ(packets(3).size(), 3u);
  std::int64_t recent = -1;
  ASSERT_TRUE(test_support::wait_until([&] {
    if (const auto* frames = group->get_latest_frames())
      recent = frames->begin()->second.metadata().frame_number;
    return recent > 10;
  }));
  for (std::int64_t frame : {recent - 6, recent - 5, recent - 4}) {
    AggregationNodeOutputFields fields;
    fields.frame_number = frame;
    fields.pipeline_id = first.id();
    fields.camera_group_id = group->id();
    first.pubsub().publish(AggregationNodeOutputTopic, AggregationNodeOutputMessage(fields));
  }
  std::this_thread::sleep_for(100ms);
  const auto newest = manager.get_latest_frontend_payloads({});
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_GE(newest[0].frame_number(), recent - 4);

  manager.shutdown();
  EXPECT_TRUE(manager.pipelines.empty());
  for (const auto& worker : registry.workers()) {
    if (worker->name().find("Camera") == std::string::npos ||
        worker->name().find("Node") != std::string::npos) {
      EXPECT_FALSE(worker->is_alive()) << worker->name();
    }
  }
}

// Subscriptions per topic of a pipeline's bus.
std::map<std::string, std::size_t> subscriptions_by_topic(RealtimePipeline& pipeline) {
  std::map<std::string, std::size_t> counts;
  for (const auto& topic : pipeline.pubsub().topics())
    counts[topic->topic_class().name] = topic->subscription_count();
  return counts;
}

// Camera nodes replaced (to threads and back) and the recorder replaced for a new board: the bus
// holds the subscriptions of a fresh pipeline, this process maps as many blocks, and frames keep
// coming from the new nodes.
TEST_F(LivePipelineTest, ReplacedNodesLeaveTheBusAsAFreshPipelineHasIt) {
  start_group(2, {640, 360});
  auto& pipeline = manager.create_pipeline(group, charuco_only());
  ASSERT_EQ(packets(1).size(), 1u);
  const auto fresh = subscriptions_by_topic(pipeline);
  const auto fresh_blocks = test_helpers::mapped_shared_memory_blocks().size();
  auto config = charuco_only();
  for (auto mode : {runtime::WorkerMode::THREAD, runtime::WorkerMode::PROCESS}) {
    config.camera_node_config.worker_mode = mode;
    pipeline.update_config(config);
  }
  auto& nodes = config.camera_node_config;
  nodes.charuco_board = tracking::CharucoBoardDefinition(7, 5, 40.0);
  nodes.charuco_tracker_config = charuco_tracker_config_for(nodes.charuco_board);
  pipeline.update_config(config);
  EXPECT_EQ(subscriptions_by_topic(pipeline), fresh);
  EXPECT_EQ(packets(3).size(), 3u);
  EXPECT_EQ(test_helpers::mapped_shared_memory_blocks().size(), fresh_blocks);
}

// What a pipeline holds in this process and in the registry.
struct Holdings {
  std::map<std::string, std::size_t> subscriptions;
  std::size_t workers = 0, alive_workers = 0, blocks = 0;
  bool operator==(const Holdings&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  out << h.workers << " workers (" << h.alive_workers << " alive), " << h.blocks << " blocks,";
  for (const auto& [topic, count] : h.subscriptions) out << " " << topic << "=" << count;
  return out;
}

// A change that turns a node's job off leaves what a fresh pipeline with the configuration holds.
TEST_F(LivePipelineTest, AChangedPipelineHoldsWhatAFreshOneWithItsConfigurationHolds) {
  start_group(2, {320, 240});
  const auto holdings = [&](RealtimePipeline& pipeline) {
    const auto workers = registry.workers();
    const auto alive = std::ranges::count_if(workers, [](const auto& w) { return w->is_alive(); });
    return Holdings{subscriptions_by_topic(pipeline), workers.size(),
                    static_cast<std::size_t>(alive),
                    test_helpers::mapped_shared_memory_blocks().size()};
  };
  struct Row {
    const char* name;
    std::function<void(RealtimePipelineConfig&)> change;
  };
  const std::vector<Row> rows = {
      {"ChArUcoTrackingOff",
       [](auto& c) { c.camera_node_config.charuco_tracking_enabled = false; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = charuco_only();
    auto& changed = manager.create_pipeline(group, config);
    ASSERT_EQ(packets(1).size(), 1u);
    row.change(config);
    changed.update_config(config);
    ASSERT_EQ(packets(2).size(), 2u);
    const Holdings after_change = holdings(changed);
    manager.shutdown();

    auto& fresh = manager.create_pipeline(group, config);
    ASSERT_EQ(packets(1).size(), 1u);
    EXPECT_EQ(after_change, holdings(fresh));
    manager.shutdown();
  }
}

// The worker of the pipeline's node whose name holds `part`.
std::shared_ptr<runtime::ManagedWorker> worker_named(runtime::WorkerRegistry& registry,
                                                     std::string_view part) {
  for (const auto& worker : registry.workers()) {
    if (worker->name().find(part) != std::string::npos) return worker;
  }
  return nullptr;
}

// Nodes a change needs that cannot start: the inference node or the recorder leave the pipeline
// running as it was (the old node, the old configuration, the bus and the blocks as before), and
// so do new camera nodes that cannot be made (their thread registry), spawned or started (the
// running ones answer on meanwhile); once they can, the switch is made. Each failure names the
// node and the cause. Shut down, the pipeline leaves the blocks as they were before it.
TEST_F(LivePipelineTest, ANodeThatCannotStartLeavesThePipelineAsItRan) {
  test_support::TrackingModelServer models;
  start_group(2, {320, 240});
  const auto failures = scratch.path() / "start_failures";
  std::filesystem::create_directories(failures);
  test_helpers::ScopedEnv failing("QUILTRA_TEST_NODE_START_FAILURES", failures.string());
  const auto fail_starts_of = [&](const char* node_class) {
    for (const auto& entry : std::filesystem::directory_iterator(failures))
      std::filesystem::remove(entry.path());
    if (node_class) std::ofstream(failures / (std::string(node_class) + ".fail"));
  };
  const auto failure_of = [](const std::function<void()>& change) -> std::string {
    try {
      change();
    } catch (const RuntimeError& error) {
      return error.what();
    }
    return "<no error>";
  };

  const auto blocks_before = test_helpers::mapped_shared_memory_blocks();
  auto config = charuco_only();
  config.camera_node_config.skeleton_tracking_enabled = true;
  auto& pipeline = manager.create_pipeline(group, config);
  ASSERT_EQ(packets(1).size(), 1u);
  const auto subscriptions = subscriptions_by_topic(pipeline);
  const auto blocks = test_helpers::mapped_shared_memory_blocks().size();
  const auto workers = registry.workers().size();

  struct Row {
    const char* node_class;
    const char* worker_name;
    std::function<void(RealtimePipelineConfig&)> change;
  };
  const std::vector<Row> rows = {
      {"RealtimeSkeletonInferenceNode", "SkeletonInferenceNode",
       [](auto& c) { c.camera_node_config.rtmpose_confidence_threshold = 0.5; }},
      {"CharucoRecorderNode", "CharucoRecorderNode",
       [](auto& c) {
         c.camera_node_config.charuco_board = tracking::CharucoBoardDefinition(7, 5, 40.0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.node_class);
    const auto running = worker_named(registry, row.worker_name);
    ASSERT_TRUE(running);
    fail_starts_of(row.node_class);
    auto changed = config;
    row.change(changed);
    const auto failure = failure_of([&] { pipeline.update_config(changed); });
    EXPECT_NE(failure.find(std::string(row.node_class) + " could not start"), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("could not be spawned"), std::string::npos) << failure;
    EXPECT_EQ(pipeline.config().to_json(), config.to_json());
    EXPECT_EQ(worker_named(registry, row.worker_name), running);
    EXPECT_TRUE(running->is_alive());
    EXPECT_TRUE(pipeline.alive());
    EXPECT_EQ(subscriptions_by_topic(pipeline), subscriptions);
    EXPECT_EQ(registry.workers().size(), workers);
    EXPECT_EQ(test_helpers::mapped_shared_memory_blocks().size(), blocks);
    EXPECT_EQ(packets(2).size(), 2u);
  }

  auto threads = config;
  threads.camera_node_config.worker_mode = runtime::WorkerMode::THREAD;
  const auto camera_nodes = [&] {
    std::vector<std::string> names;
    for (const auto& worker : registry.workers()) {
      if (worker->name().starts_with("RealtimeCameraNode") && worker->is_alive())
        names.push_back(worker->name());
    }
    return names;
  };
  // New camera nodes that cannot be made, spawned or started (their body failing as a thread
  // near the open-files limit does) never take a request: the running ones go on as they were.
  const std::vector<std::pair<const char*, const char*>> camera_rows = {
      {"ThreadWorkerRegistry", "[Errno 24]"},
      {"CameraNode", "could not be spawned"},
      {"RealtimeCameraNode", "Too many open files"},
  };
  for (const auto& [what, cause] : camera_rows) {
    SCOPED_TRACE(what);
    const auto running = camera_nodes();
    ASSERT_EQ(running.size(), 2u);
    fail_starts_of(what);
    const auto failure = failure_of([&] { pipeline.update_config(threads); });
    for (const std::string part : {"camera nodes for worker_mode thread could not take over", cause,
                                   "the running ones go on"}) {
      EXPECT_NE(failure.find(part), std::string::npos) << failure;
    }
    EXPECT_EQ(camera_nodes(), running);
    EXPECT_TRUE(pipeline.alive());
    EXPECT_EQ(pipeline.config().to_json(), config.to_json());
    EXPECT_EQ(subscriptions_by_topic(pipeline), subscriptions);
    // A camera group's queue may hold a grown segment for a moment while its messages pass.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return test_helpers::mapped_shared_memory_blocks().size() == blocks; }, 30s));
    EXPECT_EQ(packets(2).size(), 2u);
  }
  fail_starts_of(nullptr);
  pipeline.update_config(threads);
  EXPECT_TRUE(camera_nodes().empty()) << "the process camera nodes stopped";
  EXPECT_TRUE(pipeline.alive());
  EXPECT_EQ(packets(2).size(), 2u);
  manager.shutdown();
  EXPECT_EQ(test_helpers::mapped_shared_memory_blocks(), blocks_before);
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing

namespace quiltra::processing {
namespace {

std::vector<FrontendImagePacket> only_aggregated(std::vector<FrontendImagePacket> packets) {
  std::erase_if(packets, [](const auto& p) { return !p.keypoints_binary_payload; });
  return packets;
}

TEST_F(LivePipelineTest, CentralInferenceChArUcoOnlyModeARecordingAndAFailingDetectorSwitch) {
  test_support::TrackingModelServer models;
  start_group(3, {640, 360});
  auto config = charuco_only();
  config.camera_node_config.skeleton_tracking_enabled = true;
  auto& pipeline = manager.create_pipeline(group, config);
  ASSERT_TRUE(pipeline.has_skeleton_inference_node());

  // Whole-body blocks and a skeleton overlay for every camera. The aggregator goes on without an
  // inference result that is late, as the first ones are while a busy machine loads the models:
  // take packets until five carry a result.
  const auto carries_skeleton = [](const FrontendImagePacket& packet) {
    return packet.frontend_payload.skeleton_overlays &&
           !packet.frontend_payload.skeleton_overlays->empty();
  };
  std::vector<FrontendImagePacket> taken;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::ranges::move(only_aggregated(packets(1)), std::back_inserter(taken));
        return std::ranges::count_if(taken, carries_skeleton) >= 5;
      },
      PACKET_WAIT_LIMIT));
  std::erase_if(taken, std::not_fn(carries_skeleton));
  for (const auto& packet : taken) {
    EXPECT_EQ(packet.frontend_payload.skeleton_overlays->size(), 3u);
    const auto& bytes = *packet.keypoints_binary_payload;
    std::uint32_t rows = 0;
    std::memcpy(&rows, bytes.data() + 24 + 52, sizeof(rows));
    EXPECT_EQ(rows, 133u);
  }

  // ChArUco-only mode stops the inference node; leaving it starts a new one.
  pipeline.enter_calibration_charuco_only_mode();
  EXPECT_FALSE(pipeline.has_skeleton_inference_node());
  EXPECT_FALSE(pipeline.config().camera_node_config.skeleton_tracking_enabled);
  ASSERT_TRUE(test_support::wait_until([&] {
    auto now = only_aggregated(packets(1));
    return !now.empty() && now.back().frontend_payload.skeleton_overlays->empty();
  }));

  // A calibration recording announced on the bus leaves a cache of the processed frames.
  const auto take = camera::RecordingInfo::create("calibration_take", scratch.path().string());
  CalibrationRecordingStateMessage announcement;
  announcement.recording_info = take;
  announcement.is_active = true;
  pipeline.pubsub().publish(CalibrationRecordingStateTopic, announcement);
  packets(15);
  announcement.is_active = false;
  pipeline.pubsub().publish(CalibrationRecordingStateTopic, announcement);
  const auto cache_path = charuco_cache_path(take.full_recording_path());
  ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(cache_path); }, 30s));
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        try {
          return read_charuco_cache(cache_path).observations.size() == 3u;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s));
  const auto cache = read_charuco_cache(cache_path);
  for (const auto& id : ids) EXPECT_GT(cache.observations.at(id).size(), 3u) << id;

  pipeline.exit_calibration_charuco_only_mode();
  EXPECT_TRUE(pipeline.has_skeleton_inference_node());
  EXPECT_TRUE(pipeline.config().camera_node_config.skeleton_tracking_enabled);
  ASSERT_TRUE(test_support::wait_until([&] {
    auto now = only_aggregated(packets(1));
    return !now.empty() && now.back().frontend_payload.skeleton_overlays->size() == 3u;
  }));

  // "mediapipe" from the placeholder bundles cannot be built: its inference node is never ready,
  // the change names the cause and is not made, and the pipeline goes on with its skeletons.
  auto mediapipe = pipeline.config();
  mediapipe.camera_node_config.detector_type = "mediapipe";
  const auto running = pipeline.config().to_json();
  try {
    manager.update_pipeline_config(pipeline.id(), mediapipe);
    ADD_FAILURE() << "a MediaPipe inference node was adopted";
  } catch (const RuntimeError& error) {
    const std::string text = error.what();
    for (const char* part : {"RealtimeSkeletonInferenceNode could not start: "
                             "RealtimeSkeletonInferenceNode [",
                             "is not a MediaPipe task bundle"}) {
      EXPECT_NE(text.find(part), std::string::npos) << text;
    }
  }
  EXPECT_EQ(pipeline.config().to_json(), running);
  EXPECT_TRUE(pipeline.alive());
  ASSERT_TRUE(test_support::wait_until([&] {
    auto now = only_aggregated(packets(1));
    return !now.empty() && now.back().frontend_payload.skeleton_overlays->size() == 3u;
  }));
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(LivePipelineTest, ClosingTheCameraGroupEndsTheNodesAndTheLoopRunsWhileWaiting) {
  start_group(2, {320, 240});
  auto& pipeline = manager.create_pipeline(group, charuco_only());
  ASSERT_FALSE(packets(2).empty());

  // The wait leaves the event loop free: a timer on it fires meanwhile.
  int ticks = 0;
  asio::steady_timer tick(loop);
  std::function<void()> arm = [&] {
    tick.expires_after(5ms);
    tick.async_wait([&](boost::system::error_code error) {
      if (!error) ++ticks, arm();
    });
  };
  manager.get_latest_frontend_payloads({});  // the next frame is a frame period away
  const auto began = std::chrono::steady_clock::now();
  run_on_loop(loop, [&]() -> asio::awaitable<void> {
    arm();
    co_await manager.wait_for_any_result_ready(0.3);
    tick.cancel();
  }());
  const auto waited_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(waited_ms, 450.0);
  EXPECT_GE(ticks, static_cast<int>(waited_ms / 5.0 / 2.0) - 1) << waited_ms << " ms";
  const bool result_waits =
      pipeline.result_ready_event().is_set() || !pipeline.output_waiter()->empty();
  EXPECT_TRUE(result_waits || waited_ms >= 290.0);

  run_on_loop(loop, group->close());
  ASSERT_TRUE(test_support::wait_until([&] { return !pipeline.alive(); }, 30s));
  // The nodes that read the rings end; the recorder, fed by the bus, waits for the shutdown.
  for (const auto& worker : registry.workers()) {
    const auto& name = worker->name();
    if (name.find("RealtimeCameraNode") != std::string::npos ||
        name.find("AggregationNode") != std::string::npos) {
      EXPECT_TRUE(test_support::wait_until([&] { return !worker->is_alive(); }, 30s)) << name;
    }
  }
  EXPECT_FALSE(runtime::is_set(flag));
  group.reset();
  manager.shutdown();
  for (const auto& worker : registry.workers()) EXPECT_FALSE(worker->is_alive()) << worker->name();
}

// Ids of this process's threads whose kernel name begins with `prefix`.
std::vector<std::string> threads_named(std::string_view prefix) {
  std::vector<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) {
      ids.push_back(task.path().filename());
    }
  }
  return ids;
}

// Whether the thread sleeps in a futex wait (a mutex it cannot get).
bool waits_in_futex(const std::string& thread_id) {
  std::ifstream syscall("/proc/self/task/" + thread_id + "/syscall");
  long number = -1;
  return (syscall >> number) && number == SYS_futex;
}

// Camera nodes running as threads, held where no stop flag reaches them (the session lock, taken
// here while they build their trackers): the creation answers once its wait for their readiness
// is over, without their trackers; the close lets them go and ends only their pipeline, the
// system's stop flag stays clear, and the threads end on their own once let through.
TEST_F(LivePipelineTest, ThreadNodesThatCannotStopEndOnlyTheirPipeline) {
  test_support::TrackingModelServer models;
  start_group(2, {320, 240});
  auto config = charuco_only();
  config.use_centralized_inference = false;
  config.camera_node_config.skeleton_tracking_enabled = true;
  config.camera_node_config.worker_mode = runtime::WorkerMode::THREAD;
  constexpr std::string_view CAMERA_THREADS = "RealtimeCamera";
  {
    std::lock_guard hold(onnx_session_build_lock());
    auto& pipeline = manager.create_pipeline(group, config);
    EXPECT_TRUE(pipeline.alive());
    // Each node and the stop watcher it started (which inherits its name), the node asleep.
    const auto held_nodes = [&] {
      return std::ranges::count_if(threads_named(CAMERA_THREADS), waits_in_futex);
    };
    ASSERT_TRUE(test_support::wait_until([&] { return held_nodes() == 2; }));
    manager.interrupt_changes();
    EXPECT_NO_THROW(manager.shutdown());
    EXPECT_TRUE(manager.pipelines.empty());
    EXPECT_FALSE(runtime::is_set(flag));
    EXPECT_EQ(held_nodes(), 2) << "let go while held";
  }
  EXPECT_TRUE(test_support::wait_until([&] { return threads_named(CAMERA_THREADS).empty(); }));
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
