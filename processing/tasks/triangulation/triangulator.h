#pragma once
// Triangulation over an ordered list of calibrated cameras. The camera order is the camera axis of
// every array taken and given. Per-camera matrices are fixed at construction: a triangulator does
// not follow later changes of its camera models. Holds no mutable state after construction.

#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"
#include "processing/tasks/triangulation/triangulation.h"
#include "processing/tasks/triangulation/triangulation_config.h"

namespace quiltra::processing {

struct CalibrationResult;

class Triangulator {
 public:
  // At least two cameras, else ValueError "Triangulator requires at least 2 cameras, got {n}".
  explicit Triangulator(std::vector<CameraModel> cameras);

  static Triangulator from_calibration_result(const CalibrationResult& calibration);
  // The calibration's cameras in the order of `camera_ids` (exact ids).
  static Triangulator from_calibration_for_cameras(const CalibrationResult& calibration,
                                                   std::span<const std::string> camera_ids);
  static Triangulator from_anipose_calibration_toml(const std::filesystem::path& path);

  const std::vector<CameraModel>& cameras() const { return cameras_; }
  const std::vector<std::string>& camera_ids() const { return camera_ids_; }
  int n_cameras() const { return static_cast<int>(cameras_.size()); }

  // The named cameras in the given order.
  Triangulator subset(std::span<const std::string> camera_ids) const;

  // P × 3 world points (mm) → cameras × P × 2 pixels through each camera's distortion; a point
  // with any NaN coordinate is NaN in every camera.
  std::vector<double> project(std::span<const double> points_3d) const;

  // data2d: cameras × points × (2|3) (one frame) or cameras × frames × points × (2|3), pixels
  // unless `assume_undistorted_normalized`. `camera_order`, when given, must equal camera_ids().
  TriangulationResult triangulate(
      const ArrayView& data2d, const TriangulationConfig& config = {},
      bool assume_undistorted_normalized = false,
      std::optional<std::span<const std::string>> camera_order = std::nullopt) const;
  // Camera id → frames × points × 2; missing cameras count as unseen. Always multi-frame shapes.
  TriangulationResult triangulate(
      const CameraArrays& data2d, const TriangulationConfig& config = {},
      bool assume_undistorted_normalized = false,
      std::optional<std::span<const std::string>> camera_order = std::nullopt) const;

  // points_3d P × 3, points_2d_pixel cameras × P × 2 → cameras × P × 2 (observation − projection).
  std::vector<double> signed_reprojection_error(std::span<const double> points_3d,
                                                std::span<const double> points_2d_pixel) const;
  // Per point, the mean Euclidean error over cameras with a finite error; NaN below two cameras.
  std::vector<double> mean_reprojection_error(std::span<const double> points_3d,
                                              std::span<const double> points_2d_pixel) const;

 private:
  // One camera's observations: (x, y) of point i at values[i * stride]; null for an unseen camera.
  struct CameraObservations {
    const double* values;
    std::size_t stride;
  };
  TriangulationResult triangulate_observations(std::span<const CameraObservations> per_camera,
                                               bool pixel_input, std::int64_t n_frames,
                                               std::int64_t n_points, bool single_frame,
                                               const TriangulationConfig& config) const;
  // Pixels (n × 2) of the points (n × 3) in one camera; NaN for a point with a NaN coordinate.
  void project_camera(int camera, std::span<const double> points_3d, double* pixels) const;
  void check_camera_order(std::optional<std::span<const std::string>> camera_order) const;

  std::vector<CameraModel> cameras_;
  std::vector<std::string> camera_ids_;
  std::vector<Matrix34d> pose_matrices_;  // [R | t]
  std::vector<cv::Vec3d> rvecs_;
  std::vector<cv::Vec3d> tvecs_;
  std::vector<cv::Matx33d> camera_matrices_;
  std::vector<cv::Vec4d> dist_coeffs_;
};

// Per point, the mean of the finite per-camera errors (cameras × points, e.g. a single-frame
// TriangulationResult::reprojection_error); NaN below two cameras.
std::vector<double> mean_camera_errors(std::span<const double> per_camera_errors,
                                       std::size_t n_cameras);

}  // namespace quiltra::processing
