#pragma once
// Test-only: a motion-capture take of a photo standing as a billboard. The photo stands upright in
// the plane y = 0 of the world (z up, millimetres), its lower edge on the ground, its middle at
// x = 0, its front toward −y; distortion-free cameras in front of it on an arc look at its middle.
// Each camera's video is the same frame over and over ("{take}.id-{i}.idx-{i}.mp4", H.264, in
// "synchronized_videos"), and the take holds the rig's calibration file (ground plane applied, so
// the results stay in this world frame). A point found on the flat photo thus has its true place
// on the billboard.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/testing/fixture_video_writer.h"
#include "processing/testing/synthetic_rig.h"

namespace quiltra::processing::test_rig {

struct BillboardTakeOptions {
  int n_cameras = 3;
  int n_frames = 20;
  cv::Size size{960, 540};
  double billboard_width_mm = 2400.0;
  double distance_mm = 3000.0;  // from each camera to the billboard's middle
  double spread_deg = 50.0;     // azimuth between the outer cameras
};

struct BillboardTake {
  std::vector<CameraModel> cameras;   // the truth, ids "0", "1", ...
  std::filesystem::path calibration;  // the take's calibration file
  cv::Size photo_size;
  double mm_per_photo_pixel = 0.0;

  // The world point of a point of the flat photo (pixels, x right, y down).
  Eigen::Vector3d world_point(double x, double y) const {
    return {(x - photo_size.width / 2.0) * mm_per_photo_pixel, 0.0,
            (photo_size.height - y) * mm_per_photo_pixel};
  }
};

inline BillboardTake render_billboard_take(const std::filesystem::path& take_path,
                                           const std::filesystem::path& photo_path,
                                           const BillboardTakeOptions& options = {}) {
  const cv::Mat photo = cv::imread(photo_path.string(), cv::IMREAD_COLOR);
  if (photo.empty()) throw std::runtime_error("cannot read the photo " + photo_path.string());
  BillboardTake take;
  take.photo_size = photo.size();
  take.mm_per_photo_pixel = options.billboard_width_mm / photo.cols;
  const Eigen::Vector3d middle = take.world_point(photo.cols / 2.0, photo.rows / 2.0);
  // Photo pixels to world points, as a 4 × 3 matrix on (x, y, 1).
  Eigen::Matrix<double, 4, 3> plane = Eigen::Matrix<double, 4, 3>::Zero();
  plane.block<3, 1>(0, 0) = Eigen::Vector3d(take.mm_per_photo_pixel, 0.0, 0.0);
  plane.block<3, 1>(0, 1) = Eigen::Vector3d(0.0, 0.0, -take.mm_per_photo_pixel);
  plane.block<3, 1>(0, 2) = take.world_point(0.0, 0.0);
  plane(3, 2) = 1.0;

  const std::filesystem::path videos = take_path / "synchronized_videos";
  std::filesystem::create_directories(videos);
  const std::string name = take_path.filename().string();
  // The whole billboard in view, three quarters of the frame wide or high.
  const double billboard_height_mm = photo.rows * take.mm_per_photo_pixel;
  const double focal = 0.75 * options.distance_mm *
                       std::min(options.size.width / options.billboard_width_mm,
                                options.size.height / billboard_height_mm);
  for (int c = 0; c < options.n_cameras; ++c) {
    const double azimuth =
        (-options.spread_deg / 2.0 + options.spread_deg * c / std::max(options.n_cameras - 1, 1)) *
        std::numbers::pi / 180.0;
    const Eigen::Vector3d centre =
        middle + Eigen::Vector3d(options.distance_mm * std::sin(azimuth),
                                 -options.distance_mm * std::cos(azimuth), 150.0 + 100.0 * c);
    CameraModel camera;
    camera.id = std::to_string(c);
    camera.index = c;
    camera.image_size = {options.size.width, options.size.height};
    camera.intrinsics = {
        .fx = focal, .fy = focal, .cx = options.size.width / 2.0, .cy = options.size.height / 2.0};
    camera.extrinsics = look_at(centre, middle);
    Eigen::Matrix<double, 3, 4> projection;
    projection.leftCols<3>() = camera.extrinsics.rotation_matrix();
    projection.col(3) = camera.extrinsics.translation_vector();
    Eigen::Matrix3d k;
    k << focal, 0.0, camera.intrinsics.cx, 0.0, focal, camera.intrinsics.cy, 0.0, 0.0, 1.0;
    const Eigen::Matrix3d homography = k * projection * plane;
    cv::Mat h(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) h.at<double>(i, j) = homography(i, j);
    cv::Mat view;
    cv::warpPerspective(photo, view, h, options.size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(110));
    cv::VideoWriter writer;
    const auto path = videos / (name + ".id-" + camera.id + ".idx-" + std::to_string(c) + ".mp4");
    if (!test_support::open_fixture_video_writer(writer, path, "avc1", 30.0, options.size)) {
      throw std::runtime_error("cannot write " + path.string());
    }
    for (int f = 0; f < options.n_frames; ++f) writer.write(view);
    take.cameras.push_back(camera);
  }
  CalibrationResult rig{.cameras = take.cameras,
                        .board = tracking::CharucoBoardDefinition::create_letter_size_5x3(),
                        .groundplane_aligned = true};
  take.calibration = take_path / (name + "_camera_calibration.toml");
  rig.dump_anipose_toml(take.calibration, nlohmann::ordered_json{{"groundplane_applied", true}});
  return take;
}

}  // namespace quiltra::processing::test_rig
