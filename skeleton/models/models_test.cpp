/*
 * Unit tests for trajectories, per-marker errors, aspects and the two calculations that run on
 * them, centre of mass and rigid bones. Small hand-written coordinate arrays go in, and the
 * results are compared with values that can be worked out on paper, along with names, storage
 * order and the exact text of several error messages. The pipeline test joins the parts: an
 * anatomy parsed from JSON text and a frames × markers × 3 array feed an Aspect, and the standard
 * pipeline stores its results there as further trajectories. Each test builds its own arrays and
 * objects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "skeleton/models/anatomical_calculations.h"
#include "skeleton/models/aspect.h"
#include "skeleton/models/trajectory.h"
#include "skeleton/test_support.h"

namespace quiltra::skeleton {
namespace {

using Names = std::vector<std::string>;
using runtime::NaN;

// The flat values run frame by frame, then marker by marker, then x, y, z, so their count has to
// be frames × markers × 3.
NdArrayPtr positions(std::int64_t frames, std::int64_t markers, std::vector<double> values) {
  return make_array(std::vector<std::int64_t>{frames, markers, 3}, std::move(values));
}

// `entries` is the inside of a JSON object; the braces are added here. An empty string therefore
// means an anatomy with tracked names only, and several entries need commas between them.
AnatomicalStructure anatomy(Names tracked, const std::string& entries) {
  return AnatomicalStructure(std::move(tracked),
                             anatomy_entries_from_json(Json::parse("{" + entries + "}"), "test"));
}

using testing::message_of;

TEST(Trajectory, ValidatesShapeAgainstNames) {
  EXPECT_EQ(message_of<ValueError>(
                [] { Trajectory("t", positions(1, 2, std::vector<double>(6)), {"a"}); }),
            "t: data has 2 columns but 1 marker names supplied");
  // One column and one name agree here, so only the size of the last dimension can raise the
  // error.
  EXPECT_EQ(message_of<ValueError>([] {
              Trajectory("t", make_array(std::vector<std::int64_t>{1, 1, 2}), {"a"});
            }),
            "t: last dim must be 3 (xyz)");
}

TEST(Trajectory, AddsVirtualMarkersAsWeightedSums) {
  const AnatomicalStructure plain = anatomy({"a", "b"}, "");
  // Frame 0 has a = (0, 0, 0) and b = (10, 20, 30); frame 1 is the same except that the x of a is
  // NaN.
  const NdArrayPtr raw = positions(2, 2, {0, 0, 0, 10, 20, 30, NaN, 0, 0, 10, 20, 30});
  // Without virtual markers the input array itself comes back, not an equal copy, so later writes
  // to it show in the trajectory.
  EXPECT_EQ(Trajectory::from_tracked_points_data("3d_xyz", raw, plain).as_array(), raw);

  // The weights of "far" add up to 1.01 and are used as they are, not rescaled to 1: its z in
  // frame 0 is 0.505 × 30 = 15.15, which is 15 × 1.01.
  const AnatomicalStructure with_virtual = anatomy({"a", "b"}, R"(
      "virtual_marker_definitions": {"mid": {"marker_names": ["a", "b"], "marker_weights": [0.5, 0.5]},
                                     "far": {"marker_names": ["a", "b"], "marker_weights": [0.505, 0.505]}})");
  const Trajectory t = Trajectory::from_tracked_points_data("3d_xyz", raw, with_virtual);
  EXPECT_EQ(t.landmark_names(), (Names{"a", "b", "mid", "far"}));
  EXPECT_EQ(t.num_markers(), 4);
  const MarkerView mid = t.marker("mid");
  EXPECT_DOUBLE_EQ(mid(0, 0), 5.0);
  EXPECT_DOUBLE_EQ(mid(0, 1), 10.0);
  EXPECT_DOUBLE_EQ(mid(0, 2), 15.0);
  EXPECT_TRUE(std::isnan(mid(1, 0))) << "NaN in a component makes the virtual marker NaN";
  // Each component is summed on its own, so the NaN in x leaves y at 0.5 × 0 + 0.5 × 20 = 10.
  EXPECT_DOUBLE_EQ(mid(1, 1), 10.0);
  EXPECT_NEAR(t.marker("far")(0, 2), 15.0 * 1.01, 1e-12);
  // One raw column plus two virtual ones makes 3, while two tracked plus two virtual names make 4.
  // The message counts the columns after the virtual markers are added.
  EXPECT_EQ(
      message_of<ValueError>([&] {
        Trajectory::from_tracked_points_data("3d_xyz", positions(1, 1, {1, 2, 3}), with_virtual);
      }),
      "3d_xyz: data has 3 columns but 4 marker names supplied");
}

TEST(Trajectory, OffersViewsTablesAndSegments) {
  const Trajectory t(
      "xyz", positions(2, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
      {"a", "b", "c"});
  // The table has one row per frame and marker, with the marker changing fastest; z is every third
  // input value, starting at 2.
  const TidyTable table = t.as_dataframe();
  EXPECT_EQ(table.frame, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(table.keypoint, (Names{"a", "b", "c", "a", "b", "c"}));
  EXPECT_EQ(table.z, (std::vector<double>{2, 5, 8, 11, 14, 17}));
  auto views = t.as_dict();
  views.at("b")(1, 0) = -1.0;  // a view writes through to the array
  EXPECT_EQ((*t.as_array())(1, 1, 0), -1.0);
  OrderedMap<SegmentConnection> connections;
  connections.emplace("ab", SegmentConnection{"a", "b"});
  // "x" is no marker of this trajectory. The segment stays in the result with an empty distal end,
  // so code that uses segments has to check each end before reading it.
  connections.emplace("ax", SegmentConnection{"a", "x"});
  const auto segments = t.segment_data(connections);
  EXPECT_TRUE(segments.at("ab").distal.has_value());
  EXPECT_FALSE(segments.at("ax").distal.has_value());
  EXPECT_TRUE(t.segment_data(std::nullopt).empty());
  EXPECT_EQ(t.to_string(), "Trajectory with 2 frames and 3 markers");
}

TEST(Error, ValidatesAndReadsFrames) {
  // Rows are frames and columns are markers: frame 0 is (1, 2) and frame 2 is (5, 6).
  const NdArrayPtr values =
      make_array(std::vector<std::int64_t>{3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(message_of<ValueError>([&] { Error("reprojection_error", values, {"a"}); }),
            "Error data must have the same number of markers as input name list. Data has 2 "
            "markers and list has 1 markers.");
  const Error error("reprojection_error", values, {"a", "b"});
  // Negative indices count from the end, so three frames accept -3 to 2; 3 and -4 are the first
  // values outside on either side.
  EXPECT_EQ(error.get_frame(-1).at("b"), 6.0);
  EXPECT_EQ(error.get_frame(0).at("a"), 1.0);
  EXPECT_THROW(error.get_frame(3), IndexError);
  EXPECT_THROW(error.get_frame(-4), IndexError);
  EXPECT_EQ(error.as_dict().at("b")[2], 6.0);
  EXPECT_EQ(error.to_string(), "Error with 3 frames and 2 markers");
}

TEST(Aspect, StoresTrajectoriesAndChecksReprojectionErrors) {
  // The virtual marker "m" makes the trajectory three markers wide, while reprojection errors
  // cover just the two tracked names. The calls below depend on that difference.
  Aspect aspect(
      "body",
      anatomy(
          {"a", "b"},
          R"("virtual_marker_definitions": {"m": {"marker_names": ["a"], "marker_weights": [1.0]}})"));
  auto errors = [](std::int64_t frames, std::int64_t markers) {
    return make_array(std::vector<std::int64_t>{frames, markers}, 0.5);
  };
  aspect.add_reprojection_error(errors(5, 2));  // no positions yet: only the names are checked
  // Three columns would fit a, b and m, but the error data must match the tracked names alone.
  EXPECT_THROW(aspect.add_reprojection_error(errors(5, 3)), ValueError);

  aspect.add_tracked_points(positions(2, 2, std::vector<double>(12, 1.0)));
  EXPECT_EQ(
      message_of<ValueError>([&] { aspect.add_reprojection_error(errors(3, 2)); }),
      "First dimension of reprojection error must match the number of frames in the trajectory.");
  EXPECT_EQ(message_of<ValueError>([&] { aspect.add_reprojection_error(errors(2, 3)); }),
            "Second dimension of reprojection error must match the number of landmark names in the "
            "trajectory.");
  // The stored errors are still the five-frame ones added before there were positions, although
  // the trajectory now has two frames.
  EXPECT_EQ(aspect.reprojection_error()->num_frames(), 5) << "a failed call changes nothing";
  aspect.add_reprojection_error(errors(2, 2));
  EXPECT_EQ(aspect.reprojection_error()->marker_names(), (Names{"a", "b"}));

  aspect.add_trajectory(
      Trajectory("rigid_3d_xyz", positions(2, 3, std::vector<double>(18)), {"a", "b", "m"}));
  // Adding tracked points again replaces the values under "3d_xyz" but keeps its place in front of
  // "rigid_3d_xyz", as the order check below shows.
  aspect.add_tracked_points(positions(2, 2, std::vector<double>(12, 2.0)));
  Names order;
  for (const auto& [name, trajectory] : aspect.trajectories()) order.push_back(name);
  EXPECT_EQ(order, (Names{"3d_xyz", "rigid_3d_xyz"}));
  EXPECT_EQ((*aspect.xyz()->as_array())(0, 0, 0), 2.0);
  EXPECT_EQ(aspect.segment_com(), nullptr);

  aspect.add_metadata(Json{{"tracker_type", "rtmpose"}});
  // Metadata is merged key by key: the repeated key takes the new value in its old position and
  // the new key goes to the end.
  aspect.add_metadata(Json{{"tracker_type", "mediapipe"}, {"n", 1}});
  EXPECT_EQ(aspect.metadata().dump(), R"({"tracker_type":"mediapipe","n":1})");
  EXPECT_THROW(Aspect("body", anatomy({"a"}, ""), Json(nullptr)), ValueError);
}

// A chain root -> a -> b, with the given frames of (root, a, b) positions.
OrderedMap<MarkerView> chain_markers(const NdArrayPtr& array) {
  // The Trajectory is a temporary, so the views must refer to storage that the caller's `array`
  // keeps alive. Keep that pointer for as long as the views are used.
  return Trajectory("xyz", array, {"root", "a", "b"}).as_dict();
}

// Key order matters: the first key is the root from which bones are enforced, so the parents are
// inserted in the order in which the JSON lists them.
JointHierarchy hierarchy(const std::string& json) {
  JointHierarchy result;
  // The parsed value needs a name of its own because items() only refers to it; a temporary could
  // be gone before the loop reads it.
  const Json parsed = Json::parse(json);
  for (const auto& [parent, children] : parsed.items()) {
    result.emplace(parent, children.get<Names>());
  }
  return result;
}

TEST(RigidBones, HoldMedianLengthsAlongTheObservedDirections) {
  // Medians over five frames: root->a 100, a->b 50. Frames 3 and 4 carry the worked examples.
  const NdArrayPtr array = positions(5, 3,
                                     {
                                         0, 0, 0, 0, 100, 0, 0, 150, 0,  //
                                         0, 0, 0, 0, 100, 0, 0, 150, 0,  //
                                         0, 0, 0, 0, 100, 0, 0, 150, 0,  //
                                         0, 0, 0, 0, 200, 0, 0, 260, 0,  // a too far, b further out
                                         0, 0, 0, 0, 200, 0, 0, 200, 30,  // b off to the side
                                     });
  const NdArrayPtr rigid =
      enforce_rigid_bones(chain_markers(array), hierarchy(R"({"root": ["a"], "a": ["b"]})"));
  // In frame 3 a is pulled back from y = 200 to 100, and b then goes 50 further along +y to 150.
  EXPECT_DOUBLE_EQ((*rigid)(3, 1, 1), 100.0);
  EXPECT_DOUBLE_EQ((*rigid)(3, 2, 1), 150.0);
  // The direction to b starts at the moved a, not at the observed one. From (0, 100, 0) to the
  // observed (0, 200, 30) it is (0, 100, 30), with length about 104.4, so b lands near (0, 147.9,
  // 14.4).
  EXPECT_NEAR((*rigid)(4, 2, 1), 100.0 + 50.0 * 100.0 / std::hypot(100.0, 30.0), 1e-9);
  EXPECT_NEAR((*rigid)(4, 2, 2), 50.0 * 30.0 / std::hypot(100.0, 30.0), 1e-9);
  EXPECT_NEAR((*rigid)(4, 2, 1), 147.9, 0.05);
  EXPECT_NEAR((*rigid)(4, 2, 2), 14.4, 0.05);
  EXPECT_EQ((*array)(3, 1, 1), 200.0) << "the input is not changed";
}

TEST(RigidBones, FallsBackToCarriedDirectionsAndLeavesOtherRootsAlone) {
  // The NaN and zero lengths do not upset the medians, which stay at 100 for root->a and 50 for
  // a->b.
  const NdArrayPtr array =
      positions(5, 3,
                {
                    0,    0,    0,    0,    100,
                    0,    0,    150,  0,  //
                    0,    0,    0,    0,    100,
                    0,    0,    150,  0,  //
                    0,    0,    0,    0,    100,
                    0,    0,    150,  0,  //
                    5,    5,    5,    5,    5,
                    5,    NaN, NaN, NaN,  // a on the root, b missing: both go along +x
                    NaN, NaN, NaN, 0,    100,
                    0,    0,    150,  0,  // missing root
                });
  const NdArrayPtr rigid =
      enforce_rigid_bones(chain_markers(array), hierarchy(R"({"root": ["a"], "a": ["b"]})"));
  // With a on top of the root there is no direction to follow, so a goes 100 along +x from x = 5,
  // and b another 50 to 155. The +y direction of the earlier frames is not reused.
  EXPECT_DOUBLE_EQ((*rigid)(3, 1, 0), 105.0);
  EXPECT_DOUBLE_EQ((*rigid)(3, 1, 1), 5.0);
  EXPECT_DOUBLE_EQ((*rigid)(3, 2, 0), 155.0);
  // A missing root leaves nothing to build the chain on: a and b become NaN even though both were
  // observed in this frame.
  EXPECT_TRUE(std::isnan((*rigid)(4, 1, 1)));
  EXPECT_TRUE(std::isnan((*rigid)(4, 2, 1)));

  // Two roots: only the bones below the first key move.
  const NdArrayPtr two = positions(1, 3, {0, 0, 0, 0, 100, 0, 0, 300, 0});
  const NdArrayPtr rigid_two =
      enforce_rigid_bones(chain_markers(two), hierarchy(R"({"root": [], "a": ["b"]})"));
  EXPECT_DOUBLE_EQ((*rigid_two)(0, 2, 1), 300.0);
}

TEST(RigidBones, RefusesCyclesButNotSharedChildren) {
  const NdArrayPtr array = positions(1, 3, {0, 0, 0, 0, 100, 0, 0, 150, 0});
  EXPECT_EQ(message_of<ValueError>([&] {
              enforce_rigid_bones(chain_markers(array),
                                  hierarchy(R"({"root": ["a"], "a": ["b"], "b": ["a"]})"));
            }),
            "Joint hierarchy is not a tree: the bone 'b->a' closes a cycle, so rigid bones cannot "
            "be enforced");
  // A bone from a marker to itself counts as a cycle too.
  EXPECT_THROW(enforce_rigid_bones(chain_markers(array), hierarchy(R"({"root": ["root"]})")),
               ValueError);
  // Here b is a child of both root and a. That is no cycle, because no path leads back to a marker
  // already above it.
  EXPECT_NO_THROW(
      enforce_rigid_bones(chain_markers(array), hierarchy(R"({"root": ["a", "b"], "a": ["b"]})")));
  // A hierarchy that names a marker without positions is an error, not a bone to be skipped.
  EXPECT_THROW(enforce_rigid_bones(chain_markers(array), hierarchy(R"({"root": ["x"]})")),
               KeyError);
}

TEST(CenterOfMass, SumsWeightedSegmentCentresWithoutNormalising) {
  // Segments left (from p0 to p1) and right (from p2 to p3).
  const NdArrayPtr array =
      positions(2, 4,
                {
                    0, 0, 0, 0,    0, 0, 10, 0, 0, 10, 0, 0,  // centres (0,0,0) and (10,0,0)
                    0, 0, 0, NaN, 0, 0, 10, 0, 0, 20, 0, 0,  // a NaN endpoint
                });
  const Trajectory t("xyz", array, {"p0", "p1", "p2", "p3"});
  OrderedMap<SegmentConnection> connections;
  connections.emplace("left", SegmentConnection{"p0", "p1"});
  connections.emplace("right", SegmentConnection{"p2", "p3"});
  // `left` and `right` are the segments' shares of body mass. `length` is how far along the
  // segment its centre lies, from 0 at the proximal end to 1 at the distal end.
  auto table = [](double left, double right, double length) {
    OrderedMap<SegmentCenterOfMassDefinition> defs;
    defs.emplace("left", SegmentCenterOfMassDefinition{length, left});
    defs.emplace("right", SegmentCenterOfMassDefinition{length, right});
    return defs;
  };
  const auto half = calculate_center_of_mass(t.segment_data(connections), table(0.5, 0.5, 0.5), 2);
  // 0.5 × 0 + 0.5 × 10 = 5.
  EXPECT_DOUBLE_EQ((*half.total)(0, 0, 0), 5.0);
  // One NaN segment makes the whole body's centre NaN in that frame; the right segment still has
  // its own centre at 10 + 0.5 × (20 - 10) = 15.
  EXPECT_TRUE(std::isnan((*half.total)(1, 0, 0)));
  EXPECT_TRUE(std::isnan((*half.segments)(1, 0, 0)));
  EXPECT_DOUBLE_EQ((*half.segments)(1, 1, 0), 15.0);
  EXPECT_EQ(half.segments->shape(), (std::vector<std::int64_t>{2, 2, 3}));
  // The shares add up to 0.9 and the sum is not divided by it: 0.4 × 10 gives 4, where normalising
  // would give about 4.44.
  EXPECT_DOUBLE_EQ(
      (*calculate_center_of_mass(t.segment_data(connections), table(0.5, 0.4, 0.5), 2).total)(0, 0,
                                                                                              0),
      4.0);
  EXPECT_DOUBLE_EQ(
      (*calculate_center_of_mass(t.segment_data(connections), table(0.5, 0.5, 0.0), 2).segments)(
          1, 1, 0),
      10.0);
  EXPECT_DOUBLE_EQ(
      (*calculate_center_of_mass(t.segment_data(connections), table(0.5, 0.5, 1.0), 2).segments)(
          1, 1, 0),
      20.0);
}

TEST(CalculationPipeline, RunsCentreOfMassThenRigidBones) {
  const std::string segments = R"(
      "segment_connections": {"s": {"proximal": "root", "distal": "a"}},
      "center_of_mass_definitions": {"s": {"segment_com_length": 0.5, "segment_com_percentage": 1.0}})";
  Aspect without_hierarchy("body", anatomy({"root", "a", "b"}, segments));
  without_hierarchy.add_tracked_points(positions(1, 3, {0, 0, 0, 0, 100, 0, 0, 150, 0}));
  EXPECT_EQ(
      STANDARD_PIPELINE.run(without_hierarchy),
      (Names{"Successfully calculated COM for aspect: body",
             "No joint hierarchy defined for aspect: body, skipping rigid bones enforcement"}));
  EXPECT_EQ(without_hierarchy.rigid_xyz(), nullptr);
  EXPECT_EQ(without_hierarchy.total_body_com()->landmark_names(),
            (Names{"total_body_center_of_mass"}));
  EXPECT_EQ(without_hierarchy.segment_com()->landmark_names(), (Names{"s"}));
  // The only segment carries the full weight, so the body's centre is the midpoint between root at
  // y = 0 and a at y = 100.
  EXPECT_DOUBLE_EQ((*without_hierarchy.total_body_com()->as_array())(0, 0, 1), 50.0);

  Aspect full("body", anatomy({"root", "a", "b"},
                              segments + R"(, "joint_hierarchy": {"root": ["a"], "a": ["b"]})"));
  full.add_tracked_points(positions(1, 3, {0, 0, 0, 0, 100, 0, 0, 150, 0}));
  EXPECT_EQ(STANDARD_PIPELINE.run(full),
            (Names{"Successfully calculated COM for aspect: body",
                   "Successfully enforced rigid bones for aspect: body"}));
  // Trajectories are listed in the order they were added, so this also pins the order of the
  // steps: both centre-of-mass results are stored before the rigid positions.
  Names order;
  for (const auto& [name, trajectory] : full.trajectories()) order.push_back(name);
  EXPECT_EQ(order, (Names{"3d_xyz", "total_body_center_of_mass", "segment_center_of_mass",
                          "rigid_3d_xyz"}));
  EXPECT_EQ(full.rigid_xyz()->landmark_names(), (Names{"root", "a", "b"}));

  // This aspect has no tracked points at all. Both steps find their definitions missing and report
  // a skip, so the run still ends normally.
  Aspect bare("face", anatomy({"p"}, ""));
  EXPECT_EQ(
      STANDARD_PIPELINE.run(bare),
      (Names{"No COM definitions for aspect: face, skipping COM calculation",
             "No joint hierarchy defined for aspect: face, skipping rigid bones enforcement"}));
}

}  // namespace
}  // namespace quiltra::skeleton
