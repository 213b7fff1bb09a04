#pragma once
// The judgement logged after every calibration: per camera, whether focal length and principal
// point are plausible for the image size; from the detected corners, how well the calibrated
// cameras reconstruct the board's square length between neighbouring inner corners.

#include <optional>
#include <string>
#include <vector>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/calibration/charuco_board_observations.h"

namespace quiltra::processing {

struct PerCameraHealth {
  std::string camera_id;
  int camera_index = 0;
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0, k1 = 0.0, k2 = 0.0;
  int image_width = 0;
  int image_height = 0;
  bool focal_length_reasonable = false;
  bool principal_point_reasonable = false;
  double fx_fy_ratio = 0.0;  // infinity when fy is 0

  std::string summary() const;
};

struct BoardReconstructionHealth {
  int n_distance_measurements = 0;
  double expected_distance_mm = 0.0;
  double mean_error_mm = 0.0, median_error_mm = 0.0, std_error_mm = 0.0;
  double mean_abs_error_mm = 0.0, median_abs_error_mm = 0.0, max_abs_error_mm = 0.0;
  double pct_within_1mm = 0.0, pct_within_5mm = 0.0;

  std::string summary() const;
};

struct CalibrationHealthReport {
  std::string label;
  double reprojection_error_px = 0.0;
  int n_observations_used = 0;
  int n_observations_rejected = 0;
  double time_seconds = 0.0;
  std::vector<PerCameraHealth> per_camera;
  std::optional<BoardReconstructionHealth> board_reconstruction;

  std::string summary() const;
};

// Corner pairs one square apart: every horizontal pair row by row, then every vertical pair.
std::vector<std::pair<int, int>> adjacent_corner_pairs(
    const tracking::CharucoBoardDefinition& board);

CalibrationHealthReport compute_calibration_health(
    const CalibrationResult& result, const std::string& label,
    const std::vector<CharucoCornersObservation>* all_observations = nullptr);

// One camera in two calibrations of the same camera set (a and b); positions in each world (mm).
struct CameraComparisonResult {
  std::string camera_id;
  int camera_index = 0;  // a's
  double fx_a = 0.0, fx_b = 0.0, fy_a = 0.0, fy_b = 0.0;
  double cx_a = 0.0, cx_b = 0.0, cy_a = 0.0, cy_b = 0.0;
  double k1_a = 0.0, k1_b = 0.0, k2_a = 0.0, k2_b = 0.0;
  Eigen::Vector3d position_a_mm = Eigen::Vector3d::Zero();
  Eigen::Vector3d position_b_mm = Eigen::Vector3d::Zero();
  double focal_length_delta_px = 0.0;     // |(fx, fy)_a - (fx, fy)_b|
  double principal_point_delta_px = 0.0;  // |(cx, cy)_a - (cx, cy)_b|
  double position_delta_mm = 0.0;
  double rotation_delta_deg = 0.0;  // angle of R_a·R_bᵀ
};

struct CalibrationComparisonResult {
  std::string label_a;
  std::string label_b;
  CalibrationHealthReport report_a;
  CalibrationHealthReport report_b;
  std::vector<CameraComparisonResult> per_camera;  // by sorted camera id
  double mean_focal_length_delta_px = 0.0, max_focal_length_delta_px = 0.0;
  double mean_position_delta_mm = 0.0, max_position_delta_mm = 0.0;
  double mean_rotation_delta_deg = 0.0, max_rotation_delta_deg = 0.0;

  std::string summary() const;
};

// Both results must hold the same camera ids: ValueError "Camera name mismatch: {label_a} has
// [...], {label_b} has [...]" (ids sorted) otherwise.
CalibrationComparisonResult compare_calibration_results(
    const CalibrationResult& result_a, const CalibrationResult& result_b,
    const std::string& label_a = "A", const std::string& label_b = "B",
    const std::vector<CharucoCornersObservation>* all_observations = nullptr);

}  // namespace quiltra::processing
