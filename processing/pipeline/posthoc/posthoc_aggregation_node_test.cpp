/*
 * Runs real aggregation nodes in worker processes, feeds them observations by hand, and checks the
 * progress records they report and the file their task writes. The fixture stands in for the video
 * nodes: a test creates and starts a node, publishes observations and usually an end per camera,
 * waits for the worker to end by itself, then drains its records and shuts it down. Creating the
 * node takes its subscription, so publishing comes after it. The nodes share one bus and one
 * registry, and each test closes by checking that the fixture's server flag stayed clear, whatever
 * became of the node.
 */
#include "processing/pipeline/posthoc/posthoc_aggregation_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "processing/pubsub/pubsub_topics.h"
#include "processing/testing/shared_memory_check.h"
#include "runtime/errors.h"
#include "runtime/logs/logging_config.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes what it received ("{frames} {cameras...}") to task_config["out"], or fails as asked; sets
// task_config["final_detail"] as the final record's detail when given.
const runtime::WorkerEntry& RECORDING_TASK = register_posthoc_aggregation_task(
    "test_recording_task", [](const runtime::Message& task_config) {
      // The configuration is captured by copy because the task runs after the factory has
      // returned, when its reference argument may be gone.
      return PosthocAggregationNodeTaskFn([task_config](const PosthocTaskArguments& arguments) {
        arguments.reporter.report(CalibrationStage::RUNNING_SOLVER, "working");
        // Thrown before the output file is opened, so a refused task writes nothing; the node's
        // final record then carries the error's type and text.
        if (task_config.value("fail", false)) throw ValueError("the task refused");
        if (task_config.contains("final_detail")) {
          arguments.reporter.set_final_detail(task_config.at("final_detail").get<std::string>());
        }
        // With 2 cameras and 10 frames the file reads "10 0@0 1@0": the number of frames, then
        // each camera of the first frame with its frame number. front() needs at least one
        // collected frame.
        std::ofstream out(task_config.at("out").get<std::string>());
        out << arguments.frame_observations.size();
        for (const auto& [camera_id, observation] : arguments.frame_observations.front()) {
          out << ' ' << camera_id << '@' << observation.frame_number;
        }
      });
    });

// Camera ids are "0" to n_cameras - 1 as text, the same ids the fixture publishes under. The frame
// count is what the node will expect, whatever a test really sends.
VideoMetadataById metadata_for(int n_cameras, int frames) {
  VideoMetadataById metadata;
  for (int c = 0; c < n_cameras; ++c) {
    metadata.insert_or_assign(std::to_string(c),
                              VideoMetadata::create("take.id-" + std::to_string(c) + ".mp4", 64, 48,
                                                    30.0, frames, "avc1"));
  }
  return metadata;
}

// Base classes are constructed left to right and before the members, so LogQueueFirst is in place
// before the flag, the registry and the bus below are created.
class AggregationNodes : public test_support::LogQueueFirst, public test_support::SharedMemoryCheckedTest {
 protected:
  // The take the nodes work for is there, as a recorded one is.
  void SetUp() override { fs::create_directories(scratch.path() / "take"); }
  void TearDown() override { pubsub->close(); }

  // Publishes the half-open range [from, to), one frame at a time across all cameras: 2 cameras
  // with 0 to 8 give 16 messages.
  void publish_frames(int n_cameras, int from, int to) {
    for (int f = from; f < to; ++f) {
      for (int c = 0; c < n_cameras; ++c) {
        tracking::Observation observation;
        observation.frame_number = f;
        pubsub->publish(VideoNodeOutputTopic,
                        VideoNodeOutputMessage(std::to_string(c), f, observation));
      }
    }
  }
  // A message without an observation marks its camera's video as ended. Call this after the last
  // publish_frames, since the collection is over once every camera has ended.
  void publish_ends(int n_cameras) {
    for (int c = 0; c < n_cameras; ++c) {
      pubsub->publish(VideoNodeOutputTopic, VideoNodeOutputMessage(std::to_string(c)));
    }
  }

  // A node of 2 cameras × 10 frames for pipeline "3f2a1b", started.
  std::unique_ptr<PosthocAggregationNode> start_node(PipelineIPC& node_ipc,
                                                     runtime::Message task_config) {
    // The node always expects 10 frames from cameras "0" and "1"; the tests provoke failures by
    // publishing another number.
    auto node = PosthocAggregationNode::create(
        {.task = {&RECORDING_TASK, std::move(task_config)},
         .video_metadata = metadata_for(2, 10),
         .pipeline_id = "3f2a1b",
         .pipeline_type = PosthocPipelineType::CALIBRATION,
         .recording_info = camera::RecordingInfo::create("take", scratch.path().string())},
        registry, node_ipc, *pubsub);
    node->start();
    return node;
  }
  // Waits (at most 60 s) for the node to end on its own, then gives its records and shuts it down.
  static std::vector<AggregatorNodeProgressMessage> records_once_ended(
      PosthocAggregationNode& node) {
    const auto start = std::chrono::steady_clock::now();
    while (node.is_alive() && std::chrono::steady_clock::now() - start < 60s) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(node.is_alive());
    // Draining does not wait, so it is done once the worker has ended; read earlier, it could miss
    // the final record.
    auto records = node.get_progress_messages();
    node.shutdown();
    return records;
  }

  // Declaration order matters: the registry, the bus and the IPC are built on the flag, and the
  // IPC also needs the registry's heartbeat.
  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry{flag, runtime::WorkerMode::PROCESS};
  std::unique_ptr<PubSubTopicManager> pubsub = PubSubTopicManager::create(flag);
  PipelineIPC ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp(), "3f2a1b");
  test_helpers::ScratchFolder scratch{"aggregation_nodes"};
};

// Counts the collection's advances; a collecting record still at fraction 0 is not a step.
int collection_steps(const std::vector<AggregatorNodeProgressMessage>& records) {
  int steps = 0;
  for (const auto& record : records) {
    if (record.phase == "collecting_camera_output" && record.progress_fraction > 0.0) ++steps;
  }
  return steps;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(AggregationNodes, CollectsEveryFrameThenRunsItsTaskOnce) {
  struct Case {
    int cameras, frames, steps;
    std::string final_detail;  // set by the task when not empty
  };
  // Small sets report every observation (2 × 10 gives 20 steps, 1 × 3 gives 3), while 4 × 1000
  // observations give only 50 steps, one per 80 on average.
  for (const Case& c : {Case{2, 10, 20, ""}, Case{4, 1000, 50, ""}, Case{1, 3, 3, ""},
                        Case{2, 3, 6, "Blender export failed (mocap data still saved): no"}}) {
    SCOPED_TRACE(std::to_string(c.cameras) + " cameras × " + std::to_string(c.frames));
    // Removes the previous case's output, which could otherwise pass for this one's.
    fs::remove(scratch.path() / "out.txt");
    runtime::Message task_config = {{"out", (scratch.path() / "out.txt").string()}};
    if (!c.final_detail.empty()) task_config["final_detail"] = c.final_detail;
    auto node = PosthocAggregationNode::create(
        {.task = {&RECORDING_TASK, task_config},
         .video_metadata = metadata_for(c.cameras, c.frames),
         .pipeline_id = "3f2a1b",
         .pipeline_type = PosthocPipelineType::CALIBRATION,
         .recording_info = camera::RecordingInfo::create("take", scratch.path().string())},
        registry, ipc, *pubsub);
    node->start();
    publish_frames(c.cameras, 0, c.frames);
    publish_ends(c.cameras);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (node->is_alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    auto records = node->get_progress_messages();
    node->shutdown();
    // Guards the size() - 3 index below, which would wrap around on a shorter list. The last three
    // records are the finished collection, the task's own report and the completion.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().phase, "collecting_camera_output");
    EXPECT_EQ(records.front().detail, "Collecting observations from " + std::to_string(c.cameras) +
                                          " cameras (" + std::to_string(c.cameras * c.frames) +
                                          " total)");
    EXPECT_EQ(collection_steps(records), c.steps);
    EXPECT_DOUBLE_EQ(records[records.size() - 3].progress_fraction, 1.0);
    EXPECT_EQ(records[records.size() - 2].phase, "running_solver");
    EXPECT_EQ(records.back().phase, "complete");
    EXPECT_EQ(records.back().detail, c.final_detail);
    EXPECT_EQ(records.back().pipeline_id, "3f2a1b");
    EXPECT_EQ(records.back().recording_name, "take");
    std::string expected = std::to_string(c.frames);
    for (int cam = 0; cam < c.cameras; ++cam) expected += " " + std::to_string(cam) + "@0";
    EXPECT_EQ(read_text(scratch.path() / "out.txt"), expected);
  }
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(AggregationNodes, FailsWithoutWaitingForFramesNoWorkerWillSend) {
  struct Case {
    std::string name;
    int sent_frames;  // of 10 announced, from 2 cameras
    bool fail_task;
    std::string detail;
  };
  // With 8 of 10 frames the text counts 2 missing frames, though 4 observations are absent. The
  // eleventh frame has number 10, just outside [0, 10), and is refused even though the ten
  // announced frames are complete.
  const std::vector<Case> cases{
      {"fewer frames", 8, false,
       "RuntimeError: Pipeline 3f2a1b ended with 2 missing frames out of 10, incomplete frames "
       "(shutdown_flag=0, should_continue=True)"},
      {"one more frame", 11, false,
       "ValueError: Unexpected frame number 10 — expected range [0, 10)"},
      {"failing task", 10, true, "ValueError: the task refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own IPC because a failing node sets the pipeline's shutdown flag, as
    // checked below; left set, it would end the next case's node early.
    auto local_ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp(), "3f2a1b");
    auto node = start_node(local_ipc,
                           {{"out", (scratch.path() / "out.txt").string()}, {"fail", c.fail_task}});
    publish_frames(2, 0, c.sent_frames);
    publish_ends(2);
    // It ends on its own: nothing more will come, and it waits for nothing.
    const auto records = records_once_ended(*node);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().phase, "failed");
    EXPECT_EQ(records.back().detail, c.detail);
    EXPECT_DOUBLE_EQ(records.back().progress_fraction, 0.0);
    EXPECT_TRUE(runtime::is_set(local_ipc.pipeline_shutdown_flag()));
  }
  EXPECT_FALSE(runtime::is_set(flag));
}

// A pipeline ended part way: by another node's failure it fails with its frames counted against
// its frames; by a stop the user asked for (its manager reports "Stopped by user") or the server's
// stop it ends without a failure.
TEST_F(AggregationNodes, APipelineEndedPartWayFailsUnlessItWasStopped) {
  enum class End { OTHER_NODE, USER_STOP, SERVER_STOP };
  for (const End end : {End::OTHER_NODE, End::USER_STOP, End::SERVER_STOP}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The server's stop flag of this node alone: the fixture's bus and registry run on.
    const auto server_flag = runtime::SharedFlag::create(0);
    auto local_ipc = PipelineIPC::create(end == End::SERVER_STOP ? server_flag : flag,
                                         registry.heartbeat_timestamp(), "3f2a1b");
    auto node = start_node(local_ipc, {{"out", (scratch.path() / "out.txt").string()}});
    // Only 4 of 10 frames and no video ends are published, so the collection cannot finish and the
    // node ends only through a flag.
    publish_frames(2, 0, 4);
    if (end == End::USER_STOP) {
      // Claimed before the pipeline's flag is raised, so a node that sees the flag finds the stop
      // already decided. Without the claim, the same shutdown counts as another node's failure.
      ASSERT_TRUE(node->claim_stop());
    }
    if (end == End::SERVER_STOP) {
      runtime::set_flag(server_flag);
    } else {
      local_ipc.shutdown_pipeline();
    }
    const auto records = records_once_ended(*node);
    ASSERT_FALSE(records.empty());
    if (end != End::OTHER_NODE) {
      for (const auto& record : records) EXPECT_NE(record.phase, "failed") << record.detail;
    } else {
      EXPECT_EQ(records.back().phase, "failed");
      // The number of missing frames is left open, since the flag may reach the node before it has
      // read all four frames. should_continue=False tells this end from one where the videos
      // simply ran out.
      EXPECT_THAT(records.back().detail, StartsWith("RuntimeError: Pipeline 3f2a1b ended with "));
      EXPECT_THAT(records.back().detail,
                  HasSubstr(" missing frames out of 10, incomplete frames (shutdown_flag=0, "
                            "should_continue=False)"));
    }
  }
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
