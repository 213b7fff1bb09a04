/*
 * Decides whether a stage's box detector has to run on a frame, and works out a crop box from
 * earlier results when it does not. BBoxPolicy::from_config turns the config records into check
 * objects; should_redetect then tests the detection schedule first and those checks second.
 * predict_bbox grows the tracked keypoint box and raises it to a series of size floors, while
 * apply_bbox_ema blends a raw box into the previous smoothed one. State comes in by const
 * reference and updates go back as a new value, so the caller has to store the returned smoothing
 * state for the next frame.
 */
#include "tracking/temporal_processing/bbox_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace quiltra::tracking {

bool MinKeypointVisibilityCheck::fails(std::int64_t /*frame_number*/,
                                       const StageState& stage_state) const {
  // Without keypoints there is no evidence against the track, so the check passes and leaves the
  // decision to the schedule and the other checks.
  if (!stage_state.last_keypoints) return false;
  const Keypoints& points = *stage_state.last_keypoints;
  double sum = 0.0;
  int valid = 0;
  for (int row = 0; row < points.n_points(); ++row) {
    if (!points.is_valid(row)) continue;
    sum += points.visibility()(row);
    ++valid;
  }
  // The valid count guards the division; a set with no valid point passes. Visibilities 0.2 and
  // 0.3 average 0.25, which fails a threshold of 0.3, while a mean equal to the threshold passes.
  return valid > 0 && sum / valid < threshold;
}

bool KeypointsWithinBBoxRatioCheck::fails(std::int64_t /*frame_number*/,
                                          const StageState& stage_state) const {
  const auto& box = stage_state.bbox_state.smooth_bbox;
  // A ratio needs both keypoints and a smoothed box; if either is absent the check abstains.
  if (!stage_state.last_keypoints || !box) return false;
  const Keypoints& points = *stage_state.last_keypoints;
  int valid = 0;
  int inside = 0;
  for (int row = 0; row < points.n_points(); ++row) {
    if (!points.is_valid(row)) continue;
    ++valid;
    const double x = points.xyz()(row, 0);
    const double y = points.xyz()(row, 1);
    // Borders count as inside, so a keypoint lying exactly on a box edge does not push the ratio
    // down.
    if (box->x1 <= x && x <= box->x2 && box->y1 <= y && y <= box->y2) ++inside;
  }
  return valid > 0 && static_cast<double>(inside) / valid < threshold;
}

bool MaxFramesWithoutRedetectCheck::fails(std::int64_t frame_number,
                                          const StageState& stage_state) const {
  const auto& last = stage_state.bbox_state.last_detection_frame;
  // A stage that has had no detection fails at once. The bound is inclusive: with the last
  // detection at frame 10 and n_frames 30, frame 39 passes and frame 40 fails.
  return !last || frame_number - *last >= n_frames;
}

bool BBoxAreaCollapseCheck::fails(std::int64_t /*frame_number*/,
                                  const StageState& stage_state) const {
  const auto& box = stage_state.bbox_state.smooth_bbox;
  if (!box || !stage_state.last_keypoints) return false;
  const auto keypoint_box =
      predict_bbox_from_keypoints(*stage_state.last_keypoints, expansion_ratio, min_visibility);
  // Keypoints exist but give no usable box, which counts as a full collapse. This comes before the
  // area test, so it also fails when the smoothed box has no area.
  if (!keypoint_box) return true;
  // A smoothed box without area gives no reference to compare against, so no collapse is reported.
  if (box->area() <= 0.0) return false;
  return keypoint_box->area() < min_area_ratio * box->area();
}

// Visits the config variant and builds the matching check. The last branch takes whatever type the
// earlier ones did not name, so a new config alternative needs its own branch above it.
std::shared_ptr<const BBoxFitnessCheck> make_fitness_check(const BBoxFitnessCheckConfig& config) {
  return std::visit(
      [](const auto& c) -> std::shared_ptr<const BBoxFitnessCheck> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MinKeypointVisibilityConfig>) {
          return std::make_shared<MinKeypointVisibilityCheck>(c.threshold);
        } else if constexpr (std::is_same_v<T, KeypointsWithinBBoxRatioConfig>) {
          return std::make_shared<KeypointsWithinBBoxRatioCheck>(c.threshold);
        } else if constexpr (std::is_same_v<T, MaxFramesWithoutRedetectConfig>) {
          return std::make_shared<MaxFramesWithoutRedetectCheck>(c.n_frames);
        } else {
          return std::make_shared<BBoxAreaCollapseCheck>(c.min_area_ratio, c.expansion_ratio,
                                                         c.min_visibility);
        }
      },
      config);
}

std::optional<BoundingBox> predict_bbox_from_keypoints(const Keypoints& keypoints,
                                                       double expansion_ratio,
                                                       double min_visibility) {
  // Inverted infinite bounds let the first accepted point set all four edges through min and max.
  double x1 = std::numeric_limits<double>::infinity();
  double y1 = x1;
  double x2 = -x1;
  double y2 = -x1;
  bool any = false;
  const auto& xyz = keypoints.xyz();
  for (int row = 0; row < keypoints.n_points(); ++row) {
    if (!keypoints.is_valid(row)) continue;
    // Written as a negated >= so that a NaN visibility is also dropped once a minimum is set; with
    // a minimum of 0 visibility is not looked at.
    if (min_visibility > 0.0 && !(keypoints.visibility()(row) >= min_visibility)) continue;
    const double x = xyz(row, 0);
    const double y = xyz(row, 1);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    x1 = std::min(x1, x);
    y1 = std::min(y1, y);
    x2 = std::max(x2, x);
    y2 = std::max(y2, y);
    any = true;
  }
  // A single point, or points on one horizontal or vertical line, span no area and give no box.
  if (!any || x2 <= x1 || y2 <= y1) return std::nullopt;
  // The margin goes on both sides: a width of 100 with ratio 0.05 adds 5 left and 5 right, giving
  // 110.
  const double dw = (x2 - x1) * expansion_ratio;
  const double dh = (y2 - y1) * expansion_ratio;
  return BoundingBox(x1 - dw, y1 - dh, x2 + dw, y2 + dh, 1.0);
}

std::pair<BoundingBox, BBoxSmoothingState> apply_bbox_ema(const BoundingBox& raw_bbox,
                                                          const BBoxSmoothingState& bbox_state,
                                                          double alpha) {
  // Starting from a copy keeps the other fields, such as last_detection_frame, in the returned
  // state.
  BBoxSmoothingState state = bbox_state;
  // With nothing to blend against, the first box passes through unsmoothed and seeds the average.
  if (!bbox_state.smooth_bbox) {
    state.smooth_bbox = raw_bbox;
    return {raw_bbox, state};
  }
  const BoundingBox& previous = *bbox_state.smooth_bbox;
  const auto blend = [alpha](double old_value, double new_value) {
    return alpha * old_value + (1.0 - alpha) * new_value;
  };
  const auto [pcx, pcy] = previous.center();
  const auto [rcx, rcy] = raw_bbox.center();
  const BoundingBox smoothed = BoundingBox::from_center_size(
      blend(pcx, rcx), blend(pcy, rcy), blend(previous.width(), raw_bbox.width()),
      blend(previous.height(), raw_bbox.height()), raw_bbox.confidence);
  state.smooth_bbox = smoothed;
  return {smoothed, state};
}

BBoxPolicy BBoxPolicy::from_config(const BBoxPolicyConfig& config) {
  BBoxPolicy policy;
  policy.redetect_interval = config.redetect_interval;
  for (const auto& check : config.fitness_checks) {
    policy.fitness_checks.push_back(make_fitness_check(check));
  }
  policy.keypoint_bbox_expansion = config.keypoint_bbox_expansion;
  policy.keypoint_bbox_min_visibility = config.keypoint_bbox_min_visibility;
  policy.min_shrink_ratio_per_frame = config.min_shrink_ratio_per_frame;
  policy.min_detected_bbox_ratio = config.min_detected_bbox_ratio;
  policy.min_bbox_size_px = config.min_bbox_size_px;
  return policy;
}

bool BBoxPolicy::should_redetect(std::int64_t frame_number, const StageState& stage_state) const {
  const auto& last = stage_state.bbox_state.last_detection_frame;
  if (!last) return true;
  // Inclusive bound, so an interval of 1 redetects on each new frame; a repeated frame number
  // gives a difference of 0 and falls through to the checks. Those run in config order and stop at
  // the first failure.
  if (frame_number - *last >= redetect_interval) return true;
  return std::any_of(fitness_checks.begin(), fitness_checks.end(),
                     [&](const auto& check) { return check->fails(frame_number, stage_state); });
}

namespace {

// The box with the same centre, each side at least the given minimum.
BoundingBox at_least(const BoundingBox& box, double min_width, double min_height) {
  if (box.width() >= min_width && box.height() >= min_height) return box;
  const auto [cx, cy] = box.center();
  return BoundingBox::from_center_size(cx, cy, std::max(box.width(), min_width),
                                       std::max(box.height(), min_height), box.confidence);
}

}  // namespace

std::optional<BoundingBox> BBoxPolicy::predict_bbox(const StageState& stage_state) const {
  const BBoxSmoothingState& state = stage_state.bbox_state;
  // Growing from keypoints needs both the expansion setting and a tracked box; otherwise the last
  // smoothed box is reused, without the floors below.
  if (!keypoint_bbox_expansion || !state.keypoint_tracked_bbox) return state.smooth_bbox;
  // The expansion is per side, hence the factor 2: at 0.05 the box is scaled by 1.1, so 110 x 220
  // becomes 121 x 242.
  BoundingBox candidate = state.keypoint_tracked_bbox->scaled(1.0 + 2.0 * *keypoint_bbox_expansion);
  if (state.smooth_bbox && min_shrink_ratio_per_frame) {
    // Limits how fast the crop can shrink: at ratio 0.999 a previous width of 130 holds the new
    // one at 129.87 or more. The floors only enlarge the box about its own centre, so applying one
    // cannot undo another.
    candidate = at_least(candidate, *min_shrink_ratio_per_frame * state.smooth_bbox->width(),
                         *min_shrink_ratio_per_frame * state.smooth_bbox->height());
  }
  if (state.last_detected_bbox && min_detected_bbox_ratio) {
    candidate = at_least(candidate, *min_detected_bbox_ratio * state.last_detected_bbox->width(),
                         *min_detected_bbox_ratio * state.last_detected_bbox->height());
  }
  return at_least(candidate, min_bbox_size_px, min_bbox_size_px);
}

}  // namespace quiltra::tracking
