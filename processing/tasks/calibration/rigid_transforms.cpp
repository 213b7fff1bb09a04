/*
 * Reduces many noisy estimates of one rigid transform to a single robust one, and picks from
 * shared-frame counts the camera pairs that connect all cameras. Averaging is driven by
 * robust_average_transforms: clustering chooses a starting group, its mean becomes the first
 * estimate, and thresholded passes refine that over the whole input. Means are taken on rotation
 * vectors and translations, so matrices pass through get_rtvec and are rebuilt by
 * build_transformation_matrix. For the graph, build_maximum_spanning_tree yields neighbour lists
 * that find_spanning_tree_pairs then walks from a root. Averaging an empty list or failing to
 * connect the cameras raises ValueError.
 */
#include "processing/tasks/calibration/rigid_transforms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <opencv2/calib3d.hpp>
#include <set>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

auto& rigid_transforms_logger = runtime::get_logger("processing.calibration.rigid_transforms");

std::string vector_text(const Eigen::Vector3d& v) {
  return fmt::format("[{}, {}, {}]", runtime::py_float_repr(v[0]), runtime::py_float_repr(v[1]),
                     runtime::py_float_repr(v[2]));
}

// Rotation entries of two rigid transforms differ by at most 2, so a larger result can only come
// from the translation, in mm.
double largest_change(const Transform& a, const Transform& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

// Flat clusters (labels per input) of Ward's agglomerative clustering cut into at most
// `max_clusters` clusters, as a dendrogram cut at the lowest height that leaves no more clusters.
std::vector<int> ward_clusters(const std::vector<Eigen::Matrix<double, 6, 1>>& features,
                               int max_clusters) {
  const int n = static_cast<int>(features.size());
  // The full matrix is kept symmetric. A merged cluster lives on in the slot of its
  // lowest-numbered member.
  std::vector<double> distance(static_cast<std::size_t>(n) * n);
  auto d = [&](int i, int j) -> double& { return distance[static_cast<std::size_t>(i) * n + j]; };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) d(i, j) = (features[i] - features[j]).norm();
  }
  // Nearest-neighbour chain: Ward's linkage is reducible, so the merges equal the greedy ones.
  std::vector<int> size(n, 1);
  std::vector<bool> active(n, true);
  struct Merge {
    int a, b;
    double height;
  };
  std::vector<Merge> merges;
  std::vector<int> chain;
  int remaining = n;
  // The chain grows to the nearest active neighbour of its last cluster until the last two are
  // each other's nearest. Those two merge, and the rest of the chain stays valid for the next
  // step.
  while (remaining > 1) {
    if (chain.empty()) {
      chain.push_back(
          static_cast<int>(std::find(active.begin(), active.end(), true) - active.begin()));
    }
    const int a = chain.back();
    const int previous = chain.size() >= 2 ? chain[chain.size() - 2] : -1;
    int b = previous;
    // Starting from the previous link and comparing strictly lets that link win ties; otherwise
    // equal distances, as among identical poses, could lead the chain round in a circle.
    double best = previous >= 0 ? d(a, previous) : std::numeric_limits<double>::infinity();
    for (int k = 0; k < n; ++k) {
      if (!active[k] || k == a) continue;
      if (d(a, k) < best) {
        best = d(a, k);
        b = k;
      }
    }
    if (b != previous) {
      chain.push_back(b);
      continue;
    }
    chain.pop_back();
    chain.pop_back();
    const int keep = std::min(a, b);
    const int drop = std::max(a, b);
    const double dab = d(a, b);
    for (int k = 0; k < n; ++k) {
      if (!active[k] || k == a || k == b) continue;
      const double nk = size[k];
      // Lance-Williams update for Ward's linkage. It needs the sizes from before the merge, so
      // size[keep] changes only after this loop. For three single poses with dab = 0 and both
      // other distances 3, the result is sqrt((2·9 + 2·9) / 3) ≈ 3.46.
      const double value = std::sqrt(((nk + size[a]) * d(a, k) * d(a, k) +
                                      (nk + size[b]) * d(b, k) * d(b, k) - nk * dab * dab) /
                                     (nk + size[a] + size[b]));
      d(keep, k) = value;
      d(k, keep) = value;
    }
    size[keep] = size[a] + size[b];
    active[drop] = false;
    merges.push_back({keep, drop, dab});
    --remaining;
  }
  // The chain finds merges out of height order, but the cut below needs them ascending.
  std::stable_sort(merges.begin(), merges.end(),
                   [](const Merge& x, const Merge& y) { return x.height < y.height; });
  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  const int needed = n - max_clusters;
  if (needed > 0) {
    // Merges tied with the cut height are applied too, so fewer than max_clusters clusters can
    // remain. With n = 4, a limit of 3 and heights 0, 0 and 2.83, needed is 1 and the cut is 0:
    // both zero merges apply and two clusters are left.
    const double cut = merges[needed - 1].height;
    for (const auto& merge : merges) {
      if (merge.height > cut) break;
      parent[find(merge.a)] = find(merge.b);
    }
  }
  std::vector<int> labels(n);
  // A label is the index of some member, not a consecutive number; only equality between labels
  // carries meaning.
  for (int i = 0; i < n; ++i) labels[i] = find(i);
  return labels;
}

}  // namespace

Transform build_transformation_matrix(const Eigen::Vector3d& rvec, const Eigen::Vector3d& tvec) {
  cv::Matx33d rotation;
  cv::Rodrigues(cv::Vec3d(rvec[0], rvec[1], rvec[2]), rotation);
  // The identity supplies the bottom row 0 0 0 1, which the loop leaves alone.
  Transform transform = Transform::Identity();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) transform(i, j) = rotation(i, j);
    transform(i, 3) = tvec[i];
  }
  return transform;
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> get_rtvec(const Transform& transform) {
  cv::Matx33d rotation;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rotation(i, j) = transform(i, j);
  }
  cv::Vec3d rvec;
  cv::Rodrigues(rotation, rvec);
  return {Eigen::Vector3d(rvec[0], rvec[1], rvec[2]), transform.block<3, 1>(0, 3)};
}

std::vector<Transform> select_matrices_robust(const std::vector<Transform>& transforms) {
  const int n = static_cast<int>(transforms.size());
  // With three or fewer inputs the limit of three clusters would force no merge, and distinct
  // poses would each stand alone, leaving just the first one selected.
  if (n <= 3) return transforms;
  std::vector<Eigen::Matrix<double, 6, 1>> features(n);
  for (int i = 0; i < n; ++i) {
    const auto [rvec, tvec] = get_rtvec(transforms[i]);
    features[i] << rvec, tvec;
    // NaN never compares as smaller, so ward_clusters could find no neighbour to extend its chain
    // with.
    if (features[i].hasNaN()) throw ValueError("NaN in the board poses handed to clustering");
  }
  // Scaling makes radians and millimetres comparable. The mean is not subtracted because a common
  // shift cancels in the distances.
  for (int column = 0; column < 6; ++column) {
    double mean = 0.0;
    for (const auto& f : features) mean += f[column];
    mean /= n;
    double variance = 0.0;
    for (const auto& f : features) variance += (f[column] - mean) * (f[column] - mean);
    const double deviation = std::sqrt(variance / n);
    // A constant column adds nothing to any distance, and dividing by zero would turn it into NaN
    // or infinity.
    if (deviation == 0.0) continue;
    for (auto& f : features) f[column] /= deviation;
  }
  // 45 transforms allow 4 clusters, 20 allow 3.
  const auto labels = ward_clusters(features, std::max(n / 10, 3));
  // The most populous cluster; between equal sizes, the one met first in input order.
  std::map<int, int> counts;
  for (int label : labels) ++counts[label];
  int chosen = labels[0];
  for (int label : labels) {
    if (counts[label] > counts[chosen]) chosen = label;
  }
  std::vector<Transform> kept;
  for (int i = 0; i < n; ++i) {
    if (labels[i] == chosen) kept.push_back(transforms[i]);
  }
  return kept;
}

Transform mean_transform(const std::vector<Transform>& transforms) {
  if (transforms.empty()) throw ValueError("Cannot compute mean transform from empty list");
  // Averaging rotation vectors approximates a mean rotation when the inputs lie close together,
  // hence the filtering done before most calls.
  Eigen::Vector3d rvec = Eigen::Vector3d::Zero();
  Eigen::Vector3d tvec = Eigen::Vector3d::Zero();
  for (const auto& transform : transforms) {
    const auto [r, t] = get_rtvec(transform);
    rvec += r;
    tvec += t;
  }
  rvec /= static_cast<double>(transforms.size());
  tvec /= static_cast<double>(transforms.size());
  if (rvec.hasNaN()) throw ValueError("NaN in mean rvec: " + vector_text(rvec));
  if (tvec.hasNaN()) throw ValueError("NaN in mean tvec: " + vector_text(tvec));
  return build_transformation_matrix(rvec, tvec);
}

Transform mean_transform_robust(const std::vector<Transform>& transforms, const Transform& initial,
                                double error_threshold, int max_iterations,
                                double convergence_threshold) {
  if (transforms.empty()) throw ValueError("Cannot compute robust mean from empty list");
  Transform current = initial;
  const int n = static_cast<int>(transforms.size());
  std::vector<double> errors(n);
  // Every pass filters the full input again, so a transform dropped earlier can return once the
  // estimate has moved. Only the rotation decides; an odd translation alone does not exclude a
  // transform.
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    std::vector<Transform> kept;
    for (int i = 0; i < n; ++i) {
      errors[i] =
          (transforms[i].block<3, 3>(0, 0) - current.block<3, 3>(0, 0)).cwiseAbs().maxCoeff();
      if (errors[i] < error_threshold) kept.push_back(transforms[i]);
    }
    if (kept.empty()) {
      std::vector<int> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](int a, int b) { return errors[a] < errors[b]; });
      // Takes the better half but at least three, capped at n: 10 inputs give 5, 4 give 3, 2 give
      // 2.
      const int count = std::min(n, std::max(n / 2, 3));
      for (int k = 0; k < count; ++k) kept.push_back(transforms[order[k]]);
      rigid_transforms_logger.warning(
          "All matrices filtered at threshold {}. Using {} best matrices as fallback.",
          runtime::py_float_repr(error_threshold), count);
    }
    const Transform next = mean_transform(kept);
    const double change = largest_change(next, current);
    current = next;
    if (change < convergence_threshold) break;
  }
  return current;
}

Transform robust_average_transforms(const std::vector<Transform>& transforms) {
  if (transforms.empty()) throw ValueError("No transforms to average");
  Transform current = mean_transform(select_matrices_robust(transforms));
  // Loose thresholds come first so that a rough starting estimate does not reject good transforms.
  for (const double threshold : {0.5, 0.3, 0.15, 0.1}) {
    const Transform refined = mean_transform_robust(transforms, current, threshold, 3, 0.001);
    const double change = largest_change(refined, current);
    // The limit is in effect 10 mm of translation. The refined result is discarded and the last
    // accepted estimate returned.
    if (change > 10.0) {
      rigid_transforms_logger.warning(
          "Large transform change ({:.2f}) at threshold {}, stopping refinement", change,
          runtime::py_float_repr(threshold));
      break;
    }
    current = refined;
  }
  return current;
}

SpanningTree build_maximum_spanning_tree(const ConnectionCounts& connections, int n_nodes,
                                         const std::vector<std::string>& node_ids) {
  tracking::OrderedMap<std::string> component;
  for (const auto& id : node_ids) component[id] = id;
  std::vector<std::pair<std::pair<std::string, std::string>, int>> candidates(connections.begin(),
                                                                              connections.end());
  SpanningTree tree;
  // Joining n_nodes cameras takes n_nodes - 1 edges; running out of candidates earlier means some
  // group cannot be reached.
  for (int edge = 0; edge < n_nodes - 1; ++edge) {
    if (candidates.empty()) {
      nlohmann::ordered_json map = nlohmann::ordered_json::object();
      for (const auto& [id, label] : component) map[id] = label;
      throw ValueError(
          "Cannot build connected calibration graph. Some cameras have no shared board "
          "observations. Component map: " +
          runtime::py_repr(map));
    }
    // On equal counts the first candidate in map order wins, so A–B is taken before B–A.
    const auto best =
        std::max_element(candidates.begin(), candidates.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    const auto [a, b] = best->first;
    tree[a].push_back(b);
    tree[b].push_back(a);
    // Both labels are copied because the loop below overwrites component[a] while still comparing
    // against it.
    const std::string from = component[a];
    const std::string to = component[b];
    for (auto& [id, label] : component) {
      if (label == from) label = to;
    }
    // Drops pairs now inside one component, including the reverse of the chosen pair, so each
    // later edge joins two separate components.
    std::erase_if(candidates, [&](const auto& candidate) {
      return component[candidate.first.first] == component[candidate.first.second];
    });
  }
  return tree;
}

std::vector<std::pair<std::string, std::string>> find_spanning_tree_pairs(
    const SpanningTree& tree, const std::optional<std::string>& root) {
  if (!root && tree.empty()) {
    throw ValueError(
        "The camera graph is empty: calibration needs at least two cameras that see the board "
        "together");
  }
  // The first key is an end of the heaviest edge, since that edge was inserted first.
  const std::string start = root ? *root : tree.begin()->first;
  std::set<std::string> visited{start};
  std::deque<std::string> queue{start};
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!queue.empty()) {
    const std::string node = queue.front();
    queue.pop_front();
    const auto found = tree.find(node);
    // A given root that is absent from the tree yields an empty list, not an error.
    if (found == tree.end()) continue;
    for (const auto& neighbour : found->second) {
      // The insert succeeds only on a first visit, so a camera becomes a child once, and a parent
      // other than the root has already appeared as a child.
      if (visited.insert(neighbour).second) {
        queue.push_back(neighbour);
        pairs.emplace_back(node, neighbour);
      }
    }
  }
  return pairs;
}

}  // namespace quiltra::processing
