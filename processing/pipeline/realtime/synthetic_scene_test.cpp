/*
 * Checks that two independent routes to the board's corner pixels agree: projection through a
 * calibration file written and read back, and the renderer given the scene's own poses. It
 * compares three cameras at four frames, and also checks when the board is still and when it
 * leaves a view.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_scene_rig.h"

namespace quiltra::processing {
namespace {

namespace scene = camera::synthetic_scene;

// The calibration file read back projects the scene's board corners where each camera draws them,
// and the sideways stretch takes the board partly out of some views.
TEST(SyntheticBoardScene, TheRigsCalibrationFileProjectsTheBoardWhereTheCamerasDrawIt) {
  const std::vector<std::string> ids{"0", "1", "2"};
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("scene_rig_" + std::to_string(::getpid()) + ".toml");
  test_rig::write_synthetic_scene_calibration(path, ids);
  const auto triangulator = CalibrationResult::load_anipose_toml(path).get_triangulator();
  std::filesystem::remove(path);

  const cv::Size size{1280, 720};
  bool some_corner_out_of_view = false;
  for (std::int64_t frame : {0, 130, 200, 270}) {
    std::vector<double> world;
    for (const auto& p : scene::scene_board_corners(frame))
      world.insert(world.end(), {p.x, p.y, p.z});
    const auto pixels = triangulator.project(world);
    const auto board = scene::scene_board_pose(frame);
    for (int camera = 0; camera < 3; ++camera) {
      const auto pose = scene::scene_camera_pose(camera);
      cv::Vec3d rvec;
      // A board point X is at Rb*X + tb in the world, so the camera sees Rc*Rb*X + (Rc*tb + tc):
      // the two parts passed to the renderer.
      cv::Rodrigues(pose.rotation * board.rotation, rvec);
      const auto drawn = camera::rendered_board::render(
          scene::scene_board(), size, scene::scene_camera_matrix(size),
          {.rvec = rvec,
           .tvec = pose.rotation * board.translation + pose.translation,
           .oversample = 1});
      for (int k = 0; k < 8; ++k) {
        // Pixels are flat u, v pairs, camera by camera with 8 corners each: camera 2, corner 3 is
        // at (2*8+3)*2 = 38 and 39.
        const double u = pixels[(camera * 8 + k) * 2], v = pixels[(camera * 8 + k) * 2 + 1];
        EXPECT_NEAR(u, drawn.corners[k].x, 1e-6) << frame << " " << camera << " " << k;
        EXPECT_NEAR(v, drawn.corners[k].y, 1e-6);
        some_corner_out_of_view |= frame == 270 && (u < 0 || u > size.width);
        if (frame == 0) {
          EXPECT_TRUE(u > 100 && u < size.width - 100 && v > 100 && v < size.height - 100);
        }
      }
    }
    EXPECT_EQ(scene::scene_board_still(frame), frame == 0 || frame == 200);
  }
  EXPECT_TRUE(some_corner_out_of_view);
}

}  // namespace
}  // namespace quiltra::processing
