/*
 * Checks the schemas, the configurations, the merging of child stages and the running trackers.
 * The first groups need no models: they compare point orders, option values and row counts. The
 * later ones run trackers on a rendered board, on synthetic frames against a local model server
 * and on sample footage, so they depend on the helpers that provide models and example data. Two
 * small builders make keypoints with recognisable values, which lets a merged row be traced back
 * to its stage. The last test compares batched, sequential and single-camera runs of the same
 * frames.
 */
#include "processing/tracking/tracker_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "processing/testing/tracking_model_server.h"
#include "processing/tracking/tracker_definition.h"
#include "testing/mediapipe_model_host.h"
#include "tracking/data_primitives/processing_timer.h"
#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/charuco/rendered_board.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/detectors/keypoint_bbox_detector.h"
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"

namespace quiltra::processing {
namespace {

using tracking::Keypoints;
using tracking::Observation;

// ---- schemas
// -------------------------------------------------------------------------------------

TEST(TrackerDefinition, RtmposeAndTheMediapipeComposite) {
  const auto& rtmpose = RTMPOSE_WHOLEBODY_DEFINITION();
  EXPECT_EQ(rtmpose.name, "rtmpose_wholebody");
  EXPECT_EQ(rtmpose.tracked_points.size(), 133u);
  EXPECT_EQ(rtmpose.tracked_points, tracking::RTMPoseKeypointDetector::schema_point_names());

  // The composite is checked by position: pose fills 0 to 32, the right hand 33 to 53, the left
  // hand 54 to 74 and the face 75 to 210.
  const auto& mediapipe = MEDIAPIPE_WHOLEBODY_DEFINITION();
  EXPECT_EQ(mediapipe.name, "mediapipe_wholebody");
  // Fatal on a mismatch, because the checks below index up to 210 without bounds checking.
  ASSERT_EQ(mediapipe.tracked_points.size(), 211u);  // 33 + 21 + 21 + 136
  EXPECT_EQ(mediapipe.connections.size(), 209u);
  const auto hand_points = tracking::load_point_names(
      tracking::keypoint_detector_file("mediapipe/hands/mediapipe_hand.yaml"));
  const auto hand_pairs = tracking::load_connections(
      tracking::keypoint_detector_file("mediapipe/hands/mediapipe_hand.yaml"));
  EXPECT_EQ(mediapipe.tracked_points[0], "nose");  // pose first
  EXPECT_EQ(mediapipe.tracked_points[33], "right_hand_" + hand_points[0]);
  EXPECT_EQ(mediapipe.tracked_points[33], "right_hand_wrist");
  EXPECT_EQ(mediapipe.tracked_points[54], "left_hand_wrist");
  // rfind with start position 0 can match at the very beginning only, which makes it a "starts
  // with" test.
  for (int i = 75; i < 211; ++i) EXPECT_EQ(mediapipe.tracked_points[i].rfind("face_", 0), 0u) << i;
  // Every hand pair once per side.
  for (const auto& [a, b] : hand_pairs) {
    for (const std::string side : {"right_hand_", "left_hand_"}) {
      // Exactly one, so a pair that is missing and a pair that was appended twice both fail.
      EXPECT_EQ(std::count(mediapipe.connections.begin(), mediapipe.connections.end(),
                           tracking::Connection{side + a, side + b}),
                1)
          << side << a << "-" << b;
    }
  }
  // Every connection names points of the schema.
  for (const auto& [a, b] : mediapipe.connections) {
    EXPECT_NE(std::find(mediapipe.tracked_points.begin(), mediapipe.tracked_points.end(), a),
              mediapipe.tracked_points.end())
        << a;
  }
}

// Eight threads ask for the definition, std::launch::async giving each call a thread of its own,
// and all must see the same address. The second half pins the JSON layout that readers of the
// schema rely on.
TEST(TrackerDefinition, JsonKeysInOrderAndOneInstanceAcrossThreads) {
  std::vector<std::future<const TrackerDefinition*>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(
        std::async(std::launch::async, [] { return &MEDIAPIPE_WHOLEBODY_DEFINITION(); }));
  }
  for (auto& user : users) EXPECT_EQ(user.get(), &MEDIAPIPE_WHOLEBODY_DEFINITION());
  const auto json = RTMPOSE_WHOLEBODY_DEFINITION().to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "tracked_points", "connections"}));
  // The first 51 characters end right after the first point name, so this fixes the key order, the
  // compact form without spaces and the start of the point list in one comparison.
  EXPECT_EQ(json.dump().substr(0, 51), R"({"name":"rtmpose_wholebody","tracked_points":["nose)");
  EXPECT_EQ(json["connections"][0].size(), 2u);
}

// ---- configurations
// ------------------------------------------------------------------------------

TEST(TrackerFactory, RedetectIntervalAndTheSkeletonPolicy) {
  // The products with five seconds are 150, 149.5, 150.5, 151.5, 0.5 and 0. The ties tell rounding
  // to even from rounding half up, which would make 30.1 fps give 151; the last two reach the
  // lower bound of 1.
  for (const auto& [fps, frames] : std::vector<std::pair<double, std::int64_t>>{
           {30.0, 150}, {29.9, 150}, {30.1, 150}, {30.3, 152}, {0.1, 1}, {0.0, 1}}) {
    EXPECT_EQ(redetect_interval_frames(fps), frames) << fps;
  }
  // Sets two options and leaves the rest alone, so the checks below cover values passed through as
  // well as defaults.
  const auto config =
      build_skeleton_tracker_config({.confidence_threshold = 0.01, .video_fps = 29.9});
  ASSERT_EQ(config.stages.size(), 1u);
  const auto& body = config.stages[0];
  EXPECT_EQ(body.name, "body");
  EXPECT_EQ(body.object_detector->detector_type(), "yolox_person");
  ASSERT_EQ(body.keypoint_detectors.size(), 1u);
  // A cast to a reference throws std::bad_cast when the detector is of another type, so a wrong
  // detector fails the test here instead of being read as RTMPose.
  const auto& rtmpose =
      dynamic_cast<const tracking::RTMPoseDetectorConfig&>(*body.keypoint_detectors[0]);
  EXPECT_EQ(rtmpose.model, "rtmw-x-l_256x192");
  EXPECT_EQ(rtmpose.confidence_threshold, 0.01);
  EXPECT_EQ(body.bbox_policy.redetect_interval, 150);
  EXPECT_EQ(body.bbox_policy.keypoint_bbox_expansion, 0.05);
  EXPECT_EQ(body.bbox_policy.min_shrink_ratio_per_frame, 0.995);
  EXPECT_EQ(body.bbox_policy.min_bbox_size_px, 80.0);
  ASSERT_EQ(body.bbox_policy.fitness_checks.size(), 1u);
  // std::get throws if the variant holds another kind of check, so this line pins both the kind
  // and its threshold.
  EXPECT_EQ(std::get<tracking::KeypointsWithinBBoxRatioConfig>(body.bbox_policy.fitness_checks[0])
                .threshold,
            0.5);
  EXPECT_EQ(body.bbox_smoothing->alpha, 0.4);
}

TEST(TrackerFactory, MediapipeConfigurationAndRegistrationOrder) {
  // Both values differ from their defaults (0.5 and 1), so a value that was not passed on would
  // show. The model complexity stays absent and has to come out as "heavy".
  const auto config = build_mediapipe_tracker_config({.detection_confidence = 0.6, .num_faces = 2});
  const auto& body = config.stages.at(0);
  const auto& pose =
      dynamic_cast<const tracking::MediapipePoseDetectorConfig&>(*body.keypoint_detectors.at(0));
  EXPECT_EQ(pose.model_complexity, "heavy");
  EXPECT_EQ(pose.num_poses, 1);
  EXPECT_EQ(pose.min_pose_detection_confidence, 0.6);
  EXPECT_EQ(body.keypoint_reset_policy.max_consecutive_misses, 10);
  ASSERT_EQ(body.children.size(), 3u);
  EXPECT_EQ(body.children[0].name, "right_hand");
  EXPECT_EQ(body.children[1].name, "left_hand");
  EXPECT_EQ(body.children[2].name, "face");
  // The left hand is the one inspected: its point names and handedness show that the side given to
  // the stage reaches both the crop and the detector.
  const auto& crop = dynamic_cast<const tracking::KeypointBoundingBoxDetectorConfig&>(
      *body.children[1].object_detector);
  EXPECT_EQ(crop.center_keypoint_names, (std::vector<std::string>{"left_index", "left_pinky"}));
  EXPECT_EQ(crop.min_box_size_px, 30.0);
  const auto& hand = dynamic_cast<const tracking::MediapipeHandDetectorConfig&>(
      *body.children[1].keypoint_detectors.at(0));
  EXPECT_EQ(hand.num_hands, 1);
  EXPECT_EQ(hand.assumed_handedness, "left");
  const auto& face_crop = dynamic_cast<const tracking::KeypointBoundingBoxDetectorConfig&>(
      *body.children[2].object_detector);
  EXPECT_EQ(face_crop.min_box_size_px, 120.0);
  EXPECT_EQ(dynamic_cast<const tracking::MediapipeFaceDetectorConfig&>(
                *body.children[2].keypoint_detectors.at(0))
                .num_faces,
            2);
  for (const auto& child : body.children) EXPECT_EQ(child.bbox_smoothing->alpha, 0.4);
  // Has no expectation of its own; an exception thrown here would fail the test.
  config.stages[0].validate();

  ensure_detectors_registered();
  const auto keys = tracking::KEYPOINT_DETECTOR_REGISTRY().keys();
  // A missing key gives keys.size(). The check that "rtmpose" lies below that therefore proves it
  // is registered and, through the comparison before it, "mediapipe_face" as well.
  auto position = [&](const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) - keys.begin();
  };
  EXPECT_LT(position("charuco"), position("mediapipe_pose"));
  EXPECT_LT(position("mediapipe_face"), position("rtmpose"));
  EXPECT_LT(position("rtmpose"), static_cast<long>(keys.size()));
  EXPECT_TRUE(tracking::OBJECT_DETECTOR_REGISTRY().contains("yolox_person"));
}

// ---- merging MediaPipe children
// ------------------------------------------------------------------

Keypoints points(const std::string& prefix, int count, double value) {
  // Makes `count` points named prefix0, prefix1 and so on, with x, y and z all set to `value`. A
  // row in a merged result can thus be recognised by its name and its number.
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  tracking::PointArray xyz = tracking::PointArray::Constant(count, 3, value);
  // NaN coordinates stand for points that were not found and go with visibility 0; other values
  // get visibility 1.
  return Keypoints::from_rows(names, xyz,
                              Eigen::VectorXd::Constant(count, std::isnan(value) ? 0.0 : 1.0));
}

// Gives the body the value 1, the hands 2 and the face 3. With body_found false the 33 body rows
// are still there but hold NaN; with face_points false the face stage exists and has no keypoints
// at all. The merge treats these two cases differently: NaN rows keep their place, absent
// keypoints add no rows.
Observation mediapipe_observation(bool body_found, bool face_points) {
  Observation o;
  auto& body = o.stages["body"];
  body.name = "body";
  body.keypoints = points("pose_", 33, body_found ? 1.0 : std::nan(""));
  for (const char* name : {"right_hand", "left_hand", "face"}) {
    auto& child = body.children[name];
    child.name = name;
    if (std::string(name) != "face") {
      child.keypoints = points(std::string(name) + "_", 21, 2.0);
    } else if (face_points) {
      child.keypoints = points("face_", 136, 3.0);
    }
  }
  return o;
}

// The expected counts follow from the parts: 33 + 21 + 21 + 136 = 211, 75 without the face and 178
// without the body. The RTMPose observation has no child stages and keeps its 133 points.
TEST(TrackerFactory, MergingMediapipeChildren) {
  struct Case {
    const char* name;
    Observation observation;
    int expected_points;
  };
  Observation rtmpose;
  rtmpose.stages["body"].name = "body";
  rtmpose.stages["body"].keypoints = points("", 133, 5.0);
  Observation no_body_points = mediapipe_observation(true, true);
  no_body_points.stages["body"].keypoints.reset();
  // Non-const, because the merge changes the observation of the case in place.
  for (auto& c : std::vector<Case>{{"all", mediapipe_observation(true, true), 211},
                                   {"face without points", mediapipe_observation(true, false), 75},
                                   {"person not found", mediapipe_observation(false, true), 211},
                                   {"rtmpose unchanged", rtmpose, 133},
                                   {"no body points", no_body_points, 178}}) {
    merge_mediapipe_hand_face_children(c.observation);
    const auto& body = c.observation.stages.at("body");
    EXPECT_TRUE(body.children.empty()) << c.name;
    ASSERT_TRUE(body.keypoints.has_value()) << c.name;
    EXPECT_EQ(body.keypoints->n_points(), c.expected_points) << c.name;
  }
  // Uses a person who was not found: the NaN body rows must stay in front, so that row 33 is still
  // the first right-hand point with the value 2. Dropping them would shift the later points away
  // from their schema index.
  const auto merged = [] {
    auto o = mediapipe_observation(false, true);
    merge_mediapipe_hand_face_children(o);
    return *o.stages.at("body").keypoints;
  }();
  EXPECT_EQ(merged.names()[33], "right_hand_0");
  EXPECT_EQ(merged.names()[54], "left_hand_0");
  EXPECT_EQ(merged.names()[75], "face_0");
  EXPECT_TRUE(std::isnan(merged.xyz()(0, 0)));
  EXPECT_EQ(merged.xyz()(33, 0), 2.0);
  Observation charuco;
  charuco.stages["charuco"].name = "charuco";
  merge_mediapipe_hand_face_children(charuco);  // no body stage: nothing happens
  EXPECT_EQ(charuco.stages.size(), 1u);
}

// ---- real trackers
// -------------------------------------------------------------------------------

TEST(TrackerFactory, TheCharucoTrackerFindsTheCornersOfARenderedBoard) {
  namespace rb = tracking::rendered_board;
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const cv::Size size(1280, 720);
  rb::BoardView view;
  // The board is turned about all three axes, so the corners are found under perspective and not
  // just in a frontal view.
  view.rvec = rb::rotation(20, -15, 5);
  view.tvec = rb::centred(board, view.rvec, 600.0);
  const auto rendered = rb::render(board, size, rb::camera_matrix(900.0, size), view);
  auto [tracker, session] = build_charuco_tracker(board);
  const auto [observation, state] =
      tracker->process_image(rendered.image, 4, tracking::TrackerState{});
  EXPECT_EQ(observation.frame_number, 4);
  const auto& keypoints = *observation.stages.at("charuco").keypoints;
  // Fatal on a mismatch, because the loop below assumes eight corners and indexes the rendered
  // ones directly.
  ASSERT_EQ(board.n_corners(), 8);
  for (int k = 0; k < 8; ++k) {
    // The row is looked up by point name, so the test does not depend on the order in which the
    // detector lists its corners.
    const int row = keypoints.index_of("CharucoCorner-" + std::to_string(k));
    EXPECT_GT(keypoints.visibility()[row], 0.0);
    // Distance in the image between the detected corner and the position the renderer reports,
    // which has to stay under half a pixel.
    EXPECT_LT(std::hypot(keypoints.xyz()(row, 0) - rendered.corners[k].x,
                         keypoints.xyz()(row, 1) - rendered.corners[k].y),
              0.5)
        << k;
  }
  tracker->close();
}

// A black frame with a blue person-sized block filling the YOLOX stand-in's cell (1, 1) and a
// white spot inside it, where the RTMPose stand-in puts every point.
cv::Mat person_frame(int spot_x) {
  // Channels are in BGR order, so (200, 0, 0) is blue. The block covers 160 to 319 in both
  // directions; a spot at y = 240 with x from 200 to 240 lies well inside it.
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(0));
  frame(cv::Rect(160, 160, 160, 160)).setTo(cv::Scalar(200, 0, 0));
  cv::circle(frame, {spot_x, 240}, 3, cv::Scalar::all(255), cv::FILLED);
  return frame;
}

// Runs three cameras through one session built for a batch of three. The cameras get different
// spot positions, so results assigned to the wrong camera would be noticed.
TEST(TrackerFactory, TheSkeletonTrackerGives133PointsPerCameraFromOneBatchedCall) {
  test_support::TrackingModelServer models;
  auto session = build_skeleton_onnx_session({.batch_size = 3});
  EXPECT_EQ(session->batch_size(), 3);
  auto tracker = build_skeleton_tracker(session);
  tracking::OrderedMap<cv::Mat> images;
  // The spots sit at x = 200, 220 and 240 for cam_0, cam_1 and cam_2, far enough apart for the
  // tolerance of 2 pixels below to separate them.
  for (int c = 0; c < 3; ++c)
    images.insert_or_assign("cam_" + std::to_string(c), person_frame(200 + 20 * c));
  tracking::ProcessingTimer timings;
  const auto [observations, states] = tracker->process_batch(images, 9, {}, std::nullopt, &timings);
  ASSERT_EQ(observations.size(), 3u);
  for (const auto& [camera, observation] : observations) {
    const auto& body = observation.stages.at("body");
    ASSERT_EQ(body.bounding_boxes.size(), 1u) << camera;
    EXPECT_DOUBLE_EQ(body.bounding_boxes[0].x1, 160.0);
    ASSERT_TRUE(body.keypoints.has_value());
    EXPECT_EQ(body.keypoints->n_points(), 133);
    // Ties the tracker's output to the schema: names and order have to agree, since a consumer
    // matches points to the schema by index.
    EXPECT_EQ(body.keypoints->names(), RTMPOSE_WHOLEBODY_DEFINITION().tracked_points);
    EXPECT_EQ(body.keypoints->n_valid(), 133) << camera;
    // Recovers the camera number from the last character of its name: "cam_2" gives 200 + 40 =
    // 240.
    const int spot_x = 200 + 20 * (camera.back() - '0');
    EXPECT_NEAR(body.keypoints->xyz()(0, 0), spot_x, 2.0) << camera;
    EXPECT_NEAR(body.keypoints->xyz()(132, 1), 240.0, 2.0) << camera;
  }
  for (const auto& section : timings.sections()) {
    if (section.name == "body.kp_infer" || section.name == "body.obj_infer") {
      EXPECT_EQ(section.calls, 1) << section.name;  // every camera in one call
    }
  }
  // Each model came from the loopback server once, into the scratch cache.
  EXPECT_EQ(models.downloads_of(*tracking::YoloxPersonDetector::model_spec("yolox-m").source.url),
            1);
  EXPECT_EQ(models.downloads_of(
                *tracking::RTMPoseKeypointDetector::model_spec("rtmw-x-l_256x192").source.url),
            1);
  EXPECT_TRUE(std::filesystem::exists(models.model_cache_dir()));
  tracker->close();
}

// Holds the build lock while two threads try to create a session, checks that neither finishes,
// then releases it and expects both to succeed. The model is downloaded once although two sessions
// were built.
TEST(TrackerFactory, SessionBuildsAreSerialised) {
  test_support::TrackingModelServer models;
  std::atomic<int> built{0};
  std::unique_lock held(onnx_session_build_lock());
  std::vector<std::thread> builders;
  for (int i = 0; i < 2; ++i) {
    builders.emplace_back([&] {
      build_skeleton_onnx_session({.batch_size = 1});
      ++built;
    });
  }
  // Gives both threads half a second in which a build that ignored the lock could complete and
  // raise the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(built.load(), 0);  // both wait for the lock
  // Has to come before the joins: the builders wait for this lock, and joining them while holding
  // it would never return.
  held.unlock();
  for (auto& builder : builders) builder.join();
  EXPECT_EQ(built.load(), 2);
  EXPECT_EQ(models.downloads_of(*tracking::YoloxPersonDetector::model_spec("yolox-m").source.url),
            1);
}

TEST(TrackerFactory, AMediapipeTrackerFromAFileThatIsNoBundleIsRefusedNamingIt) {
  test_support::TrackingModelServer models;  // placeholder bundles; no request leaves the machine
  try {
    build_mediapipe_tracker();
    // Reached when nothing was thrown. The check below looks at the message, so that an unrelated
    // error does not pass for the expected refusal.
    FAIL() << "a MediaPipe tracker was built";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("is not a MediaPipe task bundle"), std::string::npos)
        << error.what();
  }
  EXPECT_THROW(build_skeleton_onnx_session({.batch_size = 0}), ValueError);
}

// Three cameras' frames: a walker close to a street camera (a crop of vtest.avi from frame 620
// on), the same seen in a mirror, and the basketball players.
std::map<std::string, std::vector<cv::Mat>> three_cameras(int frames) {
  const auto examples = test_helpers::opencv_example_data_dir();
  std::map<std::string, std::vector<cv::Mat>> out;
  // If the clip cannot be opened or ends early, the loop just stops and "street" holds fewer
  // frames than asked for; the caller checks the count.
  cv::VideoCapture clip((examples / "vtest.avi").string());
  for (cv::Mat frame;
       clip.read(frame) && out["street"].size() < static_cast<std::size_t>(frames);) {
    // The position property gives the index of the next frame, so it is 621 while the frame with
    // index 620 is in hand, which is the first one kept.
    if (clip.get(cv::CAP_PROP_POS_FRAMES) > 620) {
      // Cloned because the crop shares its pixels with `frame`, which the next read may overwrite.
      out["street"].push_back(frame(cv::Rect(310, 384, 192, 192)).clone());
      // Flip code 1 mirrors left and right. Adding the second key while a reference into the first
      // is in use is allowed, since std::map does not move its elements.
      cv::flip(out["street"].back(), out["street_mirrored"].emplace_back(), 1);
    }
  }
  for (int n = 0; n < frames; ++n) {
    // The two stills alternate: three frames give basketball1, basketball2, basketball1.
    out["court"].push_back(
        cv::imread((examples / (n % 2 == 0 ? "basketball1.png" : "basketball2.png")).string()));
  }
  return out;
}

// The largest coordinate difference in pixels; NaN where one finds a point the other does not.
double largest_difference(const Keypoints& a, const Keypoints& b) {
  // Rows are compared by position and the row count is taken from `a`, so both sides need the same
  // points in the same order; the callers assert equal names first. A point missing on both sides
  // counts as agreement. The NaN result makes EXPECT_EQ with 0 and EXPECT_LT fail alike.
  double largest = 0.0;
  for (int row = 0; row < a.n_points(); ++row) {
    for (int axis = 0; axis < 3; ++axis) {
      const double x = a.xyz()(row, axis);
      const double y = b.xyz()(row, axis);
      if (std::isnan(x) != std::isnan(y)) return std::nan("");
      if (!std::isnan(x)) largest = std::max(largest, std::abs(x - y));
    }
  }
  return largest;
}

// The central inference node runs one MediaPipe tracker (video mode) over the frames of every
// camera, the cameras and each camera's hands and face side by side. Each camera's landmarkers
// track from that camera's own previous frame: side by side the cameras give, frame by frame,
// exactly what they give one after another, and what each gets from a tracker run on it alone.
TEST(TrackerFactory, AMediapipeTrackerKeepsEachCamerasTrackingApartInBatches) {
  test_helpers::MediapipeModelHost models;
  constexpr int kFrames = 3;
  const auto frames = three_cameras(kFrames);
  ASSERT_EQ(frames.at("street").size(), static_cast<std::size_t>(kFrames));
  const MediapipeTrackerOptions lite{.model_complexity = "lite"};
  // Timestamps 1000, 1033 and 1066: MediaPipe's video mode needs them to increase from frame to
  // frame.
  const auto time_of = [](int n) { return std::int64_t{1000} + 33 * n; };

  // Every stage's points (body, hands, face) per camera and frame, cameras run on `threads`.
  const auto batched = [&](std::size_t threads) {
    std::map<std::string, std::vector<Keypoints>> out;
    // Just the tracker is kept; the session stays alive through the tracker's own shared pointer
    // and is closed with it.
    auto shared = build_mediapipe_tracker(lite).first;
    shared->set_camera_threads(threads);
    tracking::OrderedMap<tracking::TrackerState> states;
    for (int n = 0; n < kFrames; ++n) {
      tracking::OrderedMap<cv::Mat> images;
      for (const auto& [camera, clip] : frames) images.insert_or_assign(camera, clip[n]);
      // The states returned for one frame go into the call for the next, which carries each
      // camera's tracking forward. The first call starts from an empty map.
      auto [observations, next] = shared->process_batch(images, n, states, time_of(n));
      states = std::move(next);
      for (auto& [camera, observation] : observations) {
        // Merging first puts hands and face into the body's keypoints, so one comparison per frame
        // covers all four stages.
        merge_mediapipe_hand_face_children(observation);
        out[camera].push_back(*observation.stages.at("body").keypoints);
      }
    }
    shared->close();
    return out;
  };
  // Nine threads, enough for three cameras with three child stages each, against a single thread
  // that handles the cameras in turn.
  const auto side_by_side = batched(frames.size() * 3);
  const auto in_turn = batched(1);
  for (const auto& [camera, clip] : frames) {
    for (int n = 0; n < kFrames; ++n) {
      const Keypoints& got = side_by_side.at(camera).at(n);
      ASSERT_EQ(got.names(), in_turn.at(camera).at(n).names());
      // Exactly zero, not a tolerance: the number of threads must not change the result at all.
      EXPECT_EQ(largest_difference(got, in_turn.at(camera).at(n)), 0.0) << camera << " frame " << n;
      EXPECT_EQ(got.visibility(), in_turn.at(camera).at(n).visibility())
          << camera << " frame " << n;
    }
  }

  auto alone = build_mediapipe_tracker(lite).first;
  alone->set_camera_threads(3);  // one image's hands and face side by side, as a camera node runs
  for (const auto& [camera, clip] : frames) {
    // One tracker serves all cameras here, so what it remembers of the previous camera has to go
    // before the next clip, whose timestamps start again at 1000. The fresh state below does the
    // same for the state passed in by the caller.
    alone->reset_temporal_state();
    tracking::TrackerState state;
    int found = 0;
    for (int n = 0; n < kFrames; ++n) {
      auto [observation, next] = alone->process_image(clip[n], n, state, time_of(n));
      state = std::move(next);
      merge_mediapipe_hand_face_children(observation);
      const Keypoints& expected = *observation.stages.at("body").keypoints;
      const Keypoints& got = side_by_side.at(camera).at(n);
      ASSERT_EQ(got.names(), expected.names());
      // Adds 1 for a frame with at least one valid point. Without this count the test could pass
      // on empty results, because points missing on both sides give a difference of 0.
      found += expected.n_valid() > 0;
      EXPECT_LT(largest_difference(got, expected), 1e-3) << camera << " frame " << n;
    }
    EXPECT_EQ(found, kFrames) << camera << ": the person is found on every frame";
  }
  alone->close();
}

}  // namespace
}  // namespace quiltra::processing
