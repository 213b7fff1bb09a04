#pragma once
// The board scene of the synthetic cameras (QUILTRA_SYNTHETIC_SCENE=charuco): the default 5 x 3
// ChArUco board standing upright in a fixed rig of pinhole cameras (no distortion) that look at it
// from the front. Its pose is a function of the frame number, repeating every 300 frames: still
// (frames 0-89), swaying, tilting and coming closer (90-179), still again a little higher
// (180-239), then sliding sideways so that it leaves some cameras' views in part (240-299).
//
// The scene runs on the monotonic clock (CLOCK_MONOTONIC, std::chrono::steady_clock on Linux):
// its frame k is the instant k frame periods after the clock's zero, the same for every camera
// and process, as for cameras on one trigger. A camera counting its own grabs instead would show
// the board as it was some frames earlier or later than its neighbours whenever they started at
// different moments, and a moving board seen at different instants biases calibration.
//
// World frame: millimetres, z up, board facing -y. Camera i of any count sits 1500 mm from the
// board's resting centre, at 20-degree steps around it, every fourth camera 150 mm higher.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "camera/camera/rendered_board.h"

namespace quiltra::camera::synthetic_scene {

inline constexpr std::int64_t SCENE_PERIOD_FRAMES = 300;

struct ScenePose {
  cv::Matx33d rotation;  // target frame to source frame
  cv::Vec3d translation;
};

// One frame period at `fps`, whole nanoseconds so that frame times are exact.
std::int64_t scene_frame_period_ns(double fps);
// The scene frame showing at monotonic-clock time `time_ns` (frame k from k periods on).
std::int64_t scene_frame_at(std::int64_t time_ns, double fps);

// Whether QUILTRA_SYNTHETIC_SCENE asks for the board scene.
bool board_scene_requested();

rendered_board::BoardGeometry scene_board();
// Camera i's intrinsic matrix for images of `size`.
cv::Matx33d scene_camera_matrix(cv::Size size);
// World to camera i.
ScenePose scene_camera_pose(int camera_index);
// Board frame to world at `frame_number`.
ScenePose scene_board_pose(std::int64_t frame_number);
// Whether the board stands still at `frame_number` (and the frames around it).
bool scene_board_still(std::int64_t frame_number);
// The board's inner corners in world millimetres at `frame_number`, corner k at index k.
std::vector<cv::Point3d> scene_board_corners(std::int64_t frame_number);

// Camera i's view of the scene at `frame_number` into `image` (8-bit, three channels; its buffer
// is reused when it has that size).
void render_scene(int camera_index, std::int64_t frame_number, cv::Size size, cv::Mat& image);

}  // namespace quiltra::camera::synthetic_scene
