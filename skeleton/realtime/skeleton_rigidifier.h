#pragma once
// The live rigid skeleton: body and both hands mapped onto the canonical body and hand models, each
// bone at the median of its lengths over a rolling window (seeded from the body height), placed by
// one forward pass from the roots of each joint tree. One instance per detector type; allocation
// free per frame after warm-up.

#include <string>
#include <string_view>

#include "skeleton/realtime/landmark_mapping.h"
#include "skeleton/realtime/rolling_bone_lengths.h"
#include "skeleton/realtime/tree_rigidifier.h"

namespace quiltra::skeleton {

struct RigidifyResult {
  PointMap body_positions;       // canonical body landmark names
  PointMap left_hand_positions;  // the detector's side-prefixed hand point names
  PointMap right_hand_positions;
};

class RealtimeSkeletonRigidifier {
 public:
  // Loads the canonical body and hand models and the detector's mapping files ("rtmpose" or
  // "mediapipe"). ValueError when a model lacks its joint hierarchy or a bone lacks a positive
  // bone-length ratio; loader failures pass through.
  static RealtimeSkeletonRigidifier create(std::string_view detector_type = "rtmpose",
                                           double height_mm = 1750.0, double window_s = 10.0);

  // `tracker_positions`: this frame's points under the detector's names (predicted ones included);
  // `measured`: the ones really observed, which alone teach bone lengths; `t` in seconds, never
  // going back. The result stays valid until the next call.
  const RigidifyResult& rigidify_frame(const PointMap& tracker_positions, const PointMap& measured,
                                       double t);
  // Forgets learned lengths and carried directions of all three trees.
  void reset();

  const BoneLengthMap& body_bone_lengths() const { return body_lengths_.lengths(); }
  const BoneLengthMap& right_hand_bone_lengths() const { return right_hand_lengths_.lengths(); }
  const BoneLengthMap& left_hand_bone_lengths() const { return left_hand_lengths_.lengths(); }
  double height_mm() const { return height_mm_; }

 private:
  struct Side {
    LandmarkMapping mapping;
    NamedTable<std::string> tracker_name;  // canonical hand landmark -> tracker point name
  };

  RealtimeSkeletonRigidifier(LandmarkMapping body_mapping, Side right, Side left,
                             const JointHierarchy& body_hierarchy,
                             const JointHierarchy& hand_hierarchy,
                             const OrderedMap<double>& body_seeds,
                             const OrderedMap<double>& hand_seeds, double height_mm,
                             double window_s);

  void rigidify_hand(const Side& side, RollingBoneLengths& lengths, TreeRigidifier& tree,
                     const PointMap& tracker_positions, const PointMap& measured, double t,
                     PointMap& out);

  LandmarkMapping body_mapping_;
  Side right_;
  Side left_;
  TreeRigidifier body_tree_;
  TreeRigidifier right_hand_tree_;
  TreeRigidifier left_hand_tree_;
  RollingBoneLengths body_lengths_;
  RollingBoneLengths right_hand_lengths_;
  RollingBoneLengths left_hand_lengths_;
  double height_mm_;
  // Reused per frame.
  PointMap mapped_;
  PointMap mapped_measured_;
  RigidifyResult result_;
};

}  // namespace quiltra::skeleton
