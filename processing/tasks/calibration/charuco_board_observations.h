#pragma once
// ChArUco corners between tracking and the calibration solvers: the board's corner template, the
// per-camera, per-frame solver row with its board pose, and the corner records written to
// "charuco_observations.json". Lengths in millimetres, pixels in source-image coordinates.

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

using ObjectPoints = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using PixelList = std::vector<Eigen::Vector2d>;

// One camera in one frame.
struct CharucoSolverRow {
  std::int64_t frame_number = 0;  // the row's "framenum" is (0, frame_number)
  PixelList corners;              // detected corners by ascending id; the NaN template when none
  std::vector<int> ids;           // their ids; every id when none was detected
  PixelList filled;               // n_corners entries: a detected corner at its id, NaN elsewhere
  std::optional<Eigen::Vector3d> rvec;  // board-to-camera pose (X_cam = R·X_board + t), or none
  std::optional<Eigen::Vector3d> tvec;
};

// The board's corners in its own frame, n_corners × 3; shared from a cache of the 8 most recently
// used board geometries (squares and square length).
std::shared_ptr<const ObjectPoints> get_object_points(
    const tracking::CharucoBoardDefinition& board);
// n_corners all-NaN pixels.
PixelList get_empty_detection(const tracking::CharucoBoardDefinition& board);
// The empty detection with each corner written at its id (a repeated id keeps the last corner).
PixelList fill_points(const tracking::CharucoBoardDefinition& board, const PixelList& corners,
                      std::span<const int> ids);

// Fewest detected corners with which a board pose is estimated.
inline constexpr int MINIMUM_CORNERS_FOR_POSE = 6;

// The board's pose in `camera` by OpenCV's iterative PnP, or none (fewer than 6 detected corners,
// or PnP failure). Only the camera's intrinsics are read.
std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>> estimate_pose_points(
    const tracking::CharucoBoardDefinition& board, const CameraModel& camera,
    const PixelList& corners, std::span<const int> ids);
void estimate_pose_rows(const tracking::CharucoBoardDefinition& board, const CameraModel& camera,
                        std::vector<CharucoSolverRow>& rows);
void fill_points_rows(const tracking::CharucoBoardDefinition& board,
                      std::vector<CharucoSolverRow>& rows);

// Per row with at least `min_points` detected corners: its object points and image points.
struct CalibrationPoints {
  std::vector<std::vector<cv::Point3f>> object_points;
  std::vector<std::vector<cv::Point2f>> image_points;
};
CalibrationPoints get_all_calibration_points(const tracking::CharucoBoardDefinition& board,
                                             std::vector<CharucoSolverRow>& rows,
                                             int min_points = 5);

struct CornerObservation {
  int corner_id = 0;
  std::array<double, 2> pixel_xy{};

  // pixel_xy must hold exactly two values: "pixel_xy must have shape (2,), got (n,)".
  static CornerObservation create(int corner_id, std::span<const double> pixel_xy);
};

// All corners one camera saw in one frame, by ascending corner id.
struct CharucoCornersObservation {
  std::string camera_name;
  int frame_index = 0;  // position of the frame among those handed to the calibration
  std::vector<CornerObservation> corners;

  int n_corners() const { return static_cast<int>(corners.size()); }
  std::vector<int> corner_ids() const;
};

// {"camera_name", "frame_index", "corners": [{"corner_id", "pixel_xy"}, …]}; unknown keys refused.
void to_json(nlohmann::ordered_json& json, const CornerObservation& corner);
void from_json(const nlohmann::ordered_json& json, CornerObservation& corner);
void to_json(nlohmann::ordered_json& json, const CharucoCornersObservation& observation);
void from_json(const nlohmann::ordered_json& json, CharucoCornersObservation& observation);

}  // namespace quiltra::processing
