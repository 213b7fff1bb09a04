/*
 * Checks the front-end payload from small hand-made observations up to a whole aggregated frame.
 * The overlays are compared as JSON text, which also pins down key order and number format, and
 * one payload is read back by Python's json module as an independent parser. The last test goes
 * through from_aggregation_output and looks at which cameras get overlays and what happens to the
 * centre of mass.
 */
#include "processing/pipeline/realtime/frontend_payload.h"

#include <gtest/gtest.h>

#include <limits>

#include "processing/testing/python_oracle.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using runtime::NaN;

// Builds an observation with a single stage. Each row is {x, y, z, visibility} and belongs to the
// name at the same position, so both lists need the same length.
tracking::Observation observation_with(const std::string& stage, std::vector<std::string> names,
                                       const std::vector<std::array<double, 4>>& rows) {
  tracking::PointArray xyz(rows.size(), 3);
  Eigen::VectorXd visibility(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    xyz.row(i) << rows[i][0], rows[i][1], rows[i][2];
    visibility[i] = rows[i][3];
  }
  tracking::Observation o;
  o.frame_number = 4;
  o.image_size = {480, 640};
  // The first access by name creates the stage; the next one finds it again.
  o.stages[stage].name = stage;
  o.stages[stage].keypoints = tracking::Keypoints::from_rows(std::move(names), xyz, visibility);
  return o;
}

// The payload as Python's json reads it, every object as its list of [key, value] pairs.
nlohmann::json as_python_reads_it(const std::string& text) {
  // nlohmann::json sorts its keys, so the order in the text would be lost in a plain parse. The
  // hook therefore turns each object into {"keys": [...], "items": {...}}, with the keys as an
  // array that keeps their order. Nested objects are wrapped in the same way.
  return nlohmann::json::parse(
      test_rig::run_python("import json, sys\n"
                           "print(json.dumps(json.loads(sys.stdin.read(), object_pairs_hook=lambda "
                           "p: {'keys': [k for k, _ in p],"
                           " 'items': dict(p)})))\n",
                           text));
}

TEST(FrontendPayload, ACameraOnlyPayloadIsNullBesideFrameAndGroup) {
  const auto python =
      as_python_reads_it(FrontendPayload::camera_only(12, "group-a").to_json_text());
  // An array comparison, so both the set of keys and their order have to match.
  EXPECT_EQ(python["keys"], R"(["frame_number", "camera_group_id", "message_type", "pipeline_id",
      "charuco_overlays", "skeleton_overlays", "center_of_mass", "xcom", "body_kinematics"])"_json);
  EXPECT_EQ(python["items"]["frame_number"], 12);
  EXPECT_EQ(python["items"]["camera_group_id"], "group-a");
  EXPECT_EQ(python["items"]["message_type"], "frontend_payload");
  for (const char* key : {"pipeline_id", "charuco_overlays", "skeleton_overlays", "center_of_mass",
                          "xcom", "body_kinematics"}) {
    EXPECT_TRUE(python["items"][key].is_null()) << key;
  }
}

TEST(FrontendPayload, CharucoOverlayCountsCornersAndListsOnlyWholeMarkers) {
  // The rows cover each case once: corner 0 is seen, corner 1 is not, marker 3 is whole, marker 5
  // lacks its corner 3, and the last name fits neither pattern.
  const auto observation = observation_with(
      "charuco",
      {"CharucoCorner-0", "CharucoCorner-1", "ArucoMarkerCorner-3-0", "ArucoMarkerCorner-3-1",
       "ArucoMarkerCorner-3-2", "ArucoMarkerCorner-3-3", "ArucoMarkerCorner-5-0",
       "ArucoMarkerCorner-5-1", "ArucoMarkerCorner-5-2", "ArucoMarkerCorner-5-3", "something-else"},
      {{10, 20, 0, 1},
       {NaN, NaN, NaN, 0},
       {1, 1, 0, 1},
       {2, 1, 0, 1},
       {2, 2, 0, 1},
       {1, 2, 0, 1},
       {5, 5, 0, 1},
       {6, 5, 0, 1},
       {6, 6, 0, 1},
       {NaN, NaN, NaN, 0},
       {0, 0, 0, 1}});
  // With scale 2, corner 0 moves from (10, 20) to (20, 40). Both corners and both markers count
  // towards the totals, but one of each is detected.
  const auto overlay = CharucoOverlayData::from_observation("cam0", observation, 2.0).to_json();
  // Parsing the expected text and dumping it again removes its line breaks while OrderedJson keeps
  // its key order, so the two strings can be compared directly.
  EXPECT_EQ(overlay.dump(), nlohmann::ordered_json::parse(R"({
      "camera_id": "cam0", "frame_number": 4,
      "metadata": {"n_charuco_detected": 1, "n_charuco_total": 2, "n_aruco_detected": 1, "n_aruco_total": 2,
                   "image_width": 640, "image_height": 480},
      "message_type": "charuco_overlay",
      "charuco_corners": [{"id": 0, "x": 20.0, "y": 40.0}],
      "aruco_markers": [{"id": 3, "corners": [[2.0, 2.0], [4.0, 2.0], [4.0, 4.0], [2.0, 4.0]]}]})")
                                .dump());

  // An observation without a ChArUco stage must yield an empty overlay, not an error.
  const auto none = CharucoOverlayData::from_observation("cam0", tracking::Observation{}, 1.0);
  EXPECT_TRUE(none.charuco_corners.empty());
  EXPECT_EQ(none.metadata.n_aruco_total, 0);
}

TEST(FrontendPayload, SkeletonOverlayKeepsPointsWithXAndYAndTheFirstBox) {
  // left_eye has no y and must disappear; right_eye lacks just z and must stay, with z as null.
  auto observation = observation_with("body", {"nose", "left_eye", "right_eye"},
                                      {{1, 2, 3, 0.9}, {5, NaN, 1, 0.5}, {7, 8, NaN, 0.7}});
  auto json = SkeletonOverlayData::from_observation("cam1", observation).to_json();
  EXPECT_EQ(json.dump(), nlohmann::ordered_json::parse(R"({
      "camera_id": "cam1", "frame_number": 4, "tracker_id": "rtmpose_wholebody", "image_width": 640,
      "image_height": 480, "message_type": "skeleton_overlay",
      "points": [{"name": "nose", "x": 1.0, "y": 2.0, "z": 3.0, "visibility": 0.9},
                 {"name": "right_eye", "x": 7.0, "y": 8.0, "z": null, "visibility": 0.7}],
      "bbox_x1": null, "bbox_y1": null, "bbox_x2": null, "bbox_y2": null, "bbox_from_detector": false})")
                             .dump());

  auto& body = observation.stages["body"];
  // The second box differs in every coordinate, so the check below would notice if it were taken
  // instead of the first.
  body.bounding_boxes = {tracking::BoundingBox(1, 2, 30, 40), tracking::BoundingBox(0, 0, 1, 1)};
  body.detector_ran = true;
  const auto boxed =
      SkeletonOverlayData::from_observation("cam1", observation, 1.0, "mediapipe_wholebody");
  EXPECT_EQ(boxed.tracker_id, "mediapipe_wholebody");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::array<double, 4>{boxed.bbox_x1, boxed.bbox_y1, boxed.bbox_x2, boxed.bbox_y2}),
            (std::array<double, 4>{1.0, 2.0, 30.0, 40.0}));
  EXPECT_TRUE(boxed.bbox_from_detector);
}

TEST(FrontendPayload, FromAnAggregationOutput) {
  AggregationNodeOutputFields fields;
  fields.frame_number = 4;
  fields.pipeline_id = "pipe";
  fields.camera_group_id = "group";
  fields.camera_node_outputs.insert_or_assign(
      "cam0", CameraNodeOutputMessage(
                  "cam0", 4, observation_with("charuco", {"CharucoCorner-0"}, {{1, 2, 0, 1}}),
                  observation_with("body", {"nose"}, {{1, 2, 0, 1}})));
  // cam1 delivers a frame without any observation, so it must not show up among the overlays.
  fields.camera_node_outputs.insert_or_assign("cam1", CameraNodeOutputMessage("cam1", 4));
  fields.center_of_mass_result.emplace();
  // A single NaN is enough to make the whole centre of mass null.
  fields.center_of_mass_result->total_body_com = {1.0, NaN, 3.0};
  fields.xcom = skeleton::Point3d{4, 5, 0};

  // One variation of the same frame: which detector is configured, if any, and whether cam0 has a
  // skeleton. The last field maps each expected camera to its tracker name.
  struct Case {
    std::string label;
    std::optional<std::string> detector;  // none: no configuration
    bool skeleton_on_cam0;
    nlohmann::json skeleton_overlays;
  };
  for (const auto& c : std::vector<Case>{
           {"no configuration", std::nullopt, true, R"({"cam0": "rtmpose_wholebody"})"_json},
           {"mediapipe", "mediapipe", true, R"({"cam0": "mediapipe_wholebody"})"_json},
           {"no skeleton anywhere", "rtmpose", false, nlohmann::json::object()},
       }) {
    SCOPED_TRACE(c.label);
    // Each case changes its own copy, so the next one starts again from the unchanged fields.
    auto case_fields = fields;
    if (c.detector) {
      case_fields.pipeline_config.emplace();
      case_fields.pipeline_config->camera_node_config.detector_type = *c.detector;
    }
    // With no skeleton left, the expected value is an empty object and not null, because a live
    // frame always gets an overlay map.
    if (!c.skeleton_on_cam0)
      case_fields.camera_node_outputs.at("cam0").skeleton_observation.reset();
    const auto payload =
        FrontendPayload::from_aggregation_output(AggregationNodeOutputMessage(case_fields));
    const auto json = nlohmann::json::parse(payload.to_json_text());
    EXPECT_EQ(json["pipeline_id"], "pipe");
    EXPECT_EQ(json["charuco_overlays"].size(), 1u);
    EXPECT_TRUE(json["center_of_mass"].is_null()) << "one NaN coordinate";
    EXPECT_EQ(json["xcom"], R"({"x": 4.0, "y": 5.0, "z": 0.0})"_json);
    // Reduces each overlay to its tracker name; the full content of an overlay is covered by the
    // tests above.
    nlohmann::json trackers = nlohmann::json::object();
    for (const auto& [camera, overlay] : json["skeleton_overlays"].items())
      trackers[camera] = overlay["tracker_id"];
    EXPECT_EQ(trackers, c.skeleton_overlays);
  }

  // The same fields with all three coordinates known: now the point must appear.
  fields.center_of_mass_result->total_body_com = {1.0, 2.0, 3.0};
  const auto json =
      FrontendPayload::from_aggregation_output(AggregationNodeOutputMessage(fields)).to_json();
  EXPECT_EQ(json["center_of_mass"], R"({"x": 1.0, "y": 2.0, "z": 3.0})"_json);
}

}  // namespace
}  // namespace quiltra::processing
