#pragma once
// Test-only: the calibration of the synthetic cameras' board scene (camera/camera/
// synthetic_board_scene.h), written as a calibration file with the project's writer, so a live
// pipeline triangulates in the scene's world frame.

#include <filesystem>
#include <string>
#include <vector>

#include "camera/camera/synthetic_board_scene.h"
#include "processing/tasks/calibration/calibration_result.h"

namespace quiltra::processing::test_rig {

// Camera i of the scene under `camera_ids[i]`, for images of `size`.
inline CalibrationResult synthetic_scene_calibration(const std::vector<std::string>& camera_ids,
                                                     cv::Size size = {1280, 720}) {
  namespace scene = camera::synthetic_scene;
  CalibrationResult calibration{.board =
                                    tracking::CharucoBoardDefinition::create_letter_size_5x3()};
  const auto k = scene::scene_camera_matrix(size);
  for (std::size_t i = 0; i < camera_ids.size(); ++i) {
    const auto pose = scene::scene_camera_pose(static_cast<int>(i));
    cv::Vec3d rvec;
    cv::Rodrigues(pose.rotation, rvec);
    CameraModel camera;
    camera.id = camera_ids[i];
    camera.index = static_cast<int>(i);
    camera.image_size = {size.width, size.height};
    camera.intrinsics = {.fx = k(0, 0), .fy = k(1, 1), .cx = k(0, 2), .cy = k(1, 2)};
    const double r[3] = {rvec[0], rvec[1], rvec[2]};
    const double t[3] = {pose.translation[0], pose.translation[1], pose.translation[2]};
    camera.extrinsics = CameraExtrinsics::from_rodrigues(r, t);
    calibration.cameras.push_back(camera);
  }
  return calibration;
}

inline void write_synthetic_scene_calibration(const std::filesystem::path& path,
                                              const std::vector<std::string>& camera_ids,
                                              cv::Size size = {1280, 720}) {
  synthetic_scene_calibration(camera_ids, size).dump_anipose_toml(path);
}

}  // namespace quiltra::processing::test_rig
