#pragma once
// A configured, ready-to-run keypoint tracker: its stages in configuration order and the sessions
// they run on. The caller holds one TrackerState per camera, passes it with every frame and keeps
// the one returned; the state passed in is never modified, so after a failure the caller still
// holds a valid state. Driven by one thread at a time.

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tracking/config/tracker_config.h"
#include "tracking/data_primitives/observation.h"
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
  std::pair<OrderedMap<Observation>, OrderedMap<TrackerState>> process_batch(
      const OrderedMap<cv::Mat>& images, std::int64_t frame_number,
      const OrderedMap<TrackerState>& states,
      std::optional<std::int64_t> timestamp_ms = std::nullopt, ProcessingTimer* timings = nullptr);

  // Closes every stage, then every session in map order. The tracker is not used afterwards.
  void close();
  // Clears detectors' internal tracking and per-camera instances; touches no TrackerState.
  void reset_temporal_state();

  std::vector<std::unique_ptr<DetectionStage>> stages;
  SessionMap sessions;
};

}  // namespace quiltra::tracking
