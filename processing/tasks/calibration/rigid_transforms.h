#pragma once
// Rigid transforms as 4 × 4 homogeneous matrices [R t; 0 0 0 1] (t in mm), their robust averaging
// over many noisy estimates, and the camera graph: a maximum spanning tree over shared-frame counts
// and its breadth-first edge list. Shared by both calibration solvers.

#include <Eigen/Core>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

using Transform = Eigen::Matrix4d;

// Rodrigues rotation vector and translation → transform.
Transform build_transformation_matrix(const Eigen::Vector3d& rvec, const Eigen::Vector3d& tvec);
// Transform → (Rodrigues vector, translation).
std::pair<Eigen::Vector3d, Eigen::Vector3d> get_rtvec(const Transform& transform);

// The transforms of the most populous Ward cluster (all of them when there are 3 or fewer), in
// input order; features are the Rodrigues vector and translation, each column scaled by its
// population standard deviation; at most max(n / 10, 3) clusters.
std::vector<Transform> select_matrices_robust(const std::vector<Transform>& transforms);
// Component-wise mean of the Rodrigues vectors and of the translations.
Transform mean_transform(const std::vector<Transform>& transforms);
// Iteratively re-estimated mean of the transforms whose rotation block lies within
// `error_threshold` (largest absolute entry difference) of the current estimate.
Transform mean_transform_robust(const std::vector<Transform>& transforms, const Transform& initial,
                                double error_threshold = 0.3, int max_iterations = 5,
                                double convergence_threshold = 0.001);
// Cluster selection, then refinement at thresholds 0.5, 0.3, 0.15, 0.1 over all transforms.
Transform robust_average_transforms(const std::vector<Transform>& transforms);

// Frames shared by two cameras; both directions present with the same count.
using ConnectionCounts = std::map<std::pair<std::string, std::string>, int>;
// Camera id → neighbouring ids, keys and lists in insertion order.
using SpanningTree = tracking::OrderedMap<std::vector<std::string>>;

// Greedy (Kruskal-like) maximum spanning tree; ValueError "Cannot build connected calibration
// graph. …" when the cameras are not all connected.
SpanningTree build_maximum_spanning_tree(const ConnectionCounts& connections, int n_nodes,
                                         const std::vector<std::string>& node_ids);
// (parent, child) pairs in breadth-first order from `root` (default: the tree's first key).
std::vector<std::pair<std::string, std::string>> find_spanning_tree_pairs(
    const SpanningTree& tree, const std::optional<std::string>& root = std::nullopt);

}  // namespace quiltra::processing
