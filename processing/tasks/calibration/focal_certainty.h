#pragma once
// Whether a solved calibration problem determines every camera's focal length: the focal
// lengths' variance at the optimum, with every board placement marginalised out (its own poorly
// seen rotation may stay free), scaled by the residuals' variance. A take whose board views
// cannot tell the focal length from the distance (every view frontal, one plane) leaves it
// undetermined, though the solve converges with small reprojection errors; such a result must not
// pass.

#include <ceres/problem.h>

#include <span>
#include <string>
#include <vector>

namespace quiltra::processing {

// Largest standard deviation of a focal length accepted, as a fraction of it.
inline constexpr double kMaxFocalUncertainty = 0.01;

struct FocalLengthBlock {
  std::string camera_id;
  const double* block = nullptr;  // the camera's parameter block holding the focal length
  int index = 0;                  // position of the focal length in the block
};

// RuntimeError naming the first camera whose focal length's standard deviation exceeds
// kMaxFocalUncertainty of it. `camera_blocks` are every camera parameter block of the problem;
// each of `placements` groups the blocks of one board placement, which no residual shares with
// another placement. The problem must have no free gauge: hold one camera's pose constant.
// `residual_blocks` limits the data to those residuals (all when empty): a prior that only pulls
// toward first values must not pass for information.
void require_determined_focal_lengths(ceres::Problem& problem,
                                      std::span<double* const> camera_blocks,
                                      std::span<const std::vector<double*>> placements,
                                      std::span<const FocalLengthBlock> focal_lengths,
                                      std::span<const ceres::ResidualBlockId> residual_blocks = {});

}  // namespace quiltra::processing
