/*
 * Turns option structs into tracker configurations and pairs them with the sessions that run them.
 * The build functions first register the detectors; those that make a tracker then fill a session
 * map under a fixed key ("cpu", "onnx" or "mediapipe") and hand it to the tracker together with
 * the configuration. The configuration functions touch no session, so they can be inspected alone.
 * The merge at the end works on results: it depends on the stage names set here, and changing a
 * name on one side breaks the other.
 */
#include "processing/tracking/tracker_factory.h"

#include <algorithm>
#include <cmath>

#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/detectors/keypoint_bbox_detector.h"
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"
#include "tracking/detectors/yolox/yolox_person_detector.h"

namespace quiltra::processing {
namespace {

// `side` is pasted into the point names and the stage name, so it has to be "right" or "left".
// With "right" the crop is centred on right_index and right_pinky, scaled by their distances to
// right_wrist, and the stage is called "right_hand", the name the merge looks up.
tracking::DetectionStageConfig hand_stage(const std::string& side,
                                          const MediapipeTrackerOptions& options) {
  auto crop = std::make_shared<tracking::KeypointBoundingBoxDetectorConfig>();
  crop->center_keypoint_names = {side + "_index", side + "_pinky"};
  crop->scale_keypoint_pairs = {{side + "_wrist", side + "_index"},
                                {side + "_wrist", side + "_pinky"}};
  crop->scale_factor = 3.0;
  crop->min_box_size_px = 30.0;
  auto hand = std::make_shared<tracking::MediapipeHandDetectorConfig>();
  // A stage covers one side of the body, so it asks for one hand and states which; the two stages
  // together give both hands.
  hand->num_hands = 1;
  hand->assumed_handedness = side;
  hand->min_hand_detection_confidence = options.detection_confidence;
  hand->min_hand_presence_confidence = options.presence_confidence;
  hand->min_hand_tracking_confidence = options.tracking_confidence;
  tracking::DetectionStageConfig stage;
  stage.name = side + "_hand";
  stage.object_detector = std::move(crop);
  stage.keypoint_detectors.push_back(std::move(hand));
  stage.bbox_smoothing = tracking::BBoxSmoothingConfig{0.4};
  return stage;
}

// Built like a hand stage, but from the nose and the distance between the ears, with a minimum box
// four times as large (120 against 30 pixels). The face count comes from the options.
tracking::DetectionStageConfig face_stage(const MediapipeTrackerOptions& options) {
  auto crop = std::make_shared<tracking::KeypointBoundingBoxDetectorConfig>();
  crop->center_keypoint_names = {"nose"};
  crop->scale_keypoint_pairs = {{"left_ear", "right_ear"}};
  crop->scale_factor = 3.0;
  crop->min_box_size_px = 120.0;
  auto face = std::make_shared<tracking::MediapipeFaceDetectorConfig>();
  face->num_faces = options.num_faces;
  face->min_face_detection_confidence = options.detection_confidence;
  face->min_face_presence_confidence = options.presence_confidence;
  face->min_face_tracking_confidence = options.tracking_confidence;
  tracking::DetectionStageConfig stage;
  stage.name = "face";
  stage.object_detector = std::move(crop);
  stage.keypoint_detectors.push_back(std::move(face));
  stage.bbox_smoothing = tracking::BBoxSmoothingConfig{0.4};
  return stage;
}

}  // namespace

void ensure_detectors_registered() {
  // If a registration throws, call_once leaves the flag unset and the exception reaches the
  // caller, so the next call runs the whole block again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Fetched before anything is added, because the registry brings its own entries and these have
    // to come first in its key order.
    auto& keypoint_registry = tracking::KEYPOINT_DETECTOR_REGISTRY();  // ChArUco and ArUco
    tracking::register_mediapipe_detectors(keypoint_registry);
    tracking::register_rtmpose_detectors(keypoint_registry);
    tracking::register_yolox_person_detector();
  });
}

std::mutex& onnx_session_build_lock() {
  // A function-local static is constructed on first use, even with several threads arriving
  // together, so the lock is ready whenever a caller needs it.
  static std::mutex _onnx_session_build_lock;
  return _onnx_session_build_lock;
}

tracking::TrackerConfig charuco_tracker_config(const tracking::CharucoBoardDefinition& board_def) {
  tracking::DetectionStageConfig stage;
  stage.name = "charuco";
  stage.keypoint_detectors.push_back(std::make_shared<tracking::CharucoDetectorConfig>(board_def));
  return {{std::move(stage)}};
}

std::pair<std::unique_ptr<tracking::Tracker>, std::shared_ptr<tracking::CpuSession>>
build_charuco_tracker(const tracking::CharucoBoardDefinition& board_def) {
  ensure_detectors_registered();
  auto session = tracking::CpuSession::create();
  tracking::SessionMap sessions;
  // Inserted as a copy of the shared pointer: the tracker and the caller end up sharing one
  // session. Moving it here would return a null session below.
  sessions.insert_or_assign("cpu", session);
  auto tracker = tracking::Tracker::create(charuco_tracker_config(board_def), std::move(sessions));
  return {std::move(tracker), std::move(session)};
}

std::shared_ptr<tracking::OnnxSession> build_skeleton_onnx_session(
    const SkeletonOnnxSessionOptions& options) {
  ensure_detectors_registered();
  tracking::OnnxSessionConfig config(options.batch_size);
  config.models = {tracking::YoloxPersonDetector::model_spec(options.yolox_model_name),
                   tracking::RTMPoseKeypointDetector::model_spec(options.model_name)};
  config.execution_provider = options.execution_provider;
  config.device_id = options.device_id;
  config.stop = options.stop;
  // Taken after the configuration is filled and held until create() returns or throws, so the lock
  // covers creation alone.
  std::lock_guard lock(onnx_session_build_lock());
  return tracking::OnnxSession::create(config);
}

// The lower bound keeps the interval at one frame or more: at 0 fps the product is 0 and the
// result 1. Ties go to the even neighbour, so 30.1 fps (150.5) gives 150 and 30.3 fps (151.5)
// gives 152.
std::int64_t redetect_interval_frames(double video_fps) {
  // nearbyint rounds half to even in the default rounding mode (149.5 → 150).
  return std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::nearbyint(_REDETECT_SECONDS * video_fps)));
}

tracking::TrackerConfig build_skeleton_tracker_config(const SkeletonTrackerOptions& options) {
  auto rtmpose = std::make_shared<tracking::RTMPoseDetectorConfig>();
  rtmpose->model = options.model_name;
  rtmpose->confidence_threshold = options.confidence_threshold;
  tracking::DetectionStageConfig stage;
  stage.name = "body";
  stage.object_detector = std::make_shared<tracking::YoloxPersonDetectorConfig>();
  stage.keypoint_detectors.push_back(std::move(rtmpose));
  // The policy counts frames, not seconds, so video_fps has to be the rate of the frames really
  // fed in: five seconds are 150 frames at 30 fps and 300 at 60.
  stage.bbox_policy.redetect_interval = redetect_interval_frames(options.video_fps);
  stage.bbox_policy.keypoint_bbox_expansion = options.keypoint_bbox_expansion;
  stage.bbox_policy.fitness_checks = {tracking::KeypointsWithinBBoxRatioConfig{0.5}};
  stage.bbox_policy.min_shrink_ratio_per_frame = 0.995;
  stage.bbox_policy.min_bbox_size_px = 80.0;
  stage.bbox_smoothing = tracking::BBoxSmoothingConfig{0.4};
  return {{std::move(stage)}};
}

std::unique_ptr<tracking::Tracker> build_skeleton_tracker(
    std::shared_ptr<tracking::OnnxSession> onnx_session, const SkeletonTrackerOptions& options) {
  ensure_detectors_registered();
  tracking::SessionMap sessions;
  sessions.insert_or_assign("onnx", std::move(onnx_session));
  return tracking::Tracker::create(build_skeleton_tracker_config(options), std::move(sessions));
}

tracking::TrackerConfig build_mediapipe_tracker_config(const MediapipeTrackerOptions& options) {
  auto pose = std::make_shared<tracking::MediapipePoseDetectorConfig>();
  pose->model_complexity = options.model_complexity.value_or("heavy");
  pose->num_poses = 1;
  pose->min_pose_detection_confidence = options.detection_confidence;
  pose->min_pose_presence_confidence = options.presence_confidence;
  pose->min_pose_tracking_confidence = options.tracking_confidence;
  tracking::DetectionStageConfig body;
  body.name = "body";
  body.keypoint_detectors.push_back(std::move(pose));
  body.keypoint_reset_policy.max_consecutive_misses = 10;
  // The children hang under the body stage because their crops are computed from its points. Their
  // order matches the schema: right hand, left hand, face.
  body.children = {hand_stage("right", options), hand_stage("left", options), face_stage(options)};
  return {{std::move(body)}};
}

std::pair<std::unique_ptr<tracking::Tracker>, std::shared_ptr<tracking::MediaPipeSession>>
build_mediapipe_tracker(const MediapipeTrackerOptions& options) {
  ensure_detectors_registered();
  auto mediapipe = tracking::MediaPipeSession::create();
  tracking::SessionMap sessions;
  sessions.insert_or_assign("mediapipe", mediapipe);
  // No handle to this session is kept here; the MediaPipe one is the one the caller gets back.
  sessions.insert_or_assign("cpu", tracking::CpuSession::create());
  auto tracker =
      tracking::Tracker::create(build_mediapipe_tracker_config(options), std::move(sessions));
  return {std::move(tracker), std::move(mediapipe)};
}

// Works in place. With 33 body, 21 and 21 hand and 136 face points the body stage ends up with 211
// rows.
void merge_mediapipe_hand_face_children(tracking::Observation& observation) {
  auto body = observation.stages.find("body");
  if (body == observation.stages.end() || body->second.children.empty()) return;
  tracking::StageObservation& stage = body->second;
  std::vector<tracking::Keypoints> parts;
  if (stage.keypoints) parts.push_back(std::move(*stage.keypoints));
  // Recorded now, because once the children are added a non-empty list no longer tells whether the
  // body had points.
  const bool had_body_points = !parts.empty();
  for (const char* child_name : {"right_hand", "left_hand", "face"}) {
    auto child = stage.children.find(child_name);
    if (child == stage.children.end()) continue;
    // The points are moved out before the erase, which destroys the child stage and leaves the
    // iterator invalid. A child without points is erased too and adds no rows.
    std::optional<tracking::Keypoints> keypoints = std::move(child->second.keypoints);
    stage.children.erase(child_name);
    if (keypoints) parts.push_back(std::move(*keypoints));
  }
  if (parts.size() > 1) {
    stage.keypoints = tracking::Keypoints::concatenate(parts);
  } else if (had_body_points) {
    stage.keypoints = std::move(parts.front());  // moved out above: put it back unchanged
  }
}

}  // namespace quiltra::processing
