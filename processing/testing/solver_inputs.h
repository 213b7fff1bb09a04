#pragma once
// Test-only: what the calibration solvers get besides the detections, derived from a true rig —
// the default solver's naive starting cameras and the Ceres solver's per-camera sizes and indices.

#include <string>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "processing/tasks/calibration/ceres_calibration.h"

namespace quiltra::processing::test_rig {

// Solver cameras start naive: size only, identity pose.
inline std::vector<CameraModel> naive_copy(const std::vector<CameraModel>& truth) {
  auto cameras = truth;
  for (auto& camera : cameras) {
    camera.intrinsics =
        CameraIntrinsics::from_image_size(camera.image_size[0], camera.image_size[1]);
    camera.extrinsics = CameraExtrinsics::identity();
  }
  return cameras;
}

struct CeresCameraInputs {
  ImageSizes sizes;
  CameraIndices indices;
  std::vector<std::string> ids;
};

inline CeresCameraInputs ceres_camera_inputs(const std::vector<CameraModel>& truth) {
  CeresCameraInputs inputs;
  for (const auto& camera : truth) {
    inputs.sizes[camera.id] = camera.image_size;
    inputs.indices[camera.id] = camera.index;
    inputs.ids.push_back(camera.id);
  }
  return inputs;
}

}  // namespace quiltra::processing::test_rig
