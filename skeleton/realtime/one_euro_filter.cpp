/*
 * Smooths one scalar signal sample by sample, blending each new value with the previous output.
 * Filtering and extrapolation share one state of value, speed and time; both check the time first
 * and replace all three only afterwards, so either call can follow the other on the same clock.
 */
#include "skeleton/realtime/one_euro_filter.h"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::skeleton {
namespace {

// Weight of the newest sample: a cutoff of 1 Hz at a 0.01 s step gives r ≈ 0.063 and a weight of
// about 0.059.
double smoothing_factor(double dt, double cutoff) {
  const double r = 2.0 * std::numbers::pi * cutoff * dt;
  return r / (r + 1.0);
}

}  // namespace

OneEuroFilter1D::OneEuroFilter1D(double t0, double x0, double dx0, double min_cutoff, double beta,
                                 double d_cutoff)
    : min_cutoff_(min_cutoff),
      beta_(beta),
      d_cutoff_(d_cutoff),
      x_prev_(x0),
      dx_prev_(dx0),
      t_prev_(t0) {}

double OneEuroFilter1D::checked_step(double t) const {
  const double dt = t - t_prev_;
  // The negated comparison refuses a NaN step as well.
  if (!(dt > 0.0)) {
    throw ValueError(fmt::format("Time must be strictly increasing: t_prev={}, t={}, dt={}",
                                 runtime::py_float_repr(t_prev_), runtime::py_float_repr(t),
                                 runtime::py_float_repr(dt)));
  }
  return dt;
}

double OneEuroFilter1D::operator()(double t, double x) {
  const double dt = checked_step(t);
  const double a_d = smoothing_factor(dt, d_cutoff_);
  // Speed is measured from the last output, which may be a predicted value, not from the last raw
  // sample.
  const double dx = (x - x_prev_) / dt;
  const double dx_hat = a_d * dx + (1.0 - a_d) * dx_prev_;
  const double cutoff = min_cutoff_ + beta_ * std::abs(dx_hat);
  const double a = smoothing_factor(dt, cutoff);
  const double x_hat = a * x + (1.0 - a) * x_prev_;
  x_prev_ = x_hat;
  dx_prev_ = dx_hat;
  t_prev_ = t;
  return x_hat;
}

double OneEuroFilter1D::predict(double t, double velocity_decay) {
  const double dt = checked_step(t);
  const double x_pred = x_prev_ + dx_prev_ * dt;
  x_prev_ = x_pred;
  dx_prev_ *= velocity_decay;
  t_prev_ = t;
  return x_pred;
}

}  // namespace quiltra::skeleton
