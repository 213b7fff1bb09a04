#pragma once
// Whether a solved calibration problem determines every camera's focal length, and where asked
// its pose: their variance at the optimum, with every board placement marginalised out (its own
// poorly seen rotation may stay free), scaled by the residuals' variance. A take whose board views
// cannot tell the focal length from the distance (every view frontal, one plane) leaves it
// undetermined, though the solve converges with small reprojection errors; so do freed principal
// points and distortion that a small board's views cannot separate from the camera's rotation and
// position. Such a result must not pass.

#include <ceres/problem.h>

#include <span>
#include <string>
#include <vector>

namespace quiltra::processing {

// Largest standard deviation of a focal length accepted, as a fraction of it.
inline constexpr double kMaxFocalUncertainty = 0.01;

// Largest standard deviations of a camera pose accepted: its rotation (0.2° moves a point 1 m
// away by 3.5 mm), and its position as a fraction of its viewing distance. A rig whose views
// determine it stays well below, also with every intrinsic freed (0.15° and 0.25 % on a board of
// 100 mm squares, under 0.05° and 0.1 % with the focal length alone); a small board's views that
// cannot separate a freed principal point and distortion from the rotation exceed 0.2°.
inline constexpr double kMaxRotationUncertaintyDeg = 0.2;
inline constexpr double kMaxPositionUncertainty = 0.005;

struct FocalLengthBlock {
  std::string camera_id;
  const double* block = nullptr;  // the camera's parameter block holding the focal length
  int index = 0;                  // position of the focal length in the block
};

// A camera pose: world-to-camera quaternion (w, x, y, z, under Ceres's quaternion manifold) and
// translation (mm) blocks, and the median depth of the corners it saw (mm).
struct CameraPoseBlock {
  std::string camera_id;
  const double* quaternion = nullptr;
  const double* translation = nullptr;
  double viewing_distance_mm = 0.0;
};

// RuntimeError naming the first camera whose focal length's standard deviation exceeds
// kMaxFocalUncertainty of it, then the first of `poses` whose rotation or position is less certain
// than kMaxRotationUncertaintyDeg and kMaxPositionUncertainty allow (a constant pose passes).
// `camera_blocks` are every camera parameter block of the problem; each of `placements` groups the
// blocks of one board placement, which no residual shares with another placement. The problem must
// have no free gauge: hold one camera's pose constant. `residual_blocks` limits the data to those
// residuals (all when empty): a prior that only pulls toward first values must not pass for
// information.
void require_determined_focal_lengths(ceres::Problem& problem,
                                      std::span<double* const> camera_blocks,
                                      std::span<const std::vector<double*>> placements,
                                      std::span<const FocalLengthBlock> focal_lengths,
                                      std::span<const ceres::ResidualBlockId> residual_blocks = {},
                                      std::span<const CameraPoseBlock> poses = {});

}  // namespace quiltra::processing
