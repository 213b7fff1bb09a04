#pragma once
// Zero-phase low-pass filtering of triangulated trajectories, one coordinate column at a time.

#include <Eigen/Core>
#include <functional>
#include <map>
#include <optional>

#include "skeleton/data_models/trajectory3d.h"
#include "skeleton/post_processing/iir_filter.h"

namespace quiltra::skeleton {

// The Butterworth low-pass for a cut-off and sampling rate in Hz: normalised cut-off =
// cutoff / (sampling_rate / 2), which must lie strictly between 0 and 1 (ValueError).
TransferFunction butter_low_pass_design(double cutoff, double sampling_rate, int order);

// Zero-phase Butterworth low-pass of one column. The column must be longer than the pad length
// 3 × (order + 1) (ValueError).
Eigen::VectorXd butter_low_pass(const Eigen::VectorXd& column, double cutoff, double sampling_rate,
                                int order);

// The highest normalised cut-off (of the Nyquist frequency) chosen in place of one the sampling
// rate cannot carry. Nearer 1 the filter's poles approach the unit circle: its start-up transients
// outlast the padding and a short take comes out noisier than it went in.
inline constexpr double HIGHEST_NORMALIZED_CUTOFF = 0.9;

// The configuration a take sampled at `config.sampling_rate` can be filtered with: unchanged when
// its cut-off lies below the Nyquist frequency; else, with a warning, the cut-off lowered to
// HIGHEST_NORMALIZED_CUTOFF of it. nullopt, with a warning, when the sampling rate is not a
// positive number and so leaves no valid cut-off: the take is then left unfiltered. Any other bad
// setting is left for the filter to refuse.
std::optional<FilterConfig> cutoff_below_nyquist(const FilterConfig& config);

// A filter made ready for one configuration (its settings checked once).
struct ColumnFilter {
  Eigen::Index pad_length = 0;  // the longest column it cannot take
  std::function<Eigen::VectorXd(const Eigen::VectorXd&)> apply;
};
using FilterFactory = std::function<ColumnFilter(const FilterConfig&)>;
extern const std::map<FilterMethod, FilterFactory> FILTER_REGISTRY;

// A new trajectory whose positions are filtered column by column with the registry's method; the
// rest is passed through (the same arrays). Bad filter settings are a ValueError. A trajectory no
// longer than the filter's pad length is passed through unfiltered (a copy of its positions) with
// a warning naming its length.
Trajectory3d filter_trajectory(const Trajectory3d& trajectory, const FilterConfig& config);

}  // namespace quiltra::skeleton
