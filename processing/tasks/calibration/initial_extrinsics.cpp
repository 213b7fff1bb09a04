/*
 * Turns the board poses seen by each camera into starting extrinsics for all cameras, and prepares
 * the pixel points that go with them. Rows are merged by frame, and the poses go into a table
 * whose shared frames are counted per camera pair; a maximum spanning tree over those counts picks
 * the pairs whose relative transforms are chained outwards from one camera. The same merged frames
 * also give a point set with matching board data, which can be cut down or resampled by camera
 * pair. The flat arrays put the camera axis first and mark missing values with NaN, and a camera's
 * index is its position in `camera_ids`.
 */
#include "processing/tasks/calibration/initial_extrinsics.h"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

auto& initial_extrinsics_logger = runtime::get_logger("processing.calibration.initial_extrinsics");

using runtime::NaN;

// The position found here is the camera's index in the flat arrays, so one and the same
// `camera_ids` order has to be used for building a table and for reading it.
int position_of(const std::vector<std::string>& ids, const std::string& id) {
  const auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) throw KeyError(fmt::format("Unknown camera '{}'", id));
  return static_cast<int>(it - ids.begin());
}

// numpy's default (linear) percentile of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
  // Needs at least one value, since size() - 1 wraps around on an empty vector. For five values
  // and q = 15 the position is 0.15 * 4 = 0.6, so the result lies six tenths of the way from the
  // first to the second.
  const double position = q / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lower = static_cast<std::size_t>(std::floor(position));
  // At q = 100 the position is the last index, and the cap keeps the upper neighbour inside the
  // vector.
  const std::size_t upper = std::min(lower + 1, sorted.size() - 1);
  const double fraction = position - static_cast<double>(lower);
  return sorted[lower] + (sorted[upper] - sorted[lower]) * fraction;
}

// Gives the transform from camera `right` to camera `left`. In a frame where both see the board,
// going from the right camera to the board and on to the left camera cancels the board's own pose,
// so the board may move between frames. The per-frame results are then averaged robustly; a pair
// without a common frame has nothing to average and throws.
Transform pairwise_transform(const PoseTable& table, int left, int right) {
  std::vector<Transform> transforms;
  for (int d = 0; d < table.n_frames; ++d) {
    if (table.has_pose(left, d) && table.has_pose(right, d)) {
      transforms.push_back(table.transform(left, d) * table.transform(right, d).inverse());
    }
  }
  if (transforms.empty()) {
    throw ValueError(fmt::format("No shared observations between cameras {} and {}", left, right));
  }
  initial_extrinsics_logger.info("Camera pair ({}, {}): {} shared frames", left, right,
                                 transforms.size());
  return robust_average_transforms(transforms);
}

}  // namespace

// Only x is tested, so a point meant to be unseen must have NaN there.
bool ImagePoints::seen(int c, std::int64_t p) const { return !std::isnan(x(c, p)); }

// The first rotation component stands for the whole pose, so an absent pose must have NaN in that
// place.
bool PoseTable::has_pose(int c, int d) const {
  return !std::isnan(values[(static_cast<std::size_t>(c) * n_frames + d) * 6]);
}

Transform PoseTable::transform(int c, int d) const {
  // Six values per pose, cameras first: with 10 frames, camera 1 in frame 2 starts at (1 * 10 + 2)
  // * 6 = 72. An absent pose would yield a matrix of NaN, so callers ask has_pose first.
  const double* v = values.data() + (static_cast<std::size_t>(c) * n_frames + d) * 6;
  return build_transformation_matrix({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
}

// Groups the rows of all cameras by frame number. The ordered set gives ascending frames, and a
// camera without a row for a frame is simply absent from that entry. Frames seen by a single
// camera stay in; the minimum camera count is applied later, by the functions that read the
// result.
std::vector<MergedFrame> merge_rows(const std::vector<std::vector<CharucoSolverRow>>& all_rows,
                                    const std::vector<std::string>& camera_ids) {
  if (all_rows.size() != camera_ids.size()) {
    throw ValueError("number of rows does not match the number of camera IDs");
  }
  std::vector<std::map<std::int64_t, const CharucoSolverRow*>> by_frame(camera_ids.size());
  std::set<std::int64_t> frames;
  for (std::size_t c = 0; c < all_rows.size(); ++c) {
    for (const auto& row : all_rows[c]) {
      // The map holds pointers into `all_rows`, which stays unchanged until the rows have been
      // added to the entries below.
      by_frame[c][row.frame_number] = &row;  // a later row of the same frame replaces
      frames.insert(row.frame_number);
    }
  }
  std::vector<MergedFrame> merged;
  for (const auto frame : frames) {
    MergedFrame entry;
    for (std::size_t c = 0; c < camera_ids.size(); ++c) {
      const auto found = by_frame[c].find(frame);
      if (found != by_frame[c].end()) entry.append_new(camera_ids[c], *found->second);
    }
    merged.push_back(std::move(entry));
  }
  return merged;
}

std::pair<ImagePoints, BoardObservations> extract_points(
    const std::vector<MergedFrame>& merged, const tracking::CharucoBoardDefinition& board,
    const std::vector<std::string>& camera_ids, int min_cameras, int min_points) {
  const int n_cams = static_cast<int>(camera_ids.size());
  const int n = board.n_corners();
  // Every frame gets a slot for each board corner, seen or not, so frame and corner can be
  // recovered from the point index alone: with 24 corners, frame 2 and corner 5 give p = 2 * 24 +
  // 5 = 53.
  const auto all = static_cast<std::int64_t>(merged.size()) * n;
  std::vector<double> xy(static_cast<std::size_t>(n_cams * all * 2), NaN);
  std::vector<double> rotations(static_cast<std::size_t>(n_cams * all * 3), NaN);
  std::vector<double> translations(rotations.size(), NaN);
  for (std::size_t d = 0; d < merged.size(); ++d) {
    for (const auto& [camera_id, row] : merged[d]) {
      const int c = position_of(camera_ids, camera_id);
      int good = 0;
      for (const auto& pixel : row.filled) good += !std::isnan(pixel.x()) && !std::isnan(pixel.y());
      // A row is dropped as a whole if it has too few finite corners, no board pose, or a corner
      // count other than the board's; its slots then keep their NaN.
      if (good < min_points || !row.rvec || !row.tvec || static_cast<int>(row.filled.size()) != n)
        continue;
      for (int k = 0; k < n; ++k) {
        const std::int64_t p = static_cast<std::int64_t>(d) * n + k;
        xy[(c * all + p) * 2] = row.filled[k].x();
        xy[(c * all + p) * 2 + 1] = row.filled[k].y();
        // The pose is repeated for each finite corner of the row, so a corner without a pixel has
        // no pose either.
        if (std::isnan(row.filled[k].x()) || std::isnan(row.filled[k].y())) continue;
        for (int a = 0; a < 3; ++a) {
          rotations[(c * all + p) * 3 + a] = (*row.rvec)[a];
          translations[(c * all + p) * 3 + a] = (*row.tvec)[a];
        }
      }
    }
  }
  // Points are kept when enough cameras have a pixel for them. The count has to come before `xy`
  // is moved into `full`.
  std::vector<std::int64_t> kept;
  for (std::int64_t p = 0; p < all; ++p) {
    int count = 0;
    for (int c = 0; c < n_cams; ++c) count += !std::isnan(xy[(c * all + p) * 2]);
    if (count >= min_cameras) kept.push_back(p);
  }
  ImagePoints full{n_cams, all, std::move(xy)};
  const auto object = get_object_points(board);
  BoardObservations observations;
  observations.object_points.resize(all, 3);
  observations.corner_ids.resize(all);
  for (std::int64_t p = 0; p < all; ++p) {
    observations.object_points.row(p) = object->row(p % n);
    // The stored id is the index of the merged frame, while the corner picks the board position
    // through the remainder: p = 53 with 24 corners gets id 2 and the position of corner 5. All
    // points of one frame thus share an id.
    observations.corner_ids[p] = static_cast<int>(p / n);
  }
  observations.rotation_vectors = std::move(rotations);
  observations.translation_vectors = std::move(translations);
  // Both subsets take the same indices, so point k of the pixels and point k of the board data
  // stay the same corner.
  return {subset_points(full, kept), subset_extra(observations, kept, n_cams)};
}

// Collects board poses only; the number of corners behind a pose plays no part here. Frames with
// fewer than `min_cameras` poses are left out, so the frame index of the table is not the index
// into `merged`.
PoseTable extract_roration_translation_vectors(const std::vector<MergedFrame>& merged,
                                               const std::vector<std::string>& camera_ids,
                                               int min_cameras) {
  const int n_cams = static_cast<int>(camera_ids.size());
  std::vector<std::vector<double>> frames;  // per kept frame: C × 6
  for (const auto& frame : merged) {
    std::vector<double> poses(static_cast<std::size_t>(n_cams) * 6, NaN);
    int count = 0;
    for (const auto& [camera_id, row] : frame) {
      if (!row.rvec || !row.tvec) continue;
      const int c = position_of(camera_ids, camera_id);
      for (int a = 0; a < 3; ++a) {
        poses[c * 6 + a] = (*row.rvec)[a];
        poses[c * 6 + 3 + a] = (*row.tvec)[a];
      }
      // A pose that is present but NaN does not count towards the minimum, in line with has_pose.
      count += !std::isnan((*row.rvec)[0]);
    }
    if (count >= min_cameras) frames.push_back(std::move(poses));
  }
  PoseTable table{n_cams, static_cast<int>(frames.size()), {}};
  table.values.resize(static_cast<std::size_t>(n_cams) * frames.size() * 6);
  for (int c = 0; c < n_cams; ++c) {
    for (std::size_t d = 0; d < frames.size(); ++d) {
      // Frames were gathered first because the number kept is not known beforehand; this copy
      // reorders them to the camera-first layout that PoseTable reads.
      std::copy_n(frames[d].begin() + c * 6, 6, table.values.begin() + (c * frames.size() + d) * 6);
    }
  }
  return table;
}

// Each frame adds one to every pair of cameras that both have a pose in it, in both directions, so
// that the counts are symmetric. Three posed cameras raise six entries by one. Pairs that never
// share a frame get no entry at all.
ConnectionCounts get_connections(const PoseTable& table,
                                 const std::vector<std::string>& camera_ids) {
  ConnectionCounts counts;
  for (int d = 0; d < table.n_frames; ++d) {
    std::vector<int> posed;
    for (int c = 0; c < table.n_cameras; ++c) {
      if (table.has_pose(c, d)) posed.push_back(c);
    }
    for (std::size_t i = 0; i < posed.size(); ++i) {
      for (std::size_t j = i + 1; j < posed.size(); ++j) {
        ++counts[{camera_ids[posed[i]], camera_ids[posed[j]]}];
        ++counts[{camera_ids[posed[j]], camera_ids[posed[i]]}];
      }
    }
  }
  return counts;
}

// The shared-frame counts are the edge weights, so the tree prefers the pairs whose relative
// transform is averaged over the most frames.
SpanningTree get_calibration_graph(const PoseTable& table,
                                   const std::vector<std::string>& camera_ids) {
  return build_maximum_spanning_tree(get_connections(table, camera_ids),
                                     static_cast<int>(camera_ids.size()), camera_ids);
}

std::map<std::string, Transform> compute_camera_matrices(
    const PoseTable& table, const std::vector<std::pair<std::string, std::string>>& pairs,
    const std::vector<std::string>& camera_ids) {
  std::map<std::string, Transform> transforms;
  if (pairs.empty()) return transforms;
  // The first camera of the first pair defines the world: its transform is the identity and the
  // others are expressed relative to it.
  transforms[pairs.front().first] = Transform::Identity();
  for (const auto& [a, b] : pairs) {
    const auto found = transforms.find(a);
    if (found == transforms.end()) {
      throw ValueError(fmt::format("Camera {} must be computed before camera {}", a, b));
    }
    // With b as the left camera this maps camera a to camera b, and multiplying by the world-to-a
    // transform gives world-to-b. Hence a must already be done, and the pairs have to run outwards
    // from the first camera.
    const Transform relative =
        pairwise_transform(table, position_of(camera_ids, b), position_of(camera_ids, a));
    transforms[b] = relative * found->second;
  }
  return transforms;
}

std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>> get_initial_extrinsics(
    const PoseTable& table, const std::vector<std::string>& camera_ids) {
  const int n_cams = static_cast<int>(camera_ids.size());
  for (int c = 0; c < n_cams; ++c) {
    int posed = 0;
    for (int d = 0; d < table.n_frames; ++d) posed += table.has_pose(c, d);
    // An empty table reports 0 % instead of dividing by zero.
    const double share = table.n_frames > 0 ? 100.0 * posed / table.n_frames : 0.0;
    initial_extrinsics_logger.info("Camera {} has board poses in {}/{} frames ({:.1f}%)",
                                   camera_ids[c], posed, table.n_frames, share);
  }
  const auto tree = get_calibration_graph(table, camera_ids);
  std::string tree_text;
  for (const auto& [id, neighbours] : tree) {
    tree_text +=
        fmt::format("{}{}: {}", tree_text.empty() ? "" : ", ", id, fmt::join(neighbours, "/"));
  }
  initial_extrinsics_logger.info("Calibration graph: {}", tree_text);
  const auto pairs = find_spanning_tree_pairs(tree);
  std::string pairs_text;
  for (const auto& [a, b] : pairs) pairs_text += fmt::format("({}, {}) ", a, b);
  initial_extrinsics_logger.info("Spanning tree pairs: {}", pairs_text);
  // A tree joining N cameras has N - 1 edges, so four cameras need three pairs. Fewer means that
  // some camera shares no chain of frames with the rest and cannot be placed.
  if (static_cast<int>(pairs.size()) != n_cams - 1) {
    throw ValueError(fmt::format("Expected {} pairs, got {}. Graph may be disconnected!",
                                 n_cams - 1, pairs.size()));
  }
  const auto transforms = compute_camera_matrices(table, pairs, camera_ids);
  std::vector<Eigen::Vector3d> rvecs;
  std::vector<Eigen::Vector3d> tvecs;
  // The map is ordered by id text, so the result is gathered through `camera_ids` to line up with
  // the callers' camera order.
  for (int c = 0; c < n_cams; ++c) {
    const auto found = transforms.find(camera_ids[c]);
    if (found == transforms.end()) {
      throw ValueError(fmt::format("Missing extrinsics for camera#{}, id: {}", c, camera_ids[c]));
    }
    const auto [rvec, tvec] = get_rtvec(found->second);
    rvecs.push_back(rvec);
    tvecs.push_back(tvec);
    initial_extrinsics_logger.info("Camera {}: |rvec| = {:.4f} rad, |tvec| = {:.1f} mm",
                                   camera_ids[c], rvec.norm(), tvec.norm());
  }
  return {rvecs, tvecs};
}

// For each camera pair, summarises the reprojection errors of the points both cameras observed.
// The input is cameras × points × 2, and the point count is derived from its size.
PairErrorStatistics get_error_dict(const std::vector<double>& signed_errors, int n_cameras,
                                   int min_points) {
  const std::size_t n = n_cameras > 0 ? signed_errors.size() / (2 * n_cameras) : 0;
  auto length = [&](int c, std::size_t p) {
    return std::hypot(signed_errors[(c * n + p) * 2], signed_errors[(c * n + p) * 2 + 1]);
  };
  auto observed = [&](int c, std::size_t p) { return !std::isnan(signed_errors[(c * n + p) * 2]); };
  PairErrorStatistics statistics;
  for (int i = 0; i < n_cameras; ++i) {
    for (int j = i + 1; j < n_cameras; ++j) {
      std::vector<double> means;
      for (std::size_t p = 0; p < n; ++p) {
        // A point's error is the mean of its two pixel distances: residuals (3, 4) and (0, 1) have
        // lengths 5 and 1 and give 3.
        if (observed(i, p) && observed(j, p)) means.push_back((length(i, p) + length(j, p)) / 2.0);
      }
      // The limit itself is not enough: with `min_points` = 10 a pair needs 11 common points.
      // Pairs below that have no entry, so readers must look a pair up before using it.
      if (static_cast<int>(means.size()) <= min_points) continue;
      // `percentile` interpolates between neighbours and relies on ascending order.
      std::sort(means.begin(), means.end());
      statistics[{i, j}] = {static_cast<int>(means.size()),
                            {percentile(means, 15.0), percentile(means, 75.0)}};
    }
  }
  return statistics;
}

// Draws up to `num_samples` points for each camera pair and returns their union, so that pairs
// with few common points are still represented.
std::pair<ImagePoints, BoardObservations> resample_points(const ImagePoints& points,
                                                          const BoardObservations& board,
                                                          int num_samples, std::mt19937_64& rng) {
  std::vector<int> counts(points.n_points, 0);
  for (std::int64_t p = 0; p < points.n_points; ++p) {
    for (int c = 0; c < points.n_cameras; ++c) counts[p] += points.seen(c, p);
  }
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // The set merges points picked for several pairs and returns them in ascending order. Four
  // cameras form six pairs, so 100 samples give at most 600 points, and fewer where the picks
  // overlap.
  std::set<std::int64_t> chosen;
  std::vector<std::pair<double, std::int64_t>> scored;
  for (int i = 0; i < points.n_cameras; ++i) {
    for (int j = i + 1; j < points.n_cameras; ++j) {
      scored.clear();
      for (std::int64_t p = 0; p < points.n_points; ++p) {
        // The random part is below one, so it only shuffles points seen by equally many cameras: a
        // point with three views scores at least 3 and ranks before any with two.
        if (points.seen(i, p) && points.seen(j, p))
          scored.emplace_back(counts[p] + uniform(rng), p);
      }
      // A pair with too few common points gives all it has, and a negative request counts as zero.
      const auto take = std::min<std::size_t>(scored.size(), std::max(num_samples, 0));
      std::partial_sort(scored.begin(), scored.begin() + take, scored.end(),
                        [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t k = 0; k < take; ++k) chosen.insert(scored[k].second);
    }
  }
  const std::vector<std::int64_t> indices(chosen.begin(), chosen.end());
  return {subset_points(points, indices), subset_extra(board, indices, points.n_cameras)};
}

// Keeps the order of `indices`, which must lie inside the point range. The distance from one
// camera's block to the next shrinks to the number of indices, so each value is copied to a new
// offset.
ImagePoints subset_points(const ImagePoints& points, const std::vector<std::int64_t>& indices) {
  ImagePoints subset{points.n_cameras, static_cast<std::int64_t>(indices.size()), {}};
  subset.xy.resize(static_cast<std::size_t>(points.n_cameras) * indices.size() * 2);
  for (int c = 0; c < points.n_cameras; ++c) {
    for (std::size_t k = 0; k < indices.size(); ++k) {
      subset.xy[(c * indices.size() + k) * 2] = points.x(c, indices[k]);
      subset.xy[(c * indices.size() + k) * 2 + 1] = points.y(c, indices[k]);
    }
  }
  return subset;
}

BoardObservations subset_extra(const BoardObservations& board,
                               const std::vector<std::int64_t>& indices, int n_cameras) {
  // The old block size per camera comes from `corner_ids`, which therefore needs one entry for
  // each point in the pose arrays.
  const auto n_all = static_cast<std::int64_t>(board.corner_ids.size());
  const auto m = indices.size();
  BoardObservations subset;
  subset.object_points.resize(static_cast<Eigen::Index>(m), 3);
  subset.corner_ids.resize(m);
  subset.rotation_vectors.resize(static_cast<std::size_t>(n_cameras) * m * 3);
  subset.translation_vectors.resize(subset.rotation_vectors.size());
  // The map stays absent if the input has none. Its values are copied as they are, so after a cut
  // they may have gaps until they are ranked again.
  if (board.corner_ids_map) subset.corner_ids_map.emplace(m);
  for (std::size_t k = 0; k < m; ++k) {
    const auto p = indices[k];
    subset.object_points.row(static_cast<Eigen::Index>(k)) = board.object_points.row(p);
    subset.corner_ids[k] = board.corner_ids[p];
    if (board.corner_ids_map) (*subset.corner_ids_map)[k] = (*board.corner_ids_map)[p];
    for (int c = 0; c < n_cameras; ++c) {
      for (int a = 0; a < 3; ++a) {
        subset.rotation_vectors[(c * m + k) * 3 + a] =
            board.rotation_vectors[(c * n_all + p) * 3 + a];
        subset.translation_vectors[(c * m + k) * 3 + a] =
            board.translation_vectors[(c * n_all + p) * 3 + a];
      }
    }
  }
  return subset;
}

// Moves each point by its own rotation vector and translation, using the Rodrigues formula; all
// three inputs need the same number of rows. For r = (0, 0, pi/2) the point (1, 0, 0) turns to (0,
// 1, 0) before the translation is added.
ObjectPoints transform_points(const ObjectPoints& points, const ObjectPoints& rvecs,
                              const ObjectPoints& tvecs) {
  ObjectPoints moved(points.rows(), 3);
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const Eigen::Vector3d p = points.row(i).transpose();
    const Eigen::Vector3d r = rvecs.row(i).transpose();
    const double theta = r.norm();
    // A zero vector has no axis, and dividing by its length would give NaN. With a zero axis and
    // cos 0 = 1 the formula returns the point unrotated.
    const Eigen::Vector3d v = theta > 0.0 ? Eigen::Vector3d(r / theta) : Eigen::Vector3d::Zero();
    const Eigen::Vector3d rotated =
        p * std::cos(theta) + v.cross(p) * std::sin(theta) + v * v.dot(p) * (1.0 - std::cos(theta));
    moved.row(i) = (rotated + tvecs.row(i).transpose()).transpose();
  }
  return moved;
}

// Replaces each id by its rank among the distinct ids, so the results run from 0 without gaps and
// equal ids stay equal: 7, 3, 7, 9 becomes 1, 0, 1, 2.
std::vector<int> remap_ids(const std::vector<int>& ids) {
  std::vector<int> distinct(ids);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<int> ranks;
  ranks.reserve(ids.size());
  for (int id : ids) {
    ranks.push_back(static_cast<int>(std::lower_bound(distinct.begin(), distinct.end(), id) -
                                     distinct.begin()));
  }
  return ranks;
}

std::mt19937_64& calibration_random_generator() {
  // Seeded once, on first use, from the random device, so draws differ between runs. All callers
  // advance the same state, and threads that draw at the same time need their own locking; for
  // repeatable samples, pass a seeded generator to resample_points instead.
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace quiltra::processing
