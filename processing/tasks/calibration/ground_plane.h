#pragma once
// Moving a calibration's world frame onto the ChArUco board lying still on the floor: corner 0
// becomes the origin, the board plane z = 0 and +z points towards the cameras. Board corners come
// as frames × corners × 3 (mm, solver world), NaN where a corner was not triangulated.

#include <Eigen/Core>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "processing/tasks/calibration/charuco_board_observations.h"
#include "processing/tasks/triangulation/triangulation.h"
#include "runtime/errors.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

struct GroundPlaneResult {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();  // board corner 0, solver world, mm
  Eigen::Matrix3d rotation_matrix =
      Eigen::Matrix3d::Identity();  // board-to-world; columns = board axes
  std::string method = "charuco";

  // {"origin": [3], "rotation_matrix": [[3] × 3], "method"}.
  nlohmann::ordered_json to_dict() const;
};

class CharucoStabilityError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
class CharucoVisibilityError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
class CharucoGeometryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Half-open frame range of the longest run in which the board moved less than
// `velocity_threshold` mm per frame (median over corners seen in both frames).
std::pair<int, int> find_stable_window(const ArrayView& charuco_3d, double velocity_threshold = 2.0,
                                       int min_visible_corners_per_frame = 3,
                                       int min_run_frames = 10);
// Corners seen at least `min_observations_per_corner` times in the window, and their medians.
std::pair<std::vector<int>, ObjectPoints> aggregate_median_corners(
    const ArrayView& charuco_3d, std::pair<int, int> window, int min_observations_per_corner = 3);
// world = R·board + t by the Kabsch method.
std::pair<Eigen::Matrix3d, Eigen::Vector3d> fit_board_pose_kabsch(
    const ObjectPoints& board_points, const ObjectPoints& measured_points,
    double collinearity_eps = 1e-6);
// Flips the board normal (and y) so that +z points to the mean camera centre.
Eigen::Matrix3d orient_up_toward_cameras(const Eigen::Matrix3d& rotation_matrix,
                                         const Eigen::Vector3d& origin,
                                         const std::vector<Eigen::Vector3d>& camera_centers);
// (board-to-world rotation, board origin); raises the three board errors.
std::pair<Eigen::Matrix3d, Eigen::Vector3d> estimate_board_groundplane(
    const ArrayView& charuco_3d, const ObjectPoints& board_points,
    const std::vector<Eigen::Vector3d>& camera_centers, double velocity_threshold = 2.0,
    int min_visible_corners_per_frame = 3, int min_run_frames = 10,
    int min_observations_per_corner = 3);
// Copies of the cameras expressed in the board frame: R' = R·G, t' = t + R·o.
std::vector<CameraModel> apply_groundplane_to_cameras(const std::vector<CameraModel>& cameras,
                                                      const GroundPlaneResult& ground_plane);
// Gap-filled copy of frames × markers × 3, each coordinate on its own; between finite frames
// "linear", "polynomial" (the interpolating spline of degree `order`, 1 to 5) or "cubic" (the
// not-a-knot cubic spline), ends held. A coordinate never finite, or too few samples for the
// polynomial's order, is a ValueError.
std::vector<double> interpolate_trajectory_data(const ArrayView& trajectory_data,
                                                const std::string& method_to_use = "linear",
                                                int order = 3);

struct GroundPlaneSuccess {
  bool success = false;
  std::optional<std::string> error;
};

struct GroundPlaneAlignment {
  std::vector<CameraModel> cameras;
  GroundPlaneSuccess status;
  std::optional<GroundPlaneResult> ground_plane;
};

// The default solver's board ground plane from the corners' pixels (cameras × frames × corners × 2,
// NaN where unseen, cameras in the models' order). On success the cameras are moved onto the
// board and, with an output folder, the gap-filled board corners are written there as
// "charuco_3d_xyz.npy". Anything that keeps the board from defining the ground (a board never
// still, corners never triangulated) leaves the solved cameras as they were, with a warning.
GroundPlaneAlignment set_charuco_board_as_groundplane(
    const std::vector<CameraModel>& cameras, const ArrayView& charuco_2d,
    const tracking::CharucoBoardDefinition& board,
    const std::optional<std::filesystem::path>& output_data_folder);

}  // namespace quiltra::processing
