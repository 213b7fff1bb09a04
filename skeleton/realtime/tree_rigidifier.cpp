/*
 * Flattens a joint hierarchy into an ordered edge list once, then walks that list every frame to
 * rebuild the pose from the roots outward. The order puts the edge that first reaches a joint
 * ahead of the edges leaving it, so one pass is enough. Directions remembered per edge bridge
 * frames in which a child is not seen.
 */
#include "skeleton/realtime/tree_rigidifier.h"

#include <cmath>
#include <deque>
#include <set>

namespace quiltra::skeleton {

TreeRigidifier::TreeRigidifier(const JointHierarchy& joint_hierarchy) {
  std::set<std::string> children;
  for (const auto& [parent, kids] : joint_hierarchy) children.insert(kids.begin(), kids.end());
  for (const auto& [parent, kids] : joint_hierarchy) {
    // A root is a parent that is nobody's child.
    if (!children.contains(parent)) roots_.push_back(parent);
  }
  // Every joint joins the queue once, so the walk ends even when the hierarchy is not a tree.
  std::set<std::string> met(roots_.begin(), roots_.end());
  std::deque<std::string> queue(roots_.begin(), roots_.end());
  while (!queue.empty()) {
    const std::string parent = queue.front();
    queue.pop_front();
    const auto it = joint_hierarchy.find(parent);
    if (it == joint_hierarchy.end()) continue;
    for (const auto& child : it->second) {
      // The edge is recorded even if the child was met before; with two parents, the later edge
      // that can be placed decides the position.
      edges_.push_back(Edge{parent, child, parent + "->" + child});
      if (met.insert(child).second) queue.push_back(child);
    }
  }
  carried_.assign(edges_.size(), std::nullopt);
}

const PointMap& TreeRigidifier::rigidify(const PointMap& positions,
                                         const BoneLengthMap& bone_lengths) {
  placed_.clear();
  for (const auto& root : roots_) {
    if (const Eigen::Vector3d* observed = positions.find(root)) placed_.set(root, *observed);
  }
  for (std::size_t e = 0; e < edges_.size(); ++e) {
    const Edge& edge = edges_[e];
    const Eigen::Vector3d* parent = placed_.find(edge.parent);
    // An absent root or unusable length leaves everything that depends on it unplaced, even joints
    // observed in this frame.
    if (parent == nullptr) continue;
    const double* length = bone_lengths.find(edge.bone_key);
    if (length == nullptr || !(*length > 0.0)) continue;
    // Copied because the set() below may grow the table's storage and leave `parent` dangling.
    const Eigen::Vector3d parent_position = *parent;
    Eigen::Vector3d direction(0.0, 1.0, 0.0);
    bool observed_direction = false;
    if (const Eigen::Vector3d* child = positions.find(edge.child)) {
      // Measured from the placed parent, not the observed one, so the child is aimed at from where
      // the parent now stands.
      const Eigen::Vector3d bone = *child - parent_position;
      const double norm = bone.norm();
      // Dividing by a near-zero or non-finite norm would give a useless direction, which would
      // then be carried into later frames.
      if (std::isfinite(norm) && norm > 1e-6) {
        direction = bone / norm;
        carried_[e] = direction;
        observed_direction = true;
      }
    }
    if (!observed_direction && carried_[e]) direction = *carried_[e];
    // With the parent at the origin, a child seen at (0, 300, 400) and a length of 450, the
    // direction is (0, 0.6, 0.8) and the child lands at (0, 270, 360).
    placed_.set(edge.child, parent_position + direction * *length);
  }
  return placed_;
}

void TreeRigidifier::reset() { carried_.assign(edges_.size(), std::nullopt); }

}  // namespace quiltra::skeleton
