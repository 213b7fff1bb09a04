#pragma once
// One stage of a tracker: finds at most one box per image (object detector, predicted box or the
// whole image), crops to it, runs the keypoint detectors on the crop, moves their points back into
// the input image's coordinates, filters them over time and hands crop and points to the child
// stages. Keeps no frame-to-frame data: every call takes the previous StageState and returns a new
// one, leaving the one passed in untouched (also when it fails).

#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracking/config/tracker_config.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/detectors/detector.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/temporal_processing/bbox_policy.h"
#include "tracking/temporal_processing/keypoint_filters.h"
#include "tracking/temporal_processing/keypoint_reset_policy.h"
#include "tracking/temporal_processing/tracker_state.h"
#include "tracking/tracker/camera_thread_pool.h"
#include "tracking/tracker/worker_pool.h"

namespace quiltra::tracking {

class DetectionStage {
 public:
  // Builds the object detector, then the keypoint detectors in order, then the children.
  // ValueError for a configuration refused by DetectionStageConfig::validate.
  static std::unique_ptr<DetectionStage> create(const DetectionStageConfig& config,
                                                const SessionMap& sessions);
  ~DetectionStage();

  // One image. `parent_keypoints` and `context` may be null (frame number 0 without a context).
  // With `threads`, the children run side by side on them.
  std::pair<StageObservation, StageState> run(const cv::Mat& image, const StageState& state,
                                              const Keypoints* parent_keypoints = nullptr,
                                              const DetectionContext* context = nullptr,
                                              CameraThreadPool* threads = nullptr);

  // One camera's image on that camera's own detector instances (made by prepare_cameras), here
  // and below. Several cameras may run at once, each on its own thread. With `threads`, the
  // children run side by side on them (each child has instances of its own).
  std::pair<StageObservation, StageState> run_camera(const std::string& camera_id,
                                                     const cv::Mat& image, const StageState& state,
                                                     const Keypoints* parent_keypoints,
                                                     const DetectionContext* context,
                                                     CameraThreadPool* threads = nullptr);
  // Makes the detector instances of every camera of `images` that has none yet, here and below.
  void prepare_cameras(const OrderedMap<cv::Mat>& images);
  // Whether a detector here or below runs on a batched-inference session.
  bool runs_batched() const;

  // The images of several cameras of one frame. Detectors on a batched-inference session run once
  // for all cameras; other keypoint detectors run one camera per pool thread, each camera on its
  // own detector instance. `states` (camera id -> previous state, not copied) may lack cameras
  // (fresh) or hold others (ignored).
  std::pair<OrderedMap<StageObservation>, OrderedMap<StageState>> run_batch(
      const OrderedMap<cv::Mat>& images, const OrderedMap<const StageState*>& states,
      const DetectionContext* context = nullptr,
      const OrderedMap<const Keypoints*>* parent_keypoints_per_cam = nullptr);

  // Closes the detectors, the per-camera instances, the worker pool and the children.
  void close();
  // Resets every detector's internal tracking and drops the per-camera instances, here and below.
  void reset_temporal_state();

  std::string name;
  std::unique_ptr<ObjectDetector> object_detector;
  std::vector<std::unique_ptr<KeypointDetector>> keypoint_detectors;
  std::vector<std::unique_ptr<DetectionStage>> children;
  BBoxPolicy bbox_policy;
  std::optional<double> bbox_smoothing_alpha;
  std::shared_ptr<const KeypointFilter> keypoint_filter;
  KeypointResetPolicy keypoint_reset_policy;

 private:
  struct CameraWork;

  std::pair<StageObservation, StageState> run_on(const std::string* camera_id, const cv::Mat& image,
                                                 const StageState& state,
                                                 const Keypoints* parent_keypoints,
                                                 const DetectionContext* context,
                                                 CameraThreadPool* threads = nullptr);
  void select_box(CameraWork& work, const DetectionContext* context);
  void smooth_and_crop(CameraWork& work) const;
  void take_keypoints(CameraWork& work, std::size_t detector, Keypoints raw,
                      KeypointDetector& instance) const;
  std::pair<StageObservation, StageState> finish(CameraWork& work) const;
  void select_boxes_batched(std::vector<CameraWork>& works, const DetectionContext* context,
                            BatchedInferenceSession& session);
  void run_keypoints_batched(std::vector<CameraWork>& works, std::size_t detector,
                             const DetectionContext* context, BatchedInferenceSession& session);
  void run_keypoints_per_camera(std::vector<CameraWork>& works, std::size_t detector,
                                const DetectionContext* context);
  WorkerPool& pool(std::size_t threads);
  // Camera `camera_id`'s own instance of keypoint detector `i`, made on first use.
  KeypointDetector& camera_detector(std::size_t i, const std::string& camera_id);

  std::vector<KeypointDetectorRegistry::Create> keypoint_factories_;
  // Per keypoint detector: camera id -> that camera's own instance (non-batched detectors).
  std::vector<std::map<std::string, std::unique_ptr<KeypointDetector>>> per_camera_detectors_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace quiltra::tracking
