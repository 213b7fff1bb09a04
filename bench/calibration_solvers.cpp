// Calibration on synthetic ChArUco observations with known cameras: 4 cameras × 300 frames of the
// 5 × 3 board (0.5 px noise, 5 % of corners dropped). Prints wall time and accuracy against the
// truth (in the first camera's frame) of the default solver, the Ceres solver, and OpenCV's
// calibrateCameraCharuco per camera followed by stereoCalibrate of every camera with camera 0, all
// on the same observations. An optional argument sets the frame count.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

#include "processing/tasks/calibration/ceres_calibration.h"
#include "processing/tasks/calibration/default_solver.h"
#include "processing/testing/rig_accuracy.h"
#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"

using namespace quiltra::processing;

namespace {

constexpr int kCameras = 4;
const cv::Size kImageSize(1280, 720);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print_row(const std::string& name, double seconds, const test_rig::RigAccuracy& accuracy,
               const std::string& note) {
  fmt::print("  {:<48} {:>8.2f} {:>10.3f} {:>12.2f} {:>12.3f}   {}\n", name, seconds,
             100.0 * accuracy.focal_fraction, accuracy.position_mm, accuracy.rotation_deg, note);
  std::fflush(stdout);
}

// Each camera's pose relative to camera 0 by OpenCV's stereoCalibrate with the given intrinsics
// held fixed; camera 0 at the origin.
std::vector<CameraModel> opencv_stereo_rig(const std::vector<CameraModel>& truth,
                                           const std::vector<cv::Mat>& matrices,
                                           const std::vector<cv::Mat>& distortions,
                                           const std::vector<std::vector<CharucoSolverRow>>& rows,
                                           const quiltra::tracking::CharucoBoardDefinition& board) {
  auto cameras = truth;
  for (int c = 0; c < kCameras; ++c) {
    cameras[c].intrinsics = CameraIntrinsics::from_camera_matrix_and_dist(
        std::span<const double>(matrices[c].ptr<double>(), 9), 3, 3,
        std::span<const double>(distortions[c].ptr<double>(), distortions[c].total()));
    cameras[c].extrinsics = CameraExtrinsics::identity();
  }
  const auto object = get_object_points(board);
  for (int c = 1; c < kCameras; ++c) {
    std::vector<std::vector<cv::Point3f>> object_points;
    std::vector<std::vector<cv::Point2f>> points_0;
    std::vector<std::vector<cv::Point2f>> points_c;
    for (std::size_t f = 0; f < rows[0].size(); ++f) {
      const auto& a = rows[0][f].filled;
      const auto& b = rows[c][f].filled;
      std::vector<cv::Point3f> o;
      std::vector<cv::Point2f> pa;
      std::vector<cv::Point2f> pb;
      for (int k = 0; k < board.n_corners(); ++k) {
        if (std::isnan(a[k].x()) || std::isnan(b[k].x())) continue;
        o.emplace_back((*object)(k, 0), (*object)(k, 1), 0.0f);
        pa.emplace_back(a[k].x(), a[k].y());
        pb.emplace_back(b[k].x(), b[k].y());
      }
      if (o.size() < 6) continue;
      object_points.push_back(o);
      points_0.push_back(pa);
      points_c.push_back(pb);
    }
    // x_c = R·x_0 + T: camera c's pose in camera 0's frame, i.e. its world-to-camera transform.
    cv::Mat r, t, e, fundamental;
    cv::stereoCalibrate(object_points, points_0, points_c, matrices[0], distortions[0], matrices[c],
                        distortions[c], kImageSize, r, t, e, fundamental,
                        cv::CALIB_FIX_INTRINSIC | cv::CALIB_USE_LU);
    cv::Vec3d rvec;
    cv::Rodrigues(r, rvec);
    const std::vector<double> rv{rvec[0], rvec[1], rvec[2]};
    const std::vector<double> tv{t.at<double>(0), t.at<double>(1), t.at<double>(2)};
    cameras[c].extrinsics = CameraExtrinsics::from_rodrigues(rv, tv);
  }
  return cameras;
}

// OpenCV: intrinsics of each camera by calibrateCameraCharuco, then the stereo rig. Returns the
// cameras and the seconds of the intrinsics step.
std::pair<std::vector<CameraModel>, double> opencv_calibration(
    const std::vector<CameraModel>& truth, const std::vector<std::vector<CharucoSolverRow>>& rows,
    const quiltra::tracking::CharucoBoardDefinition& board) {
  const auto start = std::chrono::steady_clock::now();
  const auto cv_board = cv::aruco::CharucoBoard::create(
      board.squares_x, board.squares_y, static_cast<float>(board.square_length_mm),
      static_cast<float>(board.aruco_marker_length_mm()), board.aruco_dictionary());
  std::vector<cv::Mat> matrices(kCameras);
  std::vector<cv::Mat> distortions(kCameras);
  for (int c = 0; c < kCameras; ++c) {
    std::vector<cv::Mat> corners;
    std::vector<cv::Mat> ids;
    for (const auto& row : rows[c]) {
      if (row.ids.size() < 6 || std::isnan(row.corners[0].x())) continue;
      cv::Mat frame_corners(static_cast<int>(row.ids.size()), 1, CV_32FC2);
      cv::Mat frame_ids(static_cast<int>(row.ids.size()), 1, CV_32S);
      for (std::size_t k = 0; k < row.ids.size(); ++k) {
        frame_corners.at<cv::Vec2f>(static_cast<int>(k)) = cv::Vec2f(
            static_cast<float>(row.corners[k].x()), static_cast<float>(row.corners[k].y()));
        frame_ids.at<int>(static_cast<int>(k)) = row.ids[k];
      }
      corners.push_back(frame_corners);
      ids.push_back(frame_ids);
    }
    // The system's camera model (k3 = 0); LU in place of OpenCV's default SVD solve of its dense
    // system (here and in stereoCalibrate), which takes minutes per camera at a few hundred frames.
    cv::aruco::calibrateCameraCharuco(corners, ids, cv_board, kImageSize, matrices[c],
                                      distortions[c], cv::noArray(), cv::noArray(),
                                      cv::CALIB_FIX_K3 | cv::CALIB_USE_LU);
  }
  const double intrinsics_seconds = seconds_since(start);
  return {opencv_stereo_rig(truth, matrices, distortions, rows, board), intrinsics_seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int n_frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
  auto truth = test_rig::camera_ring(kCameras, 1500.0, 1300.0);
  for (auto& camera : truth) {
    camera.intrinsics.cx = 640.0;
    camera.intrinsics.cy = 360.0;
    camera.intrinsics.fy = camera.intrinsics.fx;
    camera.intrinsics.k2 = camera.intrinsics.p1 = camera.intrinsics.p2 = 0.0;
  }
  const auto board = quiltra::tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto rows = test_rig::synthetic_rows(truth, board, n_frames, 0.5, 0.05, 17);
  const auto records = test_rig::synthetic_records(truth, rows);

  fmt::print("calibration, {} cameras x {} frames, 5x3 board, 0.5 px noise, 5% corners dropped\n",
             kCameras, n_frames);
  fmt::print("  {:<48} {:>8} {:>10} {:>12} {:>12}\n", "solver", "time s", "focal %", "position mm",
             "rotation deg");

  // The default solver.
  auto cameras = truth;
  for (auto& camera : cameras) {
    camera.intrinsics = CameraIntrinsics::from_image_size(kImageSize.width, kImageSize.height);
    camera.extrinsics = CameraExtrinsics::identity();
  }
  auto solver_rows = rows;
  std::mt19937_64 rng(1);
  auto start = std::chrono::steady_clock::now();
  const auto result = calibrate_cameras_from_rows(cameras, solver_rows, board, rng);
  print_row("default solver", seconds_since(start), test_rig::rig_accuracy(cameras, truth),
            fmt::format("median reprojection {:.3f} px", result.error_px));

  // The Ceres solver.
  ImageSizes sizes;
  CameraIndices indices;
  std::vector<std::string> ids;
  for (const auto& camera : truth) {
    sizes[camera.id] = camera.image_size;
    indices[camera.id] = camera.index;
    ids.push_back(camera.id);
  }
  CeresCalibrationSolverConfig config;
  config.verbose = false;
  auto run_ceres = [&](const std::string& name) {
    const auto ceres_start = std::chrono::steady_clock::now();
    const auto ceres = run_ceres_calibration(board, records, sizes, indices, ids, config);
    print_row(name, seconds_since(ceres_start), test_rig::rig_accuracy(ceres.result.cameras, truth),
              fmt::format("median reprojection {:.3f} px, bundle adjustment {:.2f} s",
                          ceres.result.reprojection_error_px, ceres.result.time_seconds));
  };
  run_ceres("Ceres solver (default: focal lengths only)");
  config.intrinsics_mode = {.optimize_focal_length = true,
                            .optimize_principal_point = true,
                            .optimize_k1 = true,
                            .optimize_k2 = true,
                            .optimize_tangential = true};
  run_ceres("Ceres solver (all intrinsics)");

  // OpenCV.
  start = std::chrono::steady_clock::now();
  const auto [opencv, intrinsics_seconds] = opencv_calibration(truth, rows, board);
  print_row("OpenCV calibrateCameraCharuco + stereoCalibrate", seconds_since(start),
            test_rig::rig_accuracy(opencv, truth),
            fmt::format("intrinsics {:.2f} s", intrinsics_seconds));

  // The same pose step from the true intrinsics: separates OpenCV's pose conventions from its
  // per-camera intrinsics, which an 8-corner board seen from 1.5 m leaves poorly determined.
  std::vector<cv::Mat> true_matrices;
  std::vector<cv::Mat> true_distortions;
  for (const auto& camera : truth) {
    const auto& k = camera.intrinsics;
    true_matrices.push_back((cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1));
    true_distortions.push_back((cv::Mat_<double>(1, 5) << k.k1, k.k2, k.p1, k.p2, 0.0));
  }
  start = std::chrono::steady_clock::now();
  const auto stereo = opencv_stereo_rig(truth, true_matrices, true_distortions, rows, board);
  print_row("OpenCV stereoCalibrate from true intrinsics", seconds_since(start),
            test_rig::rig_accuracy(stereo, truth), "");
  return 0;
}
