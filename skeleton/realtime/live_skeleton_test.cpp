/*
 * Exercises the live skeleton stages on small hand-made trees and on synthetic detector frames.
 * Tracker-named points are mapped to canonical names, placed at measured or seeded bone lengths,
 * and fed to the centre of mass. The bone lengths, the rigidifiers and the extrapolated centre
 * carry state between calls, so frames within a test depend on the ones before. The global
 * operator new is replaced for the whole program, which lets the last test prove that a warmed-up
 * frame allocates nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "skeleton/realtime/center_of_mass.h"
#include "skeleton/realtime/one_euro_filter.h"
#include "skeleton/realtime/point_gate.h"
#include "skeleton/realtime/rolling_bone_lengths.h"
#include "skeleton/realtime/skeleton_rigidifier.h"
#include "skeleton/realtime/tree_rigidifier.h"
#include "skeleton/test_support.h"
#include "skeleton/testing/point_maps.h"
#include "tracking/io/keypoint_schema.h"

// Every allocation of this test program is counted, so a test can show that a stretch of code
// allocates nothing.
namespace {
// Atomic because operator new may be called from any thread. The replacements below must stay at
// global scope: the language does not allow them inside a namespace.
std::atomic<long> allocations{0};
}  // namespace
void* operator new(std::size_t size) {
  ++allocations;
  // malloc may return null for a size of 0, while operator new must not, so one byte is requested
  // instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The memory came from malloc, so both forms of delete have to give it back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quiltra::skeleton {
namespace {

using testing::message_of;
using runtime::NaN;

// Builds the seed table for RollingBoneLengths. A key has to contain an arrow, since it is split
// there into the two endpoint names.
OrderedMap<double> seeds(std::initializer_list<std::pair<const char*, double>> items) {
  OrderedMap<double> map;
  for (const auto& [key, value] : items) map.emplace(key, double{value});
  return map;
}

using test_support::points;

TEST(RollingBoneLengths, TakesTheMedianOfTheWindowOrTheSeed) {
  RollingBoneLengths bones(seeds({{"a->b", 100.0}, {"b->c", 40.0}}), 2.0);
  EXPECT_EQ(*bones.lengths().find("a->b"), 100.0);
  const Eigen::Vector3d a(0, 0, 0);
  bones.update(points({{"a", a}, {"b", {10, 0, 0}}}), 0.0);
  bones.update(points({{"a", a}, {"b", {20, 0, 0}}}), 1.0);
  EXPECT_EQ(*bones.lengths().find("a->b"), 15.0) << "even count: mean of the middle two";
  // The window now spans 0.0 to 2.0 and holds 10, 20 and 60, so the median is 20; without the
  // sample on its edge it would be 40. b and c share a point, so b->c stays on its seed.
  bones.update(points({{"a", a}, {"b", {60, 0, 0}}, {"c", {60, 0, 0}}}), 2.0);
  EXPECT_EQ(*bones.lengths().find("a->b"), 20.0) << "the sample exactly one window old stays";
  EXPECT_EQ(*bones.lengths().find("b->c"), 40.0) << "a zero length adds no sample";
  // An empty frame still moves the clock: at 3.5 the window starts at 1.5, which leaves just the
  // 60 taken at 2.0. At 6.0 it starts at 4.0 and holds nothing.
  bones.update(PointMap{}, 3.5);
  EXPECT_EQ(*bones.lengths().find("a->b"), 60.0) << "older samples leave the window";
  bones.update(PointMap{}, 6.0);
  EXPECT_EQ(*bones.lengths().find("a->b"), 100.0) << "unseen for a whole window: the seed again";
  // The 30 is recorded so that reset has a sample to drop; getting 100 afterwards shows that the
  // samples went and the seeds stayed.
  bones.update(points({{"a", a}, {"b", {30, 0, 0}}}), 7.0);
  bones.reset();
  EXPECT_EQ(*bones.lengths().find("a->b"), 100.0);
  EXPECT_EQ(bones.endpoints().at("b->c"), (std::pair<std::string, std::string>{"b", "c"}));
  EXPECT_THROW(RollingBoneLengths(seeds({{"ab", 1.0}}), 1.0), ValueError);
}

// Three joints in a line. b has no entry of its own: a leaf appears just as someone's child.
JointHierarchy chain() {
  JointHierarchy hierarchy;
  hierarchy.emplace("root", std::vector<std::string>{"a"});
  hierarchy.emplace("a", std::vector<std::string>{"b"});
  return hierarchy;
}

TEST(TreeRigidifier, PlacesChildrenAlongObservedOrCarriedDirections) {
  TreeRigidifier tree(chain());
  BoneLengthMap lengths;
  lengths.set("root->a", 100.0);
  lengths.set("a->b", 50.0);
  // The observed bones are 200 and 60 long, but the table says 100 and 50. a is pulled in to z =
  // 100, and b goes 50 beyond the moved a, not the observed one, to z = 150.
  const PointMap& first =
      tree.rigidify(points({{"root", {0, 0, 0}}, {"a", {0, 0, 200}}, {"b", {0, 0, 260}}}), lengths);
  EXPECT_TRUE(first.find("a")->isApprox(Eigen::Vector3d(0, 0, 100)));
  EXPECT_TRUE(first.find("b")->isApprox(Eigen::Vector3d(0, 0, 150)));

  // b missing: the bone's last good direction (+z) from the re-placed a.
  const PointMap& second =
      tree.rigidify(points({{"root", {0, 0, 0}}, {"a", {100, 0, 0}}}), lengths);
  EXPECT_TRUE(second.find("a")->isApprox(Eigen::Vector3d(100, 0, 0)));
  EXPECT_TRUE(second.find("b")->isApprox(Eigen::Vector3d(100, 0, 50)));

  // Without its root a tree has no anchor, so even an observed a is not output.
  EXPECT_TRUE(tree.rigidify(points({{"a", {1, 2, 3}}}), lengths).empty()) << "root missing";

  // reset must drop the remembered directions; otherwise a would follow its last +x from the root
  // and b its last +z.
  tree.reset();
  const PointMap& unseen = tree.rigidify(points({{"root", {5, 5, 5}}}), lengths);
  EXPECT_TRUE(unseen.find("a")->isApprox(Eigen::Vector3d(5, 105, 5))) << "never seen: along +y";
  EXPECT_TRUE(unseen.find("b")->isApprox(Eigen::Vector3d(5, 155, 5)));

  // A bone of length 0 leaves the child out instead of putting it on top of its parent.
  lengths.set("a->b", 0.0);
  EXPECT_FALSE(tree.rigidify(points({{"root", {0, 0, 0}}}), lengths).contains("b"));
}

TEST(TreeRigidifier, AnchorsEveryRootAndWalksEachJointOnce) {
  JointHierarchy hierarchy;
  hierarchy.emplace("r1", std::vector<std::string>{"x"});
  hierarchy.emplace("r2", std::vector<std::string>{"y"});
  hierarchy.emplace("y", std::vector<std::string>{"r2"});  // a cycle must not hang the walk
  const TreeRigidifier tree(hierarchy);
  // A root is a joint that is nobody's child. r2 and y are each other's child, so neither
  // qualifies.
  EXPECT_EQ(tree.roots(), (std::vector<std::string>{"r1"}));
  TreeRigidifier two_roots(chain());
  JointHierarchy forest = chain();
  forest.emplace("other", std::vector<std::string>{"leaf"});
  TreeRigidifier forest_tree(forest);
  EXPECT_EQ(forest_tree.roots(), (std::vector<std::string>{"root", "other"}));
  BoneLengthMap lengths;
  lengths.set("other->leaf", 10.0);
  // The missing root empties its own tree but must not stop the other one. leaf was never seen, so
  // it lands 10 along +y from (1, 1, 1).
  const PointMap& placed = forest_tree.rigidify(points({{"other", {1, 1, 1}}}), lengths);
  EXPECT_TRUE(placed.find("leaf")->isApprox(Eigen::Vector3d(1, 11, 1)));
}

// A whole-body RTMPose frame: every point of the whole-body schema, moving a little per frame.
struct WholeBodyFrame {
  // The schema file is read once, when the struct is built; fill then works from these names.
  std::vector<std::string> names = tracking::load_wholebody_point_names(
      tracking::keypoint_detector_file("rtmpose/wholebody/rtmpose_wholebody.yaml"));
  PointMap positions;
  void fill(int frame) {
    positions.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Points next to each other in the list stay 20 mm apart in y and 5 mm in z whatever the
      // frame, so no two coincide and the directions between them are defined. The frame number
      // shifts a point by at most 2 mm either way in x and 1 mm in y.
      const double k = static_cast<double>(i);
      positions.set(names[i], Eigen::Vector3d(30.0 * std::sin(k) + 2.0 * std::sin(0.1 * frame + k),
                                              20.0 * k + std::cos(0.2 * frame), 1000.0 + 5.0 * k));
    }
  }
};

TEST(RealtimeSkeletonRigidifier, FollowsAFullyObservedFirstFrame) {
  RealtimeSkeletonRigidifier rigidifier =
      RealtimeSkeletonRigidifier::create("rtmpose", 1750.0, 10.0);
  WholeBodyFrame frame;
  frame.fill(0);
  // The first table holds the points to place, the second the points whose distances enter the
  // bone lengths. Passing the same one twice makes the single length sample this frame's own, so
  // placing along the observed directions has to reproduce the input.
  const RigidifyResult& result = rigidifier.rigidify_frame(frame.positions, frame.positions, 1.0);
  LandmarkMapping body(tracking::TrackerMapping::from_yaml(body_mapping_file("rtmpose")));
  PointMap canonical;
  body.apply(frame.positions, canonical);
  EXPECT_EQ(result.body_positions.size(), canonical.size());
  for (const auto& [name, position] : canonical) {
    ASSERT_TRUE(result.body_positions.contains(name)) << name;
    EXPECT_LT((*result.body_positions.find(name) - position).norm(), 1e-9) << name;
  }
  EXPECT_EQ(result.right_hand_positions.size(), 21u);
  EXPECT_LT((*result.right_hand_positions.find("right_hand_thumb1") -
             *frame.positions.find("right_hand_thumb1"))
                .norm(),
            1e-9);
  EXPECT_LT((*result.left_hand_positions.find("left_hand_pinky_finger4") -
             *frame.positions.find("left_hand_pinky_finger4"))
                .norm(),
            1e-9);

  // Every point predicted: lengths only age, the output stays complete.
  const double knee = *rigidifier.body_bone_lengths().find("left_hip->left_knee");
  frame.fill(5);
  // The points have moved, but the empty second table adds no sample, and the one from 1.0 is
  // still inside the 10 s window. The median therefore has to be exactly the same.
  const RigidifyResult& predicted = rigidifier.rigidify_frame(frame.positions, PointMap{}, 1.1);
  EXPECT_EQ(*rigidifier.body_bone_lengths().find("left_hip->left_knee"), knee);
  EXPECT_EQ(predicted.body_positions.size(), canonical.size());
  EXPECT_EQ(predicted.right_hand_positions.size(), 21u);
}

TEST(RealtimeSkeletonRigidifier, RigidifiesBodyAndHandsFromSeedsBeforeAnyMeasurement) {
  for (const char* detector : {"rtmpose", "mediapipe"}) {
    SCOPED_TRACE(detector);
    RealtimeSkeletonRigidifier rigidifier =
        RealtimeSkeletonRigidifier::create(detector, 1600.0, 10.0);
    PointMap observed;
    if (std::string(detector) == "rtmpose") {
      WholeBodyFrame frame;
      frame.fill(0);
      observed = frame.positions;
    } else {
      for (const auto& name : tracking::load_point_names(
               tracking::keypoint_detector_file("mediapipe/body/mediapipe_body.yaml"))) {
        // Names of equal length land on the same point. The checks below still hold, because they
        // compare distances between placed joints, which must equal the seeds whatever the
        // directions.
        observed.set(name, Eigen::Vector3d(name.size() * 7.0, name.size() * 3.0, 900.0));
      }
      for (const auto& name : tracking::load_point_names(
               tracking::keypoint_detector_file("mediapipe/hands/mediapipe_hand.yaml"))) {
        // The hand schema's names carry no side, so the prefix is added here, once per hand.
        observed.set("right_hand_" + name,
                     Eigen::Vector3d(name.size() * 2.0, 5.0, name.size() * 1.0));
        observed.set("left_hand_" + name,
                     Eigen::Vector3d(-5.0, name.size() * 2.0, name.size() * 1.5));
      }
    }
    // With no observed points there are no samples, so the lengths are the seeds, a fixed share of
    // body height. At 1600 mm the upper arm is 0.186 * 1600 = 297.6 mm and the shank 0.246 * 1600
    // = 393.6 mm.
    const RigidifyResult& result = rigidifier.rigidify_frame(observed, PointMap{}, 0.5);
    const auto bone_length = [](const PointMap& map, const std::string& a, const std::string& b) {
      return (*map.find(b) - *map.find(a)).norm();
    };
    EXPECT_NEAR(bone_length(result.body_positions, "left_shoulder", "left_elbow"), 0.186 * 1600.0,
                1e-9);
    EXPECT_NEAR(bone_length(result.body_positions, "hips_center", "trunk_center"), 0.144 * 1600.0,
                1e-9);
    EXPECT_EQ(*rigidifier.body_bone_lengths().find("left_knee->left_ankle"), 0.246 * 1600.0);
    const std::string thumb =
        std::string(detector) == "rtmpose" ? "right_hand_thumb1" : "right_hand_thumb_cmc";
    EXPECT_NEAR(bone_length(result.right_hand_positions, "right_hand_wrist", thumb), 0.02 * 1600.0,
                1e-9);
    EXPECT_EQ(result.left_hand_positions.size(), 21u);
  }
  EXPECT_EQ(message_of<ValueError>([] { RealtimeSkeletonRigidifier::create("openpose"); }),
            "Unknown detector_type 'openpose': expected 'rtmpose' or 'mediapipe'");
}

TEST(RealtimeSkeletonRigidifier, KeepsMissingJointsOnTheirLastDirectionAndEmptiesARootlessTree) {
  RealtimeSkeletonRigidifier rigidifier = RealtimeSkeletonRigidifier::create("rtmpose");
  WholeBodyFrame frame;
  frame.fill(0);
  rigidifier.rigidify_frame(frame.positions, frame.positions, 0.0);
  // Copied by value, so a later call cannot change what the last frame is compared with.
  const Eigen::Vector3d elbow = *rigidifier.rigidify_frame(frame.positions, frame.positions, 0.1)
                                     .body_positions.find("left_elbow");
  const Eigen::Vector3d wrist_before =
      *rigidifier.rigidify_frame(frame.positions, frame.positions, 0.2)
           .body_positions.find("left_wrist");
  PointMap without_wrist;
  for (const auto& [name, position] : frame.positions) {
    if (name != "left_wrist") without_wrist.set(name, position);
  }
  // The other points have not moved, so the remembered forearm direction and the unchanged median
  // length put the wrist back where it was.
  const RigidifyResult& result = rigidifier.rigidify_frame(without_wrist, without_wrist, 0.3);
  EXPECT_LT((*result.body_positions.find("left_elbow") - elbow).norm(), 1e-9);
  EXPECT_LT((*result.body_positions.find("left_wrist") - wrist_before).norm(), 1e-9);

  // Both hips go, because a mean landmark survives while one of its sources is present. Without a
  // root point the body output has to be empty, not left over from the frame before.
  PointMap without_hips;
  for (const auto& [name, position] : frame.positions) {
    if (name != "left_hip" && name != "right_hip") without_hips.set(name, position);
  }
  EXPECT_TRUE(rigidifier.rigidify_frame(without_hips, without_hips, 0.4).body_positions.empty());
}

// Segments whose centres sit on their proximal ends, at chosen places.
BodyBiomechanics biomechanics_with(const std::vector<std::pair<std::string, double>>& masses) {
  BodyBiomechanics b;
  // Both optionals need an empty map first; entries can be added through the arrow only once they
  // hold a value.
  b.segment_connections.emplace();
  b.center_of_mass_definitions.emplace();
  for (const auto& [segment, mass] : masses) {
    b.segment_connections->emplace(segment, SegmentConnection{segment + "_p", segment + "_d"});
    b.center_of_mass_definitions->emplace(segment, SegmentCenterOfMassDefinition{0.0, mass});
    b.mass_percentages.emplace(segment, double{mass});
  }
  return b;
}

// The masses add up to 1.0, so a smaller sum of weights means that mass was lost, not just moved
// to another segment.
const std::vector<std::pair<std::string, double>> kMasses = {
    {"head", 0.1},           {"spine", 0.4},
    {"right_foot", 0.02},    {"right_shank", 0.05},
    {"right_thigh", 0.1},    {"left_foot", 0.02},
    {"left_shank", 0.05},    {"left_thigh", 0.1},
    {"right_forearm", 0.03}, {"right_upper_arm", 0.05},
    {"left_forearm", 0.03},  {"left_upper_arm", 0.05}};

// Every segment's centre at a distinct place, except the segments named in `unseen`.
PointMap segment_frame(const std::vector<std::string>& unseen) {
  PointMap map;
  double k = 0.0;
  for (const auto& [segment, mass] : kMasses) {
    // k advances before the skip, so a segment keeps its place whichever others are unseen:
    // right_foot, the third, is always at (30, -9, 103). centre_of repeats this count and formula,
    // so the two must change together.
    k += 1.0;
    if (std::find(unseen.begin(), unseen.end(), segment) != unseen.end()) continue;
    map.set(segment + "_p", Eigen::Vector3d(10.0 * k, -3.0 * k, 100.0 + k));
    map.set(segment + "_d", Eigen::Vector3d(0.0, 0.0, 0.0));
  }
  return map;
}

Eigen::Vector3d centre_of(const std::string& segment) {
  double k = 0.0;
  for (const auto& [name, mass] : kMasses) {
    k += 1.0;
    if (name == segment) return {10.0 * k, -3.0 * k, 100.0 + k};
  }
  // NaN fails every EXPECT_LT, so a name that is not in kMasses cannot pass by accident.
  return Eigen::Vector3d::Constant(NaN);
}

TEST(LiveCenterOfMass, RedistributesUnseenLimbMassInwardAndDividesByTheMassUsed) {
  const BodyBiomechanics b = biomechanics_with(kMasses);
  struct Case {
    std::string label;
    std::vector<std::string> unseen;
    std::vector<std::pair<std::string, double>> carried;  // seen segment -> mass it takes on
    double observed;
  };
  // Unseen mass moves towards the trunk: foot 0.02 onto shank 0.05 gives 0.07, shank 0.05 onto
  // thigh 0.1 gives 0.15, and the left arm's 0.03 + 0.05 onto spine 0.4 gives 0.48. With the spine
  // unseen too, the arm's 0.08 has nowhere to go and drops out. The last number is the seen
  // segments' own mass, before anything is carried.
  const std::vector<Case> cases = {
      {"all seen", {}, {}, 1.0},
      {"right foot unseen", {"right_foot"}, {{"right_shank", 0.07}}, 0.98},
      {"right shank unseen", {"right_shank"}, {{"right_thigh", 0.15}}, 0.95},
      {"left arm unseen", {"left_forearm", "left_upper_arm"}, {{"spine", 0.48}}, 0.92},
      {"left arm and spine unseen", {"left_forearm", "left_upper_arm", "spine"}, {}, 0.52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CenterOfMassResult result =
        calculate_center_of_mass_from_canonical(segment_frame(c.unseen), b);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double used = 0.0;
    for (const auto& [segment, own] : kMasses) {
      if (std::find(c.unseen.begin(), c.unseen.end(), segment) != c.unseen.end()) continue;
      double weight = own;
      // A carried mass replaces the segment's own, which it already includes.
      for (const auto& [name, mass] : c.carried) weight = name == segment ? mass : weight;
      sum += centre_of(segment) * weight;
      used += weight;
    }
    // Dividing by the mass used keeps the centre from shrinking towards the origin when mass drops
    // out, as in the last case, where used is 0.52.
    EXPECT_LT((result.total_body_com - sum / used).norm(), 1e-9);
    EXPECT_NEAR(result.directly_observed_mass, c.observed, 1e-12);
    // Confidence follows the observed mass, not the mass used: with the foot unseen, used is still
    // 1.0 while observed is 0.98.
    EXPECT_EQ(result.confidence, confidence_for_observed_mass(c.observed));
    EXPECT_EQ(result.segment_coms.size(), kMasses.size() - c.unseen.size());
  }
  const CenterOfMassResult nothing = calculate_center_of_mass_from_canonical(PointMap{}, b);
  EXPECT_TRUE(nothing.total_body_com.array().isNaN().all());
  EXPECT_TRUE(nothing.segment_coms.empty());
  EXPECT_EQ(nothing.directly_observed_mass, 0.0);
  EXPECT_EQ(nothing.confidence, CoMConfidence::invalid);
  // JSON has no NaN, so the missing centre is written as nulls.
  EXPECT_EQ(Json(nothing)["total_body_com"].dump(), "[null,null,null]");
}

TEST(LiveCenterOfMass, TiersErrorsAndExtrapolation) {
  // A tier includes its lower bound: 0.9 is still high, 0.7 medium and 0.5 low.
  EXPECT_EQ(confidence_for_observed_mass(0.9), CoMConfidence::high);
  EXPECT_EQ(confidence_for_observed_mass(0.7), CoMConfidence::medium);
  EXPECT_EQ(confidence_for_observed_mass(0.5), CoMConfidence::low);
  EXPECT_EQ(confidence_for_observed_mass(0.49999), CoMConfidence::invalid);
  EXPECT_LT(CoMConfidence::low, CoMConfidence::high);

  BodyBiomechanics b = biomechanics_with(kMasses);
  b.segment_connections.reset();
  EXPECT_EQ(message_of<ValueError>([&] { calculate_center_of_mass_from_canonical(PointMap{}, b); }),
            "No segment_connections in biomechanics.");
  // With both tables gone the message names the definitions, which pins their check ahead of the
  // one for connections.
  b.center_of_mass_definitions.reset();
  EXPECT_EQ(message_of<ValueError>([&] { calculate_center_of_mass_from_canonical(PointMap{}, b); }),
            "No center_of_mass_definitions in biomechanics.");

  // The velocity is (100 - 90) / 0.1 = 100 mm/s. With gravity at 9810 mm/s² and a height of 981
  // mm, sqrt(g / h) is sqrt(10), so x becomes 100 + 31.62. y has no velocity and stays put, and
  // the result lies on the ground at z = 0.
  const Eigen::Vector3d xcom = calculate_xcom({100, 200, 981}, {90, 200, 981}, 0.1);
  EXPECT_NEAR(xcom.x(), 100.0 + 100.0 / std::sqrt(10.0), 1e-9);
  EXPECT_EQ(xcom.y(), 200.0);
  EXPECT_EQ(xcom.z(), 0.0);
  // The height is a divisor under a square root, so zero and negative values are both refused.
  EXPECT_EQ(message_of<ValueError>([] {
              calculate_xcom({0, 0, 0}, {0, 0, 0}, 0.1);
            }),
            "CoM height must be positive, got 0.0");
  EXPECT_EQ(message_of<ValueError>([] {
              calculate_xcom({0, 0, -12.5}, {0, 0, 0}, 0.1);
            }),
            "CoM height must be positive, got -12.5");
}

TEST(LiveCenterOfMass, AFrameWithoutACentreHasNoExtrapolatedCentreAndBreaksTheVelocity) {
  auto centre = [](double x, double z) {
    CenterOfMassResult result;
    result.total_body_com = Eigen::Vector3d(x, 200, z);
    return result;
  };
  const CenterOfMassResult nothing;  // nothing seen: NaN
  ExtrapolatedCenterOfMass tracker;
  struct Step {
    const char* what;
    CenterOfMassResult result;
    double t;
    bool has_centre, has_xcom;
  };
  // An xcom needs two centres in a row, a height above 0 and time that moves on. The gap at 0.2
  // discards the earlier centre, so 0.3 must not form a velocity from 100 to 300. The frame on the
  // ground gives no xcom, yet it still serves as the previous centre for the next step. Where
  // calculate_xcom throws, update returns an empty xcom.
  for (const Step& step : {
           Step{"first centre", centre(90, 981), 0.0, true, false},
           Step{"second centre", centre(100, 981), 0.1, true, true},
           Step{"nothing seen", nothing, 0.2, false, false},
           Step{"first centre after the gap", centre(300, 981), 0.3, true, false},
           Step{"on the ground", centre(310, 0), 0.4, true, false},
           Step{"above it again", centre(320, 981), 0.5, true, true},
           Step{"no time passed", centre(330, 981), 0.5, true, false},
       }) {
    const auto frame = tracker.update(step.result, step.t);
    EXPECT_EQ(frame.center_of_mass.has_value(), step.has_centre) << step.what;
    EXPECT_EQ(frame.xcom.has_value(), step.has_xcom) << step.what;
    if (frame.xcom) {
      EXPECT_TRUE(frame.xcom->allFinite()) << step.what;
    }
  }
  ExtrapolatedCenterOfMass fresh;
  fresh.update(centre(90, 981), 0.0);
  const auto second = fresh.update(centre(100, 981), 0.1);
  EXPECT_NEAR(second.xcom->x(), 100.0 + 100.0 / std::sqrt(10.0), 1e-9);
  fresh.reset();
  // Time has moved on and the height is valid, so a centre remembered from before the reset would
  // produce an xcom here.
  EXPECT_FALSE(fresh.update(centre(110, 981), 0.2).xcom.has_value());
}

TEST(LiveCenterOfMass, TrackerNamedKeypointsGiveTheSameAsTheirCanonicalPositions) {
  const BodyBiomechanics b = load_body_biomechanics("rtmpose");
  EXPECT_EQ(b.mass_percentages.size(), 12u);
  WholeBodyFrame frame;
  frame.fill(3);
  const CenterOfMassResult per_frame = calculate_center_of_mass_per_frame(frame.positions, b);
  PointMap canonical;
  b.tracker_mapping->apply(frame.positions, canonical);
  const CenterOfMassResult from_canonical = calculate_center_of_mass_from_canonical(canonical, b);
  // Both routes do the same arithmetic on the same canonical points, so exact equality is
  // expected.
  EXPECT_EQ(per_frame.total_body_com, from_canonical.total_body_com);
  EXPECT_EQ(per_frame.confidence, CoMConfidence::high);
  EXPECT_NEAR(per_frame.directly_observed_mass, 1.0, 1e-9);
}

TEST(LandmarkMapping, AgreesWithTheTrackerMapping) {
  const auto mapping = tracking::TrackerMapping::from_yaml(body_mapping_file("mediapipe"));
  WholeBodyFrame frame;
  frame.fill(1);
  PointMap mediapipe_names;
  for (const auto& name : tracking::load_point_names(
           tracking::keypoint_detector_file("mediapipe/body/mediapipe_body.yaml"))) {
    mediapipe_names.set(name,
                        Eigen::Vector3d(name.size() * 1.5, name[0] * 0.25, name.back() * 2.0));
  }
  std::map<std::string, Eigen::VectorXd> plain;
  for (const auto& [name, position] : mediapipe_names) plain[std::string(name)] = position;
  // Dropping a point covers landmarks with an absent source. Both inputs are filled from this one
  // map, so the two mappings see the same points.
  plain.erase("left_hip");
  PointMap input;
  for (const auto& [name, position] : plain) input.set(name, position);
  PointMap ours;
  LandmarkMapping(mapping).apply(input, ours);
  const auto theirs = mapping.apply(plain);
  ASSERT_EQ(ours.size(), theirs.size());
  for (const auto& [name, position] : theirs) {
    ASSERT_TRUE(ours.contains(name)) << name;
    // No tolerance: LandmarkMapping has to add and divide in the same way as the tracker mapping,
    // or rounding could tell them apart.
    EXPECT_EQ(*ours.find(name), Eigen::Vector3d(position)) << name;
  }
}

TEST(LiveStages, AllocateNothingPerFrameAfterWarmUp) {
  // Warm-up lasts until the bone-length window (2 s here) has filled once.
  WholeBodyFrame frame;
  RealtimeSkeletonRigidifier rigidifier =
      RealtimeSkeletonRigidifier::create("rtmpose", 1750.0, 2.0);
  RealtimePointGate gate(50000.0, 5);
  const BodyBiomechanics biomechanics = load_body_biomechanics("rtmpose");
  std::vector<OneEuroFilter1D> filters;
  PointMap filtered;
  CenterOfMassResult com;
  PointMap canonical;
  auto run_frame = [&](int n) {
    const double t = n / 30.0;
    frame.fill(n);
    filtered.clear();
    std::size_t i = 0;
    for (const auto& [name, position] : frame.positions) {
      // True throughout the first frame: three filters are added per point, and the count reaches
      // three per name at the last one. Later frames call the stored filters, with a later time
      // than the one they were created with.
      if (filters.size() < 3 * frame.names.size()) {
        for (int k = 0; k < 3; ++k) filters.emplace_back(t, position[k], 0.0, 1.0, 0.01, 1.0);
        filtered.set(name, position);
      } else {
        filtered.set(name,
                     Eigen::Vector3d(filters[i](t, position.x()), filters[i + 1](t, position.y()),
                                     filters[i + 2](t, position.z())));
      }
      i += 3;
    }
    // The gate runs here for its allocations alone; its result is not passed on.
    gate.gate(t, frame.positions);
    const RigidifyResult& rigid = rigidifier.rigidify_frame(filtered, filtered, t);
    // com and canonical live outside the lambda so that their storage is reused. The second call
    // overwrites the first one's com, so the confidence checked at the end comes from the
    // tracker-named route.
    calculate_center_of_mass_from_canonical(rigid.body_positions, biomechanics, com);
    calculate_center_of_mass_per_frame(filtered, biomechanics, com, canonical);
  };
  // 100 frames are 3.3 s, well past the 2 s window, so old samples are already leaving as new ones
  // arrive. The measured loop goes on from 100 because the filters and the gate refuse times that
  // do not increase.
  for (int n = 0; n < 100; ++n) run_frame(n);
  const long before = allocations.load();
  for (int n = 100; n < 400; ++n) run_frame(n);
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(com.confidence, CoMConfidence::high);
}

}  // namespace
}  // namespace quiltra::skeleton
