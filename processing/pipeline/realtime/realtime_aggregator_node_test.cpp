#include "processing/pipeline/realtime/realtime_aggregator_node.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processing/pipeline/realtime/live_node_fixture.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_rig.h"
#include "skeleton/realtime/center_of_mass.h"
#include "skeleton/realtime/skeleton_rigidifier.h"
#include "testing/scratch_folder.h"
#include "tracking/io/keypoint_schema.h"

namespace quiltra::processing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::wait_until;

const std::vector<std::string> CAMERAS{"cam_0", "cam_1", "cam_2"};

// A still whole body (RTMPose names) and a still board, seen without noise by a known rig.
struct Scene {
  CalibrationResult calibration{.board =
                                    tracking::CharucoBoardDefinition::create_letter_size_5x3()};
  std::vector<std::string> body_names = tracking::load_wholebody_point_names(
      tracking::keypoint_detector_file("rtmpose/wholebody/rtmpose_wholebody.yaml"));
  std::vector<double> body;   // P × 3, mm
  std::vector<double> board;  // 8 × 3, mm

  Scene() {
    calibration.cameras = test_rig::camera_ring(3);
    body = test_rig::random_points(static_cast<int>(body_names.size()), 5, 800.0);
    const auto corners = calibration.board.corner_positions_board_frame();
    for (int k = 0; k < corners.rows(); ++k) {
      board.insert(board.end(), {corners(k, 0) - 80.0, corners(k, 1) - 27.0, 700.0});
    }
  }

  static tracking::Observation observation(const std::string& stage,
                                           const std::vector<std::string>& names,
                                           const std::vector<double>& pixels, int camera,
                                           std::int64_t frame) {
    const int n = static_cast<int>(names.size());
    tracking::PointArray xyz(n, 3);
    for (int p = 0; p < n; ++p) {
      const double* px = pixels.data() + (camera * n + p) * 2;
      xyz.row(p) << px[0], px[1], 0.0;
    }
    tracking::Observation o;
    o.frame_number = frame;
    o.image_size = {720, 1280};
    o.stages[stage].name = stage;
    o.stages[stage].keypoints =
        tracking::Keypoints::from_rows(names, xyz, Eigen::VectorXd::Ones(n));
    return o;
  }

  CameraNodeOutputMessage output(int camera, std::int64_t frame, bool with_skeleton = true) const {
    const auto triangulator = calibration.get_triangulator();
    std::vector<std::string> corner_names;
    for (int k = 0; k < 8; ++k) corner_names.push_back("CharucoCorner-" + std::to_string(k));
    return CameraNodeOutputMessage(
        CAMERAS[camera], frame,
        observation("charuco", corner_names, triangulator.project(board), camera, frame),
        with_skeleton ? std::optional(observation("body", body_names, triangulator.project(body),
                                                  camera, frame))
                      : std::nullopt);
  }

  skeleton::PointMap body_points() const {
    skeleton::PointMap points;
    for (std::size_t p = 0; p < body_names.size(); ++p) {
      points.set(body_names[p], Eigen::Vector3d(body[p * 3], body[p * 3 + 1], body[p * 3 + 2]));
    }
    return points;
  }
};

class Aggregator : public test_support::LiveNodeTest {
 protected:
  Aggregator() {
    calibration_path = scratch.path() / "calibration.toml";
    write_calibration(calibration_path);
    camera::CameraConfigs configs;
    for (int i = 0; i < 3; ++i)
      configs[CAMERAS[i]] = test_support::ring_camera(CAMERAS[i], i, 4, 6);
    make_rings(configs);
    config.use_centralized_inference = false;
    config.log_pipeline_times = false;
    config.aggregator_config.calibration_toml_path = calibration_path.string();
  }

  void write_calibration(const fs::path& path) {
    scene.calibration.dump_anipose_toml(path);
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++writes));
  }
  void start() {
    keep(RealtimeAggregatorNode::create(config, "grp001", CAMERAS, registry, rings->to_dto(), ipc,
                                        *bus, ready, consumed, resets, handover))
        .start();
  }
  void write_all(std::int64_t frame, int cameras = 3) {
    for (int i = 0; i < cameras; ++i) write_frame(CAMERAS[i], frame, cv::Mat::zeros(4, 6, CV_8UC3));
  }
  std::optional<runtime::FrameNumberInt> next_request(std::chrono::milliseconds limit = 30s) {
    auto message = requests->get_message(std::chrono::duration<double>(limit).count());
    if (!message) return std::nullopt;
    const auto request = ProcessFrameNumberMessage::from_message(*message);
    last_request_set = request.camera_node_set;
    return request.frame_number;
  }
  void answer(std::int64_t frame, bool with_skeleton = true) {
    for (int i = 0; i < 3; ++i)
      bus->publish(CameraNodeOutputTopic, scene.output(i, frame, with_skeleton));
  }
  // The next result, taken as the main process takes it: once result ready is set (after the
  // aggregator cleared result consumed), clearing it.
  AggregationNodeOutputMessage next_result() {
    auto message = results->get_message(30.0);
    if (!message) throw std::runtime_error("no aggregator result within 30 s");
    if (!ready.wait(std::chrono::seconds(30))) throw std::runtime_error("result ready not set");
    ready.clear();
    return AggregationNodeOutputMessage::from_message(*message);
  }
  // One frame through the whole protocol: written, requested, answered, published and taken.
  AggregationNodeOutputMessage frame(std::int64_t number) {
    write_all(number);
    consumed.set();
    EXPECT_EQ(next_request(), number);
    answer(number);
    auto result = next_result();
    EXPECT_EQ(result.frame_number, number);
    collect_logs();  // each frame logs: a full log queue would drop the records a test looks for
    return result;
  }
  void collect_logs() {
    while (auto record = ipc.ws_queue()->get_message(0.0)) {
      logs.push_back(record->value("message", ""));
    }
  }
  bool logged(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          collect_logs();
          for (const auto& line : logs) {
            if (line.find(text) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }

  test_helpers::ScratchFolder scratch{"aggregator"};
  Scene scene;
  fs::path calibration_path;
  int writes = 0;
  RealtimePipelineConfig config;
  runtime::SharedEvent ready = runtime::SharedEvent::create();
  runtime::SharedEvent consumed = runtime::SharedEvent::create();
  CameraNodeHandover handover = CameraNodeHandover::create(NO_CAMERA_HANDOVER);
  std::int64_t last_request_set = -1;  // the camera node set the last request named
  QueueHandle resets = bus->get_subscription(SkeletonFitterResetTopic);
  QueueHandle requests = bus->get_subscription(ProcessFrameNumberTopic);
  QueueHandle results = bus->get_subscription(AggregationNodeOutputTopic);
  std::vector<std::string> logs;
};

TEST_F(Aggregator, TriangulatesFitsAndCentresAStillBodyAndBoard) {
  start();
  const auto first = frame(0);
  EXPECT_FALSE(consumed.is_set());
  EXPECT_TRUE(first.center_of_mass_result.has_value());
  EXPECT_FALSE(first.xcom.has_value());  // no previous centre yet
  const auto second = frame(1);

  const auto truth = scene.body_points();
  for (const auto& entry : truth) {
    const auto& p = second.keypoints_arrays.at(entry.name);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], entry.value[a], 0.01) << entry.name;
  }
  for (int k = 0; k < 8; ++k) {
    const auto& p = second.keypoints_arrays.at("CharucoCorner-" + std::to_string(k));
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], scene.board[k * 3 + a], 0.01) << k;
  }
  // Rigid skeleton: a still, fully seen body keeps its observed joints.
  const auto rigid_truth =
      skeleton::RealtimeSkeletonRigidifier::create("rtmpose").rigidify_frame(truth, truth, 1.0);
  ASSERT_TRUE(second.skeleton.has_value());
  for (const auto& entry : rigid_truth.body_positions) {
    const auto& p = second.skeleton->at(entry.name);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], entry.value[a], 0.01) << entry.name;
  }
  const auto com = skeleton::calculate_center_of_mass_from_canonical(
      rigid_truth.body_positions, skeleton::load_body_biomechanics("rtmpose"));
  ASSERT_TRUE(second.center_of_mass_result.has_value());
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(second.center_of_mass_result->total_body_com[a], com.total_body_com[a], 0.01);
  }
  ASSERT_TRUE(second.xcom.has_value());  // still: on the ground below the centre
  EXPECT_NEAR(second.xcom->x, com.total_body_com.x(), 0.01);
  EXPECT_NEAR(second.xcom->y, com.total_body_com.y(), 0.01);
  EXPECT_EQ(second.xcom->z, 0.0);
  EXPECT_EQ(second.camera_ids(), CAMERAS);
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(Aggregator, PacesRequestsByEveryCameraAndTheConsumedEvent) {
  consumed.set();
  write_all(0, /*cameras=*/2);
  start();
  EXPECT_FALSE(next_request(500ms).has_value()) << "requested before every camera had frame 0";
  write_frame("cam_2", 0, cv::Mat::zeros(4, 6, CV_8UC3));
  ASSERT_EQ(next_request(), 0);
  answer(0);
  EXPECT_EQ(next_result().frame_number, 0);

  // A newer frame, but the main process has not taken the result: no request.
  write_all(1);
  EXPECT_FALSE(next_request(500ms).has_value());
  consumed.set();
  ASSERT_EQ(next_request(), 1);

  // Frame 2 exists when frame 1 is collected: requested at once, before the result is taken.
  write_all(2);
  answer(1);
  EXPECT_EQ(next_request(), 2);
  EXPECT_EQ(next_result().frame_number, 1);
  EXPECT_FALSE(consumed.is_set());
  write_all(3);
  answer(2);
  EXPECT_EQ(next_request(), 3);
  EXPECT_EQ(next_result().frame_number, 2);
  EXPECT_FALSE(runtime::is_set(flag));
}

// New camera nodes take the requests over at a frame boundary: a hand-over put while a request is
// outstanding waits until its answers are in, and is taken at once when none is (the main process
// taking no result, so no request is to come).
TEST_F(Aggregator, HandsTheRequestsToNewCameraNodesOnlyAtAFrameBoundary) {
  start();
  write_all(0);
  consumed.set();
  ASSERT_EQ(next_request(), 0);
  EXPECT_EQ(last_request_set, 0);
  handover.store(1);  // frame 0 outstanding
  write_all(1);
  EXPECT_FALSE(next_request(300ms).has_value());
  EXPECT_EQ(handover.load(), 1) << "taken with frame 0 outstanding";
  answer(0);  // by set 0
  ASSERT_EQ(next_request(), 1);
  EXPECT_EQ(last_request_set, 1);
  EXPECT_EQ(handover.load(), NO_CAMERA_HANDOVER);
  EXPECT_EQ(next_result().frame_number, 0);
  answer(1);  // by set 1
  EXPECT_EQ(next_result().frame_number, 1);

  // Idle: the result is not taken, so nothing is requested; the hand-over is taken all the same.
  handover.store(2);
  EXPECT_TRUE(wait_until([&] { return handover.load() == NO_CAMERA_HANDOVER; }, 10s));
  write_all(2);
  consumed.set();
  ASSERT_EQ(next_request(), 2);
  EXPECT_EQ(last_request_set, 2);
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(Aggregator, WaitsTwoSecondsForAMissingInferenceResult) {
  config.use_centralized_inference = true;
  start();
  write_all(0);
  consumed.set();
  ASSERT_EQ(next_request(), 0);
  const auto answered = std::chrono::steady_clock::now();
  answer(0, /*with_skeleton=*/false);
  const auto result = next_result();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
  EXPECT_GE(waited, 2.0);
  EXPECT_LT(waited, 4.0);
  EXPECT_FALSE(result.camera_node_outputs.at("cam_0").skeleton_observation.has_value());
  EXPECT_TRUE(
      logged("RealtimeAggregationNode [grp001] gave up waiting on skeleton result for frame 0 "
             "after 2.0s — proceeding without it"));

  // An inference result that arrives is joined by frame number.
  write_all(1);
  consumed.set();
  ASSERT_EQ(next_request(), 1);
  SkeletonInferenceResultMessage inference(1);
  for (int i = 0; i < 3; ++i)
    inference.per_camera_skeleton.insert_or_assign(CAMERAS[i],
                                                   scene.output(i, 1).skeleton_observation);
  bus->publish(SkeletonInferenceResultTopic, inference);
  answer(1, /*with_skeleton=*/false);
  const auto joined = next_result();
  EXPECT_TRUE(joined.camera_node_outputs.at("cam_2").skeleton_observation.has_value());
  EXPECT_TRUE(joined.keypoints_arrays.contains("nose"));
}

// A change that replaces the inference node drops the request it had; until the new node answers
// (it loads its models first) frames go on without skeletons instead of each waiting 2 s, and
// once it has answered, a missing result is waited for again.
TEST_F(Aggregator, ANewInferenceNodeDropsTheRequestAndFramesGoOnUntilItAnswers) {
  config.use_centralized_inference = true;
  start();
  write_all(0);
  consumed.set();
  ASSERT_EQ(next_request(), 0);
  auto changed = config;
  changed.camera_node_config.rtmpose_confidence_threshold = 0.5;
  bus->publish(PipelineConfigUpdateTopic, PipelineConfigUpdateMessage(changed));
  EXPECT_TRUE(logged("nodes replaced — request for frame 0 dropped"));

  write_all(1);
  ASSERT_EQ(next_request(), 1);
  answer(1, /*with_skeleton=*/false);
  EXPECT_FALSE(next_result().camera_node_outputs.at("cam_0").skeleton_observation.has_value());

  // The new node's first answer (late, for frame 1) ends that: a missing result is waited for.
  SkeletonInferenceResultMessage first_answer(1);
  for (int i = 0; i < 3; ++i)
    first_answer.per_camera_skeleton.insert_or_assign(CAMERAS[i],
                                                      scene.output(i, 1).skeleton_observation);
  bus->publish(SkeletonInferenceResultTopic, first_answer);
  write_all(2);
  consumed.set();
  ASSERT_EQ(next_request(), 2);
  answer(2, /*with_skeleton=*/false);
  next_result();
  EXPECT_TRUE(logged("gave up waiting on skeleton result for frame 2"));
  for (const auto& line : logs)
    EXPECT_EQ(line.find("gave up waiting on skeleton result for frame 1"), std::string::npos);
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(Aggregator, AReplacedCalibrationFileResetsTheFiltersAndAPathUpdateDoesNot) {
  start();
  frame(0);
  ASSERT_TRUE(frame(1).xcom.has_value());

  // A new path by update loads that file and keeps the history.
  const auto moved = scratch.path() / "moved.toml";
  write_calibration(moved);
  config.aggregator_config.calibration_toml_path = moved.string();
  bus->publish(PipelineConfigUpdateTopic, PipelineConfigUpdateMessage(config));
  ASSERT_TRUE(
      logged("RealtimeAggregationNode [grp001] reloaded calibration from " + moved.string()));
  std::int64_t n = 2;
  for (const auto until = std::chrono::steady_clock::now() + 1500ms;
       std::chrono::steady_clock::now() < until; ++n) {
    EXPECT_TRUE(frame(n).xcom.has_value()) << n;
  }

  // The file replaced on disk: the next poll (about a second on) notices it and a frame starts a
  // new history. A loaded machine may take many frames to get there, so wait for that frame.
  write_calibration(moved);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (frame(n++).xcom.has_value()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame started a new history";
  }
  EXPECT_TRUE(
      logged("RealtimeAggregationNode [grp001] hot-reloaded calibration from " + moved.string()));
  EXPECT_TRUE(frame(n).xcom.has_value());
}

TEST_F(Aggregator, AnOutputForAnotherFrameStopsTheSystem) {
  start();
  write_all(0);
  consumed.set();
  ASSERT_EQ(next_request(), 0);
  bus->publish(CameraNodeOutputTopic, scene.output(1, 4));
  EXPECT_TRUE(wait_until([&] { return runtime::is_set(flag); }, 10s));
  EXPECT_TRUE(
      logged("WRONG FRAME from camera cam_1: received frame 4 but expected 0 "
             "(last_received=-1). Camera processed the wrong frame — same frame sent twice?"));
}

}  // namespace
}  // namespace quiltra::processing
