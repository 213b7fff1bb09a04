#pragma once
// Test-only: a calibration take rendered to real video files, as the cameras of the arc rig
// (board_take.h) would record the default board waved in front of them. Each camera's video is
// written frame by frame ("{recording}.id-{i}.idx-{i}.mp4", H.264) so memory stays small; a camera
// that does not face the board's front sees an empty grey frame.

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <random>
#include <string>
#include <vector>

#include "processing/testing/board_take.h"
#include "processing/testing/fixture_video_writer.h"
#include "tracking/detectors/charuco/rendered_board.h"

namespace quiltra::processing::test_rig {

struct RenderedTakeOptions {
  int n_cameras = 3;
  int n_frames = 150;
  cv::Size size{1280, 720};
  std::uint32_t seed = 7;
  int still_frames = 0;  // the board lies still in `still_pose` first
  Transform still_pose = Transform::Identity();
  std::vector<int> blind_cameras{};  // cameras that never see the board
};

// The truth: the cameras at their scaled focal lengths and poses (world frame).
inline std::vector<CameraModel> render_take(const std::filesystem::path& recording_path,
                                            const tracking::CharucoBoardDefinition& board,
                                            const RenderedTakeOptions& options) {
  auto truth = arc_rig(options.n_cameras);
  const double scale = options.size.width / 1280.0;
  std::mt19937 rng(options.seed);
  std::vector<Transform> poses;
  for (int f = 0; f < options.n_frames; ++f) {
    poses.push_back(f < options.still_frames ? options.still_pose : waved_board_pose(board, rng));
  }
  const auto videos = recording_path / "synchronized_videos";
  std::filesystem::create_directories(videos);
  const std::string name = recording_path.filename().string();
  for (int c = 0; c < options.n_cameras; ++c) {
    auto& camera = truth[c];
    camera.image_size = {options.size.width, options.size.height};
    camera.intrinsics.fx *= scale;
    camera.intrinsics.fy *= scale;
    camera.intrinsics.cx = options.size.width / 2.0;
    camera.intrinsics.cy = options.size.height / 2.0;
    const bool blind = std::find(options.blind_cameras.begin(), options.blind_cameras.end(), c) !=
                       options.blind_cameras.end();
    const auto path =
        videos / (name + ".id-" + std::to_string(c) + ".idx-" + std::to_string(c) + ".mp4");
    cv::VideoWriter writer;
    test_support::open_fixture_video_writer(writer, path, "avc1", 30.0, options.size);
    const Eigen::Matrix3d r_camera = camera.extrinsics.rotation_matrix();
    const Eigen::Vector3d t_camera = camera.extrinsics.translation_vector();
    const cv::Mat empty(options.size, CV_8UC3, cv::Scalar::all(110));
    for (const Transform& pose : poses) {
      const Eigen::Matrix3d r = r_camera * pose.topLeftCorner<3, 3>();
      const Eigen::Vector3d t = r_camera * pose.block<3, 1>(0, 3) + t_camera;
      if (blind || t.z() < 100.0 || r(2, 2) < 0.35) {  // behind, or seen from the back or edge-on
        writer.write(empty);
        continue;
      }
      cv::Matx33d rm;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rm(i, j) = r(i, j);
      cv::Vec3d rvec;
      cv::Rodrigues(rm, rvec);
      const auto view = tracking::rendered_board::render(
          board, options.size,
          tracking::rendered_board::camera_matrix(camera.intrinsics.fx, options.size),
          {.rvec = rvec, .tvec = {t.x(), t.y(), t.z()}});
      writer.write(view.image);
    }
  }
  return truth;
}

}  // namespace quiltra::processing::test_rig
