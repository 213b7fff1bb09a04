/*
 * Smooths keypoint x and y over time with either a One Euro or a constant-velocity Kalman filter.
 * A fresh state is seeded from the input, which is returned unchanged; otherwise the state sizes
 * are checked and judge sorts the points into accepted, gap-filled or lost before the filter
 * arithmetic runs. Both filters mark a lost point by storing NaN as its previous position, and
 * that NaN makes the next accepted measurement start the point anew. The result pairs the
 * keypoints with a new state that the caller has to pass to the next call.
 */
#include "runtime/types/numbers.h"
#include "tracking/temporal_processing/keypoint_filters.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

using runtime::NaN;

// Smoothing factor of a first-order low-pass filter with cut-off `cutoff` (cycles per frame).
double alpha(double cutoff, double dt) {
  // The factor is the weight of the new sample and rises towards 1 with the cut-off: for a cut-off
  // of 1 and dt of 1 it is 1 / (1 + 1 / 6.283), about 0.86.
  return 1.0 / (1.0 + 1.0 / (2.0 * std::numbers::pi * cutoff * dt));
}

// Per point: measured, accepted, gap-filled, and the new frame counters. Shared by both filters.
struct Acceptance {
  // Both coordinates are present in the raw input; such a point may still be rejected as a jump.
  std::vector<bool> measured;
  std::vector<bool> has_estimate;
  std::vector<bool> accepted;
  // Filled from the previous estimate on this frame; exclusive with accepted.
  std::vector<bool> gap_fill;
  Eigen::VectorXi frames_since_detection;
};

// Classifies the points once per frame, so that both axes of a point share the same decision.
// Without gap filling a single miss or rejected jump loses the estimate, and the next measurement
// is then accepted wherever it lies, because there is nothing left to compare it with.
Acceptance judge(const Keypoints& raw, const Eigen::VectorXd& x_prev, const Eigen::VectorXd& y_prev,
                 const std::optional<Eigen::VectorXi>& previous_counter,
                 std::optional<std::int64_t> max_gap_frames, std::optional<double> max_velocity) {
  const int n = raw.n_points();
  Acceptance a{std::vector<bool>(n), std::vector<bool>(n), std::vector<bool>(n),
               std::vector<bool>(n), Eigen::VectorXi(n)};
  for (int i = 0; i < n; ++i) {
    const double x = raw.xyz()(i, 0);
    const double y = raw.xyz()(i, 1);
    a.measured[i] = !std::isnan(x) && !std::isnan(y);
    // Testing x alone is enough, because the filters here store NaN for both axes of a lost point
    // together.
    a.has_estimate[i] = !std::isnan(x_prev(i));
    bool rejected = false;
    if (max_velocity && a.measured[i] && a.has_estimate[i]) {
      // The distance is taken from the last estimate, not from the last raw measurement, and is
      // not divided by dt. A jump of exactly max_velocity is still accepted.
      rejected = std::hypot(x - x_prev(i), y - y_prev(i)) > *max_velocity;
    }
    a.accepted[i] = a.measured[i] && !rejected;
    const int previous = previous_counter ? (*previous_counter)(i) : 0;
    // A rejected jump counts as a miss just like an absent point, so repeated outliers use up the
    // gap allowance.
    a.frames_since_detection(i) = a.accepted[i] ? 0 : previous + 1;
    // With max_gap_frames 2, a point that disappears is filled at counters 1 and 2 and lost at 3.
    // From then on it has no estimate, so the filling cannot resume before a new measurement is
    // accepted.
    a.gap_fill[i] = max_gap_frames && !a.accepted[i] && a.has_estimate[i] &&
                    a.frames_since_detection(i) <= *max_gap_frames;
  }
  return a;
}

// Positions of the measured points, NaN elsewhere, and counters 0 / 1: a fresh start.
void start_fresh(const Keypoints& raw, KeypointSmoothingState& state) {
  const int n = raw.n_points();
  Eigen::VectorXd x(n), y(n);
  Eigen::VectorXi counter(n);
  for (int i = 0; i < n; ++i) {
    const bool measured = !std::isnan(raw.xyz()(i, 0)) && !std::isnan(raw.xyz()(i, 1));
    x(i) = measured ? raw.xyz()(i, 0) : NaN;
    y(i) = measured ? raw.xyz()(i, 1) : NaN;
    counter(i) = measured ? 0 : 1;
  }
  state.x_prev = std::move(x);
  state.y_prev = std::move(y);
  state.frames_since_detection = std::move(counter);
}

// Replaces only the x and y columns; depth, visibility and the rest stay as in the raw input, so a
// gap-filled point keeps the raw visibility of its frame.
Keypoints with_xy(const Keypoints& raw, const Eigen::VectorXd& x, const Eigen::VectorXd& y) {
  Keypoints out = raw;
  out.xyz().col(0) = x;
  out.xyz().col(1) = y;
  return out;
}

// ValueError unless the state fits the keypoints (checked before any array is indexed).
void require_fitting_state(const KeypointSmoothingState& state, const Keypoints& raw) {
  if (filter_state_fits(state, raw.n_points())) return;
  throw ValueError(fmt::format(
      "Keypoint filter state does not match the keypoints: {} points, state positions of {}",
      raw.n_points(), state.x_prev ? state.x_prev->size() : 0));
}

// Covers a state without these arrays, for example one written by the other filter, which stores a
// different set of velocities.
Eigen::VectorXd or_zeros(const std::optional<Eigen::VectorXd>& values, int n) {
  return values ? *values : Eigen::VectorXd::Zero(n);
}

}  // namespace

bool filter_state_fits(const KeypointSmoothingState& state, int n_points) {
  if (state.is_fresh()) return true;
  const auto fits = [n_points](const auto& values) {
    // An absent array is acceptable because the filters substitute zeros or starting values for
    // it. Using rows works for the vectors and for the covariance arrays, which have one row per
    // point.
    return !values || values->rows() == n_points;
  };
  // The y positions are required outright, since the filters dereference them without a further
  // test.
  return state.y_prev && fits(state.x_prev) && fits(state.y_prev) && fits(state.dx_prev) &&
         fits(state.dy_prev) && fits(state.vx_est) && fits(state.vy_est) && fits(state.Px) &&
         fits(state.Py) && fits(state.frames_since_detection);
}

// One Euro filter: the smoothed speed of a point raises its cut-off, so slow points are smoothed
// strongly and fast ones follow the measurement with less lag.
FilterResult apply_one_euro_filter(const Keypoints& raw_keypoints,
                                   const KeypointSmoothingState& state, double dt,
                                   double min_cutoff, double beta, double d_cutoff,
                                   std::optional<std::int64_t> max_gap_frames,
                                   std::optional<double> max_velocity) {
  const int n = raw_keypoints.n_points();
  KeypointSmoothingState next;
  if (state.is_fresh()) {
    // The seed comes from the raw positions with zero speed, so smoothing has an effect from the
    // second frame on.
    start_fresh(raw_keypoints, next);
    next.dx_prev = Eigen::VectorXd::Zero(n);
    next.dy_prev = Eigen::VectorXd::Zero(n);
    return {raw_keypoints, std::move(next)};
  }
  require_fitting_state(state, raw_keypoints);
  const Eigen::VectorXd& x_prev = *state.x_prev;
  const Eigen::VectorXd& y_prev = *state.y_prev;
  // Copies of the stored speeds, updated in place below. Points that are not updated on this frame
  // carry their old speed over into the next state.
  Eigen::VectorXd dx = or_zeros(state.dx_prev, n);
  Eigen::VectorXd dy = or_zeros(state.dy_prev, n);
  const Acceptance a = judge(raw_keypoints, x_prev, y_prev, state.frames_since_detection,
                             max_gap_frames, max_velocity);
  const double a_d = alpha(d_cutoff, dt);
  Eigen::VectorXd x_out(n), y_out(n);
  for (int i = 0; i < n; ++i) {
    const double x = raw_keypoints.xyz()(i, 0);
    const double y = raw_keypoints.xyz()(i, 1);
    if (a.accepted[i] && a.has_estimate[i]) {
      // The speed has to be updated first, because the cut-off on the following lines depends on
      // it. With beta 0 the cut-off stays at min_cutoff whatever the speed.
      dx(i) = a_d * (x - x_prev(i)) / dt + (1.0 - a_d) * dx(i);
      dy(i) = a_d * (y - y_prev(i)) / dt + (1.0 - a_d) * dy(i);
      const double a_x = alpha(min_cutoff + beta * std::abs(dx(i)), dt);
      const double a_y = alpha(min_cutoff + beta * std::abs(dy(i)), dt);
      // A weighted mean of measurement and last estimate: with a_x 0.25, a previous 100 and a
      // measured 108 give 102.
      x_out(i) = a_x * x + (1.0 - a_x) * x_prev(i);
      y_out(i) = a_y * y + (1.0 - a_y) * y_prev(i);
    } else if (a.accepted[i]) {
      // A point that appears or returns after being lost takes the raw position, since a mean with
      // a NaN estimate would stay NaN.
      x_out(i) = x;
      y_out(i) = y;
    } else if (a.gap_fill[i]) {
      // The gap is bridged by holding the last position still; the stored speed is not used to
      // extrapolate.
      x_out(i) = x_prev(i);
      y_out(i) = y_prev(i);
    } else {
      x_out(i) = NaN;
      y_out(i) = NaN;
    }
  }
  // The filtered positions, not the raw ones, become the reference for the next frame. NaN entries
  // are stored too and mark their points as having no estimate.
  next.x_prev = x_out;
  next.y_prev = y_out;
  next.dx_prev = std::move(dx);
  next.dy_prev = std::move(dy);
  next.frames_since_detection = a.frames_since_detection;
  return {with_xy(raw_keypoints, x_out, y_out), std::move(next)};
}

namespace {

// One axis of the constant-velocity Kalman filter for every point.
struct KalmanAxis {
  Eigen::VectorXd position;
  Eigen::VectorXd velocity;
  // One row per point holding the 2 x 2 matrix of position and velocity, flattened as p00, p01,
  // p10, p11.
  CovarianceArray covariance;
};

// Predicts every point by dt, then corrects the accepted ones with their measurement. The axes are
// filtered independently, so the caller runs this once for x and once for y with the same
// Acceptance.
KalmanAxis kalman_axis(const Eigen::Ref<const Eigen::VectorXd>& measurement,
                       const Eigen::VectorXd& previous, const Eigen::VectorXd& velocity,
                       const CovarianceArray& covariance, const Acceptance& a, double dt,
                       double q_pos, double q_vel, double r, const Eigen::Vector4d& p0) {
  const int n = static_cast<int>(measurement.size());
  KalmanAxis out{Eigen::VectorXd(n), Eigen::VectorXd(n), CovarianceArray(n, 4)};
  for (int i = 0; i < n; ++i) {
    const double p00 = covariance(i, 0), p01 = covariance(i, 1);
    const double p10 = covariance(i, 2), p11 = covariance(i, 3);
    // P- = F P F^T + Q with F = [[1, dt], [0, 1]].
    const double m00 = p00 + dt * (p10 + p01) + dt * dt * p11 + q_pos;
    const double m01 = p01 + dt * p11;
    const double m10 = p10 + dt * p11;
    // The process noise goes on the diagonal only: q_pos on the position variance and q_vel on the
    // velocity variance.
    const double m11 = p11 + q_vel;
    const double p_pred = a.has_estimate[i] ? previous(i) + velocity(i) * dt : NaN;
    const double v_pred = velocity(i);
    if (a.accepted[i] && a.has_estimate[i]) {
      // Only position is measured, so the gain is the first column of the predicted covariance
      // over its variance plus r. With m00 11, m10 1 and r 1, s is 12; an innovation of 12 px then
      // moves the position by 11 and the velocity by 1.
      const double s = m00 + r;
      const double k0 = m00 / s;
      const double k1 = m10 / s;
      const double innovation = measurement(i) - p_pred;
      out.position(i) = p_pred + k0 * innovation;
      out.velocity(i) = v_pred + k1 * innovation;
      // The covariance after the correction, (I - K H) P- with H = [1, 0], written out by element.
      out.covariance.row(i) << (1.0 - k0) * m00, (1.0 - k0) * m01, m10 - k1 * m00, m11 - k1 * m01;
    } else if (a.accepted[i]) {
      // No estimate to correct, so the track starts at the measurement with the starting
      // covariance. The velocity is the stored one, which this filter sets to zero when it loses a
      // point.
      out.position(i) = measurement(i);
      out.velocity(i) = v_pred;
      out.covariance.row(i) = p0.transpose();
    } else if (a.gap_fill[i]) {
      // The point coasts along its last velocity. Its covariance grows with each prediction, so
      // the measurement that ends the gap gets more weight.
      out.position(i) = p_pred;
      out.velocity(i) = v_pred;
      out.covariance.row(i) << m00, m01, m10, m11;
    } else {
      // The estimate is given up and the velocity cleared, so that a later restart does not
      // inherit the old motion.
      out.position(i) = NaN;
      out.velocity(i) = 0.0;
      if (a.has_estimate[i]) {
        out.covariance.row(i) << m00, m01, m10, m11;
      } else {
        out.covariance.row(i) = p0.transpose();
      }
    }
  }
  return out;
}

}  // namespace

// Kalman counterpart of the One Euro function, with the same seeding, state check and point
// classification. It differs during gaps, where a point keeps moving at its estimated velocity.
FilterResult apply_kalman_filter(const Keypoints& raw_keypoints,
                                 const KeypointSmoothingState& state, double dt,
                                 double process_noise_pos, double process_noise_vel,
                                 double measurement_noise,
                                 std::optional<std::int64_t> max_gap_frames,
                                 std::optional<double> max_velocity) {
  const int n = raw_keypoints.n_points();
  // Starting covariance, scaled from the noise settings, with position and velocity uncorrelated.
  // Both variances are well above their noise terms, so early measurements outweigh the initial
  // guess.
  const Eigen::Vector4d p0(10.0 * measurement_noise, 0.0, 0.0, 100.0 * process_noise_vel);
  const CovarianceArray p0_all = p0.transpose().replicate(n, 1);
  KeypointSmoothingState next;
  if (state.is_fresh()) {
    start_fresh(raw_keypoints, next);
    next.vx_est = Eigen::VectorXd::Zero(n);
    next.vy_est = Eigen::VectorXd::Zero(n);
    next.Px = p0_all;
    next.Py = p0_all;
    return {raw_keypoints, std::move(next)};
  }
  require_fitting_state(state, raw_keypoints);
  const Acceptance a = judge(raw_keypoints, *state.x_prev, *state.y_prev,
                             state.frames_since_detection, max_gap_frames, max_velocity);
  KalmanAxis x = kalman_axis(raw_keypoints.xyz().col(0), *state.x_prev, or_zeros(state.vx_est, n),
                             state.Px ? *state.Px : p0_all, a, dt, process_noise_pos,
                             process_noise_vel, measurement_noise, p0);
  KalmanAxis y = kalman_axis(raw_keypoints.xyz().col(1), *state.y_prev, or_zeros(state.vy_est, n),
                             state.Py ? *state.Py : p0_all, a, dt, process_noise_pos,
                             process_noise_vel, measurement_noise, p0);
  // Has to come before the moves below, which empty the position vectors.
  Keypoints out = with_xy(raw_keypoints, x.position, y.position);
  next.x_prev = std::move(x.position);
  next.y_prev = std::move(y.position);
  next.vx_est = std::move(x.velocity);
  next.vy_est = std::move(y.velocity);
  next.Px = std::move(x.covariance);
  next.Py = std::move(y.covariance);
  next.frames_since_detection = a.frames_since_detection;
  return {std::move(out), std::move(next)};
}

OneEuroFilter OneEuroFilter::from_config(const KeypointSmoothingConfig& config) {
  OneEuroFilter filter;
  filter.settings = config;
  return filter;
}

// The filter object holds only settings; the history travels through the state argument, so one
// instance can serve several tracks as long as each keeps its own state.
FilterResult OneEuroFilter::smooth(const Keypoints& keypoints, const KeypointSmoothingState& state,
                                   double dt) const {
  return apply_one_euro_filter(keypoints, state, dt, settings.min_cutoff, settings.beta,
                               settings.d_cutoff, settings.max_gap_frames, settings.max_velocity);
}

KalmanFilter KalmanFilter::from_config(const KalmanKeypointSmoothingConfig& config) {
  KalmanFilter filter;
  filter.settings = config;
  return filter;
}

FilterResult KalmanFilter::smooth(const Keypoints& keypoints, const KeypointSmoothingState& state,
                                  double dt) const {
  return apply_kalman_filter(keypoints, state, dt, settings.process_noise_pos,
                             settings.process_noise_vel, settings.measurement_noise,
                             settings.max_gap_frames, settings.max_velocity);
}

std::shared_ptr<const KeypointFilter> make_keypoint_filter(const KeypointFilterConfig& config) {
  if (const auto* kalman = std::get_if<KalmanKeypointSmoothingConfig>(&config)) {
    return std::make_shared<KalmanFilter>(KalmanFilter::from_config(*kalman));
  }
  // std::get throws std::bad_variant_access if the record is neither of the two types, so a
  // further alternative in the variant needs its own branch here.
  return std::make_shared<OneEuroFilter>(
      OneEuroFilter::from_config(std::get<KeypointSmoothingConfig>(config)));
}

}  // namespace quiltra::tracking
