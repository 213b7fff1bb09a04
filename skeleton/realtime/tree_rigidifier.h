#pragma once
// One forward pass over a joint tree that places every child joint at its bone's length along the
// observed direction from its already placed parent. Roots stay where they are observed; a missing
// child keeps its bone's last good direction (or hangs along +y before the bone was ever seen).

#include <optional>
#include <string>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/realtime/rolling_bone_lengths.h"

namespace quiltra::skeleton {

class TreeRigidifier {
 public:
  explicit TreeRigidifier(const JointHierarchy& joint_hierarchy);

  // Every joint reached from a root present in `positions` (this frame's observed joints), placed
  // with `bone_lengths` (bone key -> mm; a bone without a length above 0 is not placed through).
  // The result stays valid until the next call.
  const PointMap& rigidify(const PointMap& positions, const BoneLengthMap& bone_lengths);
  // Forgets every carried direction.
  void reset();

  const std::vector<std::string>& roots() const { return roots_; }
  struct Edge {
    std::string parent;
    std::string child;
    std::string bone_key;
  };
  const std::vector<Edge>& edges() const { return edges_; }

 private:
  std::vector<std::string> roots_;
  std::vector<Edge> edges_;                              // breadth first from all roots at once
  std::vector<std::optional<Eigen::Vector3d>> carried_;  // per edge's bone
  PointMap placed_;
};

}  // namespace quiltra::skeleton
