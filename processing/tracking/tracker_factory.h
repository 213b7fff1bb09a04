#pragma once
// Every tracker the motion-capture side runs, built one way: the ChArUco board tracker, the
// RTMPose whole-body skeleton tracker (YOLOX person boxes, then RTMPose points) on one batched ONNX
// Runtime session, and the MediaPipe body, hand and face tracker. The ChArUco, MediaPipe, RTMPose
// and YOLOX detectors are registered, in that order, before any tracker is built, and ONNX Runtime
// sessions of one process are created one at a time. The caller owns what it gets and ends it with
// the tracker's close(), which closes the tracker's sessions too. Creation errors propagate as the
// tracking library raises them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "tracking/config/tracker_config.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"
#include "tracking/detectors/mediapipe/mediapipe_session.h"
#include "tracking/sessions/execution_provider.h"
#include "tracking/sessions/onnx_session.h"
#include "tracking/sessions/session.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::processing {

// Seconds between person re-detections of the skeleton tracker.
inline constexpr double _REDETECT_SECONDS = 5.0;
inline constexpr const char* DEFAULT_RTMPOSE_MODEL_NAME = "rtmw-x-l_256x192";
inline constexpr const char* DEFAULT_YOLOX_MODEL_NAME = "yolox-m";

// Registers the ChArUco, MediaPipe, RTMPose and YOLOX detectors once per process.
void ensure_detectors_registered();

// The process-wide lock held while an ONNX Runtime session is created.
std::mutex& onnx_session_build_lock();

// One stage "charuco" with the board's ChArUco detector as its only keypoint detector.
tracking::TrackerConfig charuco_tracker_config(const tracking::CharucoBoardDefinition& board_def);
// The tracker and its model-free session.
std::pair<std::unique_ptr<tracking::Tracker>, std::shared_ptr<tracking::CpuSession>>
build_charuco_tracker(const tracking::CharucoBoardDefinition& board_def);

struct SkeletonOnnxSessionOptions {
  int batch_size = 1;  // images per call (the number of cameras); ValueError below 1
  std::optional<tracking::ExecutionProviderName> execution_provider{};  // absent: automatic
  std::optional<int> device_id{};                                       // absent: automatic
  std::string model_name = DEFAULT_RTMPOSE_MODEL_NAME;
  std::string yolox_model_name = DEFAULT_YOLOX_MODEL_NAME;
  std::stop_token stop{};  // gives up a model download (DownloadStopped) once requested
};
// One session holding the YOLOX model, then the RTMPose model, warmed up at `batch_size`.
std::shared_ptr<tracking::OnnxSession> build_skeleton_onnx_session(
    const SkeletonOnnxSessionOptions& options);

struct SkeletonTrackerOptions {
  std::string model_name = DEFAULT_RTMPOSE_MODEL_NAME;  // the session's RTMPose model
  double confidence_threshold = 0.004;
  double video_fps = 30.0;
  double keypoint_bbox_expansion = 0.05;
};
// max(1, round-half-even(_REDETECT_SECONDS × fps)): 150 at 30 and at 29.9 fps, 1 at 0.1 fps.
std::int64_t redetect_interval_frames(double video_fps);
// One stage "body": YOLOX boxes, RTMPose points, re-detection every redetect_interval_frames,
// crops from the previous points, box smoothing alpha 0.4.
tracking::TrackerConfig build_skeleton_tracker_config(const SkeletonTrackerOptions& options = {});
// The tracker on a session built by build_skeleton_onnx_session for the same model name.
std::unique_ptr<tracking::Tracker> build_skeleton_tracker(
    std::shared_ptr<tracking::OnnxSession> onnx_session,
    const SkeletonTrackerOptions& options = {});

struct MediapipeTrackerOptions {
  std::optional<std::string> model_complexity{};  // "lite", "full" or "heavy"; absent: "heavy"
  double detection_confidence = 0.5;
  double presence_confidence = 0.5;
  double tracking_confidence = 0.5;
  int num_faces = 1;
  int num_hands = 2;  // accepted; each hand stage looks for one hand
};
// Stage "body" (pose) with the child stages "right_hand", "left_hand" and "face" on crops derived
// from the body's own points.
tracking::TrackerConfig build_mediapipe_tracker_config(const MediapipeTrackerOptions& options = {});
// The tracker and its MediaPipe session (bundles fetched through the cache on first use).
std::pair<std::unique_ptr<tracking::Tracker>, std::shared_ptr<tracking::MediaPipeSession>>
build_mediapipe_tracker(const MediapipeTrackerOptions& options = {});

// Folds the hand and face child stages of a MediaPipe observation into its body stage, in the
// order right hand, left hand, face (MEDIAPIPE_WHOLEBODY_DEFINITION's order); the children are
// removed. Observations without a "body" stage with children pass unchanged.
void merge_mediapipe_hand_face_children(tracking::Observation& observation);

}  // namespace quiltra::processing
