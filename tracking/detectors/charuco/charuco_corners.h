#pragma once
// What camera calibration takes from the "charuco" stage's keypoints of one camera and frame: the
// board's pose relative to a calibrated camera, and the calibration row in the anipose layout.

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tracking/data_primitives/keypoints.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::tracking {

// The fewest detected corners with which a board pose is estimated.
inline constexpr int MINIMUM_CHARUCO_CORNERS_FOR_POSE = 6;

// The row of corner `corner_id` ("CharucoCorner-{id}") when the name is present and its x is not
// NaN, else -1. Callers judge the visibility.
int charuco_corner_row(const Keypoints& keypoints, int corner_id);

struct BoardPose {
  cv::Vec3f rvec;  // rotation vector (Rodrigues), camera from board
  cv::Vec3f tvec;  // millimetres, like the board frame
};

// Perspective-n-point (OpenCV's iterative method) on the corners whose visibility is not 0.
// `distortion_coefficients` in OpenCV's order. Nothing, with a warning, for fewer than
// MINIMUM_CHARUCO_CORNERS_FOR_POSE corners or when the solver fails; RuntimeError when OpenCV
// refuses the input (a camera matrix that is not 3 × 3, a bad distortion vector).
std::optional<BoardPose> compute_board_pose(const Keypoints& keypoints,
                                            const CharucoBoardDefinition& board_def,
                                            const cv::Matx33d& camera_matrix,
                                            std::span<const double> distortion_coefficients);

// Each board-frame point p (rows of an N × 3 array) becomes R·p + t. ValueError
// "Expected points shape (N, 3), got (rows, cols)" for another shape.
Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor> transform_to_camera_coordinates(
    const Eigen::MatrixXd& points_object, const cv::Vec3f& rvec, const cv::Vec3f& tvec);

// One camera's corners of one frame for the calibration solver. Arrays are row-major; the stored
// forms are "corners" M × 1 × 2, "ids" M, "filled" n_corners × 1 × 2 (the middle axis of length 1
// is implicit here).
struct AniposeCameraRow {
  std::array<std::int64_t, 2> framenum{};  // (0, frame number)
  Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> corners;  // ascending corner id
  std::vector<std::int64_t> ids;                                      // ascending
  Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> filled;   // row k: corner k or NaN
};

// A corner counts as detected when its name is present, its visibility is above 0 and its x is not
// NaN. With no detected corner, "corners" is the all-NaN "filled" array and "ids" every corner id.
AniposeCameraRow to_anipose_camera_row(const Keypoints& keypoints,
                                       const CharucoBoardDefinition& board_def,
                                       std::int64_t frame_number);

}  // namespace quiltra::tracking
