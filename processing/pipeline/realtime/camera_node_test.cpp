/*
 * Runs real camera nodes on frames written to shared rings, requests frames over the topic bus and
 * checks the published messages. The board tests run once with the node as a process and once as a
 * thread, and compare detected corners with the rendered ones. The skeleton test uses a local
 * model server and one long sequence of frames, because it checks what the tracker and filter
 * carry from frame to frame and what an update resets. A frame has to be written before it is
 * requested, since the node reads the ring as soon as the request arrives.
 */
#include "processing/pipeline/realtime/camera_node.h"

#include <gtest/gtest.h>

#include <cmath>

#include "processing/pipeline/realtime/live_node_fixture.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/testing/tracking_model_server.h"
#include "tracking/detectors/charuco/rendered_board.h"

namespace quiltra::processing {
namespace {

using camera::RotationTypes;
using namespace std::chrono_literals;
namespace rb = tracking::rendered_board;

constexpr int HEIGHT = 480;
constexpr int WIDTH = 640;

// The default board, tilted, filling much of a 640 × 480 view.
rb::RenderedBoard board_view() {
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto rvec = rb::rotation(15, -10, 5);
  return rb::render(board, {WIDTH, HEIGHT}, rb::camera_matrix(700, {WIDTH, HEIGHT}),
                    {.rvec = rvec, .tvec = rb::centred(board, rvec, 450)});
}

// Where a point of the unrotated image lands after cv::rotate with `code` (pixel-corner origin).
cv::Point2d rotated(cv::Point2d p, RotationTypes code) {
  // For a clockwise turn of the 640 by 480 view, point (100, 50) moves to (480 - 50, 100) = (430,
  // 100); counterclockwise it moves to (50, 640 - 100) = (50, 540). No extra 1 is subtracted,
  // because coordinates count from the corner of the first pixel and not from its centre.
  switch (code) {
    case RotationTypes::CLOCKWISE_90:
      return {HEIGHT - p.y, p.x};
    case RotationTypes::ROTATE_180:
      return {WIDTH - p.x, HEIGHT - p.y};
    case RotationTypes::COUNTERCLOCKWISE_90:
      return {p.y, WIDTH - p.x};
    default:
      return p;
  }
}

// Switching the skeleton off means that these nodes need no models; the board tracker keeps its
// default settings.
CameraNodeConfig charuco_only() {
  CameraNodeConfig config;
  config.skeleton_tracking_enabled = false;
  return config;
}

class CameraNodes : public test_support::LiveNodeTest,
                    public ::testing::WithParamInterface<runtime::WorkerMode> {
 protected:
  CameraNodes() : LiveNodeTest(GetParam()) {}

  CameraNode& node(const std::string& camera_id, const CameraNodeConfig& config,
                   bool centralized = false) {
    // The node set stays at its default of 0, which agrees with requests built from a frame number
    // alone. With another value the node would ignore them and next_output would time out.
    return keep(CameraNode::create(camera_id, rings->camera_shm(camera_id).to_dto(), registry,
                                   config, ipc, *bus, centralized));
  }
  void request(runtime::FrameNumberInt frame) {
    bus->publish(ProcessFrameNumberTopic, ProcessFrameNumberMessage(frame));
  }
  CameraNodeOutputMessage next_output() {
    auto message = outputs->get_message(60.0);
    // Throws because the function has to return a message, and a fatal gtest assertion can be used
    // only in functions returning void.
    if (!message) throw std::runtime_error("no camera node output within 60 s");
    return CameraNodeOutputMessage::from_message(*message);
  }

  // Subscribed while the fixture is constructed, before a test creates a node, so no output can be
  // missed.
  QueueHandle outputs = bus->get_subscription(CameraNodeOutputTopic);
};

TEST_P(CameraNodes, FindTheBoardCornersInEveryRotation) {
  const std::vector<std::pair<std::string, RotationTypes>> cameras{
      {"none", RotationTypes::NO_ROTATION},
      {"cw90", RotationTypes::CLOCKWISE_90},
      {"r180", RotationTypes::ROTATE_180},
      {"ccw90", RotationTypes::COUNTERCLOCKWISE_90}};
  camera::CameraConfigs configs;
  for (int i = 0; i < 4; ++i) {
    // The cameras differ only in id, index and rotation, so a wrong corner position points to the
    // handling of the rotation.
    configs[cameras[i].first] =
        test_support::ring_camera(cameras[i].first, i, HEIGHT, WIDTH, cameras[i].second);
  }
  make_rings(configs);
  const auto view = board_view();
  for (const auto& [id, code] : cameras) {
    write_frame(id, 0, view.image);
    node(id, charuco_only()).start();
  }
  // A single request is enough for all four nodes, as each has its own subscription to the topic.
  request(0);

  // The nodes answer in no fixed order, so the outputs are sorted by camera id. If one camera
  // answered twice, another would be missing and the lookup below would throw.
  std::map<std::string, CameraNodeOutputMessage> received;
  for (int i = 0; i < 4; ++i) {
    auto output = next_output();
    received.emplace(output.camera_id, output);
  }
  for (const auto& [id, code] : cameras) {
    SCOPED_TRACE(id);
    const auto& output = received.at(id);
    EXPECT_EQ(output.frame_number, 0);
    EXPECT_FALSE(output.skeleton_observation.has_value());
    ASSERT_TRUE(output.charuco_observation.has_value());
    const bool turned =
        code == RotationTypes::CLOCKWISE_90 || code == RotationTypes::COUNTERCLOCKWISE_90;
    // The size is height, then width, as seen after the rotation: a quarter turn changes {480,
    // 640} to {640, 480}, a half turn leaves it alone.
    EXPECT_EQ(output.charuco_observation->image_size,
              (turned ? std::array<int, 2>{WIDTH, HEIGHT} : std::array<int, 2>{HEIGHT, WIDTH}));
    const auto& keypoints = *output.charuco_observation->stages.at("charuco").keypoints;
    // A board of 5 by 3 squares has (5 - 1) * (3 - 1) = 8 inner corners, numbered from 0.
    for (int k = 0; k < 8; ++k) {
      const auto truth = rotated(view.corners[k], code);
      const int row = keypoints.index_of("CharucoCorner-" + std::to_string(k));
      EXPECT_NEAR(keypoints.xyz()(row, 0), truth.x, 0.5) << k;
      EXPECT_NEAR(keypoints.xyz()(row, 1), truth.y, 0.5) << k;
    }
  }
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_P(CameraNodes, AnswerAnUnreadableRequestWithoutObservationsAndRunOn) {
  camera::CameraConfigs configs;
  configs["cam"] = test_support::ring_camera("cam", 0, HEIGHT, WIDTH);
  make_rings(configs);
  const auto view = board_view();
  write_frame("cam", 0, view.image);
  write_frame("cam", 7, view.image);  // slot 1 holds another frame
  node("cam", charuco_only()).start();

  for (const runtime::FrameNumberInt frame : {1, 5}) {  // another frame; not written yet
    // The answer is awaited before the next request goes out, so each output can be matched to its
    // own frame number.
    request(frame);
    const auto output = next_output();
    EXPECT_EQ(output.frame_number, frame);
    EXPECT_FALSE(output.charuco_observation.has_value());
    EXPECT_FALSE(output.skeleton_observation.has_value());
  }
  // Written only after the two empty answers, to show that the same node still detects the board
  // afterwards.
  write_frame("cam", 2, view.image);
  request(2);
  const auto output = next_output();
  EXPECT_EQ(output.frame_number, 2);
  EXPECT_TRUE(output.charuco_observation.has_value());
  EXPECT_TRUE(nodes.front()->is_alive());
  EXPECT_FALSE(runtime::is_set(flag));
  EXPECT_FALSE(runtime::is_set(ipc.pipeline_shutdown_flag()));
}

// Per-camera skeleton tracking on the stand-in models: a dim blue body with a white cross, whose
// points sit on the cross's column.
class CameraNodeSkeleton : public test_support::LiveNodeTest {
 protected:
  CameraNodeSkeleton() {
    camera::CameraConfigs configs;
    configs["cam"] = test_support::ring_camera("cam", 0, 240, 320);
    make_rings(configs);
    config.charuco_tracking_enabled = false;
  }
  // The column should lie between 100 and 219, the width of the body, so that the cross falls on
  // it. The lines are drawn after the rectangle because they must overwrite it.
  static cv::Mat person(int column) {
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    image(cv::Rect(100, 60, 120, 120)).setTo(cv::Scalar(128, 0, 0));
    image.col(column).setTo(cv::Scalar(255, 255, 255));
    image.row(120).setTo(cv::Scalar(255, 255, 255));
    return image;
  }
  // The skeleton observation of the next frame, showing `image`.
  std::optional<tracking::Observation> frame(const cv::Mat& image) {
    // The write and the request use the same number; next is advanced only when the request is
    // built.
    write_frame("cam", next, image);
    bus->publish(ProcessFrameNumberTopic, ProcessFrameNumberMessage(next++));
    auto message = outputs->get_message(120.0);
    if (!message) throw std::runtime_error("no camera node output");
    return CameraNodeOutputMessage::from_message(*message).skeleton_observation;
  }
  void update() {
    // The message holds a whole pipeline configuration, of which the camera node reads only the
    // camera part; the rest stays at its defaults.
    RealtimePipelineConfig pipeline;
    pipeline.camera_node_config = config;
    bus->publish(PipelineConfigUpdateTopic, PipelineConfigUpdateMessage(pipeline));
    std::this_thread::sleep_for(300ms);  // the two topics are not ordered against each other
  }
  static const tracking::StageObservation& body(const std::optional<tracking::Observation>& o) {
    return o->stages.at("body");
  }
  static double x_of(const std::optional<tracking::Observation>& o) {
    // One point is enough, as the model server puts all points on the cross's column.
    return body(o).keypoints->xyz()(0, 0);
  }

  test_support::TrackingModelServer models;
  CameraNodeConfig config;
  QueueHandle outputs = bus->get_subscription(CameraNodeOutputTopic);
  // Runs on over all frames of the test, including those after an update, so no frame number is
  // used twice.
  std::int64_t next = 0;
};

// The steps build on each other: each expectation depends on the tracker state and filter history
// left by the frames before it, so they cannot be reordered.
TEST_F(CameraNodeSkeleton, SmoothsThenGatesAndEveryUpdateStartsAfresh) {
  keep(CameraNode::create("cam", rings->camera_shm("cam").to_dto(), registry, config, ipc, *bus))
      .start();
  const cv::Mat blank(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));

  const auto first = frame(person(150));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(body(first).detector_ran);
  EXPECT_NEAR(x_of(first), 150.0, 1.0);  // the stand-in puts the points on the column
  // Undetected: the filter predicts the points, the gate after it drops them (visibility 0).
  const auto missing = frame(blank);
  for (int row = 0; row < 133; ++row)
    EXPECT_TRUE(std::isnan(body(missing).keypoints->xyz()(row, 0)));
  // Seen again: smoothed on from the filter's state, far behind the jump to column 170.
  const auto back = frame(person(170));
  EXPECT_LT(x_of(back), 160.0);
  // The blank frame did not clear the tracker's state, so the person is followed from there
  // without a new detection.
  EXPECT_FALSE(body(back).detector_ran);

  // An update changing only the threshold rebuilds tracker and filter: a new detection, raw points.
  config.confidence_threshold = 0.0;
  update();
  const auto fresh = frame(person(190));
  EXPECT_TRUE(body(fresh).detector_ran);
  EXPECT_NEAR(x_of(fresh), 190.0, 1.0);  // the smoothed path would still be near 151
  // Threshold 0 drops nothing: the filter's predictions stay in the output.
  const auto predicted = frame(blank);
  EXPECT_TRUE(std::isfinite(x_of(predicted)));
  // A finite position together with zero visibility shows that the point comes from the filter's
  // prediction and not from the image.
  EXPECT_EQ(body(predicted).keypoints->visibility()(0), 0.0);

  // Enabled without a tracker configuration: the tracker and its state stay.
  config.skeleton_tracker_config.reset();
  update();
  // Had this update rebuilt the tracker, the detector would have run again, as it did after the
  // threshold change.
  EXPECT_FALSE(body(frame(person(150))).detector_ran);
  // Disabled: no skeleton observation.
  config.skeleton_tracking_enabled = false;
  update();
  EXPECT_FALSE(frame(person(150)).has_value());
  EXPECT_FALSE(runtime::is_set(flag));
}

INSTANTIATE_TEST_SUITE_P(Modes, CameraNodes,
                         ::testing::Values(runtime::WorkerMode::PROCESS,
                                           runtime::WorkerMode::THREAD),
                         [](const auto& info) {
                           // The mode's text becomes part of the test name, so it may hold only
                           // characters that gtest accepts there.
                           return std::string(runtime::worker_mode_text(info.param));
                         });

}  // namespace
}  // namespace quiltra::processing
