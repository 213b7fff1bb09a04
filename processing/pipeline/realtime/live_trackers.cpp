/*
 * Builds the board and skeleton trackers for live nodes, and blanks low-confidence skeleton
 * points. The settings' detector type picks the skeleton backend, and the description function
 * makes the same choice for messages, so the two must change together. Trackers from the factories
 * are handed over to a pointer type that closes them before deletion.
 */
#include "processing/pipeline/realtime/live_trackers.h"

#include <fmt/format.h>

#include <limits>

#include "camera/types/opencv_threads.h"
#include "processing/pipeline/posthoc/pipeline_progress.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/logs/process_identity.h"

namespace quiltra::processing {

void TrackerCloser::operator()(tracking::Tracker* tracker) const {
  if (tracker == nullptr) return;
  // Takes ownership first, so the tracker is deleted when this scope ends, after close has run.
  std::unique_ptr<tracking::Tracker> owned(tracker);
  owned->close();
}

void use_one_opencv_thread_in_node_process() {
  if (!runtime::is_main_process()) camera::use_one_opencv_thread();
}

LiveTracker build_live_charuco_tracker(const CameraNodeConfig& config) {
  // The factory returns a pair; its tracker is released into the closing pointer and the other
  // half is dropped.
  return LiveTracker(build_charuco_tracker(config.tracker_board()).first.release());
}

LiveTracker build_live_skeleton_tracker(
    const CameraNodeConfig& config, int batch_size,
    std::optional<tracking::ExecutionProviderName> execution_provider,
    const std::function<bool()>& stop_requested) {
  // Any other detector type takes the RTMPose path below, where batch_size, execution_provider and
  // stop_requested apply.
  if (config.detector_type == "mediapipe") {
    MediapipeTrackerOptions options;
    options.model_complexity = config.mediapipe_model_complexity;
    options.detection_confidence = config.mediapipe_detection_confidence;
    options.presence_confidence = config.mediapipe_presence_confidence;
    options.tracking_confidence = config.mediapipe_tracking_confidence;
    options.num_hands = static_cast<int>(config.mediapipe_num_hands);
    options.num_faces = static_cast<int>(config.mediapipe_num_faces);
    return LiveTracker(build_mediapipe_tracker(options).first.release());
  }
  // Declared in this order at function scope so that the check and the stop object outlive the
  // session build that uses the token. Without a callback no token is set.
  const TaskStopCheck stop_check({.stop_requested = stop_requested});
  std::optional<TaskStopToken> stop;
  if (stop_requested) stop.emplace(stop_check);
  SkeletonOnnxSessionOptions session_options;
  if (stop) session_options.stop = stop->token();
  session_options.batch_size = batch_size;
  session_options.execution_provider = execution_provider;
  session_options.model_name = config.rtmpose_model_name;
  auto session = build_skeleton_onnx_session(session_options);
  SkeletonTrackerOptions tracker_options;
  tracker_options.model_name = config.rtmpose_model_name;
  tracker_options.confidence_threshold = config.rtmpose_confidence_threshold;
  return LiveTracker(build_skeleton_tracker(std::move(session), tracker_options).release());
}

std::string live_skeleton_tracker_description(const CameraNodeConfig& config) {
  if (config.detector_type == "mediapipe") {
    return fmt::format("MediaPipe (model complexity {})", config.mediapipe_model_complexity);
  }
  return fmt::format("model '{}'", config.rtmpose_model_name);
}

int apply_confidence_gate(tracking::Observation& observation, double threshold) {
  auto* body = observation.stages.find("body") == observation.stages.end()
                   ? nullptr
                   : &observation.stages.find("body")->second;
  // A frame without body keypoints is normal input and counts as nothing dropped.
  if (body == nullptr || !body->keypoints) return 0;
  auto& keypoints = *body->keypoints;
  int dropped = 0;
  for (int row = 0; row < keypoints.n_points(); ++row) {
    // Strictly below: with a threshold of 0.5, 0.49 is dropped and 0.5 is kept. A NaN visibility
    // compares false and is kept too. A point whose x and y were already NaN still counts when it
    // falls below.
    if (keypoints.visibility()(row) < threshold) {
      keypoints.xyz()(row, 0) = std::numeric_limits<double>::quiet_NaN();
      keypoints.xyz()(row, 1) = std::numeric_limits<double>::quiet_NaN();
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace quiltra::processing
