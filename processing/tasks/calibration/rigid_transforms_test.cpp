/*
 * Checks the pose conversions, the robust averaging and the camera graph on small inputs whose
 * results can be worked out by hand, and checks the clustering against SciPy, run as a Python
 * process. Random poses come from fixed seeds around a known pose, with planted outliers. The
 * failure cases expect ValueError, and one of them also pins the text of the message.
 */
#include "processing/tasks/calibration/rigid_transforms.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "processing/testing/python_oracle.h"
#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

Transform pose(double rx, double ry, double rz, double tx, double ty, double tz) {
  return build_transformation_matrix({rx, ry, rz}, {tx, ty, tz});
}

// The rotation angle is about 0.48 rad, well below π, so the rotation vector is unique and must
// come back the same. The translation is only copied, hence the exact comparison.
TEST(RigidTransforms, RodriguesRoundTrip) {
  const Eigen::Vector3d r(0.1, -0.4, 0.25);
  const Eigen::Vector3d t(10, 20, -30);
  const Transform m = build_transformation_matrix(r, t);
  EXPECT_TRUE((m.topLeftCorner<3, 3>().isUnitary(1e-12)));
  EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
  const auto [r2, t2] = get_rtvec(m);
  EXPECT_TRUE(r2.isApprox(r, 1e-12));
  EXPECT_EQ(t2, t);
}

// Ward clustering cut into at most max(n / 10, 3) clusters, then the most populous cluster (the
// first met on ties), as scipy computes it.
constexpr const char* kScipyClusters = R"PY(
import json, sys
import numpy as np
from scipy.cluster.hierarchy import linkage, fcluster
from scipy.spatial.transform import Rotation
data = np.array(json.load(sys.stdin))
feats = np.hstack([Rotation.from_matrix(data[:, :3, :3]).as_rotvec(), data[:, :3, 3]])
std = feats.std(axis=0)
std[std == 0] = 1.0
labels = fcluster(linkage(feats / std, method="ward"), t=max(len(feats) // 10, 3), criterion="maxclust")
counts = {l: list(labels).count(l) for l in labels}
best = max(labels, key=lambda l: (counts[l], -list(labels).index(l)))
print(json.dumps([i for i, l in enumerate(labels) if l == best]))
)PY";

// With 45 poses the limit is 45 / 10 = 4 clusters. Every sixth pose, 7 in all, gets noise fifty
// times wider than the other 38. The script prints the indices of the chosen cluster in input
// order, which is also the order select_matrices_robust keeps.
TEST(RigidTransforms, ClusterSelectionMatchesScipy) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> small(0.0, 0.01);
    std::normal_distribution<double> large(0.0, 0.5);
    std::vector<Transform> transforms;
    nlohmann::json input = nlohmann::json::array();
    for (int i = 0; i < 45; ++i) {
      const bool outlier = i % 6 == 5;
      auto& noise = outlier ? large : small;
      // C++ leaves the evaluation order of these arguments open, so a seed need not give the same
      // poses everywhere; the comparison holds because both sides receive the same matrices.
      transforms.push_back(pose(0.3 + noise(rng), -0.2 + noise(rng), 0.1 + noise(rng),
                                100 + 50 * noise(rng), -40 + 50 * noise(rng),
                                900 + 50 * noise(rng)));
      nlohmann::json rows = nlohmann::json::array();
      for (int r = 0; r < 4; ++r) {
        rows.push_back({transforms.back()(r, 0), transforms.back()(r, 1), transforms.back()(r, 2),
                        transforms.back()(r, 3)});
      }
      input.push_back(rows);
    }
    const auto expected = nlohmann::json::parse(test_rig::run_python(kScipyClusters, input.dump()));
    const auto kept = select_matrices_robust(transforms);
    ASSERT_EQ(kept.size(), expected.size()) << "seed " << seed;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      // Exact equality is right here, as selection returns the input matrices unaltered.
      EXPECT_EQ(kept[k], transforms[expected[k].get<int>()]);
    }
  }
}

TEST(RigidTransforms, RobustAverageIgnoresOutliers) {
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.005);
  const Transform truth = pose(0.2, 0.1, -0.3, 500, 0, 1200);
  std::vector<Transform> transforms;
  for (int i = 0; i < 40; ++i) {
    transforms.push_back(pose(0.2 + noise(rng), 0.1 + noise(rng), -0.3 + noise(rng),
                              500 + 100 * noise(rng), 100 * noise(rng), 1200 + 100 * noise(rng)));
  }
  // This pose has the true translation, so only its rotation can give it away.
  transforms.push_back(pose(1.5, 0.1, -0.3, 500, 0, 1200));
  // Wrong in both parts: averaged in with the 40 good poses, its translation alone would shift the
  // mean by about 26 mm, far over the 2 mm allowed below.
  transforms.push_back(pose(0.2, -1.0, 0.4, 800, 300, 200));
  const Transform average = robust_average_transforms(transforms);
  EXPECT_LT((average.topLeftCorner<3, 3>() - truth.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(),
            0.01);
  EXPECT_LT((average.col(3) - truth.col(3)).norm(), 2.0);

  // One transform passes every filter unchanged.
  EXPECT_TRUE(robust_average_transforms({truth}).isApprox(truth, 1e-12));
  EXPECT_THROW(robust_average_transforms({}), ValueError);
}

TEST(RigidTransforms, RefinementStopsOnLargeChangesAndFallsBackWhenAllAreFiltered) {
  // Three equal poses and one 100 mm away with the same rotation: the cluster keeps the three,
  // the refinement over all four would move the mean by 25 mm and is stopped.
  const Transform base = pose(0.1, 0.2, 0.3, 0, 0, 1000);
  // The limit is 3 clusters, yet the two zero-height merges tie and leave two: the three equal
  // poses and the shifted one. As the rotations agree, the first refinement keeps all four, moves
  // x from 0 to 25 mm, exceeds the limit of 10 and is discarded.
  const std::vector<Transform> shifted{base, base, base, pose(0.1, 0.2, 0.3, 100, 0, 1000)};
  EXPECT_TRUE(robust_average_transforms(shifted).isApprox(base, 1e-12));

  // Every rotation block differs from the start by more than the threshold: the best
  // max(n / 2, 3) transforms are used.
  std::vector<Transform> far{pose(1.0, 0, 0, 1, 0, 0), pose(1.1, 0, 0, 2, 0, 0),
                             pose(1.2, 0, 0, 3, 0, 0), pose(2.5, 0, 0, 4, 0, 0)};
  // Measured from the identity, the errors are about 0.84, 0.89, 0.93 and 1.80, all above 0.1.
  // With n = 4 the fallback takes max(2, 3) = 3 poses, which leaves out the 2.5 rad one.
  const Transform mean = mean_transform_robust(far, Transform::Identity(), 0.1, 1, 0.001);
  EXPECT_TRUE(mean.isApprox(mean_transform({far[0], far[1], far[2]}), 1e-12));
  EXPECT_THROW(mean_transform_robust({}, Transform::Identity()), ValueError);
}

TEST(SpanningTree, KeepsTheHeaviestEdges) {
  const ConnectionCounts counts{{{"A", "B"}, 50}, {{"B", "A"}, 50}, {{"B", "C"}, 40},
                                {{"C", "B"}, 40}, {{"A", "C"}, 10}, {{"C", "A"}, 10}};
  // A–B with 50 is chosen first, then B–C with 40; A–C is dropped because both ends are already
  // connected.
  const auto tree = build_maximum_spanning_tree(counts, 3, {"A", "B", "C"});
  ASSERT_EQ(tree.size(), 3u);
  const std::string root = tree.begin()->first;
  // Both directions of A–B have the same count, so the test accepts either end as the root. The
  // second pair is B to C in both cases.
  EXPECT_TRUE(root == "A" || root == "B");
  EXPECT_EQ(tree.at("C"), std::vector<std::string>{"B"});
  const auto pairs = find_spanning_tree_pairs(tree);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, root);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"B", "C"}));
  const auto from_c = find_spanning_tree_pairs(tree, std::string("C"));
  EXPECT_EQ(from_c.front(), (std::pair<std::string, std::string>{"C", "B"}));
}

TEST(SpanningTree, DisconnectedCamerasFailWithTheComponentMap) {
  // C shares no frames, so after the A–B edge no candidate is left for the second of the two edges
  // needed.
  const ConnectionCounts counts{{{"A", "B"}, 5}, {{"B", "A"}, 5}};
  try {
    build_maximum_spanning_tree(counts, 3, {"A", "B", "C"});
    FAIL();
  } catch (const ValueError& e) {
    const std::string message = e.what();
    // The label given to A is left open, since it depends on which way the two components were
    // merged.
    EXPECT_EQ(message.rfind("Cannot build connected calibration graph. Some cameras have no shared "
                            "board observations. Component map: {'A': ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("'C': 'C'}"), std::string::npos) << message;
  }
  // A single camera needs no edges, so an empty tree is valid here; walking an empty tree without
  // a root is the error.
  EXPECT_TRUE(build_maximum_spanning_tree({}, 1, {"A"}).empty());
  EXPECT_THROW(find_spanning_tree_pairs(SpanningTree{}), ValueError);
}

}  // namespace
}  // namespace quiltra::processing
