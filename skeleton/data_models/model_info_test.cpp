/*
 * Tests loading a tracking model, its dictionary form, and the anatomy checks run when an
 * AnatomicalStructure is built. Inputs are small JSON texts: one helper wraps aspects and order
 * into a whole model document, another wraps anatomy entries around three fixed points. Refusals
 * are table-driven, with message_of supplying the text of the expected exception type, so both the
 * kind of error and its wording are pinned. No test depends on state left by another.
 */
#include "skeleton/data_models/model_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/errors.h"
#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/test_support.h"

namespace quiltra::skeleton {
namespace {

using Names = std::vector<std::string>;

// Both arguments are raw JSON text pasted into the document, so strings inside them need their own
// quotes. Malformed text fails in Json::parse before the code under test runs.
Json document(const std::string& aspects, const std::string& order) {
  return Json::parse(R"({"name": "demo", "tracker_name": "demo_tracker", "aspects": )" + aspects +
                     R"(, "order": )" + order + "}");
}

using testing::message_of;

// The document lists body, face, board, spare while order says face, body, board, so the test can
// tell document order from slice order.
TEST(ModelInfo, ReadsListedAndGeneratedNamesAndSlicesByOrder) {
  const ModelInfo model = ModelInfo::from_config(document(R"({
      "body": {"tracked_points": {"type": "list", "names": ["a", "b", "c"]}},
      "face": {"tracked_points": {"type": "generated", "names": {"convention": "face_{:04d}", "count": 2}}},
      "board": {"tracked_points": {"type": "generated", "names": {"convention": "c{}", "count": 0}}},
      "spare": {"tracked_points": {"type": "list", "names": ["x"]}}})",
                                                          R"(["face", "body", "board"])"));
  EXPECT_EQ(model.name(), "demo");
  EXPECT_EQ(model.tracker_name(), "demo_tracker");
  EXPECT_EQ(model.aspects().at("face").tracked_points_names, (Names{"face_0000", "face_0001"}));
  EXPECT_EQ(model.aspects().at("board").num_tracked_points, 0);
  EXPECT_FALSE(model.aspects().at("body").anatomy.joint_hierarchy.has_value());
  const auto slices = model.tracked_point_slices();
  EXPECT_EQ(slices.at("face"), (IndexRange{0, 2}));
  // body comes first in the document but second in order, so its 3 points start after the 2 of
  // face.
  EXPECT_EQ(slices.at("body"), (IndexRange{2, 5}));
  // A generated list with count 0 takes no room: its range starts and stops at 5.
  EXPECT_EQ(slices.at("board"), (IndexRange{5, 5}));
  EXPECT_EQ(slices.count("spare"), 0u);
  // aspects() keeps document order and includes spare, which order leaves out.
  std::vector<std::string> aspect_order;
  for (const auto& [name, aspect] : model.aspects()) aspect_order.push_back(name);
  EXPECT_EQ(aspect_order, (Names{"body", "face", "board", "spare"}));
}

// Missing keys must raise KeyError and unusable values ValueError, each with a message that names
// the culprit.
TEST(ModelInfo, RefusesMalformedDocuments) {
  const std::string body = R"({"body": {"tracked_points": {"type": "list", "names": ["a"]}}})";
  // Loading accepts an order entry without an aspect; the error comes only from
  // tracked_point_slices, so that call belongs inside the lambda.
  EXPECT_EQ(message_of<KeyError>([&] {
              ModelInfo::from_config(document(body, R"(["body", "hands"])")).tracked_point_slices();
            }),
            "Aspect 'hands' is included in the aspect order of the YAML, but no configuration was "
            "found for it. Available aspects: ['body']");
  struct Case {
    std::string label;
    Json doc;
    std::string expected_word;  // the key or value the message must name
    // Picks the exception type to expect: true for a missing key, false for a bad value.
    bool key_error;
  };
  // Each document has one defect, so no other error can come first. Most use an empty order, which
  // loading accepts. The bad convention needs count 1, because with count 0 the pattern would not
  // be formatted and nothing would throw.
  const std::vector<Case> cases = {
      {"no name", Json::parse(R"({"tracker_name": "t", "aspects": {}, "order": []})"), "name",
       true},
      {"no order", Json::parse(R"({"name": "n", "tracker_name": "t", "aspects": {}})"), "order",
       true},
      {"no tracked_points", document(R"({"body": {}})", "[]"), "tracked_points", true},
      {"no count",
       document(
           R"({"f": {"tracked_points": {"type": "generated", "names": {"convention": "p{}"}}}})",
           "[]"),
       "count", true},
      {"no convention",
       document(R"({"f": {"tracked_points": {"type": "generated", "names": {"count": 1}}}})", "[]"),
       "convention", true},
      {"unknown type",
       document(R"({"f": {"tracked_points": {"type": "range", "names": []}}})", "[]"), "range",
       false},
      {"numbers as names",
       document(R"({"f": {"tracked_points": {"type": "list", "names": [1, 2]}}})", "[]"), "names",
       false},
      {"text as weight",
       document(R"({"f": {"tracked_points": {"type": "list", "names": ["a"]},
                  "virtual_marker_definitions": {"v": {"marker_names": ["a"], "marker_weights": ["1"]}}}})",
                "[]"),
       "marker_weights", false},
      {"bad convention",
       document(
           R"({"f": {"tracked_points": {"type": "generated", "names": {"convention": "p{:q}", "count": 1}}}})",
           "[]"),
       "p{:q}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message =
        c.key_error ? message_of<KeyError>([&] { ModelInfo::from_config(c.doc); })
                    : message_of<ValueError>([&] { ModelInfo::from_config(c.doc); });
    // Looks for a part of the message only, so the wording around the key or value may change
    // without breaking the test.
    EXPECT_NE(message.find(c.expected_word), std::string::npos) << message;
  }
}

// Goes from the YAML layout to the dictionary form, back to a model, and to the dictionary form
// again; the two dictionaries must agree.
TEST(ModelInfo, RoundTripsThroughItsDictionaryForm) {
  const ModelInfo model = ModelInfo::from_config(document(R"({
      "body": {"tracked_points": {"type": "list", "names": ["a", "b"]},
               "segment_connections": {"s": {"proximal": "a", "distal": "b"}},
               "joint_hierarchy": {"a": ["b"]}, "bone_length_ratios": {"a->b": 0.25}}})",
                                                          R"(["body"])"));
  // The implicit conversion calls to_json for ModelInfo, which in turn uses the one for
  // AspectInfo.
  const Json dictionary = model;
  // Anatomy left out of the document is written as null, and from_model_dict must read that null
  // as absent for the comparison below to hold.
  EXPECT_TRUE(dictionary["aspects"]["body"]["virtual_marker_definitions"].is_null());
  const ModelInfo again = ModelInfo::from_model_dict(dictionary);
  // Compares JSON forms because ModelInfo declares no equality operator.
  EXPECT_EQ(Json(again), dictionary);
  // Works on a copy with one required key removed. This route reports it as a ValueError listing
  // the four keys, not as the KeyError that from_config gives.
  Json incomplete = dictionary;
  incomplete.erase("tracker_name");
  EXPECT_EQ(message_of<ValueError>([&] { ModelInfo::from_model_dict(incomplete); }),
            "Dictionary must contain 'name', 'tracker_name', 'aspects', and 'order' keys.");
}

// An aspect with tracked points a, b, c and the given optional entries.
AnatomicalStructure structure(const std::string& entries) {
  // entries is the inside of a JSON object without its outer braces, so several entries can be
  // joined by commas.
  const Json aspect = Json::parse("{" + entries + "}");
  return AnatomicalStructure({"a", "b", "c"}, anatomy_entries_from_json(aspect, "test"));
}

// Tracked points are always a, b and c here, so x, y, z and other names count as unknown unless
// defined as virtual markers.
TEST(AnatomicalStructure, CrossFieldChecksGiveTheirMessagesInOrder) {
  struct Case {
    std::string label;
    std::string entries;
    std::string message;
  };
  // Among the rules pinned here, a virtual marker may be built from tracked points only: w is
  // refused for using v although v itself is valid. Weights 0.5 and 0.48 sum to 0.98, which is too
  // far from 1, as is 1.02. An empty segment_connections counts as undefined when centre-of-mass
  // entries need it. In the children case b is known, so only y and z are listed.
  const std::vector<Case> cases = {
      {"count mismatch",
       R"("virtual_marker_definitions": {"v": {"marker_names": ["a", "b"], "marker_weights": [1.0]}})",
       "The number of marker names must match the number of marker weights for virtual markerv. "
       "Currently there are 2 names and 1 weights."},
      {"unknown component",
       R"("virtual_marker_definitions": {"v": {"marker_names": ["a", "x", "y"], "marker_weights": [0.5, 0.25, 0.25]}})",
       "The marker(s) ['x', 'y'] used to calculate virtual marker v are not in tracked_points "
       "list"},
      {"earlier virtual marker as component",
       R"("virtual_marker_definitions": {"v": {"marker_names": ["a"], "marker_weights": [1.0]},
                                          "w": {"marker_names": ["v"], "marker_weights": [1.0]}})",
       "The marker(s) ['v'] used to calculate virtual marker w are not in tracked_points list"},
      {"weights 0.98",
       R"("virtual_marker_definitions": {"v": {"marker_names": ["a", "b"], "marker_weights": [0.5, 0.48]}})",
       "Marker weights must sum to approximately 1 for virtual marker v. Current sum is 0.98."},
      {"weights 1.02",
       R"("virtual_marker_definitions": {"v": {"marker_names": ["a"], "marker_weights": [1.02]}})",
       "Marker weights must sum to approximately 1 for virtual marker v. Current sum is 1.02."},
      {"unknown proximal", R"("segment_connections": {"s": {"proximal": "x", "distal": "a"}})",
       "The proximal marker x for s is not in the list of markers."},
      {"unknown distal", R"("segment_connections": {"s": {"proximal": "a", "distal": "x"}})",
       "The distal marker x for s is not in the list of markers."},
      {"com without connections",
       R"("center_of_mass_definitions": {"s": {"segment_com_length": 0.5, "segment_com_percentage": 1.0}})",
       "Center of mass definitions require defined segment_connections"},
      {"com with empty connections",
       R"("segment_connections": {}, "center_of_mass_definitions": {"s": {"segment_com_length": 0.5, "segment_com_percentage": 1.0}})",
       "Center of mass definitions require defined segment_connections"},
      {"com of unknown segment",
       R"("segment_connections": {"s": {"proximal": "a", "distal": "b"}},
          "center_of_mass_definitions": {"t": {"segment_com_length": 0.5, "segment_com_percentage": 1.0}})",
       "Center of mass contains segment: t, which is not in segment connections."},
      {"unknown parent", R"("joint_hierarchy": {"x": ["a"]})",
       "Joint hierarchy contains parent joint: x, which not in list of markers."},
      {"unknown children", R"("joint_hierarchy": {"a": ["b", "y", "z"]})",
       "a in joint hierarchy contains children not in the list of markers. Unknown markers: ['y', "
       "'z']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole message is compared, so a change to its wording, blanks or list format must be
    // made in the table too.
    EXPECT_EQ(message_of<ValueError>([&] { structure(c.entries); }), c.message);
  }
}

// Covers the accepted side of the same checks: weight sums at the edge of the tolerance, and
// virtual markers used where tracked points are also allowed.
TEST(AnatomicalStructure, AcceptsVirtualMarkersAsSegmentEndsAndJointsAndWeightBounds) {
  // The sums are 0.99, 1.01, 0.99 and 1.01, so both limits are inclusive. Together with the
  // refused 0.98 and 1.02 they bracket the tolerance.
  for (const char* weights : {"[0.5, 0.49]", "[0.5, 0.51]", "[0.99, 0.0]", "[1.01, 0.0]"}) {
    SCOPED_TRACE(weights);
    // The std::string wrapper makes the concatenation with a const char* legal. The closing braces
    // end v and the definitions map; structure() adds the outermost pair.
    EXPECT_NO_THROW(structure(
        std::string(
            R"("virtual_marker_definitions": {"v": {"marker_names": ["a", "b"], "marker_weights": )") +
        weights + "}}"));
  }
  // mid is computed from a and b, then serves as a segment end and as a parent joint. Unlike the
  // components of a virtual marker, these may name virtual markers.
  const AnatomicalStructure s = structure(R"(
      "virtual_marker_definitions": {"mid": {"marker_names": ["a", "b"], "marker_weights": [0.5, 0.5]}},
      "segment_connections": {"s": {"proximal": "c", "distal": "mid"}},
      "joint_hierarchy": {"mid": ["c"]})");
  EXPECT_EQ(s.virtual_marker_names(), (Names{"mid"}));
  Names first = s.landmark_names();
  EXPECT_EQ(first, (Names{"a", "b", "c", "mid"}));
  // Changing the returned list must not reach the structure, so the second call still gives the
  // four original names.
  first.push_back("changed");
  EXPECT_EQ(s.landmark_names(), (Names{"a", "b", "c", "mid"}));
  EXPECT_EQ(s.summary(),
            "  3 tracked points\n  1 virtual markers\n  1 segments\n  No center of mass "
            "definitions\n  1 joint hierarchies");
  // An empty definitions map is summarised like an absent one, as No virtual markers instead of a
  // count of 0.
  EXPECT_EQ(structure(R"("virtual_marker_definitions": {})").summary(),
            "  3 tracked points\n  No virtual markers\n  No segment connections\n  No center of "
            "mass definitions\n  No joint hierarchy");
}

TEST(AnatomicalStructure, FromModelInfoRefusesUnknownAspects) {
  const ModelInfo model = ModelInfo::from_config(
      document(R"({"body": {"tracked_points": {"type": "list", "names": ["a"]}}})", R"(["body"])"));
  // The reference returned by tracked_point_names points into a temporary structure, which lives
  // until the comparison is done. Keep the structure in a variable if the names are needed for
  // longer.
  EXPECT_EQ(AnatomicalStructure::from_model_info(model, "body").tracked_point_names(),
            (Names{"a"}));
  // face has no entry in the model's aspects, so the lookup must throw instead of giving an empty
  // structure.
  EXPECT_THROW(AnatomicalStructure::from_model_info(model, "face"), KeyError);
}

}  // namespace
}  // namespace quiltra::skeleton
