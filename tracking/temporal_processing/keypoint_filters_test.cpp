/*
 * Drives the One Euro and Kalman keypoint filters with small synthetic frames and checks
 * positions, gap handling, jump rejection and state validation. A filter keeps no history between
 * calls here: smooth takes a state and returns the next one, so each test must feed the returned
 * state into the following call. Expected values come either from hand-worked numbers or from a
 * Python script that repeats the recurrence over the same scenario. For that comparison,
 * run_filter and the script must emit values in the same order: frame, then point, then x and y.
 */
#include "runtime/types/numbers.h"
#include "tracking/temporal_processing/keypoint_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "runtime/errors.h"
#include "tracking/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

using runtime::NaN;
using test_support::parse_numbers;
using test_support::run_python;

// One point per row of `xy` (x, y; NaN for missing), z = 7, visibility 0.5.
Keypoints frame(const std::vector<std::array<double, 2>>& xy) {
  const auto n = static_cast<Eigen::Index>(xy.size());
  PointArray xyz(n, 3);
  std::vector<std::string> names;
  for (Eigen::Index i = 0; i < n; ++i) {
    // The constant depth of 7 gives run_filter a known value with which to detect a filter that
    // alters z.
    xyz.row(i) << xy[i][0], xy[i][1], 7.0;
    names.push_back("p" + std::to_string(i));
  }
  // Names depend only on the row index, so two frames with equal point counts carry identical
  // names.
  return Keypoints::from_rows(names, xyz, Eigen::VectorXd::Constant(n, 0.5));
}

// Three points over twelve frames: a steady walk, a point with a gap of 4 frames, and a point that
// jumps 80 px at frame 6 and stays there.
std::vector<std::vector<std::array<double, 2>>> scenario() {
  std::vector<std::vector<std::array<double, 2>>> frames;
  for (int t = 0; t < 12; ++t) {
    // Frames 3 to 6 are missing. With a gap limit of 3, as in the reference tests, frames 3 to 5
    // are filled, frame 6 becomes NaN and frame 7 restarts at the measurement.
    const bool gone = t >= 3 && t <= 6;
    // The 80 px step exceeds the 50 px limit of the reference tests. Because the point stays
    // displaced, frames 6 to 8 are rejected and filled, frame 9 exhausts the gap limit, and frame
    // 10 is accepted as a new start.
    const double jump = t >= 6 ? 80.0 : 0.0;
    frames.push_back({{10.0 + 5.0 * t, 20.0 - 2.0 * t + (t % 2)},
                      {gone ? NaN : 100.0 + 3.0 * t, gone ? NaN : 50.0 + std::sin(t)},
                      {200.0 + jump + 0.5 * t, 80.0 - t}});
  }
  return frames;
}

// The scenario as Python literals.
std::string scenario_literal() {
  std::ostringstream text;
  // Seventeen significant digits let a double survive the trip through text unchanged, so the
  // script works on the same inputs as the C++ filter.
  text.precision(17);
  // A missing coordinate is streamed as the bare word nan, which Python only accepts because the
  // script defines that name first.
  text << "nan = float('nan')\nframes = [";
  for (const auto& points : scenario()) {
    text << "[";
    for (const auto& p : points) text << "(" << p[0] << ", " << p[1] << "), ";
    text << "], ";
  }
  text << "]\n";
  return text.str();
}

// Runs the whole scenario through one filter and flattens the positions to 12 frames * 3 points *
// 2 coordinates = 72 values. Depth and visibility are checked here for every point, including
// those that are missing or rejected.
std::vector<double> run_filter(const KeypointFilter& filter) {
  std::vector<double> outputs;
  KeypointSmoothingState state;
  for (const auto& points : scenario()) {
    auto [out, next] = filter.smooth(frame(points), state, 1.0);
    // Without this hand-over every frame would look like the first one and the output would simply
    // equal the input.
    state = std::move(next);
    for (int i = 0; i < out.n_points(); ++i) {
      outputs.push_back(out.xyz()(i, 0));
      outputs.push_back(out.xyz()(i, 1));
      EXPECT_EQ(out.xyz()(i, 2), 7.0);
      EXPECT_EQ(out.visibility()(i), 0.5);
    }
  }
  return outputs;
}

// NaN marks a dropped point and is unequal to itself, so it needs its own branch. A NaN where a
// number is expected still fails, since EXPECT_NEAR does not accept a NaN difference.
void expect_same(const std::vector<double>& actual, const std::vector<double>& expected) {
  // A fatal assertion leaves this helper at once, which keeps the loop from indexing past the
  // shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "value " << i;
    } else {
      EXPECT_NEAR(actual[i], expected[i], 1e-9) << "value " << i;
    }
  }
}

TEST(OneEuroFilter, FreshStateReturnsInputThenMovesTheDefaultShare) {
  const OneEuroFilter filter = OneEuroFilter::from_config({});
  auto [first, state] = filter.smooth(frame({{0.0, 0.0}, {NaN, NaN}}), {}, 1.0);
  EXPECT_EQ(first.xyz()(0, 0), 0.0);
  // The counter is 0 for a point measured in this frame and already 1 for a point missing from the
  // very first frame.
  EXPECT_EQ(*state.frames_since_detection, Eigen::Vector2i(0, 1));
  auto [second, next] = filter.smooth(frame({{10.0, 0.0}, {5.0, 5.0}}), state, 1.0);
  // With a cut-off of 1 and a step of 1 the weight of the new sample is 1 / (1 + 1 / (2 pi)) = 2
  // pi / (2 pi + 1), about 0.8627. The default beta of 0 keeps the cut-off independent of speed,
  // so moving from 0 to 10 gives about 8.627.
  const double share = 2.0 * std::numbers::pi / (2.0 * std::numbers::pi + 1.0);
  EXPECT_NEAR(second.xyz()(0, 0), 10.0 * share, 1e-12);
  EXPECT_NEAR(share, 0.8627, 1e-4);
  EXPECT_EQ(second.xyz()(1, 0), 5.0);  // no estimate: starts at the measurement
}

// The script smooths the derivative first and then derives a separate cut-off for x and y from its
// magnitude. A jump is measured from the last filtered position, not from the last raw
// measurement, and a rejected point counts as a missed one.
TEST(OneEuroFilter, MatchesIndependentReferenceWithGapsAndJumps) {
  KeypointSmoothingConfig config;
  config.min_cutoff = 0.3;
  config.beta = 0.05;
  config.d_cutoff = 1.2;
  config.max_gap_frames = 3;
  config.max_velocity = 50.0;
  const auto actual = run_filter(OneEuroFilter::from_config(config));
  // The script prints with repr, which yields digits that read back as the same double, so the
  // comparison loses nothing in the text.
  const auto expected = parse_numbers(run_python(scenario_literal() + R"(
import math
def alpha(f): return 1.0 / (1.0 + 1.0 / (2 * math.pi * f))
state = None
out = []
for pts in frames:
    if state is None:
        state = [dict(x=x, y=y, dx=0.0, dy=0.0, c=0 if not math.isnan(x) else 1) for x, y in pts]
        for x, y in pts: out += [x, y]
        continue
    for p, (x, y) in zip(state, pts):
        measured = not (math.isnan(x) or math.isnan(y))
        has = not math.isnan(p['x'])
        ok = measured and not (has and math.hypot(x - p['x'], y - p['y']) > 50.0)
        p['c'] = 0 if ok else p['c'] + 1
        if ok and has:
            p['dx'] = alpha(1.2) * (x - p['x']) + (1 - alpha(1.2)) * p['dx']
            p['dy'] = alpha(1.2) * (y - p['y']) + (1 - alpha(1.2)) * p['dy']
            ax = alpha(0.3 + 0.05 * abs(p['dx'])); ay = alpha(0.3 + 0.05 * abs(p['dy']))
            p['x'] = ax * x + (1 - ax) * p['x']; p['y'] = ay * y + (1 - ay) * p['y']
        elif ok:
            p['x'], p['y'] = x, y
        elif has and p['c'] <= 3:
            pass
        else:
            p['x'] = p['y'] = nan
        out += [p['x'], p['y']]
print(' '.join(repr(v) for v in out))
)"));
  expect_same(actual, expected);
}

// Checks that a filled point repeats the last filtered position, about 18.627 here, and not the
// last measurement of 20.
TEST(OneEuroFilter, GapFillingHoldsThenDrops) {
  KeypointSmoothingConfig config;
  config.max_gap_frames = 3;
  const auto filter = OneEuroFilter::from_config(config);
  auto [out, state] = filter.smooth(frame({{10.0, 10.0}}), {}, 1.0);
  // The call finishes before tie assigns its result, so state can be both the argument and the
  // target.
  std::tie(out, state) = filter.smooth(frame({{20.0, 20.0}}), state, 1.0);
  const double held = out.xyz()(0, 0);
  for (int missing = 1; missing <= 3; ++missing) {
    std::tie(out, state) = filter.smooth(frame({{NaN, NaN}}), state, 1.0);
    EXPECT_EQ(out.xyz()(0, 0), held) << missing;
  }
  // The fourth miss in a row exceeds the limit of 3, so the estimate is discarded.
  std::tie(out, state) = filter.smooth(frame({{NaN, NaN}}), state, 1.0);
  EXPECT_TRUE(std::isnan(out.xyz()(0, 0)));
  // With no estimate left there is nothing to blend with, so the point returns exactly where it
  // was measured.
  std::tie(out, state) = filter.smooth(frame({{55.0, 66.0}}), state, 1.0);
  EXPECT_EQ(out.xyz()(0, 0), 55.0);
  EXPECT_EQ(out.xyz()(0, 1), 66.0);

  // max_gap_frames 0 behaves as gap filling off.
  config.max_gap_frames = 0;
  const auto no_gap = OneEuroFilter::from_config(config);
  // An empty state is passed so that nothing from the earlier filter carries over.
  std::tie(out, state) = no_gap.smooth(frame({{10.0, 10.0}}), {}, 1.0);
  std::tie(out, state) = no_gap.smooth(frame({{NaN, NaN}}), state, 1.0);
  EXPECT_TRUE(std::isnan(out.xyz()(0, 0)));
}

// A step of 100 px against a limit of 30 is treated as a miss. With gap filling off the stored
// position is cleared as well, so the next frame has nothing to measure a jump from and accepts
// the same 100.
TEST(OneEuroFilter, JumpRejectionWithoutGapFillRestartsNextFrame) {
  KeypointSmoothingConfig config;
  config.max_velocity = 30.0;
  const auto filter = OneEuroFilter::from_config(config);
  auto [out, state] = filter.smooth(frame({{0.0, 0.0}}), {}, 1.0);
  std::tie(out, state) = filter.smooth(frame({{100.0, 0.0}}), state, 1.0);
  EXPECT_TRUE(std::isnan(out.xyz()(0, 0)));
  EXPECT_TRUE(std::isnan((*state.x_prev)(0)));
  std::tie(out, state) = filter.smooth(frame({{100.0, 0.0}}), state, 1.0);
  EXPECT_EQ(out.xyz()(0, 0), 100.0);
}

TEST(KalmanFilter, FirstUpdateGainAndReference) {
  const auto filter = KalmanFilter::from_config({});
  auto [out, state] = filter.smooth(frame({{0.0, 0.0}}), {}, 1.0);
  // The starting position variance is 10 times the measurement noise: 10 * 10 = 100.
  EXPECT_EQ((*state.Px)(0, 0), 100.0);
  // Column 3 is the velocity variance, which starts at 100 times the velocity noise: 100 * 0.1 =
  // 10.
  EXPECT_EQ((*state.Px)(0, 3), 10.0);
  // A measurement of 121 from a prediction of 0 gives a residual equal to S, so the corrections
  // are 111 for position and 10 for velocity.
  std::tie(out, state) = filter.smooth(frame({{121.0, 0.0}}), state, 1.0);
  // P- = [[111, 10], [10, 10.1]], S = 121, K = (111/121, 10/121).
  EXPECT_NEAR(out.xyz()(0, 0), 111.0, 1e-12);
  EXPECT_NEAR((*state.vx_est)(0), 10.0, 1e-12);
  // The updated variance is the predicted 111 scaled by 1 minus the position gain.
  EXPECT_NEAR((*state.Px)(0, 0), (1.0 - 111.0 / 121.0) * 111.0, 1e-12);

  KalmanKeypointSmoothingConfig config;
  config.process_noise_pos = 0.5;
  config.process_noise_vel = 0.2;
  config.measurement_noise = 4.0;
  config.max_gap_frames = 3;
  config.max_velocity = 50.0;
  const auto actual = run_filter(KalmanFilter::from_config(config));
  // The reference keeps one position-velocity covariance per axis. It gates jumps against the last
  // estimate before prediction, keeps the predicted covariance while filling a gap, and zeroes the
  // velocity when a point is dropped.
  const auto expected = parse_numbers(run_python(scenario_literal() + R"(
import numpy as np, math
F = np.array([[1.0, 1.0], [0.0, 1.0]]); Q = np.diag([0.5, 0.2]); R = 4.0
P0 = np.diag([10 * R, 100 * 0.2])
state = None
out = []
for pts in frames:
    if state is None:
        state = [dict(p=[x, y], v=[0.0, 0.0], P=[P0.copy(), P0.copy()], c=0 if not math.isnan(x) else 1) for x, y in pts]
        for x, y in pts: out += [x, y]
        continue
    for s, (x, y) in zip(state, pts):
        measured = not (math.isnan(x) or math.isnan(y))
        has = not math.isnan(s['p'][0])
        ok = measured and not (has and math.hypot(x - s['p'][0], y - s['p'][1]) > 50.0)
        s['c'] = 0 if ok else s['c'] + 1
        gap = (not ok) and has and s['c'] <= 3
        for axis, z in ((0, x), (1, y)):
            Pm = F @ s['P'][axis] @ F.T + Q
            pm = s['p'][axis] + s['v'][axis] if has else nan
            if ok and has:
                S = Pm[0, 0] + R; K = Pm[:, 0] / S; r = z - pm
                s['p'][axis] = pm + K[0] * r; s['v'][axis] = s['v'][axis] + K[1] * r
                s['P'][axis] = np.array([(1 - K[0]) * Pm[0], Pm[1] - K[1] * Pm[0]])
            elif ok:
                s['p'][axis] = z; s['P'][axis] = P0.copy()
            elif gap:
                s['p'][axis] = pm; s['P'][axis] = Pm
            else:
                s['p'][axis] = nan; s['v'][axis] = 0.0
                s['P'][axis] = Pm if has else P0.copy()
        out += s['p']
print(' '.join(repr(float(v)) for v in out))
)"));
  expect_same(actual, expected);
}

TEST(KalmanFilter, GapFillingExtrapolatesAlongVelocity) {
  KalmanKeypointSmoothingConfig config;
  config.max_gap_frames = 5;
  const auto filter = KalmanFilter::from_config(config);
  KeypointSmoothingState state;
  Keypoints out;
  // Sixty frames at 5 px per frame let the velocity estimate settle close to 5 before the
  // measurements stop.
  for (int t = 0; t < 60; ++t)
    std::tie(out, state) = filter.smooth(frame({{5.0 * t, 0.0}}), state, 1.0);
  double previous = out.xyz()(0, 0);
  for (int missing = 0; missing < 5; ++missing) {
    std::tie(out, state) = filter.smooth(frame({{NaN, NaN}}), state, 1.0);
    // Each filled frame has to advance by the estimated velocity, whereas the One Euro filter
    // holds its position.
    EXPECT_NEAR(out.xyz()(0, 0) - previous, 5.0, 0.05);
    previous = out.xyz()(0, 0);
  }
  std::tie(out, state) = filter.smooth(frame({{NaN, NaN}}), state, 1.0);
  EXPECT_TRUE(std::isnan(out.xyz()(0, 0)));
  // Dropping the point on the sixth miss also clears its velocity, so a later restart does not
  // inherit the old motion.
  EXPECT_EQ((*state.vx_est)(0), 0.0);
}

// A state made for another point count is refused before any array is read, by both filters.
TEST(KeypointFilters, RefuseStatesOfAnotherPointCount) {
  const OneEuroFilter one_euro = OneEuroFilter::from_config({});
  const KalmanFilter kalman = KalmanFilter::from_config({});
  const Keypoints three = frame({{1, 1}, {2, 2}, {3, 3}});
  for (const KeypointFilter* filter : {static_cast<const KeypointFilter*>(&one_euro),
                                       static_cast<const KeypointFilter*>(&kalman)}) {
    KeypointSmoothingState of_two = filter->smooth(frame({{0, 0}, {1, 1}}), {}, 1.0).second;
    KeypointSmoothingState of_five =
        filter->smooth(frame({{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}), {}, 1.0).second;
    // Only the miss counter has the wrong length here; the positions still match three points.
    KeypointSmoothingState counter_short = filter->smooth(three, {}, 1.0).second;
    counter_short.frames_since_detection = Eigen::VectorXi::Zero(1);
    KeypointSmoothingState no_y = filter->smooth(three, {}, 1.0).second;
    // With x_prev still present, is_fresh reports false, so this half-filled state cannot pass as
    // a new one.
    no_y.y_prev.reset();
    for (const KeypointSmoothingState* state : {&of_two, &of_five, &counter_short, &no_y}) {
      EXPECT_FALSE(filter_state_fits(*state, 3));
      EXPECT_THROW(filter->smooth(three, *state, 1.0), ValueError);
    }
    // A fresh state holds no arrays whose length could disagree, so it fits.
    EXPECT_TRUE(filter_state_fits(KeypointSmoothingState{}, 3));
  }
  KeypointSmoothingState kalman_state = kalman.smooth(three, {}, 1.0).second;
  // Four rows for three points, on one axis only, must be enough for refusal.
  kalman_state.Py = CovarianceArray::Zero(4, 4);
  EXPECT_THROW(kalman.smooth(three, kalman_state, 1.0), ValueError);
}

}  // namespace
}  // namespace quiltra::tracking
