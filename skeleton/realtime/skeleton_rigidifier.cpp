/*
 * Turns a detector's points into a skeleton with steady bone lengths. Setup loads the models and
 * mappings and derives seed lengths; after that, each frame runs the same sequence for the body
 * and then each hand: map the measured points, learn lengths, map all the points, and place the
 * joints. The three parts have their own trees and length windows but share two mapping buffers,
 * so they must run one after another.
 */
#include "skeleton/realtime/skeleton_rigidifier.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/models/tracking_model_files.h"

namespace quiltra::skeleton {
namespace {

// Bone key -> ratio × height, walking the hierarchy's parents in key order and their children in
// list order.
OrderedMap<double> seed_lengths(const AnatomicalStructure& anatomy, double height_mm) {
  const auto& ratios = anatomy.bone_length_ratios();
  if (!ratios || ratios->empty()) {
    throw ValueError(
        "Canonical model has no bone_length_ratios — cannot seed bone lengths. Are the skeleton "
        "library and its data files (skeleton/models/tracker_info) installed?");
  }
  OrderedMap<double> seeds;
  // The hierarchy is dereferenced unchecked; the anatomies passed in come from with_hierarchy,
  // which has already refused a missing one.
  for (const auto& [parent, children] : *anatomy.joint_hierarchy()) {
    for (const auto& child : children) {
      const std::string key = parent + "->" + child;
      const auto it = ratios->find(key);
      // The negated test also refuses a NaN ratio.
      if (it == ratios->end() || !(it->second > 0.0)) {
        throw ValueError(fmt::format(
            "No positive bone-length ratio for '{}' in the canonical model — every bone needs one.",
            key));
      }
      // A ratio of 0.25 at a height of 1750 mm seeds the bone with 437.5 mm.
      seeds[key] = it->second * height_mm;
    }
  }
  return seeds;
}

// Loads one aspect of a model and throws the given message when its hierarchy is absent or empty,
// so callers can dereference it.
AnatomicalStructure with_hierarchy(const ModelInfo& model, const std::string& aspect,
                                   const char* missing_message) {
  AnatomicalStructure anatomy = AnatomicalStructure::from_model_info(model, aspect);
  if (!anatomy.joint_hierarchy() || anatomy.joint_hierarchy()->empty())
    throw ValueError(missing_message);
  return anatomy;
}

}  // namespace

RealtimeSkeletonRigidifier RealtimeSkeletonRigidifier::create(std::string_view detector_type,
                                                              double height_mm, double window_s) {
  const AnatomicalStructure body = with_hierarchy(CanonicalBodyModelInfo(), "body",
                                                  "Canonical body model has no joint_hierarchy");
  const AnatomicalStructure hand = with_hierarchy(CanonicalHandModelInfo(), "hand",
                                                  "Canonical hand model has no joint_hierarchy");
  LandmarkMapping body_mapping(
      tracking::TrackerMapping::from_yaml(body_mapping_file(detector_type)));
  const std::filesystem::path hand_file = hand_mapping_file(detector_type);
  // Both sides read the same hand file and differ only in the prefix, which is also put before the
  // names used to report the results.
  auto make_side = [&](const std::string& side) {
    const std::string prefix = side + "_hand_";
    const tracking::TrackerMapping mapping = tracking::TrackerMapping::from_yaml(hand_file, prefix);
    Side result{LandmarkMapping(mapping), {}};
    for (const auto& [canonical, entry] : mapping.entries()) {
      // Hand files name one tracker point per landmark; other forms have no single tracker name.
      if (const auto* copy = std::get_if<tracking::TrackerMapping::Copy>(&entry)) {
        // With the prefix "right_hand_", a tracker point "thumb_tip" is reported as
        // "right_hand_thumb_tip".
        result.tracker_name.set(canonical, prefix + *copy);
      }
    }
    return result;
  };
  Side right = make_side("right");
  Side left = make_side("left");
  // One hand hierarchy and one set of hand seeds serve both sides; the constructor builds a
  // separate tree and length window for each from them.
  return RealtimeSkeletonRigidifier(std::move(body_mapping), std::move(right), std::move(left),
                                    *body.joint_hierarchy(), *hand.joint_hierarchy(),
                                    seed_lengths(body, height_mm), seed_lengths(hand, height_mm),
                                    height_mm, window_s);
}

RealtimeSkeletonRigidifier::RealtimeSkeletonRigidifier(
    LandmarkMapping body_mapping, Side right, Side left, const JointHierarchy& body_hierarchy,
    const JointHierarchy& hand_hierarchy, const OrderedMap<double>& body_seeds,
    const OrderedMap<double>& hand_seeds, double height_mm, double window_s)
    : body_mapping_(std::move(body_mapping)),
      right_(std::move(right)),
      left_(std::move(left)),
      body_tree_(body_hierarchy),
      right_hand_tree_(hand_hierarchy),
      left_hand_tree_(hand_hierarchy),
      body_lengths_(body_seeds, window_s),
      right_hand_lengths_(hand_seeds, window_s),
      left_hand_lengths_(hand_seeds, window_s),
      height_mm_(height_mm) {}

const RigidifyResult& RealtimeSkeletonRigidifier::rigidify_frame(const PointMap& tracker_positions,
                                                                 const PointMap& measured,
                                                                 double t) {
  // Lengths are learned from measured points only, and before placement, so this frame's own
  // measurements already count in the lengths used below. Predicted points influence directions
  // but never lengths.
  body_mapping_.apply(measured, mapped_measured_);
  body_lengths_.update(mapped_measured_, t);
  body_mapping_.apply(tracker_positions, mapped_);
  result_.body_positions.clear();
  // The tree returns its own working table, which is copied here under canonical names; the hands
  // are renamed to tracker names instead.
  for (const auto& [name, position] : body_tree_.rigidify(mapped_, body_lengths_.lengths())) {
    result_.body_positions.set(name, position);
  }
  rigidify_hand(right_, right_hand_lengths_, right_hand_tree_, tracker_positions, measured, t,
                result_.right_hand_positions);
  rigidify_hand(left_, left_hand_lengths_, left_hand_tree_, tracker_positions, measured, t,
                result_.left_hand_positions);
  return result_;
}

// Repeats the body's sequence for one hand. It overwrites both shared mapping buffers, which is
// fine because the previous part has already copied its positions into the result.
void RealtimeSkeletonRigidifier::rigidify_hand(const Side& side, RollingBoneLengths& lengths,
                                               TreeRigidifier& tree,
                                               const PointMap& tracker_positions,
                                               const PointMap& measured, double t, PointMap& out) {
  side.mapping.apply(measured, mapped_measured_);
  lengths.update(mapped_measured_, t);
  side.mapping.apply(tracker_positions, mapped_);
  out.clear();
  for (const auto& [canonical, position] : tree.rigidify(mapped_, lengths.lengths())) {
    // Canonical landmarks without a single tracker point are still placed, so their children can
    // be reached, but they are left out of the output.
    if (const std::string* tracker_name = side.tracker_name.find(canonical)) {
      out.set(*tracker_name, position);
    }
  }
}

// Lengths return to their seeds at once, so the bone length accessors show seeds even before the
// next frame. Mappings and tree structure stay.
void RealtimeSkeletonRigidifier::reset() {
  body_lengths_.reset();
  right_hand_lengths_.reset();
  left_hand_lengths_.reset();
  body_tree_.reset();
  right_hand_tree_.reset();
  left_hand_tree_.reset();
}

}  // namespace quiltra::skeleton
