#pragma once
// Temporal keypoint filters over whole point arrays: One Euro and constant-velocity Kalman, both
// with optional gap filling (a missing point held or extrapolated for up to `max_gap_frames`
// frames) and jump rejection (a measurement farther than `max_velocity` px from the previous
// estimate is dropped). A fresh state returns the input unchanged. Pure functions of their
// arguments; the state arrays have one entry per point of the keypoints, and a state that does not
// is refused with ValueError.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "tracking/data_primitives/keypoints.h"
#include "tracking/temporal_processing/temporal_config.h"
#include "tracking/temporal_processing/tracker_state.h"

namespace quiltra::tracking {

using FilterResult = std::pair<Keypoints, KeypointSmoothingState>;

// Whether `state` can filter `n_points` points: fresh, or positions for both axes and every other
// array it holds with one entry per point.
bool filter_state_fits(const KeypointSmoothingState& state, int n_points);

FilterResult apply_one_euro_filter(const Keypoints& raw_keypoints,
                                   const KeypointSmoothingState& state, double dt,
                                   double min_cutoff, double beta, double d_cutoff,
                                   std::optional<std::int64_t> max_gap_frames = std::nullopt,
                                   std::optional<double> max_velocity = std::nullopt);

FilterResult apply_kalman_filter(const Keypoints& raw_keypoints,
                                 const KeypointSmoothingState& state, double dt,
                                 double process_noise_pos, double process_noise_vel,
                                 double measurement_noise,
                                 std::optional<std::int64_t> max_gap_frames = std::nullopt,
                                 std::optional<double> max_velocity = std::nullopt);

class KeypointFilter {
 public:
  virtual ~KeypointFilter() = default;
  virtual FilterResult smooth(const Keypoints& keypoints, const KeypointSmoothingState& state,
                              double dt) const = 0;
};

class OneEuroFilter : public KeypointFilter {
 public:
  static OneEuroFilter from_config(const KeypointSmoothingConfig& config);
  FilterResult smooth(const Keypoints& keypoints, const KeypointSmoothingState& state,
                      double dt) const override;
  KeypointSmoothingConfig settings;
};

class KalmanFilter : public KeypointFilter {
 public:
  static KalmanFilter from_config(const KalmanKeypointSmoothingConfig& config);
  FilterResult smooth(const Keypoints& keypoints, const KeypointSmoothingState& state,
                      double dt) const override;
  KalmanKeypointSmoothingConfig settings;
};

// A KalmanFilter for a Kalman record, a OneEuroFilter otherwise.
std::shared_ptr<const KeypointFilter> make_keypoint_filter(const KeypointFilterConfig& config);

}  // namespace quiltra::tracking
