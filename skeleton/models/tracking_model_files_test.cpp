/*
 * Loads the shipped model files and checks them against the trackers' own point lists and the
 * mappings to the canonical skeleton. Names are compared as ordered lists, since a point's place
 * in the list is also its column in the tracked data, and a swap would relabel points without any
 * error. Joint hierarchies are walked as trees, and the canonical body must also supply limb
 * ratios and mass fractions. The last test covers the error types for a missing and a malformed
 * file.
 */
#include "skeleton/models/tracking_model_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "skeleton/data_models/anatomical_structure.h"
#include "tracking/io/keypoint_schema.h"
#include "tracking/io/tracker_mapping.h"

namespace quiltra::skeleton {
namespace {

using Names = std::vector<std::string>;

Names tracked(const ModelInfo& model, const std::string& aspect) {
  return model.aspects().at(aspect).tracked_points_names;
}

Names mapping_names(std::string_view file) {
  return tracking::TrackerMapping::from_yaml(tracking::keypoint_detector_file(file))
      .canonical_names();
}

// An empty prefix returns the names unchanged, which lets the caller treat hands and other aspects
// alike.
Names with_prefix(const std::string& prefix, const Names& names) {
  Names result;
  for (const auto& name : names) result.push_back(prefix + name);
  return result;
}

// Walking from the first key reaches every joint exactly once, and every bone has a positive ratio
// when asked.
void expect_tree(const AnatomicalStructure& anatomy, bool needs_ratios) {
  // A failed ASSERT_ leaves only this function, and the calling test goes on. It has to come
  // before the optional is dereferenced.
  ASSERT_TRUE(anatomy.joint_hierarchy().has_value());
  const JointHierarchy& hierarchy = *anatomy.joint_hierarchy();
  // The first key is taken as the root, so a file has to list its root joint first. Otherwise the
  // joints above it are not reached and the last loop reports them.
  std::set<std::string> reached{hierarchy.begin()->first};
  std::vector<std::string> queue{hierarchy.begin()->first};
  while (!queue.empty()) {
    const std::string parent = queue.back();
    queue.pop_back();
    // Leaf joints appear only as children and have no entry of their own.
    if (!hierarchy.count(parent)) continue;
    for (const auto& child : hierarchy.at(parent)) {
      // A repeat means a joint with two parents or a cycle. Stopping here also keeps a cycle from
      // running forever.
      ASSERT_TRUE(reached.insert(child).second) << child << " is reached twice";
      queue.push_back(child);
      if (needs_ratios) {
        // Ratios are keyed by both ends, as in left_hip->left_knee. needs_ratios may be true only
        // for a structure that carries ratios, because the optional is dereferenced here.
        const std::string bone = parent + "->" + child;
        ASSERT_TRUE(anatomy.bone_length_ratios()->count(bone)) << bone;
        EXPECT_GT(anatomy.bone_length_ratios()->at(bone), 0.0) << bone;
      }
    }
  }
  // Joints of a second, unconnected tree are not visited by the walk, so they show up here.
  for (const auto& [parent, children] : hierarchy) EXPECT_TRUE(reached.contains(parent)) << parent;
}

TEST(TrackingModelFiles, AllSixLoadAndEveryAspectValidates) {
  for (const ModelInfo& model :
       {MediapipeModelInfo(), RTMPoseModelInfo(), CharucoBoard5x3ModelInfo(),
        CharucoBoard7x5ModelInfo(), CanonicalBodyModelInfo(), CanonicalHandModelInfo()}) {
    SCOPED_TRACE(model.name());
    for (const auto& [aspect, info] : model.aspects()) {
      const AnatomicalStructure anatomy = AnatomicalStructure::from_model_info(model, aspect);
      // Ratios are optional, but a file that gives them has to cover every bone of its hierarchy.
      if (anatomy.joint_hierarchy()) expect_tree(anatomy, anatomy.bone_length_ratios().has_value());
    }
    EXPECT_NO_THROW(model.tracked_point_slices());
  }
}

TEST(TrackingModelFiles, TrackerModelsFollowTheTrackersPointOrder) {
  const ModelInfo mediapipe = MediapipeModelInfo();
  EXPECT_EQ(mediapipe.name(), "mediapipe");
  // The tracker delivers one block of columns per aspect, so swapping the two hands here would
  // exchange left and right in the data.
  EXPECT_EQ(mediapipe.order(), (Names{"body", "right_hand", "left_hand", "face"}));
  EXPECT_EQ(tracked(mediapipe, "body"), tracking::load_point_names(tracking::keypoint_detector_file(
                                            "mediapipe/body/mediapipe_body.yaml")));
  const Names mediapipe_hand = tracking::load_point_names(
      tracking::keypoint_detector_file("mediapipe/hands/mediapipe_hand.yaml"));
  EXPECT_EQ(tracked(mediapipe, "right_hand"), mediapipe_hand);
  EXPECT_EQ(tracked(mediapipe, "left_hand"), mediapipe_hand);
  EXPECT_EQ(mediapipe_hand.front(), "wrist");
  EXPECT_EQ(tracked(mediapipe, "face"), tracking::load_point_names(tracking::keypoint_detector_file(
                                            "mediapipe/face/mediapipe_face_contour.yaml")));
  const AnatomicalStructure body = AnatomicalStructure::from_model_info(mediapipe, "body");
  EXPECT_EQ(body.virtual_marker_names(),
            (Names{"head_center", "neck_center", "trunk_center", "hips_center"}));
  // 33 tracked points plus the 4 virtual markers.
  EXPECT_EQ(body.landmark_names().size(), 37u);
  EXPECT_EQ(body.tracked_point_names().front(), "nose");
  EXPECT_EQ(body.tracked_point_names().back(), "right_foot_index");
  EXPECT_TRUE(body.center_of_mass_definitions().has_value());

  const ModelInfo rtmpose = RTMPoseModelInfo();
  EXPECT_EQ(rtmpose.name(), "rtmpose");
  Names concatenated;
  for (const std::string& aspect : rtmpose.order()) {
    // The model keeps hand names bare while the whole-body list prefixes them, so a wrist of
    // right_hand becomes right_hand_wrist. Names of other aspects go in unchanged.
    const std::string prefix = aspect.ends_with("_hand") ? aspect + "_" : "";
    for (const auto& name : with_prefix(prefix, tracked(rtmpose, aspect)))
      concatenated.push_back(name);
  }
  EXPECT_EQ(concatenated, tracking::load_wholebody_point_names(tracking::keypoint_detector_file(
                              "rtmpose/wholebody/rtmpose_wholebody.yaml")));
  EXPECT_EQ(tracked(rtmpose, "right_hand"),
            tracking::load_point_names(
                tracking::keypoint_detector_file("rtmpose/hand/rtmpose_hand.yaml")));
}

TEST(TrackingModelFiles, BoardsListTheirInnerCorners) {
  const ModelInfo small = CharucoBoard5x3ModelInfo();
  const ModelInfo large = CharucoBoard7x5ModelInfo();
  EXPECT_EQ(small.order(), (Names{"body"}));
  // A board of 5 by 3 squares has 4 × 2 inner corners, and one of 7 by 5 has 6 × 4.
  EXPECT_EQ(tracked(small, "body").size(), 8u);
  EXPECT_EQ(tracked(large, "body").size(), 24u);
  EXPECT_EQ(tracked(large, "body").front(), "CharucoCorner-0");
  EXPECT_EQ(tracked(large, "body").back(), "CharucoCorner-23");
  // The end of the range is excluded: 8 points fill columns 0 to 7.
  EXPECT_EQ(small.tracked_point_slices().at("body"), (IndexRange{0, 8}));
}

TEST(TrackingModelFiles, CanonicalModelsMatchTheTrackersCanonicalMappings) {
  const AnatomicalStructure body =
      AnatomicalStructure::from_model_info(CanonicalBodyModelInfo(), "body");
  // landmark_names covers virtual markers as well as tracked points. Both trackers have to map to
  // this one list in the same order, or their data could not share the canonical model.
  EXPECT_EQ(body.landmark_names(),
            mapping_names("rtmpose/body/rtmpose_body_to_canonical_mapping.yaml"));
  EXPECT_EQ(body.landmark_names(),
            mapping_names("mediapipe/body/mediapipe_body_to_canonical_mapping.yaml"));
  const AnatomicalStructure hand =
      AnatomicalStructure::from_model_info(CanonicalHandModelInfo(), "hand");
  EXPECT_EQ(hand.landmark_names(),
            mapping_names("rtmpose/hand/rtmpose_hand_to_canonical_mapping.yaml"));
  EXPECT_EQ(hand.landmark_names(),
            mapping_names("mediapipe/hands/mediapipe_hand_to_canonical_mapping.yaml"));

  expect_tree(body, true);
  expect_tree(hand, true);
  for (const char* side : {"left", "right"}) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"shoulder", "elbow"}, {"elbow", "wrist"}, {"hip", "knee"}, {"knee", "ankle"}}) {
      // The side is used for both ends, giving left_shoulder->left_elbow for the first pair.
      EXPECT_TRUE(
          body.bone_length_ratios()->count(fmt::format("{0}_{1}->{0}_{2}", side, from, to)));
    }
  }
  double mass = 0.0;
  Names com_segments;
  for (const auto& [segment, definition] : *body.center_of_mass_definitions()) {
    com_segments.push_back(segment);
    mass += definition.segment_com_percentage;
  }
  // The fractions add up to one, so a weighted sum of segment centres needs no further division.
  EXPECT_NEAR(mass, 1.0, 1e-9);
  for (const char* segment :
       {"head", "spine", "left_upper_arm", "left_forearm", "left_thigh", "left_shank", "left_foot",
        "right_upper_arm", "right_forearm", "right_thigh", "right_shank", "right_foot"}) {
    // Looks up the required segments instead of comparing whole lists, so the file may define
    // further ones.
    EXPECT_NE(std::find(com_segments.begin(), com_segments.end(), segment), com_segments.end())
        << segment;
  }
}

TEST(TrackingModelFiles, ReadingFailuresKeepTheirKinds) {
  EXPECT_THROW(ModelInfo::from_config_path(::testing::TempDir() + "no_such_model.yaml"),
               FileNotFoundError);
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string broken = fmt::format("{}broken_model_{}.yaml", ::testing::TempDir(), getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. The open bracket makes it invalid YAML.
  std::ofstream(broken) << "name: [unclosed\n";
  // EXPECT_ rather than ASSERT_, so that the file is removed even when the check fails.
  EXPECT_THROW(ModelInfo::from_config_path(broken), ValueError);
  std::remove(broken.c_str());
}

}  // namespace
}  // namespace quiltra::skeleton
