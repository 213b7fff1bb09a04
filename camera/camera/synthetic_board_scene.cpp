/*
 * Derives the pose of a simulated board and of a rig of cameras from a frame number and a camera
 * index, and renders what one camera sees. Nothing is kept between calls, so equal arguments give
 * equal poses in each process. scene_board_pose maps board to world and scene_camera_pose maps
 * world to camera; render_scene chains the two, while scene_board_corners applies the first alone,
 * which keeps the corner positions in step with the images.
 */
#include "camera/camera/synthetic_board_scene.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string_view>

namespace quiltra::camera::synthetic_scene {
namespace {

constexpr double DISTANCE_MM = 1500.0;
constexpr double DEG = std::numbers::pi / 180.0;

cv::Matx33d about_x(double degrees) {
  const double c = std::cos(degrees * DEG), s = std::sin(degrees * DEG);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}

cv::Matx33d about_z(double degrees) {
  const double c = std::cos(degrees * DEG), s = std::sin(degrees * DEG);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// The board's centre at rest is the world origin.
cv::Vec3d board_centre_offset(const rendered_board::BoardGeometry& board) {
  // The inner corners of a side span squares - 2 squares: a 5 x 3 board has its centre 1.5 by 0.5
  // squares from the first inner corner.
  return {(board.squares_x - 2) * board.square_length_mm / 2.0,
          (board.squares_y - 2) * board.square_length_mm / 2.0, 0.0};
}

}  // namespace

std::int64_t scene_frame_period_ns(double fps) { return std::llround(1e9 / fps); }

std::int64_t scene_frame_at(std::int64_t time_ns, double fps) {
  // Rounds down to the frame already showing: at 30 fps the period is 33,333,333 ns, so 99,000,000
  // ns is still frame 2.
  return time_ns / scene_frame_period_ns(fps);  // the monotonic clock is never negative
}

bool board_scene_requested() {
  const char* scene = std::getenv("QUILTRA_SYNTHETIC_SCENE");
  return scene != nullptr && std::string_view(scene) == "charuco";
}

rendered_board::BoardGeometry scene_board() { return {}; }

cv::Matx33d scene_camera_matrix(cv::Size size) {
  return rendered_board::camera_matrix(0.8 * size.width, size);
}

ScenePose scene_camera_pose(int camera_index) {
  // Columns repeat every four cameras: index 5 is column 1, row 1, so it stands at -10 degrees and
  // 150 mm up.
  const double azimuth = -30.0 + 20.0 * (camera_index % 4);
  const double height = 150.0 * (camera_index / 4);
  // Camera centre in the world, looking at the origin; OpenCV axes (x right, y down, z forward).
  const cv::Vec3d centre(DISTANCE_MM * std::sin(azimuth * DEG),
                         -DISTANCE_MM * std::cos(azimuth * DEG), height);
  const cv::Vec3d forward = cv::normalize(-centre);
  // The cross product with world up needs a view that is not vertical; the fixed horizontal
  // distance of 1500 mm ensures that.
  const cv::Vec3d right = cv::normalize(forward.cross(cv::Vec3d(0, 0, 1)));
  const cv::Vec3d down = forward.cross(right);
  const cv::Matx33d r(right[0], right[1], right[2], down[0], down[1], down[2], forward[0],
                      forward[1], forward[2]);
  // The rows of r are the camera's axes in the world; this translation sends the camera's centre
  // to zero.
  return {r, -(r * centre)};
}

ScenePose scene_board_pose(std::int64_t frame_number) {
  // The remainder of a negative number is negative in C++, so it is shifted up: frame -1 becomes
  // phase 299.
  const std::int64_t phase =
      ((frame_number % SCENE_PERIOD_FRAMES) + SCENE_PERIOD_FRAMES) % SCENE_PERIOD_FRAMES;
  double shift_x = 0.0, approach = 0.0, lift = 0.0, turn = 0.0, tilt = 0.0;
  if (phase >= 90 && phase < 180) {
    // Turning, tilting and coming closer: views that pin down each camera's focal length.
    const double t = (phase - 90) / 90.0;
    const double s = std::sin(2.0 * std::numbers::pi * t);
    shift_x = 150.0 * s;
    turn = 15.0 * s;
    // Tilt is a quarter cycle ahead of turn: 25 degrees at phase 90, -25 at 135, both with no
    // turn.
    tilt = 25.0 * std::cos(2.0 * std::numbers::pi * t);
    approach = 600.0 * std::sin(std::numbers::pi * t);
  } else if (phase >= 180 && phase < 240) {
    lift = 100.0;
  } else if (phase >= 240) {
    shift_x = 1000.0 * std::sin(std::numbers::pi * (phase - 240) / 60.0);
  }
  // Board x along world x, board y downwards, board z into the board (away from the cameras).
  const cv::Matx33d upright(1, 0, 0, 0, 0, 1, 0, -1, 0);
  const cv::Matx33d rotation = about_z(turn) * about_x(tilt) * upright;
  const cv::Vec3d centre(shift_x, -approach, lift);
  // Taking off the rotated offset makes the board turn about its centre instead of its first
  // corner.
  return {rotation, centre - rotation * board_centre_offset(scene_board())};
}

bool scene_board_still(std::int64_t frame_number) {
  const std::int64_t phase =
      ((frame_number % SCENE_PERIOD_FRAMES) + SCENE_PERIOD_FRAMES) % SCENE_PERIOD_FRAMES;
  // These ranges must match the branches of scene_board_pose that leave the pose constant.
  return phase < 90 || (phase >= 180 && phase < 240);
}

std::vector<cv::Point3d> scene_board_corners(std::int64_t frame_number) {
  const auto board = scene_board();
  const auto pose = scene_board_pose(frame_number);
  std::vector<cv::Point3d> corners;
  for (int k = 0; k < board.n_corners(); ++k) {
    const auto p = board.corner_position(k);
    const cv::Vec3d world = pose.rotation * cv::Vec3d(p.x, p.y, 0.0) + pose.translation;
    corners.emplace_back(world[0], world[1], world[2]);
  }
  return corners;
}

void render_scene(int camera_index, std::int64_t frame_number, cv::Size size, cv::Mat& image) {
  const auto camera = scene_camera_pose(camera_index);
  const auto board = scene_board_pose(frame_number);
  cv::Vec3d rvec;
  cv::Rodrigues(camera.rotation * board.rotation, rvec);
  // From camera.R * (board.R * p + board.t) + camera.t, multiplied out.
  const cv::Vec3d tvec = camera.rotation * board.translation + camera.translation;
  rendered_board::BoardView view{.rvec = rvec, .tvec = tvec, .oversample = 1};
  // Into the caller's buffer: the capture worker hands the ring's own image.
  rendered_board::render(scene_board(), size, scene_camera_matrix(size), view).image.copyTo(image);
}

}  // namespace quiltra::camera::synthetic_scene
