#pragma once
// The default ("anipose") calibration solver: initial intrinsics from the board, initial poses
// from the camera graph, then an iterative bundle adjustment that re-triangulates a sample of the
// shared corners, drops outliers by a shrinking threshold and solves cameras, points and board
// placements together (points tied to the board; the final passes hold them on the rigid board).
// Cameras are changed in place; per camera it solves one focal length, k1 and the pose (the
// principal point stays).

#include <array>
#include <random>
#include <tuple>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "processing/tasks/calibration/charuco_board_observations.h"
#include "processing/tasks/calibration/initial_extrinsics.h"

namespace quiltra::processing {

inline constexpr int PARAMS_PER_CAMERA = 8;
using CameraParams = std::array<double, PARAMS_PER_CAMERA>;  // rvec, tvec (mm), focal px, k1

CameraParams pack_camera_params(const CameraModel& camera);
// fx = fy = focal, k1 set, k2 = p1 = p2 = 0, principal point kept.
void apply_camera_params(CameraModel& camera, const CameraParams& params);
void apply_extrinsics(std::vector<CameraModel>& cameras, const std::vector<Eigen::Vector3d>& rvecs,
                      const std::vector<Eigen::Vector3d>& tvecs);

// World points (P × 3, mm) of C × P pixel observations through the current cameras.
std::vector<double> triangulate(const std::vector<CameraModel>& cameras, const ImagePoints& points,
                                bool use_outlier_rejection = true);
// Per point the mean reprojection error over its observing cameras; NaN below two cameras.
std::vector<double> mean_reprojection_errors(const std::vector<CameraModel>& cameras,
                                             const std::vector<double>& points_3d,
                                             const ImagePoints& points);
// Median (or mean) of the per-point mean errors after triangulation.
double average_error(const std::vector<CameraModel>& cameras, const ImagePoints& points,
                     bool median = true);

// Camera 0 becomes the world: R_i ← R_i·R_0ᵀ, t_i ← t_i − R_i·R_0ᵀ·t_0.
void pin_camera_zero_to_origin(std::vector<CameraModel>& cameras);
// Re-expresses every camera relative to cameras[reference], which ends at the origin, unrotated.
void pin_camera_to_origin_in_place(std::vector<CameraModel>& cameras, std::size_t reference);

struct BundleAdjustmentOptions {
  int num_iterations = 10;
  double damping_start = 15.0;  // px
  double damping_end = 1.0;     // px
  int max_nfev = 200;
  double ftol = 1e-4;
  int num_samples_per_iteration = 100;
  int num_samples_full = 1000;
  double error_threshold = 0.3;  // px

  // Thresholds of zero or less are refused (ValueError naming the field).
  void validate() const;
};

// How a pass ties the corners to the board: kSoft solves free 3-D points drawn toward their
// board placement (robust far from the solution); kRigid projects the board's corners at their
// placements (the board's exact size fixes the scale; for cameras already near the solution).
enum class BoardTie { kSoft, kRigid };
// One least-squares pass over cameras, (points) and board placements; updates the cameras. With
// `require_focal_lengths`, a RuntimeError when the pass's data leave a focal length undetermined.
void bundle_adjust(std::vector<CameraModel>& cameras, const ImagePoints& points,
                   const BoardObservations& board, double ftol, int max_nfev, std::mt19937_64& rng,
                   BoardTie tie = BoardTie::kSoft, bool require_focal_lengths = false);
// Returns the final median per-point error in pixels.
double iterative_bundle_adjustment(std::vector<CameraModel>& cameras, const ImagePoints& points,
                                   const BoardObservations& board,
                                   const BundleAdjustmentOptions& options, std::mt19937_64& rng);

struct RowsCalibration {
  double error_px = 0.0;
  std::vector<MergedFrame> merged;
  std::vector<std::int64_t> frame_numbers;  // of camera 0's rows
};
// Initial intrinsics (OpenCV initCameraMatrix2D over rows with >= 7 corners), board poses,
// initial extrinsics and the iterative bundle adjustment (error threshold 1 px).
RowsCalibration calibrate_cameras_from_rows(std::vector<CameraModel>& cameras,
                                            std::vector<std::vector<CharucoSolverRow>>& all_rows,
                                            const tracking::CharucoBoardDefinition& board,
                                            std::mt19937_64& rng);

}  // namespace quiltra::processing
