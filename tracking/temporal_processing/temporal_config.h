#pragma once
// Configuration records of a detection stage's behaviour over time: re-detection schedule and crop
// prediction, box smoothing, keypoint filtering and detector reset. Rates and cut-offs are per
// processed frame; coordinates are pixels.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace quiltra::tracking {

struct MinKeypointVisibilityConfig {
  double threshold = 0.3;
};
struct KeypointsWithinBBoxRatioConfig {
  double threshold = 0.5;
};
struct MaxFramesWithoutRedetectConfig {
  std::int64_t n_frames = 30;
};
struct BBoxAreaCollapseConfig {
  double min_area_ratio = 0.25;
  double expansion_ratio = 0.05;
  double min_visibility = 0.0;
};
// Told apart by their `kind` in stored form.
using BBoxFitnessCheckConfig =
    std::variant<MinKeypointVisibilityConfig, KeypointsWithinBBoxRatioConfig,
                 MaxFramesWithoutRedetectConfig, BBoxAreaCollapseConfig>;

struct BBoxPolicyConfig {
  std::int64_t redetect_interval = 1;
  std::vector<BBoxFitnessCheckConfig> fitness_checks;
  std::optional<double> keypoint_bbox_expansion;
  double keypoint_bbox_min_visibility = 0.0;
  std::optional<double> min_shrink_ratio_per_frame = 0.999;
  std::optional<double> min_detected_bbox_ratio = 0.5;
  double min_bbox_size_px = 80.0;
};

struct BBoxSmoothingConfig {
  double alpha = 0.5;  // weight of the previous box
};

// One Euro filter ("one_euro").
struct KeypointSmoothingConfig {
  double min_cutoff = 1.0;
  double beta = 0.0;
  double d_cutoff = 1.0;
  std::optional<std::int64_t> max_gap_frames;
  std::optional<double> max_velocity;
};

// Constant-velocity Kalman filter ("kalman").
struct KalmanKeypointSmoothingConfig {
  double process_noise_pos = 1.0;
  double process_noise_vel = 0.1;
  double measurement_noise = 10.0;
  std::optional<std::int64_t> max_gap_frames;
  std::optional<double> max_velocity;
};

using KeypointFilterConfig = std::variant<KeypointSmoothingConfig, KalmanKeypointSmoothingConfig>;

struct KeypointResetPolicyConfig {
  std::optional<std::int64_t> max_consecutive_misses;
  double backoff_multiplier = 2.0;
  std::optional<std::int64_t> max_backoff_misses;
};

}  // namespace quiltra::tracking
