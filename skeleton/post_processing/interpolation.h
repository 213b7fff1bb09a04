#pragma once
// Gap filling of triangulated trajectories, one marker (frames × 3 block) at a time.

#include <Eigen/Core>
#include <functional>
#include <map>

#include "skeleton/data_models/trajectory3d.h"

namespace quiltra::skeleton {

using MarkerBlock = Eigen::Matrix<double, Eigen::Dynamic, 3>;

// Each coordinate on its own, frames taken as equally spaced: a gap between two finite samples
// gets the straight line between them, a gap after the last finite sample repeats it and a gap
// before the first finite sample repeats that one. Non-finite values count as gaps. A coordinate
// without any finite sample is left as it is.
MarkerBlock linear_interpolate(const MarkerBlock& block, const InterpolationConfig& config);

// Every non-finite value replaced by the mean of the block's finite values (x, y and z pooled);
// a block without any finite value stays as it is.
MarkerBlock fill_in_nans(const MarkerBlock& block);

using InterpolationFunction =
    std::function<MarkerBlock(const MarkerBlock&, const InterpolationConfig&)>;
extern const std::map<InterpolationMethod, InterpolationFunction> INTERPOLATION_REGISTRY;

// A new trajectory whose positions are gap-filled marker by marker (the registry's method, then
// fill_in_nans); a marker never seen stays NaN. Frames, error arrays and start/end frames are
// passed through unchanged (the same arrays); the input is not changed.
Trajectory3d interpolate_trajectory(const Trajectory3d& trajectory,
                                    const InterpolationConfig& config);

}  // namespace quiltra::skeleton
