// Calibration on synthetic ChArUco observations with known cameras: 4 cameras × 300 frames of the
// 5 × 3 board (0.5 px noise, 5 % of corners dropped). Prints wall time and accuracy against the
// truth of the default solver beside OpenCV's calibrateCameraCharuco per camera followed by
// stereoCalibrate of every camera with camera 0 on the same observations. An optional argument sets
// the frame count (OpenCV's dense calibration takes minutes per camera at 300 frames).

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <chrono>
#include <cstdlib>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

#include "processing/tasks/calibration/default_solver.h"
#include "processing/testing/synthetic_board.h"
#include "processing/testing/synthetic_rig.h"

using namespace quiltra::processing;

namespace {

constexpr int kCameras = 4;

struct Accuracy {
  double focal_pct = 0.0;     // largest |f / f_true − 1|
  double position_mm = 0.0;   // largest camera-centre error, camera 0 at the origin
  double rotation_deg = 0.0;  // largest rotation error
};

Accuracy compare(std::vector<CameraModel> solved, std::vector<CameraModel> truth) {
  pin_camera_zero_to_origin(solved);
  pin_camera_zero_to_origin(truth);
  Accuracy a;
  for (std::size_t c = 0; c < truth.size(); ++c) {
    a.focal_pct = std::max(a.focal_pct, 100.0 * std::abs(solved[c].intrinsics.fx / truth[c].intrinsics.fx - 1.0));
    a.position_mm = std::max(a.position_mm, (solved[c].extrinsics.world_position() -
                                             truth[c].extrinsics.world_position()).norm());
    const Eigen::AngleAxisd error(solved[c].extrinsics.rotation_matrix() *
                                  truth[c].extrinsics.rotation_matrix().transpose());
    a.rotation_deg = std::max(a.rotation_deg, error.angle() * 180.0 / M_PI);
  }
  return a;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

  // The default solver.
  auto cameras = truth;
  for (auto& camera : cameras) {
    camera.intrinsics = CameraIntrinsics::from_image_size(1280, 720);
    camera.extrinsics = CameraExtrinsics::identity();
  }
  auto solver_rows = rows;
  std::mt19937_64 rng(1);
  auto start = std::chrono::steady_clock::now();
  const auto result = calibrate_cameras_from_rows(cameras, solver_rows, board, rng);
  const double default_seconds = seconds_since(start);
  const auto default_accuracy = compare(cameras, truth);

  // OpenCV: intrinsics per camera, then each camera's pose relative to camera 0.
  const auto cv_board = cv::aruco::CharucoBoard::create(board.squares_x, board.squares_y,
                                                        board.square_length_mm,
                                                        board.aruco_marker_length_mm(),
                                                        board.aruco_dictionary());
  const auto object = get_object_points(board);
  start = std::chrono::steady_clock::now();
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
        frame_corners.at<cv::Vec2f>(static_cast<int>(k)) =
            cv::Vec2f(static_cast<float>(row.corners[k].x()), static_cast<float>(row.corners[k].y()));
        frame_ids.at<int>(static_cast<int>(k)) = row.ids[k];
      }
      corners.push_back(frame_corners);
      ids.push_back(frame_ids);
    }
    cv::aruco::calibrateCameraCharuco(corners, ids, cv_board, cv::Size(1280, 720), matrices[c],
                                      distortions[c]);
  }
  auto opencv = truth;
  opencv[0].extrinsics = CameraExtrinsics::identity();
  for (int c = 0; c < kCameras; ++c) {
    opencv[c].intrinsics = CameraIntrinsics::from_camera_matrix_and_dist(
        std::span<const double>(matrices[c].ptr<double>(), 9), 3, 3,
        std::span<const double>(distortions[c].ptr<double>(), distortions[c].total()));
  }
  for (int c = 1; c < kCameras; ++c) {
    std::vector<std::vector<cv::Point3f>> object_points;
    std::vector<std::vector<cv::Point2f>> points_0;
    std::vector<std::vector<cv::Point2f>> points_c;
    for (int f = 0; f < n_frames; ++f) {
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
    cv::Mat r, t, e, fundamental;
    cv::stereoCalibrate(object_points, points_0, points_c, matrices[0], distortions[0], matrices[c],
                        distortions[c], cv::Size(1280, 720), r, t, e, fundamental, cv::CALIB_FIX_INTRINSIC);
    cv::Vec3d rvec;
    cv::Rodrigues(r, rvec);
    const std::vector<double> rv{rvec[0], rvec[1], rvec[2]};
    const std::vector<double> tv{t.at<double>(0), t.at<double>(1), t.at<double>(2)};
    opencv[c].extrinsics = CameraExtrinsics::from_rodrigues(rv, tv);
  }
  const double opencv_seconds = seconds_since(start);
  const auto opencv_accuracy = compare(opencv, truth);

  fmt::print("calibration, {} cameras x {} frames, 5x3 board, 0.5 px noise, 5% corners dropped\n",
             kCameras, n_frames);
  fmt::print("  {:<44} {:>8} {:>10} {:>12} {:>12}\n", "solver", "time s", "focal %", "position mm",
             "rotation deg");
  fmt::print("  {:<44} {:>8.2f} {:>10.3f} {:>12.2f} {:>12.3f}   (median reprojection {:.3f} px)\n",
             "default solver", default_seconds, default_accuracy.focal_pct,
             default_accuracy.position_mm, default_accuracy.rotation_deg, result.error_px);
  fmt::print("  {:<44} {:>8.2f} {:>10.3f} {:>12.2f} {:>12.3f}\n",
             "OpenCV calibrateCameraCharuco + stereoCalibrate", opencv_seconds,
             opencv_accuracy.focal_pct, opencv_accuracy.position_mm, opencv_accuracy.rotation_deg);
  fmt::print("  Ceres solver: not built in this version\n");
  return 0;
}
