/*
 * Exercises the redetection schedule, the fitness checks, the keypoint box, the crop floors, box
 * smoothing and the keypoint reset backoff on small hand-computed states. The tests build
 * StageState or BBoxSmoothingState values directly and call the policies on them, so no detector
 * or image is involved. Many cases sit right at a threshold, to pin down which side of the
 * comparison an equal value falls on.
 */
#include <gtest/gtest.h>

#include <limits>

#include "runtime/types/numbers.h"
#include "tracking/temporal_processing/bbox_policy.h"
#include "tracking/temporal_processing/keypoint_reset_policy.h"

namespace quiltra::tracking {
namespace {

using runtime::NaN;

// Builds keypoints from x, y, visibility triples, with z set to 0 and generated names p0, p1 and
// so on. A missing point is written as NaN coordinates with visibility 0.
Keypoints points(const std::vector<std::array<double, 3>>& xyv) {
  const auto n = static_cast<Eigen::Index>(xyv.size());
  PointArray xyz(n, 3);
  Eigen::VectorXd visibility(n);
  std::vector<std::string> names;
  for (Eigen::Index i = 0; i < n; ++i) {
    xyz.row(i) << xyv[i][0], xyv[i][1], 0.0;
    visibility(i) = xyv[i][2];
    names.push_back("p" + std::to_string(i));
  }
  return Keypoints::from_rows(names, xyz, visibility);
}

// Covers a stage with no detection yet, the interval bound, and a check that fires earlier than
// the interval.
TEST(BBoxPolicy, RedetectionSchedule) {
  const BBoxPolicy every_frame = BBoxPolicy::from_config({});
  StageState state;
  EXPECT_TRUE(every_frame.should_redetect(0, state));
  state.bbox_state.last_detection_frame = 4;
  // One frame after the detection already meets the default schedule, so the default config has to
  // behave as an interval of 1.
  EXPECT_TRUE(every_frame.should_redetect(5, state));
  EXPECT_FALSE(every_frame.should_redetect(4, state));  // repeated frame: only checks decide

  BBoxPolicyConfig config;
  config.redetect_interval = 150;
  const BBoxPolicy sparse = BBoxPolicy::from_config(config);
  state.bbox_state.last_detection_frame = 10;
  EXPECT_FALSE(sparse.should_redetect(20, state));
  // Frame 159 is 149 frames after the detection at 10 and stays below the interval of 150; frame
  // 160 reaches it exactly.
  EXPECT_FALSE(sparse.should_redetect(159, state));
  EXPECT_TRUE(sparse.should_redetect(160, state));
  EXPECT_TRUE(sparse.should_redetect(170, state));

  config.fitness_checks = {MaxFramesWithoutRedetectConfig{30}};
  // The check fires at 40 - 10 = 30 frames although the interval of 150 is far off, which shows
  // that a failing check overrides the schedule.
  EXPECT_TRUE(BBoxPolicy::from_config(config).should_redetect(40, state));
  EXPECT_FALSE(BBoxPolicy::from_config(config).should_redetect(39, state));
}

TEST(FitnessChecks, KeypointsWithinBoxAndVisibility) {
  StageState state;
  state.bbox_state.smooth_bbox = BoundingBox(0, 0, 10, 10);
  const KeypointsWithinBBoxRatioCheck ratio(0.5);
  EXPECT_FALSE(ratio.fails(1, state));  // no keypoints
  // 10 valid points: 4 inside or on the border, then 5.
  std::vector<std::array<double, 3>> xyv = {{0, 0, 1}, {10, 10, 1}, {5, 5, 1}, {10, 0, 1}};
  for (int i = 0; i < 6; ++i) xyv.push_back({50, 50, 1});
  // The missing point must stay out of the ratio. If it counted, the second case would be 5 of 11,
  // below 0.5, and would fail instead of passing.
  xyv.push_back({NaN, NaN, 0});
  state.last_keypoints = points(xyv);
  EXPECT_TRUE(ratio.fails(1, state));
  // Moving one outside point in raises the ratio from 0.4 to 0.5, and a ratio equal to the
  // threshold passes.
  xyv[4] = {3, 3, 1};
  state.last_keypoints = points(xyv);
  EXPECT_FALSE(ratio.fails(1, state));

  const MinKeypointVisibilityCheck visibility(0.3);
  state.last_keypoints = points({{1, 1, 0.2}, {2, 2, 0.3}, {NaN, NaN, 0.0}});
  EXPECT_TRUE(visibility.fails(1, state));  // mean of the valid points 0.25
  // The valid points average 0.35. Counting the missing one would give 0.7 / 3, about 0.23, and
  // wrongly fail the 0.3 threshold.
  state.last_keypoints = points({{1, 1, 0.3}, {2, 2, 0.4}, {NaN, NaN, 0.0}});
  EXPECT_FALSE(visibility.fails(1, state));
  // With no valid point there is no mean, so the check has to abstain.
  state.last_keypoints = points({{NaN, NaN, 0.0}});
  EXPECT_FALSE(visibility.fails(1, state));
}

TEST(FitnessChecks, AreaCollapse) {
  const BBoxAreaCollapseCheck collapse(0.25, 0.0, 0.0);
  StageState state;
  state.bbox_state.smooth_bbox = BoundingBox(0, 0, 100, 100);
  // A smoothed box without keypoints is no collapse, unlike the next case, where keypoints are
  // present but none is usable.
  EXPECT_FALSE(collapse.fails(1, state));
  state.last_keypoints = points({{NaN, NaN, 0}, {NaN, NaN, 0}});
  EXPECT_TRUE(collapse.fails(1, state));  // no keypoint box
  state.last_keypoints = points({{0, 0, 1}, {40, 40, 1}});
  EXPECT_TRUE(collapse.fails(1, state));  // 1600 < 2500
  state.last_keypoints = points({{0, 0, 1}, {50, 50, 1}});
  // An area of 50 x 50 = 2500 equals 0.25 of the 100 x 100 box, and the limit itself passes.
  EXPECT_FALSE(collapse.fails(1, state));
  state.bbox_state.smooth_bbox = BoundingBox(5, 5, 5, 50);
  EXPECT_FALSE(collapse.fails(1, state));  // zero-area smoothed box
}

TEST(KeypointBox, SelectionAndExpansion) {
  EXPECT_FALSE(predict_bbox_from_keypoints(points({{5, 5, 1}, {NaN, NaN, 0}}), 0.1));
  EXPECT_FALSE(predict_bbox_from_keypoints(points({{5, 5, 1}, {5, 50, 1}}), 0.1));  // a line
  const auto box = predict_bbox_from_keypoints(points({{10, 20, 1}, {110, 220, 0.2}}), 0.05);
  ASSERT_TRUE(box);
  // The points span 100 x 200, so 0.05 adds 5 on the left and right and 10 above and below.
  EXPECT_EQ(*box, BoundingBox(5, 10, 115, 230));
  // A minimum visibility of 0.5 drops the second point, and the one that remains spans no area.
  EXPECT_FALSE(predict_bbox_from_keypoints(points({{10, 20, 1}, {110, 220, 0.2}}), 0.05, 0.5));
}

// Walks through the fallback to the smoothed box and then through each floor, relying on the
// config defaults for the shrink, detection and pixel limits.
TEST(BBoxPolicy, PredictedCropFloors) {
  BBoxPolicyConfig config;
  config.keypoint_bbox_expansion = 0.05;
  const BBoxPolicy policy = BBoxPolicy::from_config(config);
  StageState state;
  EXPECT_FALSE(policy.predict_bbox(state));
  state.bbox_state.smooth_bbox = BoundingBox(0, 0, 130, 260);
  EXPECT_EQ(*policy.predict_bbox(state), *state.bbox_state.smooth_bbox);  // no tracked box yet

  // Keypoints spanning 100 x 200 around (50, 100): tracked 110 x 220, candidate 121 x 242, held at
  // 0.999 of the previous 130 x 260 crop.
  state.bbox_state.keypoint_tracked_bbox =
      predict_bbox_from_keypoints(points({{0, 0, 1}, {100, 200, 1}}), 0.05);
  const BoundingBox crop = *policy.predict_bbox(state);
  EXPECT_NEAR(crop.width(), 129.87, 1e-9);
  EXPECT_NEAR(crop.height(), 259.74, 1e-9);
  EXPECT_NEAR(crop.center()[0], 50.0, 1e-9);
  EXPECT_NEAR(crop.center()[1], 100.0, 1e-9);

  // The detection floor holds however long the detector stays skipped.
  state.bbox_state.last_detected_bbox = BoundingBox(0, 0, 400, 300);
  // Half of the detected width of 400 lifts the crop to 200, but half of the height, 150, is below
  // the shrink floor, so the height stays at 259.74. The floors work on each side separately.
  EXPECT_NEAR(policy.predict_bbox(state)->width(), 200.0, 1e-9);
  EXPECT_NEAR(policy.predict_bbox(state)->height(), 259.74, 1e-9);

  // A tiny candidate and no previous boxes: an 80 x 80 crop on the keypoints.
  StageState tiny;
  tiny.bbox_state.keypoint_tracked_bbox = BoundingBox(10, 10, 12, 14);
  // The 2 x 4 box grows to 2.2 x 4.4 and is then raised to the pixel minimum around its own centre
  // (11, 12).
  const BoundingBox small = *policy.predict_bbox(tiny);
  EXPECT_NEAR(small.width(), 80.0, 1e-12);
  EXPECT_NEAR(small.height(), 80.0, 1e-12);
  EXPECT_NEAR(small.center()[0], 11.0, 1e-12);
  EXPECT_NEAR(small.center()[1], 12.0, 1e-12);
}

TEST(BBoxSmoothing, ExponentialAverageOfCentreAndSize) {
  BBoxSmoothingState state;
  state.last_detection_frame = 3;
  const BoundingBox raw(10, 10, 30, 50, 0.6);
  auto [first, first_state] = apply_bbox_ema(raw, state, 0.5);
  EXPECT_EQ(first, raw);
  EXPECT_EQ(*first_state.smooth_bbox, raw);
  // Smoothing must leave the detection frame alone, since the redetection schedule depends on it.
  EXPECT_EQ(first_state.last_detection_frame, 3);

  state.smooth_bbox = BoundingBox(0, 0, 10, 10, 0.9);
  EXPECT_EQ(apply_bbox_ema(raw, state, 0.0).first, raw);
  // An alpha of 1 keeps the old geometry, yet the confidence is still that of the raw box, 0.6 and
  // not 0.9.
  EXPECT_EQ(apply_bbox_ema(raw, state, 1.0).first, BoundingBox(0, 0, 10, 10, 0.6));
  // alpha 0.5: centre (12.5, 17.5), size 15 x 25.
  EXPECT_EQ(apply_bbox_ema(raw, state, 0.5).first, BoundingBox(5, 5, 20, 30, 0.6));
}

TEST(KeypointResetPolicy, BackoffSchedule) {
  const auto never = KeypointResetPolicy::from_config({});
  EXPECT_FALSE(never.should_reset(1000000, 0));

  // Plays the caller's part over a run of misses: it counts misses, zeroes them after a reset and
  // passes the number of resets so far, which is what stretches the next gap.
  const auto reset_gaps = [](const KeypointResetPolicy& policy) {
    std::vector<int> gaps;
    std::int64_t misses = 0, resets = 0;
    int since = 0;
    for (int frame = 0; frame < 400 && gaps.size() < 6; ++frame) {
      ++misses;
      ++since;
      if (policy.should_reset(misses, resets)) {
        gaps.push_back(since);
        since = 0;
        misses = 0;
        ++resets;
      }
    }
    return gaps;
  };
  KeypointResetPolicyConfig config;
  config.max_consecutive_misses = 10;
  // Only five gaps appear because they add up to 310 frames, and the next, at 320, would end
  // beyond the 400 simulated frames.
  EXPECT_EQ(reset_gaps(KeypointResetPolicy::from_config(config)),
            (std::vector<int>{10, 20, 40, 80, 160}));
  config.max_backoff_misses = 60;
  // Doubling would give 80 for the fourth gap, but the cap holds it and the later ones at 60; the
  // loop ends after six gaps.
  EXPECT_EQ(reset_gaps(KeypointResetPolicy::from_config(config)),
            (std::vector<int>{10, 20, 40, 60, 60, 60}));
  // With the reset count left at its default, the tenth miss triggers the reset and the ninth does
  // not.
  EXPECT_TRUE(KeypointResetPolicy::from_config(config).should_reset(10));
  EXPECT_FALSE(KeypointResetPolicy::from_config(config).should_reset(9));
}

}  // namespace
}  // namespace quiltra::tracking
