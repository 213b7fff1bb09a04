#pragma once
// Test-only: ChArUco solver rows of a rig watching a board moved through random poses, with pixel
// noise and dropped corners, from known cameras.

#include <cmath>
#include <random>
#include <vector>

#include "processing/tasks/calibration/charuco_board_observations.h"
#include "processing/tasks/calibration/rigid_transforms.h"
#include "processing/tasks/triangulation/triangulator.h"

namespace quiltra::processing::test_rig {

// Rows of every camera for a board moved through `n_frames` random poses in front of the rig,
// with pixel noise and randomly dropped corners.
inline std::vector<std::vector<CharucoSolverRow>> synthetic_rows(
    const std::vector<CameraModel>& cameras, const tracking::CharucoBoardDefinition& board,
    int n_frames, double noise_px, double drop_rate, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noise_px);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> angle(-0.5, 0.5);
  std::uniform_real_distribution<double> offset(-300.0, 300.0);
  const Triangulator projector(cameras);
  const auto object = get_object_points(board);
  std::vector<std::vector<CharucoSolverRow>> rows(cameras.size());
  for (int f = 0; f < n_frames; ++f) {
    // Board facing up-ish, tilted randomly, near the rig's target.
    const Transform board_to_world =
        build_transformation_matrix({angle(rng), angle(rng), angle(rng)},
                                    {offset(rng) - 100, offset(rng) - 50, 1000 + offset(rng)});
    std::vector<double> world;
    for (int k = 0; k < board.n_corners(); ++k) {
      const Eigen::Vector4d p =
          board_to_world * Eigen::Vector4d((*object)(k, 0), (*object)(k, 1), 0, 1);
      world.insert(world.end(), {p[0], p[1], p[2]});
    }
    const auto pixels = projector.project(world);
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      CharucoSolverRow row;
      row.frame_number = f;
      for (int k = 0; k < board.n_corners(); ++k) {
        if (unit(rng) < drop_rate) continue;
        const double x = pixels[(c * board.n_corners() + k) * 2] + noise(rng);
        const double y = pixels[(c * board.n_corners() + k) * 2 + 1] + noise(rng);
        if (x < 0 || y < 0 || x > 1280 || y > 720) continue;
        row.corners.emplace_back(x, y);
        row.ids.push_back(k);
      }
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
