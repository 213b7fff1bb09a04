/*
 * Turns the named keypoints of one camera and frame into a board pose or a calibration row. Both
 * paths find corners by name through charuco_corner_row, so the keypoints may hold other points
 * too and need not follow the board's order. The pose comes from pairing board positions with
 * image positions by corner id, and transform_to_camera_coordinates then applies such a pose to
 * board points.
 */
#include "tracking/detectors/charuco/charuco_corners.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::tracking {

namespace {

auto& charuco_corners_logger = runtime::get_logger("tracking.charuco");

}  // namespace

int charuco_corner_row(const Keypoints& keypoints, int corner_id) {
  const auto name = fmt::format("CharucoCorner-{}", corner_id);
  if (!keypoints.has_name(name)) return -1;
  const int row = keypoints.index_of(name);
  // Only x is tested; it stands for the whole point, so a writer that marks a point as missing
  // must set x to NaN.
  return std::isnan(keypoints.xyz()(row, 0)) ? -1 : row;
}

std::optional<BoardPose> compute_board_pose(const Keypoints& keypoints,
                                            const CharucoBoardDefinition& board_def,
                                            const cv::Matx33d& camera_matrix,
                                            std::span<const double> distortion_coefficients) {
  const auto corners = board_def.corner_positions_board_frame();
  std::vector<cv::Point3f> object_points;
  std::vector<cv::Point2f> image_points;
  for (int id = 0; id < board_def.n_corners(); ++id) {
    const int row = charuco_corner_row(keypoints, id);
    // Visibility is a gate and not a weight: 0.5 counts as much as 1. Both lists grow together,
    // which keeps entry i of one matched to entry i of the other.
    if (row < 0 || keypoints.visibility()(row) == 0.0) continue;
    object_points.emplace_back(corners(id, 0), corners(id, 1), corners(id, 2));
    image_points.emplace_back(keypoints.xyz()(row, 0), keypoints.xyz()(row, 1));
  }
  const int n_detected = static_cast<int>(object_points.size());
  // The 5 × 3 board has 8 corners, so at most two may be missing.
  if (n_detected < MINIMUM_CHARUCO_CORNERS_FOR_POSE) {
    charuco_corners_logger.warning("Cannot estimate board pose: need {} corners, got {}",
                                   MINIMUM_CHARUCO_CORNERS_FOR_POSE, n_detected);
    return std::nullopt;
  }
  // This Mat wraps the caller's memory without copying it, and its constructor takes a non-const
  // pointer, hence the const_cast. solvePnP only reads the coefficients.
  const cv::Mat distortion(1, static_cast<int>(distortion_coefficients.size()), CV_64F,
                           const_cast<double*>(distortion_coefficients.data()));
  cv::Mat rvec;
  cv::Mat tvec;
  bool solved = false;
  try {
    solved = cv::solvePnP(object_points, image_points, camera_matrix, distortion, rvec, tvec);
  } catch (const cv::Exception& error) {
    throw RuntimeError(fmt::format("solvePnP raised: {}", error.what()));
  }
  if (!solved) {
    charuco_corners_logger.warning("solvePnP failed to estimate board pose");
    return std::nullopt;
  }
  BoardPose pose;
  for (int i = 0; i < 3; ++i) {
    // solvePnP fills empty output matrices with doubles, so at<double> is the matching access.
    pose.rvec[i] = static_cast<float>(rvec.at<double>(i));
    pose.tvec[i] = static_cast<float>(tvec.at<double>(i));
  }
  return pose;
}

Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor> transform_to_camera_coordinates(
    const Eigen::MatrixXd& points_object, const cv::Vec3f& rvec, const cv::Vec3f& tvec) {
  if (points_object.cols() != 3) {
    throw ValueError(fmt::format("Expected points shape (N, 3), got ({}, {})",
                                 points_object.rows(), points_object.cols()));
  }
  cv::Matx33d rotation;
  cv::Rodrigues(cv::Vec3d(rvec), rotation);
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = rotation(i, j);
  }
  const Eigen::RowVector3d t(tvec[0], tvec[1], tvec[2]);
  // Points are rows here, so R·p is written as pᵀ·Rᵀ. The sum is done in double and rounded to
  // float only at the end.
  return ((points_object * r.transpose()).rowwise() + t).cast<float>();
}

AniposeCameraRow to_anipose_camera_row(const Keypoints& keypoints,
                                       const CharucoBoardDefinition& board_def,
                                       std::int64_t frame_number) {
  const int n_corners = board_def.n_corners();
  AniposeCameraRow row;
  row.framenum = {0, frame_number};
  row.filled.setConstant(n_corners, 2, std::numeric_limits<double>::quiet_NaN());
  for (int id = 0; id < n_corners; ++id) {
    const int point = charuco_corner_row(keypoints, id);
    // Written as a negated comparison so that a NaN visibility is skipped as well.
    if (point < 0 || !(keypoints.visibility()(point) > 0.0)) continue;
    row.filled.row(id) = keypoints.xyz().block<1, 2>(point, 0);
    row.ids.push_back(id);
  }
  if (row.ids.empty()) {
    // Without detections the row still has full size: for 8 corners, 8 rows of NaN and ids 0 to 7.
    // A reader must therefore look for NaN, since ids is not empty.
    row.corners = row.filled;
    for (int id = 0; id < n_corners; ++id) row.ids.push_back(id);
    return row;
  }
  row.corners.resize(static_cast<Eigen::Index>(row.ids.size()), 2);
  // With ids {2, 5}, rows 0 and 1 of corners are copies of rows 2 and 5 of filled.
  for (std::size_t i = 0; i < row.ids.size(); ++i) row.corners.row(i) = row.filled.row(row.ids[i]);
  return row;
}

}  // namespace quiltra::tracking
