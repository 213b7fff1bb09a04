#pragma once
// A whole recording's per-camera 2-D keypoints triangulated into one Trajectory3d.

#include <cstdint>
#include <optional>

#include "processing/tasks/triangulation/triangulation.h"
#include "processing/tasks/triangulation/triangulation_config.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "skeleton/data_models/trajectory3d.h"

namespace quiltra::processing {

// `data2d_fr_mar_xy_by_camera`: data key → frames × markers × 2 pixels (NaN where unseen). A key
// feeds the triangulator camera whose id it equals, else the one whose id it contains (as in
// "video_synchronized_cam_0" for "cam_0"); a containment that several keys or cameras share is
// refused rather than guessed. Cameras without data are left out (with a warning); keys without a
// camera fail. The result's camera axis follows the triangulator's order.
skeleton::Trajectory3d triangulate_dict(const CameraArrays& data2d_fr_mar_xy_by_camera,
                                        const Triangulator& triangulator,
                                        const TriangulationConfig& config = {},
                                        std::optional<std::int64_t> start_frame = std::nullopt,
                                        std::optional<std::int64_t> end_frame = std::nullopt);

// A multi-frame triangulation as a Trajectory3d: start frame (default 0), end frame (default the
// frame count), the points, each point's mean error over the cameras that have one (NaN where none
// has) and the per-camera errors.
skeleton::Trajectory3d trajectory_from_triangulation(
    TriangulationResult result, std::optional<std::int64_t> start_frame = std::nullopt,
    std::optional<std::int64_t> end_frame = std::nullopt);

}  // namespace quiltra::processing
