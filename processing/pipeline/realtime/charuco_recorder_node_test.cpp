/*
 * Runs the recorder node as a separate process, feeds it camera outputs and recording-state
 * messages over the topic bus, and checks the cache file it leaves on disk for each take. The
 * tests publish through the fixture's helpers and then wait, either until the recorder's two
 * queues are empty or until the file appears, because the worker runs on its own clock. The node
 * has to be started before the first wait, since nothing else empties those queues. A last test
 * covers writing and reading the cache with no node at all.
 */
#include "processing/pipeline/realtime/charuco_recorder_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/realtime/charuco_observations_cache.h"
#include "processing/pipeline/realtime/live_node_fixture.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "processing/testing/python_oracle.h"
#include "runtime/errors.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using runtime::NaN;

// A ChArUco observation of the 5 x 3 board: corner 1 undetected (NaN), the rest at x = frame.
tracking::Observation charuco_observation(runtime::FrameNumberInt frame) {
  // A 5 x 3 board has 4 x 2 = 8 inner corners, so rows 0 to 7 are ChArUco corners; rows 8 to 11
  // are the four corners of one marker with id 0.
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("CharucoCorner-" + std::to_string(i));
  for (int j = 0; j < 4; ++j) names.push_back("ArucoMarkerCorner-0-" + std::to_string(j));
  Eigen::MatrixXd xyz = Eigen::MatrixXd::Constant(12, 3, 0.0);
  Eigen::VectorXd visibility = Eigen::VectorXd::Ones(12);
  // y is 10 plus the row number, so a value read back from a file shows which row it came from:
  // row 2 must hold 12.
  for (int i = 0; i < 12; ++i) xyz.row(i) << static_cast<double>(frame), 10.0 + i, 0.0;
  // This has to follow the loop, which writes every row and would otherwise replace the NaN with
  // numbers.
  xyz.row(1).setConstant(NaN);
  visibility(1) = 0.0;
  tracking::StageObservation stage;
  stage.name = "charuco";
  stage.keypoints = tracking::Keypoints(names, xyz, visibility);
  tracking::Observation observation;
  observation.frame_number = frame;
  // Height comes first, then width.
  observation.image_size = {480, 640};
  observation.stages.append_new("charuco", std::move(stage));
  return observation;
}

// Holds one recorder for the cameras cam_a and cam_b with everything it needs around it. The
// constructor creates the node but does not start it, so each test calls start() itself. The test
// also attaches to the recorder's own two subscriptions, to see when they have been emptied.
class CharucoRecorder : public test_support::LogQueueFirst,
                        public test_support::SharedMemoryCheckedTest {
 protected:
  CharucoRecorder() {
    // The process id keeps test processes that run at the same time in separate directories; the
    // removal clears what an earlier process with the same id may have left.
    root = fs::temp_directory_path() / ("quiltra_recorder_" + std::to_string(::getpid()));
    fs::remove_all(root);
    node = CharucoRecorderNode::create({"cam_a", "cam_b"}, board, ipc, *bus, registry);
    outputs = attach_queue(node->worker()->kwargs().at("camera_node_output_sub"));
    states = attach_queue(node->worker()->kwargs().at("calibration_recording_state_sub"));
  }
  // The node goes first: a shutdown during a recording still writes a cache below root, so
  // removing the directory earlier could leave that file behind.
  ~CharucoRecorder() override {
    node->shutdown();
    bus->close();
    fs::remove_all(root);
  }

  camera::RecordingInfo take(const std::string& name) {
    return camera::RecordingInfo::create(name, root.string());
  }
  // The two topics are not ordered against each other: each announcement waits until the
  // recorder has taken everything published before it, and the announcement itself.
  void announce(const std::optional<camera::RecordingInfo>& info, bool active) {
    settle();
    CalibrationRecordingStateMessage message;
    message.recording_info = info;
    message.is_active = active;
    bus->publish(CalibrationRecordingStateTopic, message);
    settle();
  }
  // Without a board the message still goes out for that camera and frame, but carries no
  // observation. Every 50 outputs the helper waits for the recorder, which keeps the queue well
  // below its limit: 151 outputs in a row after an announcement pause after the 50th, 100th and
  // 150th.
  void output(const std::string& camera_id, runtime::FrameNumberInt frame, bool with_board = true) {
    bus->publish(CameraNodeOutputTopic,
                 CameraNodeOutputMessage(
                     camera_id, frame,
                     with_board ? std::optional(charuco_observation(frame)) : std::nullopt));
    // A subscription drops its oldest message beyond a hundred.
    if (++unsettled_outputs == 50) settle();
  }
  // Returns once the recorder has taken every published message off its queues; it handles each
  // before it looks at its queues again.
  void settle() {
    bus->drain();  // every published message is in the subscriptions now
    // A failed ASSERT leaves this helper, not the test that called it; the test is marked as
    // failed but runs on.
    ASSERT_TRUE(test_support::wait_until([&] { return outputs->empty() && states->empty(); }));
    // Reset on every settle, also those made by announce(), so the count covers just the outputs
    // sent since the queues were last seen empty.
    unsettled_outputs = 0;
  }
  static fs::path cache_of(const camera::RecordingInfo& info) {
    return charuco_cache_path(info.full_recording_path());
  }
  // The recorder writes from its own process, so a test polls for the file instead of expecting it
  // as soon as the stop has been announced.
  static bool wait_for(const fs::path& path) {
    return test_support::wait_until([&] { return fs::exists(path); });
  }

  tracking::CharucoBoardDefinition board =
      tracking::CharucoBoardDefinition::create_letter_size_5x3();
  // Members are built in the order of declaration: the registry, the IPC and the bus all take this
  // flag, and the IPC also takes the registry's heartbeat, so the flag and then the registry must
  // stay ahead of them.
  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry{flag, runtime::WorkerMode::PROCESS};
  PipelineIPC ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp());
  std::unique_ptr<PubSubTopicManager> bus = PubSubTopicManager::create(flag);
  std::unique_ptr<CharucoRecorderNode> node;
  QueueHandle outputs, states;  // the recorder's own subscriptions
  int unsettled_outputs = 0;
  fs::path root;
};

TEST_F(CharucoRecorder, RecordsBetweenStartAndStopAndWritesEachTakeOnce) {
  node->start();
  const auto first = take("first");
  const auto ignored = take("ignored");
  const auto second = take("second");
  const auto empty = take("empty");

  announce(first, false);  // a stop without a start: nothing
  announce(first, true);
  announce(ignored, true);  // a second start while recording: ignored
  // Both ranges include their ends: 250 - 100 + 1 = 151 frames for cam_a and 252 - 98 + 1 = 155
  // for cam_b. cam_b reaches further on both sides, so the expected range (98, 252) shows that it
  // spans all cameras. The extra outputs below use frames 5 and 7, which would pull the start of
  // the range down if they were recorded.
  for (int frame = 100; frame <= 250; ++frame) output("cam_a", frame);
  for (int frame = 98; frame <= 252; ++frame) output("cam_b", frame);
  output("cam_other", 5);                    // not a recorded camera
  output("cam_a", 7, /*with_board=*/false);  // no board
  output("cam_a", 100);                      // the same frame again replaces the first
  announce(first, false);

  ASSERT_TRUE(wait_for(cache_of(first)));
  EXPECT_FALSE(fs::exists(cache_of(ignored)));
  const auto cache = read_charuco_cache(cache_of(first));
  EXPECT_EQ(cache.frame_range, std::make_pair(std::int64_t{98}, std::int64_t{252}));
  EXPECT_EQ(cache.recording_uuid, first.recording_uuid());
  EXPECT_EQ(cache.board_definition, board);
  ASSERT_EQ(cache.observations.size(), 2u);
  // Still 151 although frame 100 was sent twice.
  EXPECT_EQ(cache.observations.at("cam_a").size(), 151u);
  EXPECT_EQ(cache.observations.at("cam_b").size(), 155u);
  const auto& keypoints = *cache.observations.at("cam_b").at(98).stages.at("charuco").keypoints;
  // The undetected corner comes back as NaN, not as zero or as a missing row.
  EXPECT_TRUE(std::isnan(keypoints.xyz()(1, 0)));
  EXPECT_EQ(keypoints.xyz()(2, 1), 12.0);
  EXPECT_EQ(cache.observations.at("cam_b").at(98).image_size, (std::array<int, 2>{480, 640}));

  // Python's own reader sees the record, NaN as null.
  const auto python = test_rig::run_python(R"(
import json, sys
cache = json.load(open(sys.stdin.read()))
board = cache["board_definition"]
point = cache["observations"]["cam_b"]["98"]["stages"]["charuco"]["keypoints"]["xyz"][1]
print(tuple(cache["frame_range"]), cache["recording_uuid"], board["squares_x"], board["squares_y"],
      board["square_length_mm"], sorted(cache["observations"]), point)
)",
                                           cache_of(first).string());
  // The script gets the cache path on standard input. The point it prints is row 1, the undetected
  // corner, whose three nulls Python shows as None. The cameras are sorted, so their order in the
  // file does not matter here.
  EXPECT_EQ(python, "(98, 252) " + first.recording_uuid() +
                        " 5 3 54.0 ['cam_a', 'cam_b'] [None, None, None]\n");

  // A second take holds only its own observations.
  announce(second, true);
  output("cam_a", 400);
  announce(second, false);
  ASSERT_TRUE(wait_for(cache_of(second)));
  const auto next = read_charuco_cache(cache_of(second));
  // Anything left over from the first take would stretch this range down to 98.
  EXPECT_EQ(next.frame_range, std::make_pair(std::int64_t{400}, std::int64_t{400}));
  EXPECT_EQ(next.observations.at("cam_a").size(), 1u);
  // A recorded camera without observations keeps its entry, with an empty map.
  EXPECT_TRUE(next.observations.at("cam_b").empty());

  // A take without any board: every camera's map empty, range (0, 0).
  announce(empty, true);
  output("cam_a", 500, /*with_board=*/false);
  announce(empty, false);
  ASSERT_TRUE(wait_for(cache_of(empty)));
  const auto none = read_charuco_cache(cache_of(empty));
  EXPECT_EQ(none.frame_range, std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(none.observations.size(), 2u);
  for (const auto& [id, frames] : none.observations) EXPECT_TRUE(frames.empty()) << id;
  EXPECT_TRUE(node->is_alive());
  // The flag was created as 0 and is shared with the worker, so finding it unset means that none
  // of the takes raised it.
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(CharucoRecorder, ShutdownDuringARecordingWritesThePartialBuffer) {
  node->start();
  const auto info = take("partial");
  announce(info, true);
  output("cam_b", 3);
  // Makes sure the recorder has taken the output off its queue, so that the shutdown finds one
  // frame in the buffer.
  settle();
  node->shutdown();
  // There is no wait here: the file must already exist when shutdown() returns.
  ASSERT_TRUE(fs::exists(cache_of(info)));
  const auto cache = read_charuco_cache(cache_of(info));
  EXPECT_EQ(cache.recording_uuid, info.recording_uuid());
  EXPECT_EQ(cache.observations.at("cam_b").size(), 1u);
  EXPECT_FALSE(runtime::is_set(flag));
}

// The relay may take an output and a state message published just before or after it in one pass:
// each output still lands on its side of the start and of the stop.
TEST_F(CharucoRecorder, OutputsPublishedRightAroundAStartOrStopLandOnTheirSide) {
  node->start();
  // Unlike announce(), this does not settle before or after, so outputs and state changes can be
  // waiting in the recorder's two queues together.
  const auto publish_state = [&](const camera::RecordingInfo& info, bool active) {
    CalibrationRecordingStateMessage message;
    message.recording_info = info;
    message.is_active = active;
    bus->publish(CalibrationRecordingStateTopic, message);
  };
  // How the messages interleave depends on timing, so twenty rounds give the orders several
  // chances to go wrong. Round 3 sends frame 30, the start, 31, 32, the stop and 33; its cache
  // must hold exactly 31 and 32.
  for (int i = 0; i < 20; ++i) {
    const auto info = take("quick_" + std::to_string(i));
    settle();
    output("cam_a", 10 * i);  // before the start
    publish_state(info, true);
    output("cam_a", 10 * i + 1);
    output("cam_a", 10 * i + 2);
    publish_state(info, false);
    output("cam_a", 10 * i + 3);  // after the stop
    ASSERT_TRUE(wait_for(cache_of(info)));
    const auto cache = read_charuco_cache(cache_of(info));
    EXPECT_EQ(cache.frame_range, std::make_pair(std::int64_t{10 * i + 1}, std::int64_t{10 * i + 2}))
        << i;
    EXPECT_EQ(cache.observations.at("cam_a").size(), 2u) << i;
  }
}

// Processor time of a process in seconds (user + system).
double cpu_seconds(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Reading therefore starts two characters after the last ')', at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // Fields 14 and 15 are the user and system time, in clock ticks; those before them are read just
  // to be skipped.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(CharucoRecorder, WaitsWhenIdleInsteadOfSpinning) {
  node->start();
  announce(std::nullopt, false);  // taken in the recorder's loop: past the start-up
  const long pid = *node->worker()->pid();
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  // Processor seconds divided by the two seconds slept give the share of one core. The limit of
  // 0.05 allows 0.1 s of work, while a loop that never blocks would come close to 1.
  EXPECT_LT((cpu_seconds(pid) - before) / 2.0, 0.05);
}

TEST(CharucoCache, ReadsBackWhatWasWrittenAndRefusesWhatIsNotACache) {
  const auto dir = fs::temp_directory_path() / ("quiltra_cache_" + std::to_string(::getpid()));
  const auto path = charuco_cache_path(dir);
  CharucoObservationsCache cache;
  cache.observations["0"][7] = charuco_observation(7);
  cache.observations["0"][7].timestamp = 1.5;
  cache.observations["0"][7].stages.at("charuco").bounding_boxes.emplace_back(1, 2, 3, 4, 0.5);
  // Frame 7 is the one observation, so the range is (7, 7).
  cache.frame_range = observed_frame_range(cache.observations);
  cache.recording_uuid = "u";
  write_charuco_cache(path, cache);
  const auto back = read_charuco_cache(path);
  // The comparison is made on the JSON text because the observation holds NaN, which never
  // compares equal to itself.
  EXPECT_EQ(back.to_json().dump(), cache.to_json().dump());
  EXPECT_EQ(back.frame_range, std::make_pair(std::int64_t{7}, std::int64_t{7}));

  // Three kinds of bad content: text that is not JSON, an object without the expected keys, and a
  // key with a value of the wrong type. The temporary stream closes at the end of its statement,
  // so the text is on disk before it is read.
  for (const std::string text : {"not json", "{}", R"({"board_definition": 3})"}) {
    std::ofstream(path) << text;
    EXPECT_THROW(read_charuco_cache(path), ValueError) << text;
  }
  // A missing file has its own error type, so callers can tell it from a damaged one.
  EXPECT_THROW(read_charuco_cache(dir / "missing.json"), FileNotFoundError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quiltra::processing
