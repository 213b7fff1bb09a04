/*
 * Tests the tracker from configuration to results with detectors whose output is scripted, so that
 * each expected coordinate, counter and call can be worked out by hand. A config object carries
 * the script and a shared log; the registries build a detector from it, and the detector reports
 * crops, creations and resets back to that log. The scripted detectors run either directly or
 * through an echoing batched session, which lets the tests cover both ways of processing a batch.
 * Further tests check the JSON form of the configuration, failures while building, and the box
 * derived from a parent's keypoints.
 */
#include "tracking/tracker/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "tracking/detectors/keypoint_bbox_detector.h"

namespace quiltra::tracking {
namespace {

// ---- scripted detectors -------------------------------------------------------------------------

// What a scripted keypoint detector returns for a crop: its points in crop coordinates.
using PointScript = std::function<Keypoints(const cv::Mat& crop, std::int64_t frame)>;

// Shared by a config, the detectors built from it and the test. Instances of several cameras may
// report from different threads, hence the mutex around crops and the atomic counters. The tests
// read crops without the lock, so they may do so only after a run has returned.
struct ScriptLog {
  std::mutex mutex;
  std::vector<cv::Size> crops;  // sizes seen by detect()
  std::atomic<int> created{0};
  std::atomic<int> resets{0};
  void seen(const cv::Mat& crop) {
    std::lock_guard lock(mutex);
    crops.push_back(crop.size());
  }
};

// One named point at depth 0 with visibility 0.9.
Keypoints one_point(std::string name, double x, double y) {
  PointArray xyz(1, 3);
  xyz << x, y, 0.0;
  return Keypoints::from_rows({std::move(name)}, xyz, Eigen::VectorXd::Constant(1, 0.9));
}

// Carries the script and the log into detectors that the tracker builds by itself, since a test
// has no other way to reach those instances. The backend decides which session the detector gets,
// and with it whether detect() or the preprocess and postprocess pair is used in a batch.
class ScriptedPointsConfig : public KeypointDetectorConfig {
 public:
  ScriptedPointsConfig(std::string backend, std::vector<std::string> names, PointScript script,
                       std::shared_ptr<ScriptLog> log)
      : backend(std::move(backend)),
        names(std::move(names)),
        script(std::move(script)),
        log(std::move(log)) {}
  std::string_view detector_type() const override {
    // Each of the two names must have its entry in the registry; register_scripted_detectors gives
    // both the same factory.
    return backend == "onnx" ? "test_onnx_points" : "test_points";
  }
  std::string_view session_backend() const override { return backend; }
  std::optional<std::string> model_name() const override { return "points-model"; }
  nlohmann::ordered_json to_json() const override {
    return {{"detector_type", detector_type()}, {"session_backend", backend}, {"names", names}};
  }
  std::string backend;
  std::vector<std::string> names;
  PointScript script;
  std::shared_ptr<ScriptLog> log;
};

// Runs the script of its config and logs what it sees. The cast in the constructor is unchecked
// and relies on the registry pairing these type names with ScriptedPointsConfig only.
class ScriptedPoints : public KeypointDetector {
 public:
  ScriptedPoints(std::shared_ptr<const KeypointDetectorConfig> config,
                 std::shared_ptr<Session> session)
      : KeypointDetector(config, std::move(session)),
        settings_(static_cast<const ScriptedPointsConfig&>(*config)) {
    // Counts constructions, which is how a test sees whether per-camera instances are reused or
    // made again.
    settings_.log->created++;
  }
  Keypoints detect(const cv::Mat& image, const DetectionContext* context) override {
    settings_.log->seen(image);
    // Without a context the script gets frame 0, the same number that a stage assumes.
    return settings_.script(image, context != nullptr ? context->frame_number : 0);
  }
  // The tensor carries the crop's size; post-processing runs the script on a crop of that size.
  Preprocessed preprocess(const cv::Mat& image) const override {
    // Width goes first and height second; postprocess depends on this order.
    return {Tensor{{3, 1, 1}, {float(image.cols), float(image.rows), 0.0f}}, EmptyMetadata{}};
  }
  Keypoints postprocess(const std::vector<Tensor>& raw, const DetectorMetadata&) const override {
    // cv::Mat takes rows before columns, so the two values swap places: an image 200 wide and 100
    // high travels as {200, 100, 0} and comes back as 100 rows by 200 columns. The pixels are not
    // initialised, so a script may use the size only.
    const cv::Mat crop(static_cast<int>(raw.at(0).values[1]), static_cast<int>(raw.at(0).values[0]),
                       CV_8UC3);
    settings_.log->seen(crop);
    // No context reaches post-processing, so scripts on the batched path always see frame 0 and
    // cannot vary by frame.
    return settings_.script(crop, 0);
  }
  void reset_temporal_state() override { settings_.log->resets++; }
  const std::vector<std::string>& point_names() const override { return settings_.names; }

 private:
  // Refers into the config object, which must therefore outlive the detector. Changes made to the
  // config later are seen here.
  const ScriptedPointsConfig& settings_;
};

// An object detector whose box is given by a function of the frame number (none: no box).
using BoxScript = std::function<std::vector<BoundingBox>(std::int64_t frame)>;

// Holds the box script. An empty vector from the script means that no box was found.
class ScriptedBoxConfig : public ObjectDetectorConfig {
 public:
  ScriptedBoxConfig(std::string backend, BoxScript script)
      : backend(std::move(backend)), script(std::move(script)) {}
  std::string_view detector_type() const override { return "test_boxes"; }
  std::string_view session_backend() const override { return backend; }
  std::optional<std::string> model_name() const override { return "box-model"; }
  nlohmann::ordered_json to_json() const override { return {{"detector_type", "test_boxes"}}; }
  std::string backend;
  BoxScript script;
};

// Object detector that ignores both the pixels and the parent's keypoints, so that its boxes
// depend on the frame number alone.
class ScriptedBoxes : public ObjectDetector {
 public:
  ScriptedBoxes(std::shared_ptr<const ObjectDetectorConfig> config,
                std::shared_ptr<Session> session)
      : ObjectDetector(config, std::move(session)),
        settings_(static_cast<const ScriptedBoxConfig&>(*config)) {}
  std::vector<BoundingBox> detect(const cv::Mat&, const DetectionContext* context,
                                  const Keypoints*) override {
    return settings_.script(context != nullptr ? context->frame_number : 0);
  }
  Preprocessed preprocess(const cv::Mat& image) const override {
    return {Tensor{{3, 1, 1}, {float(image.cols), float(image.rows), 0.0f}}, EmptyMetadata{}};
  }
  std::vector<BoundingBox> postprocess(const std::vector<Tensor>&,
                                       const DetectorMetadata&) const override {
    // As with the points, the frame number is not available here and the script runs for frame 0.
    return settings_.script(0);
  }

 private:
  const ScriptedBoxConfig& settings_;
};

// A batched session that echoes each camera's tensor as its one output and counts its calls.
class EchoSession : public BatchedInferenceSession {
 public:
  OrderedMap<std::vector<Tensor>> run_batched(std::string_view model_name,
                                              const OrderedMap<Tensor>& tensors) override {
    // One entry per call whatever the number of cameras, so two cameras batched together add one
    // name here and a 2 to batch_sizes.
    calls.push_back(std::string(model_name));
    batch_sizes.push_back(tensors.size());
    OrderedMap<std::vector<Tensor>> outputs;
    for (const auto& [camera, tensor] : tensors) {
      Tensor out = tensor;
      // Adds a leading batch dimension of 1, {3, 1, 1} becoming {1, 3, 1, 1}. The values keep
      // their order, so postprocess still finds width and height at indexes 0 and 1.
      out.shape.insert(out.shape.begin(), 1);
      outputs.append_new(camera, {out});
    }
    return outputs;
  }
  void close() override { closed = true; }
  std::vector<std::string> calls;
  std::vector<std::size_t> batch_sizes;
  bool closed = false;
};

void register_scripted_detectors() {
  static std::once_flag once;
  // The registries outlive a single test while SetUp runs before each one, so the entries are
  // added once per process.
  std::call_once(once, [] {
    auto create_points = [](std::shared_ptr<const KeypointDetectorConfig> c,
                            std::shared_ptr<Session> s) -> std::unique_ptr<KeypointDetector> {
      return std::make_unique<ScriptedPoints>(c, s);
    };
    KEYPOINT_DETECTOR_REGISTRY().add("test_points", {"ScriptedPoints", create_points, nullptr});
    KEYPOINT_DETECTOR_REGISTRY().add("test_onnx_points",
                                     {"ScriptedPoints", create_points, nullptr});
    OBJECT_DETECTOR_REGISTRY().add(
        "test_boxes", {"ScriptedBoxes",
                       [](std::shared_ptr<const ObjectDetectorConfig> c,
                          std::shared_ptr<Session> s) -> std::unique_ptr<ObjectDetector> {
                         return std::make_unique<ScriptedBoxes>(c, s);
                       },
                       nullptr});
  });
}

// GoogleTest builds a new fixture for each test, so the log, the echo session and its call lists
// start empty every time. Only the registered detector types carry over.
class TrackerRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    register_scripted_detectors();
    sessions.insert_or_assign("cpu", CpuSession::create());
    // The map shares the echo object with the fixture, so a test can read the recorded calls while
    // the tracker uses the session.
    sessions.insert_or_assign("onnx", echo);
  }
  std::shared_ptr<const KeypointDetectorConfig> points(std::vector<std::string> names,
                                                       PointScript script,
                                                       std::string backend = "cpu") {
    // All configs made here report to the one fixture log. A test that must tell two stages apart
    // gives one of them a log of its own.
    return std::make_shared<ScriptedPointsConfig>(backend, std::move(names), std::move(script),
                                                  log);
  }
  // The coordinates are relative to the crop, not to the image, so the expected result is the
  // crop's origin plus these values.
  static PointScript fixed_at(double x, double y) {
    return [x, y](const cv::Mat&, std::int64_t) { return one_point("p", x, y); };
  }
  // A detector that names its point but finds nothing, which counts as a miss.
  static PointScript nothing() {
    return [](const cv::Mat&, std::int64_t) { return Keypoints::empty({"p"}); };
  }

  std::shared_ptr<EchoSession> echo = std::make_shared<EchoSession>();
  SessionMap sessions;
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  // cv::Mat takes rows first: 100 high and 200 wide. The same image reads as cv::Size(200, 100)
  // and as image_size {100, 200}.
  cv::Mat image = cv::Mat(100, 200, CV_8UC3, cv::Scalar(0, 0, 0));
};

// A named stage with defaults for everything else: no object detector, no filter and no children.
DetectionStageConfig stage(std::string name) {
  DetectionStageConfig config;
  config.name = std::move(name);
  return config;
}

// ---- single-image runs --------------------------------------------------------------------------

TEST_F(TrackerRuntime, CropOriginMovesPointsAndBoxStateFollowsDetections) {
  auto body = stage("body");
  body.object_detector = std::make_shared<ScriptedBoxConfig>(
      "cpu", [](std::int64_t frame) -> std::vector<BoundingBox> {
        // Frame 2 alone has no box, to follow a good detection with a lost one.
        if (frame == 2) return {};
        return {BoundingBox(10.7, 20.2, 60.7, 70.2, 0.8)};
      });
  body.keypoint_detectors = {points({"p"}, fixed_at(5, 5))};
  // The map is passed by value, so the fixture keeps its own copy and can build further trackers.
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);

  auto [observation, state] = tracker->process_image(image, 1, {});
  const auto& seen = observation.stages.at("body");
  EXPECT_TRUE(seen.detector_ran);
  ASSERT_EQ(seen.bounding_boxes.size(), 1u);
  // The observation reports the box with its fractions; only the crop works on whole pixels.
  EXPECT_EQ(seen.bounding_boxes[0], BoundingBox(10.7, 20.2, 60.7, 70.2, 0.8));
  // The crop starts at the truncated corner (10, 20), so the point (5, 5) lands on (15, 25).
  // Rounding the corner to 11 would give x = 16.
  EXPECT_EQ(seen.keypoints->xyz()(0, 0), 15.0);
  EXPECT_EQ(seen.keypoints->xyz()(0, 1), 25.0);
  // 60 - 10 by 70 - 20 pixels, from the truncated corners.
  EXPECT_EQ(log->crops.back(), cv::Size(50, 50));
  const auto& box_state = state.stage_states.at("body").bbox_state;
  EXPECT_EQ(box_state.last_detection_frame, 1);
  EXPECT_TRUE(box_state.last_detected_bbox.has_value());
  EXPECT_EQ(observation.to_keypoints().names(), std::vector<std::string>{"body.p"});

  // No box: the keypoint detector sees the whole frame, the last smoothed box stays.
  auto [second, second_state] = tracker->process_image(image, 2, state);
  EXPECT_TRUE(second.stages.at("body").bounding_boxes.empty());
  EXPECT_EQ(log->crops.back(), cv::Size(200, 100));
  // With the whole frame as crop the origin is (0, 0), so the scripted 5 comes back unchanged.
  EXPECT_EQ(second.stages.at("body").keypoints->xyz()(0, 0), 5.0);
  // The two boxes have different lives: the last detected one is cleared by an empty detection,
  // while the smoothed one is kept.
  EXPECT_FALSE(second_state.stage_states.at("body").bbox_state.last_detected_bbox.has_value());
  EXPECT_TRUE(second_state.stage_states.at("body").bbox_state.smooth_bbox.has_value());
  EXPECT_EQ(observation.image_size, (std::array<int, 2>{100, 200}));
}

TEST_F(TrackerRuntime, ChildStagesCropAroundParentPoints) {
  auto body = stage("body");
  body.keypoint_detectors = {points({"wrist"}, [](const cv::Mat&, std::int64_t frame) {
    // Frame 1: wrist far outside the image; frame 2: none found; frame 3: inside.
    if (frame == 1) return one_point("wrist", 900, 900);
    if (frame == 2) return Keypoints::empty({"wrist"});
    return one_point("wrist", 50, 50);
  })};
  auto hand = stage("right_hand");
  auto box = std::make_shared<KeypointBoundingBoxDetectorConfig>();
  box->center_keypoint_names = {"wrist"};
  hand.object_detector = box;
  // A separate log, because the body's detector runs in every frame and would hide whether the
  // child's was called.
  auto hand_log = std::make_shared<ScriptLog>();
  hand.keypoint_detectors = {std::make_shared<ScriptedPointsConfig>(
      "cpu", std::vector<std::string>{"thumb"},
      [](const cv::Mat&, std::int64_t) { return one_point("thumb", 1, 2); }, hand_log)};
  body.children = {hand};
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);

  auto [first, state] = tracker->process_image(image, 1, {});
  const auto& child = first.stages.at("body").children.at("right_hand");
  EXPECT_TRUE(hand_log->crops.empty());  // empty crop: the detector is not called
  // A detector that was not called still yields its named points, as NaN with visibility 0, so the
  // set of point names does not change from frame to frame.
  EXPECT_TRUE(child.keypoints->xyz().hasNaN());
  EXPECT_EQ(child.keypoints->visibility()(0), 0.0);
  // Skipping the detector counts as a miss just like finding nothing.
  EXPECT_EQ(state.stage_states.at("body").child_states.at("right_hand").consecutive_misses,
            std::vector<std::int64_t>{1});
  // The body has no object detector, so its box is the whole image, 200 by 100.
  EXPECT_EQ(first.stages.at("body").bounding_boxes[0], BoundingBox(0, 0, 200, 100));

  // Parent without valid points: no box, the child runs on the whole parent crop.
  auto [second, state2] = tracker->process_image(image, 2, state);
  EXPECT_EQ(hand_log->crops.back(), cv::Size(200, 100));
  EXPECT_TRUE(second.stages.at("body").children.at("right_hand").bounding_boxes.empty());

  // Wrist at (50, 50): a 60 px square around it, child points in frame coordinates.
  auto [third, state3] = tracker->process_image(image, 3, state2);
  const auto& hand_seen = third.stages.at("body").children.at("right_hand");
  EXPECT_EQ(hand_seen.bounding_boxes[0], BoundingBox(20, 20, 80, 80));
  // The box starts at (20, 20), so the thumb at (1, 2) in the crop becomes (21, 22).
  EXPECT_EQ(hand_seen.keypoints->xyz()(0, 0), 21.0);
  EXPECT_EQ(hand_seen.keypoints->xyz()(0, 1), 22.0);
  // Names carry only their own stage as prefix; the child's are not nested under "body".
  EXPECT_EQ(third.to_keypoints().names(),
            (std::vector<std::string>{"body.wrist", "right_hand.thumb"}));

  // The same frame number again: no re-detection, the last smoothed box is reused.
  auto [again, state4] = tracker->process_image(image, 3, state3);
  // 3 - 3 = 0 frames have passed since the last detection, less than the default redetect_interval
  // of 1.
  EXPECT_FALSE(again.stages.at("body").children.at("right_hand").detector_ran);
  EXPECT_EQ(again.stages.at("body").children.at("right_hand").bounding_boxes[0],
            BoundingBox(20, 20, 80, 80));
}

TEST_F(TrackerRuntime, StageWithoutKeypointDetectorsStillRunsChildren) {
  auto parent = stage("parent");
  auto child = stage("face");
  child.keypoint_detectors = {points({"p"}, fixed_at(3, 4))};
  parent.children = {child};
  auto tracker = Tracker::create(TrackerConfig{{parent}}, sessions);
  auto [observation, state] = tracker->process_image(image, 0, {});
  // No keypoint detectors means no value at all, which differs from a detector that finds nothing
  // and returns NaN points.
  EXPECT_FALSE(observation.stages.at("parent").keypoints.has_value());
  EXPECT_FALSE(state.stage_states.at("parent").last_keypoints.has_value());
  EXPECT_EQ(observation.to_keypoints().names(), std::vector<std::string>{"face.p"});
}

TEST_F(TrackerRuntime, ResetPolicyWithBackoffAndHits) {
  // Captured by reference, so the test can switch the detector between hits and misses while the
  // tracker lives. It is declared before the tracker and so outlives it.
  bool visible = false;
  auto body = stage("body");
  body.keypoint_detectors = {points({"p"}, [&visible](const cv::Mat&, std::int64_t) {
    return visible ? one_point("p", 1, 1) : Keypoints::empty({"p"});
  })};
  body.keypoint_reset_policy.max_consecutive_misses = 10;
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  TrackerState state;
  // Nine misses, one short of the limit of 10. The state is handed from frame to frame, since the
  // tracker itself keeps no counts.
  for (int frame = 1; frame <= 9; ++frame)
    state = tracker->process_image(image, frame, state).second;
  EXPECT_EQ(log->resets, 0);
  // The tenth miss reaches the limit: the detector is reset once, its miss count returns to 0 and
  // its count of consecutive resets goes up to 1.
  state = tracker->process_image(image, 10, state).second;
  EXPECT_EQ(log->resets, 1);
  EXPECT_EQ(state.stage_states.at("body").consecutive_misses, std::vector<std::int64_t>{0});
  EXPECT_EQ(state.stage_states.at("body").consecutive_resets, std::vector<std::int64_t>{1});
  visible = true;
  state = tracker->process_image(image, 11, state).second;
  // A single hit ends the run of resets and sets the count back to 0.
  EXPECT_EQ(state.stage_states.at("body").consecutive_resets, std::vector<std::int64_t>{0});
}

TEST_F(TrackerRuntime, StateEntriesBeyondTheConfigurationAreFreshOrIgnored) {
  auto body = stage("body");
  body.keypoint_detectors = {points({"a"}, nothing()), points({"b"}, nothing()),
                             points({"c"}, nothing())};
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  // A state with two entries per list for a stage that now has three detectors, plus one stage
  // that is not configured.
  TrackerState old;
  old.stage_states["body"].consecutive_misses = {4, 5};
  old.stage_states["body"].consecutive_resets = {1, 2};
  old.stage_states["body"].keypoint_states.resize(2);
  old.stage_states["gone"].consecutive_misses = {7};
  const auto [observation, state] = tracker->process_image(image, 1, old);
  // Every detector misses: 4 + 1, 5 + 1, and for the third, which had no entry, 0 + 1. The known
  // counts are carried over by position.
  EXPECT_EQ(state.stage_states.at("body").consecutive_misses, (std::vector<std::int64_t>{5, 6, 1}));
  // No reset took place, so the old counts stay and the third detector starts at 0.
  EXPECT_EQ(state.stage_states.at("body").consecutive_resets, (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(state.stage_states.at("body").keypoint_states.size(), 3u);
  // The new state is built from the configured stages only, so the entry "gone" does not survive.
  EXPECT_FALSE(state.stage_states.contains("gone"));
  EXPECT_EQ(state.stage_states.size(), 1u);
}

TEST_F(TrackerRuntime, KeypointFilterRunsWithTheStageState) {
  // Captured by reference and changed between the frames to make the point jump from 0 to 10.
  double x = 0;
  auto body = stage("body");
  body.keypoint_detectors = {
      points({"p"}, [&x](const cv::Mat&, std::int64_t) { return one_point("p", x, 0); })};
  body.keypoint_smoothing = KeypointSmoothingConfig{};
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  auto [first, state] = tracker->process_image(image, 1, {});
  x = 10;
  auto [second, state2] = tracker->process_image(image, 2, state);
  // The weight of the new value is r / (r + 1) with r = 2 pi, about 0.863. The old value is 0, so
  // the jump to 10 comes out near 8.63.
  const double share = 2 * M_PI / (2 * M_PI + 1);
  EXPECT_NEAR(second.stages.at("body").keypoints->xyz()(0, 0), 10 * share, 1e-12);
  // The state keeps the filtered point, not the raw 10 from the detector.
  EXPECT_EQ(state2.stage_states.at("body").last_keypoints->xyz()(0, 0),
            second.stages.at("body").keypoints->xyz()(0, 0));
}

// A caller's filter state made for another point count (another board, another detector) starts
// afresh: the points pass unfiltered and the new state fits the detector. Single and batched runs.
TEST_F(TrackerRuntime, FilterStatesOfAnotherPointCountStartFresh) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const PointScript four = [&names](const cv::Mat&, std::int64_t frame) {
    PointArray xyz(4, 3);
    // Point i sits at x = 10 i + frame, so in frame 7 the points are at 7, 17, 27 and 37.
    // Filtering against old values would shift them and break the exact comparison below.
    for (int i = 0; i < 4; ++i) xyz.row(i) << 10.0 * i + frame, 5.0 * i, 0.0;
    return Keypoints::from_rows(names, xyz, Eigen::VectorXd::Constant(4, 0.9));
  };
  // Both kinds of filter must recognise a state that does not fit.
  for (const KeypointFilterConfig smoothing :
       {KeypointFilterConfig{KeypointSmoothingConfig{}},
        KeypointFilterConfig{KalmanKeypointSmoothingConfig{}}}) {
    auto body = stage("body");
    body.keypoint_detectors = {points(names, four)};
    body.keypoint_smoothing = smoothing;
    auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
    const auto filter = make_keypoint_filter(smoothing);
    // Counts below and above the detector's 4 points, one of them far larger; 4 itself is left out
    // because that state would fit.
    for (const int count : {1, 3, 5, 92}) {
      SCOPED_TRACE(count);
      PointArray xyz = PointArray::Constant(count, 3, 1.0);
      std::vector<std::string> other;
      for (int i = 0; i < count; ++i) other.push_back("o" + std::to_string(i));
      const auto other_points = Keypoints::from_rows(other, xyz, Eigen::VectorXd::Ones(count));
      // Smoothed twice, the second time from the first result, so the state handed to the tracker
      // has a real history and not just a first sample.
      auto state = filter->smooth(other_points, {}, 1.0).second;
      state = filter->smooth(other_points, state, 1.0).second;
      TrackerState old;
      old.stage_states["body"].keypoint_states = {state};
      const auto [observation, next] = tracker->process_image(image, 7, old);
      const auto& seen = *observation.stages.at("body").keypoints;
      // Exact equality, without a tolerance, because a first sample must pass through unchanged.
      EXPECT_EQ(seen.xyz(), four(image, 7).xyz());  // unfiltered: a fresh start
      const auto& fresh = next.stage_states.at("body").keypoint_states.at(0);
      EXPECT_EQ(fresh.x_prev->size(), 4);
      EXPECT_TRUE(filter_state_fits(fresh, 4));

      // The same old state goes through process_batch as well. The first run took it by const
      // reference, so it still has the wrong point count.
      OrderedMap<cv::Mat> images;
      images.append_new("cam", image);
      OrderedMap<TrackerState> states;
      states.append_new("cam", old);
      const auto [batch_observations, batch_states] = tracker->process_batch(images, 7, states);
      EXPECT_EQ(batch_observations.at("cam").stages.at("body").keypoints->xyz(),
                four(image, 7).xyz());
      EXPECT_EQ(batch_states.at("cam").stage_states.at("body").keypoint_states.at(0).x_prev->size(),
                4);
    }
    tracker->close();
  }
}

// ---- batched runs -------------------------------------------------------------------------------

TEST_F(TrackerRuntime, BatchEdgeMaps) {
  auto body = stage("body");
  body.keypoint_detectors = {points({"p"}, fixed_at(1, 1))};
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  // An empty batch returns before any per-camera instance is made, which the count of 1 below
  // confirms.
  auto [none, none_states] = tracker->process_batch({}, 1, {});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_states.empty());
  EXPECT_EQ(log->created, 1);  // only the stage's own instance

  OrderedMap<TrackerState> states;
  // The states know cameras a and c while the images are from a and b: a continues, b starts fresh
  // and c has to vanish from the result.
  states["a"].stage_states["body"].consecutive_misses = {3};
  states["c"].stage_states["body"].consecutive_misses = {3};
  OrderedMap<cv::Mat> images;
  images["a"] = image;
  images["b"] = cv::Mat(50, 60, CV_8UC3);
  auto [observations, new_states] = tracker->process_batch(images, 5, states);
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations.begin()->first, "a");
  EXPECT_TRUE(new_states.contains("b"));
  EXPECT_FALSE(new_states.contains("c"));
  EXPECT_EQ(observations.at("b").image_size, (std::array<int, 2>{50, 60}));
  // The stage's own instance plus one each for a and b makes 3.
  EXPECT_EQ(log->created, 3);  // one instance per camera, made once
  tracker->process_batch(images, 6, new_states);
  EXPECT_EQ(log->created, 3);
  // Drops the instances of both cameras but keeps the stage's own, so the next batch makes two
  // more: 3 + 2 = 5.
  tracker->reset_temporal_state();
  tracker->process_batch(images, 7, new_states);
  EXPECT_EQ(log->created, 5);
}

TEST_F(TrackerRuntime, BatchedSessionDetectsAllCamerasWhenOneIsDueAndRecordsTimings) {
  auto body = stage("body");
  body.object_detector = std::make_shared<ScriptedBoxConfig>("onnx", [](std::int64_t) {
    return std::vector<BoundingBox>{BoundingBox(10.7, 20.2, 60.7, 70.2)};
  });
  // Box and keypoints both run on the echo session, so the whole stage takes the batched path.
  body.keypoint_detectors = {points({"p"}, fixed_at(5, 5), "onnx")};
  body.bbox_policy.redetect_interval = 10;
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  OrderedMap<cv::Mat> images;
  images["a"] = image;
  images["b"] = image;
  ProcessingTimer timer;
  auto [first, states] = tracker->process_batch(images, 1, {}, std::nullopt, &timer);
  // One call per model for both cameras together, the boxes first because the keypoints need the
  // crops.
  EXPECT_EQ(echo->calls, (std::vector<std::string>{"box-model", "points-model"}));
  EXPECT_EQ(echo->batch_sizes, (std::vector<std::size_t>{2, 2}));
  // Points of a batched run are moved by the crop's origin too: 10 + 5.
  EXPECT_EQ(first.at("b").stages.at("body").keypoints->xyz()(0, 0), 15.0);

  // Camera b's detection is older: at frame 15 only b is due, and both re-detect.
  OrderedMap<cv::Mat> only_a;
  only_a["a"] = image;
  auto [_, a_states] = tracker->process_batch(only_a, 8, states);
  // The caller merges the state returned for one camera into its own map; camera b keeps its state
  // from frame 1.
  states.at("a") = a_states.at("a");
  echo->calls.clear();
  // Camera b was last detected in frame 1, and 11 - 1 = 10 meets the redetect_interval of 10.
  auto [observations, new_states] =
      tracker->process_batch(images, 11, states, std::nullopt, &timer);
  EXPECT_EQ(echo->calls, (std::vector<std::string>{"box-model", "points-model"}));
  for (const char* camera : {"a", "b"}) {
    EXPECT_TRUE(observations.at(camera).stages.at("body").detector_ran) << camera;
    EXPECT_EQ(new_states.at(camera).stage_states.at("body").bbox_state.last_detection_frame, 11);
  }
  // Frame 12: nobody is due; the box detector is skipped, the keypoints still batched.
  echo->calls.clear();
  // 12 - 11 = 1 frame since the last detection is less than the interval of 10.
  auto [skipped, skipped_states] =
      tracker->process_batch(images, 12, new_states, std::nullopt, &timer);
  EXPECT_EQ(echo->calls, std::vector<std::string>{"points-model"});
  EXPECT_FALSE(skipped.at("a").stages.at("body").detector_ran);

  std::map<std::string, long> calls;
  // Copied into a map so that the comparison does not depend on the order of the sections. The run
  // for frame 8 was given no timer and so adds nothing.
  for (const auto& section : timer.sections()) calls[section.name] = section.calls;
  // Three timed frames; the box detector ran in two of them.
  EXPECT_EQ(calls, (std::map<std::string, long>{{"body.kp_infer", 3},
                                                {"body.kp_preprocess", 3},
                                                {"body.obj_infer", 2},
                                                {"body.obj_preprocess", 2}}));
}

TEST_F(TrackerRuntime, FailureLeavesTheCallersStateUntouched) {
  // Captured by reference, so the same detector can work, then throw, then work again.
  bool fail = false;
  auto body = stage("body");
  body.keypoint_detectors = {points({"p"}, [&fail](const cv::Mat&, std::int64_t) {
    if (fail) throw InferencePipelineError("scripted failure");
    return one_point("p", 1, 1);
  })};
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  OrderedMap<cv::Mat> images;
  images["a"] = image;
  images["b"] = image;
  auto [observations, states] = tracker->process_batch(images, 1, {});
  const auto before = states.at("a").stage_states.at("body").last_keypoints->xyz();
  fail = true;
  EXPECT_THROW(tracker->process_batch(images, 2, states), InferencePipelineError);
  EXPECT_THROW(tracker->process_image(image, 2, states.at("a")), InferencePipelineError);
  // Neither the points nor the miss count may show a trace of the two failed frames.
  EXPECT_EQ(states.at("a").stage_states.at("body").last_keypoints->xyz(), before);
  EXPECT_EQ(states.at("a").stage_states.at("body").consecutive_misses,
            std::vector<std::int64_t>{0});
  fail = false;
  // The tracker has to stay usable after a failure, continuing from the state the caller still
  // holds.
  EXPECT_NO_THROW(tracker->process_batch(images, 3, states));
}

TEST_F(TrackerRuntime, CloseClosesStagesThenSessions) {
  auto body = stage("body");
  body.keypoint_detectors = {points({"p"}, fixed_at(1, 1), "onnx")};
  auto tracker = Tracker::create(TrackerConfig{{body}}, sessions);
  tracker->close();
  // The tracker's map refers to the same session object, so the flag shows through the fixture's
  // pointer.
  EXPECT_TRUE(echo->closed);
}

// ---- configuration and building -----------------------------------------------------------------

TEST(TrackerConfigJson, RoundTripKeepsConcreteKinds) {
  auto box = std::make_shared<KeypointBoundingBoxDetectorConfig>();
  box->center_keypoint_names = {"right_wrist"};
  box->scale_keypoint_pairs = {{"right_wrist", "right_elbow"}};
  box->min_box_size_px = 40;
  DetectionStageConfig hand;
  hand.name = "right_hand";
  hand.object_detector = box;
  hand.keypoint_smoothing = KalmanKeypointSmoothingConfig{2.0, 0.5, 9.0, 4, std::nullopt};
  DetectionStageConfig body;
  body.name = "body";
  body.children = {hand};
  body.bbox_policy.fitness_checks = {KeypointsWithinBBoxRatioConfig{0.6}, BBoxAreaCollapseConfig{}};
  // A value that was explicitly unset must come back unset and must not be replaced by a default.
  body.bbox_policy.min_detected_bbox_ratio = std::nullopt;
  body.bbox_smoothing = BBoxSmoothingConfig{0.3};
  body.keypoint_reset_policy.max_consecutive_misses = 10;
  const auto json = to_json(TrackerConfig{{body}});

  // Goes through text, not just through the JSON object, so that numbers and nulls must survive
  // printing and parsing too.
  const TrackerConfig back = tracker_config_from_json(nlohmann::ordered_json::parse(json.dump()));
  // Equal JSON does not prove that the right C++ types were built, hence the casts and variant
  // checks that follow.
  EXPECT_EQ(to_json(back), json);
  const auto& child = back.stages[0].children[0];
  const auto* typed =
      dynamic_cast<const KeypointBoundingBoxDetectorConfig*>(child.object_detector.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->scale_keypoint_pairs[0].second, "right_elbow");
  EXPECT_TRUE(std::holds_alternative<KalmanKeypointSmoothingConfig>(*child.keypoint_smoothing));
  EXPECT_TRUE(
      std::holds_alternative<BBoxAreaCollapseConfig>(back.stages[0].bbox_policy.fitness_checks[1]));
  EXPECT_FALSE(back.stages[0].bbox_policy.min_detected_bbox_ratio.has_value());
  // Not set above, so this is the default, which has to make the trip as well.
  EXPECT_EQ(*back.stages[0].bbox_policy.min_shrink_ratio_per_frame, 0.999);

  // Defaults for fields left out; fields the record does not define are ignored.
  const auto minimal = tracker_config_from_json(nlohmann::ordered_json::parse(
      R"({"stages": [{"name": "s", "comment": "x", "keypoint_smoothing": {"beta": 0.5}}]})"));
  EXPECT_EQ(minimal.stages[0].bbox_policy.redetect_interval, 1);
  // Smoothing without a "kind" is read as KeypointSmoothingConfig.
  EXPECT_EQ(std::get<KeypointSmoothingConfig>(*minimal.stages[0].keypoint_smoothing).beta, 0.5);
}

TEST(TrackerConfigJson, UnknownKindsAndBadFields) {
  // The scripted types are now registered too, so the list in the messages depends on this
  // process. Only the beginning of each message is compared.
  register_scripted_detectors();
  try {
    tracker_config_from_json(nlohmann::ordered_json::parse(
        R"({"stages": [{"name": "s", "object_detector": {"detector_type": "yolo9"}}]})"));
    // Reached only if nothing was thrown. An exception of another type is not caught below and
    // fails the test as well.
    FAIL();
  } catch (const LookupError& error) {
    EXPECT_EQ(
        std::string(error.what())
            .rfind(
                "No ObjectDetector registered for type 'yolo9'. Registered types: ['keypoint_bbox'",
                0),
        0u)
        << error.what();
  }
  try {
    tracker_config_from_json(nlohmann::ordered_json::parse(
        R"({"stages": [{"name": "s", "keypoint_detectors": [{"detector_type": "rtmpose"}]}]})"));
    FAIL();
  } catch (const LookupError& error) {
    // The model-free marker detectors are there from the registry's first use.
    EXPECT_EQ(std::string(error.what())
                  .rfind("No KeypointDetector registered for type 'rtmpose'. Registered types: "
                         "['aruco', 'charuco'",
                         0),
              0u)
        << error.what();
  }
  // In order: a fitness check without a kind and one with an unknown kind, an unknown smoothing
  // kind, text where a number belongs, a stage without a name, a dot in a stage's name and in a
  // child's, and the keypoint box with a foreign backend and without centre names. Dots are
  // refused because they separate stage from point in names such as "body.p".
  for (
      const char* text : {
          R"({"stages": [{"name": "s", "bbox_policy": {"fitness_checks": [{"threshold": 0.2}]}}]})",
          R"({"stages": [{"name": "s", "bbox_policy": {"fitness_checks": [{"kind": "magic"}]}}]})",
          R"({"stages": [{"name": "s", "keypoint_smoothing": {"kind": "median"}}]})",
          R"({"stages": [{"name": "s", "bbox_policy": {"redetect_interval": "often"}}]})",
          R"({"stages": [{"keypoint_detectors": []}]})",
          R"({"stages": [{"name": "body.v2"}]})",
          R"({"stages": [{"name": "body", "children": [{"name": "left.hand"}]}]})",
          R"({"stages": [{"name": "s", "object_detector": {"detector_type": "keypoint_bbox", "session_backend": "onnx", "center_keypoint_names": ["a"]}}]})",
          R"({"stages": [{"name": "s", "object_detector": {"detector_type": "keypoint_bbox"}}]})",
      }) {
    EXPECT_THROW(tracker_config_from_json(nlohmann::ordered_json::parse(text)), ValueError) << text;
  }
}

TEST(TrackerConfigJson, ChildrenUnderAnObjectDetectorAreRefused) {
  auto box = std::make_shared<KeypointBoundingBoxDetectorConfig>();
  box->center_keypoint_names = {"a"};
  DetectionStageConfig parent;
  parent.name = "body";
  parent.object_detector = box;
  parent.children = {DetectionStageConfig{}};
  parent.children[0].name = "hand";
  SessionMap sessions;
  sessions["cpu"] = CpuSession::create();
  try {
    // The session is present, so the combination of object detector and children is the only
    // reason to refuse.
    Tracker::create(TrackerConfig{{parent}}, sessions);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_NE(
        std::string(error.what()).find("Stage 'body' has an object detector and child stages"),
        std::string::npos);
  }
  // Reading the same tree from JSON applies the rule as well, before a tracker is involved.
  EXPECT_THROW(tracker_config_from_json(to_json(TrackerConfig{{parent}})), ValueError);
}

TEST(TrackerBuild, MissingSessionOrUnknownTypeFailsCreate) {
  register_scripted_detectors();
  DetectionStageConfig body;
  body.name = "body";
  // The script may be null because create fails before a box is ever asked for.
  body.object_detector = std::make_shared<ScriptedBoxConfig>("onnx", nullptr);
  SessionMap sessions;
  sessions["cpu"] = CpuSession::create();
  sessions["mediapipe"] = CpuSession::create();
  // The map has no "onnx" entry, which the box detector's config asks for.
  EXPECT_THROW(Tracker::create(TrackerConfig{{body}}, sessions), TypeError);

  auto box = std::make_shared<KeypointBoundingBoxDetectorConfig>();
  box->center_keypoint_names = {"a"};
  body.object_detector = box;
  // Even the box derived from keypoints needs its session entry, although the config names no
  // backend here.
  EXPECT_THROW(Tracker::create(TrackerConfig{{body}}, SessionMap{}), TypeError);

  // The overrides are private, which does not matter because they are called through the base
  // class. Its backend exists in the map, so the failure must come from the unregistered type.
  class UnknownConfig : public KeypointDetectorConfig {
    std::string_view detector_type() const override { return "mediapipe_pose"; }
    std::string_view session_backend() const override { return "mediapipe"; }
    nlohmann::ordered_json to_json() const override { return {}; }
  };
  // Cleared so that nothing but the keypoint detector can make create fail.
  body.object_detector = nullptr;
  body.keypoint_detectors = {std::make_shared<UnknownConfig>()};
  EXPECT_THROW(Tracker::create(TrackerConfig{{body}}, sessions), LookupError);

  DetectionStageConfig dotted;
  dotted.name = "charuco.v2";
  // create validates configurations made in code as well, not only those read from JSON.
  EXPECT_THROW(Tracker::create(TrackerConfig{{dotted}}, sessions), ValueError);
}

// ---- the keypoint-derived box -------------------------------------------------------------------

TEST(KeypointBoundingBoxDetector, CentreAndScale) {
  auto config = std::make_shared<KeypointBoundingBoxDetectorConfig>();
  // The parent has no point called "missing"; it is left out and the centre comes from "c" alone.
  config->center_keypoint_names = {"c", "missing"};
  config->scale_keypoint_pairs = {{"c", "d"}};
  config->min_box_size_px = 30;
  config->min_visibility = 0.5;
  // The test keeps its pointer to the config and edits it between calls; the detector picks up
  // each change without being built again.
  KeypointBoundingBoxDetector detector(config, CpuSession::create());
  // An empty image is enough, since the box depends on the keypoints only.
  const cv::Mat image;
  // Each triple is x, y and visibility, in the order c, d, e; the names are fixed, so exactly
  // three are needed.
  const auto make = [](std::vector<std::array<double, 3>> xyv) {
    PointArray xyz(xyv.size(), 3);
    Eigen::VectorXd vis(xyv.size());
    for (std::size_t i = 0; i < xyv.size(); ++i) {
      xyz.row(i) << xyv[i][0], xyv[i][1], 0;
      vis(i) = xyv[i][2];
    }
    return Keypoints::from_rows({"c", "d", "e"}, xyz, vis);
  };
  // Without a parent there is nothing to centre on, so the result is no box and not an error.
  EXPECT_TRUE(detector.detect(image, nullptr, nullptr).empty());
  auto parent = make({{100, 100, 0.5}, {100, 120, 1}, {100, 150, 1}});
  // Point c has a visibility of exactly 0.5, which still counts. From c to d it is 20 px, the side
  // is three times that, 60, and around (100, 100) this gives 70 to 130.
  EXPECT_EQ(detector.detect(image, nullptr, &parent)[0], BoundingBox(70, 70, 130, 130));
  config->scale_keypoint_pairs = {{"c", "d"}, {"e", "c"}};
  // The pairs measure 20 and 50 px. The side follows the longer one, 3 x 50 = 150; their mean of
  // 35 would give 105.
  EXPECT_EQ(detector.detect(image, nullptr, &parent)[0].width(), 150.0);
  config->scale_keypoint_pairs = {{"d", "nowhere"}};
  // The pair has a name the parent lacks, so no scale can be measured and the side falls back to
  // min_box_size_px: 30, from 85 to 115.
  EXPECT_EQ(detector.detect(image, nullptr, &parent)[0], BoundingBox(85, 85, 115, 115));
  parent = make({{100, 100, 0.4}, {100, 120, 1}, {100, 150, 1}});
  // At 0.4 point c is below the limit and no centre is left. The visible d and e do not replace
  // it, because they are not centre names.
  EXPECT_TRUE(detector.detect(image, nullptr, &parent).empty());
}

}  // namespace
}  // namespace quiltra::tracking
