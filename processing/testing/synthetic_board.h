#pragma once
// Test-only: ChArUco corners of a rig watching a board moved through random poses (optionally
// lying still on a floor first), with pixel noise and dropped corners, from known cameras; as
// solver rows or as the tracker's per-frame observations.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "processing/tasks/calibration/charuco_board_observations.h"
#include "processing/tasks/calibration/charuco_observation_aggregator.h"
#include "processing/tasks/calibration/rigid_transforms.h"
#include "processing/tasks/triangulation/triangulator.h"

namespace quiltra::processing::test_rig {

// The 7 x 5 board of 58 mm squares that most solver tests calibrate from.
inline const tracking::CharucoBoardDefinition kBoard(7, 5, 58.0);

// One camera's detected corners in one frame, by ascending id.
struct CornerDetections {
  std::vector<int> ids;
  PixelList pixels;
};

// Every camera's detections of the board at one pose (board-to-world): corners outside the
// 1280 × 720 image are not detected, each is dropped at `drop_rate`, and pixel noise is added.
// With `max_view_angle_deg` > 0 a camera sees only the board's front, viewed at most that far from
// its normal (a detector finds no markers on the back or edge-on).
inline std::vector<CornerDetections> view_board(const Triangulator& projector,
                                                const std::vector<CameraModel>& cameras,
                                                const tracking::CharucoBoardDefinition& board,
                                                const Transform& board_to_world, double noise_px,
                                                double drop_rate, std::mt19937& rng,
                                                double max_view_angle_deg = 0.0) {
  std::normal_distribution<double> noise(0.0, noise_px);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto object = get_object_points(board);
  std::vector<double> world;
  for (int k = 0; k < board.n_corners(); ++k) {
    const Eigen::Vector4d p =
        board_to_world * Eigen::Vector4d((*object)(k, 0), (*object)(k, 1), 0, 1);
    world.insert(world.end(), {p[0], p[1], p[2]});
  }
  const auto pixels = projector.project(world);
  const Eigen::Vector3d normal = board_to_world.block<3, 1>(0, 2);  // away from the front
  const Eigen::Vector3d centre =
      Eigen::Vector3d::Map(world.data()) +
      (Eigen::Vector3d::Map(&world[world.size() - 3]) - Eigen::Vector3d::Map(world.data())) / 2.0;
  std::vector<CornerDetections> seen_by(cameras.size());
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    CornerDetections& seen = seen_by[c];
    if (max_view_angle_deg > 0.0) {
      const Eigen::Vector3d to_camera =
          (cameras[c].extrinsics.world_position() - centre).normalized();
      if (-normal.dot(to_camera) < std::cos(max_view_angle_deg * std::numbers::pi / 180.0))
        continue;
    }
    for (int k = 0; k < board.n_corners(); ++k) {
      if (unit(rng) < drop_rate) continue;
      const double x = pixels[(c * board.n_corners() + k) * 2] + noise(rng);
      const double y = pixels[(c * board.n_corners() + k) * 2 + 1] + noise(rng);
      if (x < 0 || y < 0 || x > 1280 || y > 720) continue;
      seen.pixels.emplace_back(x, y);
      seen.ids.push_back(k);
    }
  }
  return seen_by;
}

// [frame][camera] detections of the board in `n_frames` poses in front of the rig. The first
// `still_frames` frames show the board at `still_pose` (board-to-world); the others at random
// tilts near the rig's target. Corners outside the 1280 × 720 image are not detected.
inline std::vector<std::vector<CornerDetections>> synthetic_detections(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    int n_frames, double noise_px, double drop_rate, std::uint32_t seed,
    const Transform& still_pose = Transform::Identity(), int still_frames = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-0.5, 0.5);
  std::uniform_real_distribution<double> offset(-300.0, 300.0);
  const Triangulator projector(cameras);
  std::vector<std::vector<CornerDetections>> detections(n_frames);
  for (int f = 0; f < n_frames; ++f) {
    // Board facing up-ish, tilted randomly, near the rig's target.
    Transform board_to_world =
        build_transformation_matrix({angle(rng), angle(rng), angle(rng)},
                                    {offset(rng) - 100, offset(rng) - 50, 1000 + offset(rng)});
    if (f < still_frames) board_to_world = still_pose;
    detections[f] = view_board(projector, cameras, board, board_to_world, noise_px, drop_rate, rng);
  }
  return detections;
}

// Rows of every camera from [frame][camera] detections.
inline std::vector<std::vector<CharucoSolverRow>> rows_of(
    const std::vector<std::vector<CornerDetections>>& detections,
    const tracking::CharucoBoardDefinition& board) {
  const std::size_t n_cameras = detections.empty() ? 0 : detections.front().size();
  std::vector<std::vector<CharucoSolverRow>> rows(n_cameras);
  for (std::size_t f = 0; f < detections.size(); ++f) {
    for (std::size_t c = 0; c < n_cameras; ++c) {
      CharucoSolverRow row;
      row.frame_number = static_cast<std::int64_t>(f);
      row.corners = detections[f][c].pixels;
      row.ids = detections[f][c].ids;
      if (row.corners.empty()) {
        row.corners = get_empty_detection(board);
        for (int k = 0; k < board.n_corners(); ++k) row.ids.push_back(k);
      }
      row.filled = fill_points(board, row.corners, row.ids);
      rows[c].push_back(std::move(row));
    }
  }
  return rows;
}

// Rows of every camera for a board moved through `n_frames` random poses in front of the rig,
// with pixel noise and randomly dropped corners.
inline std::vector<std::vector<CharucoSolverRow>> synthetic_rows(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    int n_frames, double noise_px, double drop_rate, std::uint32_t seed) {
  return rows_of(synthetic_detections(cameras, board, n_frames, noise_px, drop_rate, seed), board);
}

// The "charuco" stage the detector reports for these corners: every board corner
// ("CharucoCorner-{k}", NaN with visibility 0 when not seen), then four corners of every marker.
inline tracking::StageObservation charuco_stage(const tracking::CharucoBoardDefinition& board,
                                                const CornerDetections& seen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int n_markers = board.squares_x * board.squares_y / 2;
  const int n = board.n_corners() + 4 * n_markers;
  std::vector<std::string> names;
  for (int k = 0; k < board.n_corners(); ++k) names.push_back(fmt::format("CharucoCorner-{}", k));
  for (int m = 0; m < n_markers; ++m) {
    for (int j = 0; j < 4; ++j) names.push_back(fmt::format("ArucoMarkerCorner-{}-{}", m, j));
  }
  tracking::PointArray xyz = tracking::PointArray::Constant(n, 3, nan);
  Eigen::VectorXd visibility = Eigen::VectorXd::Zero(n);
  for (std::size_t i = 0; i < seen.ids.size(); ++i) {
    xyz.row(seen.ids[i]) << seen.pixels[i].x(), seen.pixels[i].y(), 0.0;
    visibility[seen.ids[i]] = 1.0;
  }
  // Marker corners are seen too; they must never be taken for board corners.
  for (int i = board.n_corners(); i < n; ++i) {
    xyz.row(i) << 5.0, 5.0, 0.0;
    visibility[i] = 1.0;
  }
  tracking::StageObservation stage;
  stage.name = "charuco";
  stage.keypoints = tracking::Keypoints::from_rows(std::move(names), std::move(xyz), visibility);
  return stage;
}

// Per frame, camera id → the tracker's observation of that camera (image 1280 × 720).
inline std::vector<CharucoObservations> synthetic_charuco_observations(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    const std::vector<std::vector<CornerDetections>>& detections) {
  std::vector<CharucoObservations> frames;
  for (std::size_t f = 0; f < detections.size(); ++f) {
    auto& frame = frames.emplace_back();
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      tracking::Observation observation;
      observation.frame_number = static_cast<std::int64_t>(f);
      observation.image_size = {720, 1280};
      observation.stages.append_new("charuco", charuco_stage(board, detections[f][c]));
      frame.append_new(cameras[c].id, std::move(observation));
    }
  }
  return frames;
}

// The corner records of the rows: one per camera and frame with at least one detected corner,
// `frame_index` being the row's position.
inline std::vector<CharucoCornersObservation> synthetic_records(
    const std::vector<CameraModel>& cameras,
    const std::vector<std::vector<CharucoSolverRow>>& rows) {
  std::vector<CharucoCornersObservation> records;
  for (std::size_t c = 0; c < rows.size(); ++c) {
    for (std::size_t f = 0; f < rows[c].size(); ++f) {
      CharucoCornersObservation record{cameras[c].id, static_cast<int>(f), {}};
      for (std::size_t k = 0; k < rows[c][f].ids.size(); ++k) {
        const auto& p = rows[c][f].corners[k];
        if (std::isnan(p.x())) continue;
        record.corners.push_back({rows[c][f].ids[k], {p.x(), p.y()}});
      }
      if (!record.corners.empty()) records.push_back(record);
    }
  }
  return records;
}

}  // namespace quiltra::processing::test_rig
