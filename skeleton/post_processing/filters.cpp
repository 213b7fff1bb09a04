/*
 * Chooses a cut-off the sampling rate can carry, builds a Butterworth low-pass from it and runs
 * that filter over trajectories. cutoff_below_nyquist is a separate step that filter_trajectory
 * does not call, so a caller who wants the lowered cut-off applies it first and passes on the
 * returned configuration. filter_trajectory then looks up a factory in FILTER_REGISTRY, which
 * designs the coefficients once, and applies the resulting closure to each marker coordinate.
 */
#include "skeleton/post_processing/filters.h"

#include <cmath>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::skeleton {
namespace {

auto& filters_logger = runtime::get_logger("skeleton.post_processing.filters");

}  // namespace

TransferFunction butter_low_pass_design(double cutoff, double sampling_rate, int order) {
  return butter(order, cutoff / (0.5 * sampling_rate));
}

Eigen::VectorXd butter_low_pass(const Eigen::VectorXd& column, double cutoff, double sampling_rate,
                                int order) {
  const TransferFunction tf = butter_low_pass_design(cutoff, sampling_rate, order);
  return filtfilt(tf.b, tf.a, column);
}

std::optional<FilterConfig> cutoff_below_nyquist(const FilterConfig& config) {
  // Written as a negated test so that a NaN rate, for which each comparison is false, is turned
  // away too.
  if (!(config.sampling_rate > 0.0 && std::isfinite(config.sampling_rate))) {
    filters_logger.warning(
        "A sampling rate of {} Hz leaves no valid cut-off: the data stay unfiltered",
        runtime::py_float_repr(config.sampling_rate));
    return std::nullopt;
  }
  const double nyquist = 0.5 * config.sampling_rate;
  // A NaN cut-off also returns here unchanged, and butter refuses it later. With 10 Hz data the
  // Nyquist frequency is 5 Hz, so a 7 Hz cut-off becomes 0.9 × 5 = 4.5 Hz.
  if (!(config.cutoff >= nyquist)) return config;
  FilterConfig lowered = config;
  lowered.cutoff = HIGHEST_NORMALIZED_CUTOFF * nyquist;
  filters_logger.warning(
      "The {} Hz cutoff is not below the Nyquist frequency ({} Hz) of {} Hz data; filtering at "
      "{:.3f} Hz instead",
      runtime::py_float_repr(config.cutoff), runtime::py_float_repr(nyquist),
      runtime::py_float_repr(config.sampling_rate), lowered.cutoff);
  return lowered;
}

const std::map<FilterMethod, FilterFactory> FILTER_REGISTRY = {
    {FilterMethod::butter_low_pass,
     [](const FilterConfig& config) {
       TransferFunction tf =
           butter_low_pass_design(config.cutoff, config.sampling_rate, config.order);
       // Must be read before tf is moved into the closure. Order 4 has 5 coefficients, giving 3 ×
       // 5 = 15.
       const Eigen::Index pad_length = filtfilt_pad_length(tf.b, tf.a);
       return ColumnFilter{pad_length, [tf = std::move(tf)](const Eigen::VectorXd& column) {
                             return filtfilt(tf.b, tf.a, column);
                           }};
     }},
};

Trajectory3d filter_trajectory(const Trajectory3d& trajectory, const FilterConfig& config) {
  const NdArray& positions = *trajectory.triangulated_data;
  if (positions.ndim() != 3 || positions.dim(2) != 3) {
    throw ValueError("Trajectory positions must be a frames x markers x 3 array");
  }
  // Built before the length check, so bad settings throw even for a trajectory too short to
  // filter.
  const ColumnFilter filter = FILTER_REGISTRY.at(config.method)(config);
  const std::int64_t frames = positions.dim(0);
  Trajectory3d output = trajectory;
  // The copied trajectory still shares its position array with the input; a fresh array keeps the
  // writes below out of the caller's data.
  output.triangulated_data = make_array(positions);
  if (frames <= filter.pad_length) {
    filters_logger.warning(
        "Trajectory of {} frames is too short to filter (it must be longer than the filter's pad "
        "length of {} frames): passing it through unfiltered",
        frames, filter.pad_length);
    return output;
  }
  NdArray& filtered = *output.triangulated_data;
  Eigen::VectorXd column(frames);
  for (std::int64_t m = 0; m < positions.dim(1); ++m) {
    for (int k = 0; k < 3; ++k) {
      for (std::int64_t f = 0; f < frames; ++f) column[f] = positions(f, m, k);
      // A NaN in this column makes the whole column NaN, but leaves the other coordinates and
      // markers untouched.
      const Eigen::VectorXd result = filter.apply(column);
      for (std::int64_t f = 0; f < frames; ++f) filtered(f, m, k) = result[f];
    }
  }
  return output;
}

}  // namespace quiltra::skeleton
