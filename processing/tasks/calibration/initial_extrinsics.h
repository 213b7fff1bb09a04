#pragma once
// The default solver's data preparation: solver rows merged by frame, the 2-D corners shared by
// several cameras with the board poses behind them, shared-frame counts, the camera spanning tree
// and the first pose of every camera; plus the point sampling and pairwise error statistics of the
// bundle adjustment. Lengths in mm; poses map world (or board) to camera coordinates.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "processing/tasks/calibration/charuco_board_observations.h"
#include "processing/tasks/calibration/rigid_transforms.h"

namespace quiltra::processing {

// Camera id → its row for one frame, cameras in solver order.
using MergedFrame = tracking::OrderedMap<CharucoSolverRow>;

// C × P pixel observations (x, y), NaN where a camera did not see a point.
struct ImagePoints {
  int n_cameras = 0;
  std::int64_t n_points = 0;
  std::vector<double> xy;  // C × P × 2

  double x(int c, std::int64_t p) const { return xy[(c * n_points + p) * 2]; }
  double y(int c, std::int64_t p) const { return xy[(c * n_points + p) * 2 + 1]; }
  bool seen(int c, std::int64_t p) const;
};

// Per-point board data, parallel to the point axis of ImagePoints.
struct BoardObservations {
  ObjectPoints object_points;               // P × 3, board frame
  std::vector<int> corner_ids;              // the merged frame (board placement) of each point
  std::vector<double> rotation_vectors;     // C × P × 3, NaN where unseen
  std::vector<double> translation_vectors;  // C × P × 3
  std::optional<std::vector<int>> corner_ids_map;  // corner_ids renumbered 0 … B − 1
};

// C × D × 6 board poses [rvec | tvec] per camera and frame, NaN where a camera has none.
struct PoseTable {
  int n_cameras = 0;
  int n_frames = 0;
  std::vector<double> values;

  bool has_pose(int c, int d) const;
  Transform transform(int c, int d) const;  // board-to-camera
};

std::vector<MergedFrame> merge_rows(const std::vector<std::vector<CharucoSolverRow>>& all_rows,
                                    const std::vector<std::string>& camera_ids);
std::pair<ImagePoints, BoardObservations> extract_points(
    const std::vector<MergedFrame>& merged, const tracking::CharucoBoardDefinition& board,
    const std::vector<std::string>& camera_ids, int min_cameras = 1, int min_points = 4);
PoseTable extract_roration_translation_vectors(const std::vector<MergedFrame>& merged,
                                               const std::vector<std::string>& camera_ids,
                                               int min_cameras = 1);
ConnectionCounts get_connections(const PoseTable& table,
                                 const std::vector<std::string>& camera_ids);
SpanningTree get_calibration_graph(const PoseTable& table,
                                   const std::vector<std::string>& camera_ids);
// Camera id → world-to-camera transform, the root of the first pair being the world.
std::map<std::string, Transform> compute_camera_matrices(
    const PoseTable& table, const std::vector<std::pair<std::string, std::string>>& pairs,
    const std::vector<std::string>& camera_ids);
// C × 3 rotation vectors and C × 3 translations in camera-id order.
std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> get_initial_extrinsics(
    const PoseTable& table, const std::vector<std::string>& camera_ids);

// (i, j), i < j → (shared points, {15th, 75th percentile of the shared points' mean error}).
using PairErrorStatistics = std::map<std::pair<int, int>, std::pair<int, std::array<double, 2>>>;
// signed_errors: C × N × 2.
PairErrorStatistics get_error_dict(const std::vector<double>& signed_errors, int n_cameras,
                                   int min_points = 10);

// Per camera pair, the num_samples shared points seen by the most cameras (random order among
// equals); the union in ascending order.
std::pair<ImagePoints, BoardObservations> resample_points(const ImagePoints& points,
                                                          const BoardObservations& board,
                                                          int num_samples, std::mt19937_64& rng);
BoardObservations subset_extra(const BoardObservations& board,
                               const std::vector<std::int64_t>& indices, int n_cameras);
ImagePoints subset_points(const ImagePoints& points, const std::vector<std::int64_t>& indices);
// Each point rotated by its own Rodrigues vector (Rodrigues' formula) and translated.
ObjectPoints transform_points(const ObjectPoints& points, const ObjectPoints& rvecs,
                              const ObjectPoints& tvecs);
// Each value replaced by its rank among the distinct values.
std::vector<int> remap_ids(const std::vector<int>& ids);

// The process-wide generator of the solver's random draws (seeded from the system).
std::mt19937_64& calibration_random_generator();

}  // namespace quiltra::processing
