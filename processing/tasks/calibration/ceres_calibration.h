#pragma once
// The Ceres calibration solver: every camera's intrinsics and pose, estimated jointly from the
// ChArUco corners the cameras saw. OpenCV's per-camera calibration gives first intrinsics, board
// poses and a maximum spanning tree over camera pairs give first camera poses, every frame's board
// pose is initialised, and rounds of bundle adjustment with shrinking outlier thresholds refine all
// of it. One camera is then placed at the origin and, on request, the world is moved onto the
// board.
//
// Lengths in millimetres, pixels in source-image coordinates, image sizes (width, height). Camera
// poses are world-to-camera; a board frame's pose is board-to-world. Bad input raises ValueError
// (KeyError for a missing camera entry) with a message naming the camera or frame.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/calibration/camera_model.h"
#include "processing/tasks/calibration/ceres_solver_config.h"
#include "processing/tasks/calibration/charuco_board_observations.h"
#include "processing/tasks/calibration/ground_plane.h"
#include "tracking/data_primitives/ordered_map.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

// Camera id → its observations, cameras in solver order.
using ObservationsByCamera = tracking::OrderedMap<std::vector<CharucoCornersObservation>>;
using ImageSizes = std::map<std::string, std::array<int, 2>>;  // camera id → (width, height)
using CameraIndices = std::map<std::string, int>;              // camera id → capture index

// A board frame's board-to-world pose: a board point q lies at R·q + translation in the world.
struct BoardPose {
  std::array<double, 4> quaternion_wxyz{1.0, 0.0, 0.0, 0.0};
  std::array<double, 3> translation{0.0, 0.0, 0.0};  // mm
};

struct CeresCalibration {
  CalibrationResult result;
  std::optional<GroundPlaneResult> ground_plane;  // none unless the world was moved onto the board
};

// The whole run. `camera_ids` gives the camera order; its first camera is the reference.
// A ground-plane step that cannot use the board leaves the calibration unaligned, with a warning.
CeresCalibration run_ceres_calibration(const tracking::CharucoBoardDefinition& board,
                                       std::span<const CharucoCornersObservation> all_observations,
                                       const ImageSizes& image_sizes,
                                       const CameraIndices& camera_indices,
                                       const std::vector<std::string>& camera_ids,
                                       const CeresCalibrationSolverConfig& config,
                                       bool use_groundplane = false);

// OpenCV's calibration per camera from its observations with at least `min_corners` corners:
// square pixels, the focal length from the views; the principal point at the image centre and
// k1, k2, p1, p2 at zero unless `mode` optimises them (k3 and beyond always zero).
tracking::OrderedMap<CameraIntrinsics> initialize_intrinsics(
    const tracking::CharucoBoardDefinition& board,
    const ObservationsByCamera& observations_by_camera, const ImageSizes& image_sizes,
    const IntrinsicsOptimizationMode& mode = {}, int min_corners = 7);

// World-to-camera poses with the first of `camera_names` at the origin, chained along a maximum
// spanning tree over the frames that camera pairs share, each edge a robust average over them.
tracking::OrderedMap<CameraExtrinsics> initialize_extrinsics(
    const tracking::CharucoBoardDefinition& board,
    const ObservationsByCamera& observations_by_camera,
    const tracking::OrderedMap<CameraIntrinsics>& intrinsics,
    const std::vector<std::string>& camera_names);

// Per frame, the board pose from the first observation whose PnP succeeds; identity otherwise.
std::map<int, BoardPose> initialize_board_poses(
    const tracking::CharucoBoardDefinition& board,
    const ObservationsByCamera& observations_by_camera,
    const tracking::OrderedMap<CameraIntrinsics>& intrinsics,
    const tracking::OrderedMap<CameraExtrinsics>& extrinsics,
    std::span<const int> all_frame_indices);

// Rounds of bundle adjustment over cameras and board frames; observations whose error exceeds a
// round's threshold are left out of later rounds. Returns the optimised cameras in input order.
// The result is checked first (RuntimeError "Calibration failed: …" naming camera and figure):
// positive focal lengths that the views determine, at most half of each camera's corners
// rejected, a median error within the final outlier threshold. Without a round nothing is solved
// and the first values come back unchecked.
CalibrationResult run_ceres_bundle_adjustment(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    std::span<const CharucoCornersObservation> all_observations,
    const std::map<int, BoardPose>& board_poses_init, const CeresCalibrationSolverConfig& config);

// The cameras re-expressed with `camera_id` (resolved among their ids) at the origin, unrotated.
std::vector<CameraModel> pin_camera_to_origin(const std::vector<CameraModel>& cameras,
                                              std::string_view camera_id);

// The board pose in the cameras' world, from the board corners triangulated per frame (linear
// triangulation through the projection matrices, distortion not removed). Raises the board errors
// of the ground-plane estimate.
GroundPlaneResult estimate_charuco_groundplane(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    std::span<const CharucoCornersObservation> all_observations);
std::pair<std::vector<CameraModel>, GroundPlaneResult> align_to_charuco_groundplane(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    std::span<const CharucoCornersObservation> all_observations);

}  // namespace quiltra::processing
