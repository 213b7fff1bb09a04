// Calibration on a take of the default 5 × 3 board (54 mm squares) with known cameras: 4 cameras
// × 300 frames as in the calibration accuracy tests (a board waved at an arc of cameras, 1 px RMS
// corner noise). Prints wall time and accuracy against the truth, in the first camera's frame, of
// the default solver, the Ceres solver (default, and with every intrinsic free), and OpenCV on the
// same observations: calibrateCamera per camera with the system's camera model (square pixels,
// principal point at the centre, k1), then stereoCalibrate along the cameras' best-shared pairs,
// chained into the first camera's frame. An optional argument sets the frame count.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/calib3d.hpp>

#include "bench/bench_clock.h"
#include "processing/tasks/calibration/ceres_calibration.h"
#include "processing/tasks/calibration/default_solver.h"
#include "processing/tasks/calibration/rigid_transforms.h"
#include "processing/testing/board_take.h"
#include "processing/testing/rig_accuracy.h"
#include "processing/testing/solver_inputs.h"

using namespace quiltra::processing;

namespace {

using quiltra::bench::Clock;
using quiltra::bench::seconds_since;

constexpr int kCameras = 4;
const cv::Size kImageSize(1280, 720);

void print_row(const std::string& name, double seconds, const test_rig::RigAccuracy& accuracy,
               const std::string& note) {
  fmt::print("  {:<48} {:>8.2f} {:>10.3f} {:>12.2f} {:>12.3f}   {}\n", name, seconds,
             100.0 * accuracy.focal_fraction, accuracy.position_mm, accuracy.rotation_deg, note);
  std::fflush(stdout);
}

using Rows = std::vector<std::vector<CharucoSolverRow>>;

// Per frame, the board corners camera a and camera b both saw (at least 6).
struct SharedViews {
  std::vector<std::vector<cv::Point3f>> object;
  std::vector<std::vector<cv::Point2f>> a, b;
};

SharedViews shared_views(const Rows& rows, int a, int b,
                         const quiltra::tracking::CharucoBoardDefinition& board) {
  const auto object = get_object_points(board);
  SharedViews views;
  for (std::size_t f = 0; f < rows[a].size(); ++f) {
    std::vector<cv::Point3f> o;
    std::vector<cv::Point2f> pa;
    std::vector<cv::Point2f> pb;
    for (int k = 0; k < board.n_corners(); ++k) {
      const auto& ca = rows[a][f].filled[k];
      const auto& cb = rows[b][f].filled[k];
      if (std::isnan(ca.x()) || std::isnan(cb.x())) continue;
      o.emplace_back((*object)(k, 0), (*object)(k, 1), 0.0f);
      pa.emplace_back(ca.x(), ca.y());
      pb.emplace_back(cb.x(), cb.y());
    }
    if (o.size() < 6) continue;
    views.object.push_back(std::move(o));
    views.a.push_back(std::move(pa));
    views.b.push_back(std::move(pb));
  }
  return views;
}

// OpenCV's per-camera calibration with the system's camera model on every view with at least 7
// corners (LU in place of OpenCV's default SVD: minutes less at a few hundred views, same result).
std::pair<cv::Mat, cv::Mat> opencv_intrinsics(
    const std::vector<CharucoSolverRow>& rows,
    const quiltra::tracking::CharucoBoardDefinition& board) {
  const auto object = get_object_points(board);
  std::vector<std::vector<cv::Point3f>> object_points;
  std::vector<std::vector<cv::Point2f>> image_points;
  for (const auto& row : rows) {
    if (row.ids.size() < 7 || std::isnan(row.corners[0].x())) continue;
    auto& o = object_points.emplace_back();
    auto& p = image_points.emplace_back();
    for (std::size_t k = 0; k < row.ids.size(); ++k) {
      o.emplace_back((*object)(row.ids[k], 0), (*object)(row.ids[k], 1), 0.0f);
      p.emplace_back(row.corners[k].x(), row.corners[k].y());
    }
  }
  cv::Mat matrix = cv::initCameraMatrix2D(object_points, image_points, kImageSize, 1.0);
  matrix.at<double>(0, 2) = kImageSize.width / 2.0;
  matrix.at<double>(1, 2) = kImageSize.height / 2.0;
  cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
  cv::calibrateCamera(
      object_points, image_points, kImageSize, matrix, distortion, cv::noArray(), cv::noArray(),
      cv::CALIB_USE_INTRINSIC_GUESS | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_FIX_ASPECT_RATIO |
          cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3 | cv::CALIB_USE_LU);
  return {matrix, distortion};
}

// Camera poses in the first camera's frame: stereoCalibrate (intrinsics held) along a maximum
// spanning tree of shared views from the first camera, each child's world-to-camera transform
// the pair's transform (x_child = R·x_parent + T) after its parent's.
std::vector<CameraModel> opencv_rig(const std::vector<CameraModel>& truth,
                                    const std::vector<cv::Mat>& matrices,
                                    const std::vector<cv::Mat>& distortions, const Rows& rows,
                                    const quiltra::tracking::CharucoBoardDefinition& board) {
  auto cameras = truth;
  std::vector<std::string> ids;
  ConnectionCounts shared;
  for (int a = 0; a < kCameras; ++a) {
    ids.push_back(truth[a].id);
    for (int b = a + 1; b < kCameras; ++b) {
      const int count = static_cast<int>(shared_views(rows, a, b, board).object.size());
      if (count == 0) continue;
      shared[{truth[a].id, truth[b].id}] = shared[{truth[b].id, truth[a].id}] = count;
    }
  }
  const auto pairs =
      find_spanning_tree_pairs(build_maximum_spanning_tree(shared, kCameras, ids), ids.front());
  std::vector<Transform> world_to_camera(kCameras, Transform::Identity());
  auto position = [&](const std::string& id) {
    return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
  };
  for (const auto& [parent_id, child_id] : pairs) {
    const int parent = position(parent_id);
    const int child = position(child_id);
    const auto views = shared_views(rows, parent, child, board);
    cv::Mat r, t, e, fundamental;
    cv::stereoCalibrate(views.object, views.a, views.b, matrices[parent], distortions[parent],
                        matrices[child], distortions[child], kImageSize, r, t, e, fundamental,
                        cv::CALIB_FIX_INTRINSIC | cv::CALIB_USE_LU);
    Transform relative = Transform::Identity();
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) relative(i, j) = r.at<double>(i, j);
      relative(i, 3) = t.at<double>(i);
    }
    world_to_camera[child] = relative * world_to_camera[parent];
  }
  for (int c = 0; c < kCameras; ++c) {
    cameras[c].intrinsics = CameraIntrinsics::from_camera_matrix_and_dist(
        std::span<const double>(matrices[c].ptr<double>(), 9), 3, 3,
        std::span<const double>(distortions[c].ptr<double>(), distortions[c].total()));
    const auto [rvec, tvec] = get_rtvec(world_to_camera[c]);
    cameras[c].extrinsics = CameraExtrinsics::from_rodrigues(
        std::span<const double>(rvec.data(), 3), std::span<const double>(tvec.data(), 3));
  }
  return cameras;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_frames = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
  const auto board = quiltra::tracking::CharucoBoardDefinition::create_letter_size_5x3();
  const auto take = test_rig::board_take(kCameras, board, n_frames, 1.0, 11);
  const auto& truth = take.truth;
  const auto rows = test_rig::rows_of(take.detections, board);
  const auto records = test_rig::synthetic_records(truth, rows);

  fmt::print("calibration, {} cameras x {} frames, default 5x3 board, 1 px RMS corner noise\n",
             kCameras, n_frames);
  fmt::print("  {:<48} {:>8} {:>10} {:>12} {:>12}\n", "solver", "time s", "focal %", "position mm",
             "rotation deg");

  // The default solver.
  auto cameras = test_rig::naive_copy(truth);
  auto solver_rows = rows;
  std::mt19937_64 rng(1);
  auto start = std::chrono::steady_clock::now();
  const auto result = calibrate_cameras_from_rows(cameras, solver_rows, board, rng);
  print_row("default solver", seconds_since(start), test_rig::rig_accuracy(cameras, truth),
            fmt::format("median reprojection {:.3f} px", result.error_px));

  // The Ceres solver.
  const auto inputs = test_rig::ceres_camera_inputs(truth);
  CeresCalibrationSolverConfig config;
  config.verbose = false;
  auto run_ceres = [&](const std::string& name) {
    const auto ceres_start = std::chrono::steady_clock::now();
    try {
      const auto ceres =
          run_ceres_calibration(board, records, inputs.sizes, inputs.indices, inputs.ids, config);
      print_row(name, seconds_since(ceres_start),
                test_rig::rig_accuracy(ceres.result.cameras, truth),
                fmt::format("median reprojection {:.3f} px, bundle adjustment {:.2f} s",
                            ceres.result.reprojection_error_px, ceres.result.time_seconds));
    } catch (const std::exception& error) {
      fmt::print("  {:<48} {:>8.2f}   failed: {}\n", name, seconds_since(ceres_start),
                 error.what());
    }
  };
  run_ceres("Ceres solver (default: focal lengths only)");
  config.intrinsics_mode = {.optimize_focal_length = true,
                            .optimize_principal_point = true,
                            .optimize_k1 = true,
                            .optimize_k2 = true,
                            .optimize_tangential = true};
  run_ceres("Ceres solver (all intrinsics)");

  // OpenCV, with the system's camera model.
  start = std::chrono::steady_clock::now();
  std::vector<cv::Mat> matrices;
  std::vector<cv::Mat> distortions;
  for (int c = 0; c < kCameras; ++c) {
    auto [matrix, distortion] = opencv_intrinsics(rows[c], board);
    matrices.push_back(matrix);
    distortions.push_back(distortion);
  }
  const double intrinsics_seconds = seconds_since(start);
  const auto opencv = opencv_rig(truth, matrices, distortions, rows, board);
  print_row("OpenCV calibrateCamera + stereoCalibrate", seconds_since(start),
            test_rig::rig_accuracy(opencv, truth),
            fmt::format("intrinsics {:.2f} s", intrinsics_seconds));

  // The same pose step from the true intrinsics: what OpenCV's pairwise poses reach alone.
  std::vector<cv::Mat> true_matrices;
  std::vector<cv::Mat> true_distortions;
  for (const auto& camera : truth) {
    const auto& k = camera.intrinsics;
    true_matrices.push_back((cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1));
    true_distortions.push_back((cv::Mat_<double>(1, 5) << k.k1, k.k2, k.p1, k.p2, 0.0));
  }
  start = std::chrono::steady_clock::now();
  const auto stereo = opencv_rig(truth, true_matrices, true_distortions, rows, board);
  print_row("OpenCV stereoCalibrate from true intrinsics", seconds_since(start),
            test_rig::rig_accuracy(stereo, truth), "");
  return 0;
}
