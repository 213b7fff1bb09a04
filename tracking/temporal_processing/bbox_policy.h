#pragma once
// When a stage's box detector runs again, which crop to use when it is skipped, and exponential
// smoothing of the crop box. Every function reads the previous frame's state and changes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tracking/data_primitives/bounding_box.h"
#include "tracking/data_primitives/keypoints.h"
#include "tracking/temporal_processing/temporal_config.h"
#include "tracking/temporal_processing/tracker_state.h"

namespace quiltra::tracking {

class BBoxFitnessCheck {
 public:
  virtual ~BBoxFitnessCheck() = default;
  // True when the current track is unfit and the detector must run again.
  virtual bool fails(std::int64_t frame_number, const StageState& stage_state) const = 0;
};

class MinKeypointVisibilityCheck : public BBoxFitnessCheck {
 public:
  explicit MinKeypointVisibilityCheck(double threshold) : threshold(threshold) {}
  bool fails(std::int64_t frame_number, const StageState& stage_state) const override;
  double threshold;
};

class KeypointsWithinBBoxRatioCheck : public BBoxFitnessCheck {
 public:
  explicit KeypointsWithinBBoxRatioCheck(double threshold) : threshold(threshold) {}
  bool fails(std::int64_t frame_number, const StageState& stage_state) const override;
  double threshold;
};

class MaxFramesWithoutRedetectCheck : public BBoxFitnessCheck {
 public:
  explicit MaxFramesWithoutRedetectCheck(std::int64_t n_frames) : n_frames(n_frames) {}
  bool fails(std::int64_t frame_number, const StageState& stage_state) const override;
  std::int64_t n_frames;
};

class BBoxAreaCollapseCheck : public BBoxFitnessCheck {
 public:
  BBoxAreaCollapseCheck(double min_area_ratio, double expansion_ratio, double min_visibility)
      : min_area_ratio(min_area_ratio),
        expansion_ratio(expansion_ratio),
        min_visibility(min_visibility) {}
  bool fails(std::int64_t frame_number, const StageState& stage_state) const override;
  double min_area_ratio;
  double expansion_ratio;
  double min_visibility;
};

std::shared_ptr<const BBoxFitnessCheck> make_fitness_check(const BBoxFitnessCheckConfig& config);

// The box around the keypoints (valid, finite, visibility >= min_visibility when that is above 0),
// grown by `expansion_ratio` of its width and height on each side; absent when no point qualifies
// or the points span no area.
std::optional<BoundingBox> predict_bbox_from_keypoints(const Keypoints& keypoints,
                                                       double expansion_ratio,
                                                       double min_visibility = 0.0);

// Centre and size of the box blended: alpha * previous + (1 - alpha) * raw; the raw box's
// confidence. Returns the smoothed box and the state with `smooth_bbox` replaced.
std::pair<BoundingBox, BBoxSmoothingState> apply_bbox_ema(const BoundingBox& raw_bbox,
                                                          const BBoxSmoothingState& bbox_state,
                                                          double alpha);

class BBoxPolicy {
 public:
  static BBoxPolicy from_config(const BBoxPolicyConfig& config);

  bool should_redetect(std::int64_t frame_number, const StageState& stage_state) const;
  // The crop to use when the detector is skipped: the previous keypoints' box grown once more and
  // held above the shrink, detection and size floors; or the last smoothed box; or absent.
  std::optional<BoundingBox> predict_bbox(const StageState& stage_state) const;

  std::int64_t redetect_interval = 1;
  std::vector<std::shared_ptr<const BBoxFitnessCheck>> fitness_checks;
  std::optional<double> keypoint_bbox_expansion;
  double keypoint_bbox_min_visibility = 0.0;
  std::optional<double> min_shrink_ratio_per_frame = 0.999;
  std::optional<double> min_detected_bbox_ratio = 0.5;
  double min_bbox_size_px = 80.0;
};

}  // namespace quiltra::tracking
