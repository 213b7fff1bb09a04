#pragma once
// Per-camera temporal state of one tracker, held by the caller and replaced every frame. A stage
// absent from a map, or a list entry beyond the list's end, starts fresh.

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

#include "tracking/data_primitives/bounding_box.h"
#include "tracking/data_primitives/keypoints.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::tracking {

// Boxes in the coordinates of the stage's input image.
struct BBoxSmoothingState {
  std::optional<BoundingBox> smooth_bbox;  // last smoothed box, before clipping
  std::optional<std::int64_t> last_detection_frame;
  std::optional<BoundingBox> keypoint_tracked_bbox;  // around the last keypoints, expanded once
  std::optional<BoundingBox> last_detected_bbox;     // first box of the detector's last run
};

// Per point 2 x 2 covariance of (position, velocity), one row (p00, p01, p10, p11) per point.
using CovarianceArray = Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor>;

// Filter state of one keypoint detector's points; every field absent when fresh.
struct KeypointSmoothingState {
  std::optional<Eigen::VectorXd> x_prev, y_prev;    // last filtered / estimated position, NaN: none
  std::optional<Eigen::VectorXd> dx_prev, dy_prev;  // One Euro: smoothed derivative, px per frame
  std::optional<Eigen::VectorXd> vx_est, vy_est;    // Kalman: velocity, px per frame
  std::optional<CovarianceArray> Px, Py;            // Kalman: covariance per axis
  std::optional<Eigen::VectorXi> frames_since_detection;

  bool is_fresh() const { return !x_prev.has_value(); }
};

struct StageState {
  BBoxSmoothingState bbox_state;
  std::vector<KeypointSmoothingState> keypoint_states;  // one per keypoint detector
  OrderedMap<StageState> child_states;
  std::optional<Keypoints> last_keypoints;  // the stage's merged, filtered points of the last frame
  std::vector<std::int64_t> consecutive_misses;  // per keypoint detector
  std::vector<std::int64_t> consecutive_resets;  // per keypoint detector
};

struct TrackerState {
  OrderedMap<StageState> stage_states;

  static TrackerState empty() { return {}; }
};

}  // namespace quiltra::tracking
