/*
 * Fills gaps in marker positions in two stages: first along time within each coordinate, then with
 * a pooled mean for what is left. interpolate_trajectory copies each marker into a frames × 3
 * block, runs the registered method and fill_in_nans on it, and writes the result to a new array.
 * The order matters, because the mean would otherwise flatten gaps that neighbouring samples can
 * bridge.
 */
#include "skeleton/post_processing/interpolation.h"

#include <cmath>
#include <optional>

#include "runtime/errors.h"

namespace quiltra::skeleton {

MarkerBlock linear_interpolate(const MarkerBlock& block, const InterpolationConfig&) {
  MarkerBlock filled = block;
  const Eigen::Index frames = block.rows();
  for (Eigen::Index axis = 0; axis < 3; ++axis) {
    auto column = filled.col(axis);
    std::optional<Eigen::Index> previous;  // the last finite sample met
    for (Eigen::Index f = 0; f < frames; ++f) {
      if (!std::isfinite(column[f])) continue;
      if (previous) {
        const Eigen::Index from = *previous;
        for (Eigen::Index g = from + 1; g < f; ++g) {
          // With 10 at frame 2 and 18 at frame 6, frame 3 gets a share of 1/4 and the value 12.
          // Adjacent finite samples leave this loop empty.
          const double share = static_cast<double>(g - from) / static_cast<double>(f - from);
          column[g] = column[from] + share * (column[f] - column[from]);
        }
      } else {
        // No earlier sample exists, so the first finite one is carried back to frame 0.
        for (Eigen::Index g = 0; g < f; ++g) column[g] = column[f];
      }
      previous = f;
    }
    if (previous) {
      for (Eigen::Index g = *previous + 1; g < frames; ++g) column[g] = column[*previous];
    }
  }
  return filled;
}

MarkerBlock fill_in_nans(const MarkerBlock& block) {
  double sum = 0.0;
  Eigen::Index count = 0;
  for (double v : block.reshaped()) {
    if (std::isfinite(v)) {
      sum += v;
      ++count;
    }
  }
  // Without a finite value the mean would be 0 / 0, which would also turn infinities into NaN.
  if (count == 0 || count == block.size()) return block;
  const double mean = sum / static_cast<double>(count);
  return block.unaryExpr([mean](double v) { return std::isfinite(v) ? v : mean; });
}

const std::map<InterpolationMethod, InterpolationFunction> INTERPOLATION_REGISTRY = {
    {InterpolationMethod::linear, &linear_interpolate},
};

Trajectory3d interpolate_trajectory(const Trajectory3d& trajectory,
                                    const InterpolationConfig& config) {
  const NdArray& positions = *trajectory.triangulated_data;
  if (positions.ndim() != 3 || positions.dim(2) != 3) {
    throw ValueError("Trajectory positions must be a frames x markers x 3 array");
  }
  const InterpolationFunction& interpolate = INTERPOLATION_REGISTRY.at(config.method);
  const std::int64_t frames = positions.dim(0);
  auto filled = make_array(positions.shape());
  MarkerBlock block(frames, 3);
  for (std::int64_t m = 0; m < positions.dim(1); ++m) {
    for (std::int64_t f = 0; f < frames; ++f) {
      for (int k = 0; k < 3; ++k) block(f, k) = positions(f, m, k);
    }
    // A coordinate with no finite sample is still unfilled here. If x is missing throughout while
    // y is always 2 and z always 4, x becomes 3.
    const MarkerBlock result = fill_in_nans(interpolate(block, config));
    for (std::int64_t f = 0; f < frames; ++f) {
      for (int k = 0; k < 3; ++k) (*filled)(f, m, k) = result(f, k);
    }
  }
  Trajectory3d output = trajectory;
  output.triangulated_data = std::move(filled);
  return output;
}

}  // namespace quiltra::skeleton
