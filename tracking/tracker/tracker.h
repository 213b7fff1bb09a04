#pragma once
// A configured, ready-to-run keypoint tracker: its stages in configuration order and the sessions
// they run on. The caller holds one TrackerState per camera, passes it with every frame and keeps
// the one returned; the state passed in is never modified, so after a failure the caller still
// holds a valid state. Driven by one thread at a time, which may hand the cameras of a batch and a
// frame's child stages to the tracker's own threads (set_camera_threads).

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracking/config/tracker_config.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/tracker/camera_thread_pool.h"
#include "tracking/tracker/detection_stage.h"

namespace quiltra::tracking {

class Tracker {
 public:
  // Builds every stage (and detector) in order; builder failures propagate and no tracker exists.
  static std::unique_ptr<Tracker> create(const TrackerConfig& config, SessionMap sessions);

  // One 8-bit BGR image (height x width x 3).
  std::pair<Observation, TrackerState> process_image(
      const cv::Mat& image, std::int64_t frame_number, const TrackerState& state,
      std::optional<std::int64_t> timestamp_ms = std::nullopt);

  // The images of all cameras of one frame (camera id -> image; sizes may differ). Both results
  // hold exactly the cameras of `images`, in its order; `states` may lack or hold other cameras.
  // Each camera runs on detector instances of its own. With a batched-inference session the
  // stages run in turn, each batching its cameras; without one, each camera runs all stages and
  // the cameras and each camera's child stages run side by side on set_camera_threads threads
  // (object detectors are then called from several threads at once).
  std::pair<OrderedMap<Observation>, OrderedMap<TrackerState>> process_batch(
      const OrderedMap<cv::Mat>& images, std::int64_t frame_number,
      const OrderedMap<TrackerState>& states,
      std::optional<std::int64_t> timestamp_ms = std::nullopt, ProcessingTimer* timings = nullptr);

  // How many threads run a batch's cameras and the child stages of each camera's (or one image's)
  // frame, the caller's included (1: one after another); the threads are made here, once.
  void set_camera_threads(std::size_t threads);
  // The most threads one camera's frame can keep busy: its widest set of sibling child stages.
  std::size_t threads_per_camera() const;

  // Closes every stage, then every session in map order. The tracker is not used afterwards.
  void close();
  // Clears detectors' internal tracking and per-camera instances; touches no TrackerState.
  void reset_temporal_state();

  std::vector<std::unique_ptr<DetectionStage>> stages;
  SessionMap sessions;

 private:
  std::pair<Observation, TrackerState> run_camera(const std::string* camera_id,
                                                  const cv::Mat& image, const TrackerState& state,
                                                  const DetectionContext& context);
  std::pair<OrderedMap<Observation>, OrderedMap<TrackerState>> process_cameras(
      const OrderedMap<cv::Mat>& images, const OrderedMap<TrackerState>& states,
      const DetectionContext& context);

  std::unique_ptr<CameraThreadPool> camera_threads_;
  // Per camera of the batch in hand, reused from frame to frame.
  std::vector<std::pair<Observation, TrackerState>> camera_results_;
};

}  // namespace quiltra::tracking
