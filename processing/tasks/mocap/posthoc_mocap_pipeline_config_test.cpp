/*
 * Checks how a motion-capture request becomes a configuration, and how that configuration survives
 * being written out as JSON and read back. A table of named cases drives one parameterised test:
 * each JSON text goes through from_json and must either be refused with a ValueError or pass its
 * own check. Many checks look at the rebuilt tracker configuration and compare it with what the
 * tracker factory builds for the same settings. A separate test sends one configuration through
 * to_json and from_json.
 */
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "processing/tracking/tracker_factory.h"
#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"

namespace quiltra::processing {
namespace {
using Json = nlohmann::ordered_json;

// One request with its expected outcome. `json` stays raw text until the test parses it, and
// `check` is left null for refused requests, which give no configuration to look at.
struct ConfigCase {
  std::string name;
  std::string json;
  bool accepted;
  std::function<void(const PosthocMocapPipelineConfig&)> check = nullptr;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Reads the interval from the first stage. at() makes an empty stage list throw, which fails the
// test instead of reading out of bounds.
std::int64_t redetect_interval(const PosthocMocapPipelineConfig& config) {
  return config.tracker_config.stages.at(0).bbox_policy.redetect_interval;
}

class MocapConfigCases : public ::testing::TestWithParam<ConfigCase> {};

// Runs once per table entry. A refused case ends after the throw check; an accepted one must build
// without an exception before its check runs.
TEST_P(MocapConfigCases, ValidatesAndRebuildsTheTracker) {
  const ConfigCase& c = GetParam();
  if (!c.accepted) {
    // Parsing happens inside the expectation, but malformed JSON raises the library's own parse
    // error, not ValueError. A typo in a case's text therefore fails the test and cannot pass as a
    // refusal.
    EXPECT_THROW(PosthocMocapPipelineConfig::from_json(Json::parse(c.json)), ValueError);
    return;
  }
  const auto config = PosthocMocapPipelineConfig::from_json(Json::parse(c.json));
  if (c.check) c.check(config);
}

// The last argument turns each case name into a test name, so names must be unique and hold only
// letters, digits and underscores. Several refused cases sit just past a bound, such as 5 hands or
// 0 faces. The two tracker_config cases belong together: an empty stage list is valid and then
// discarded, while a number in its place is refused, so validation comes before discarding.
INSTANTIATE_TEST_SUITE_P(
    Requests, MocapConfigCases,
    ::testing::Values(
        ConfigCase{"Defaults", "{}", true,
                   [](const auto& c) {
                     EXPECT_EQ(c.detector_type, "rtmpose");
                     EXPECT_TRUE(c.export_to_blender);
                     EXPECT_TRUE(c.auto_open_blend_file);
                     EXPECT_FALSE(c.calibration_toml_path);
                     EXPECT_EQ(c.blender_export_config, BlenderExportConfig{});
                     // Detector configurations are held through pointers, so the comparison goes
                     // through JSON to compare contents, not addresses.
                     EXPECT_EQ(tracking::to_json(c.tracker_config),
                               tracking::to_json(build_skeleton_tracker_config()));
                     // 150 is five times the default rate of 30. The next two cases fit the same
                     // factor: 30.1 × 5 = 150.5 goes to the even 150, and 0.1 × 5 = 0.5 would
                     // round to 0, yet the interval must be 1.
                     EXPECT_EQ(redetect_interval(c), 150);
                   }},
        ConfigCase{"VideoFpsRoundsHalfToEven", R"({"videoFps": 30.1})", true,
                   [](const auto& c) { EXPECT_EQ(redetect_interval(c), 150); }},
        ConfigCase{"TinyVideoFpsGivesOne", R"({"video_fps": 0.1})", true,
                   [](const auto& c) { EXPECT_EQ(redetect_interval(c), 1); }},
        ConfigCase{
            "RtmposeModelAndThreshold",
            R"({"rtmPoseModelName": "rtmw-l-m_256x192", "rtmPoseConfidenceThreshold": 1})", true,
            [](const auto& c) {
              // The request gives the threshold as the integer 1, so this also covers an integer
              // for a floating-point field and the inclusive upper bound.
              EXPECT_EQ(tracking::to_json(c.tracker_config),
                        tracking::to_json(build_skeleton_tracker_config(
                            {.model_name = "rtmw-l-m_256x192", .confidence_threshold = 1.0})));
            }},
        ConfigCase{"MediapipeThreeHandsAccepted",
                   R"({"detectorType": "mediapipe", "mediapipeNumHands": 3,
                       "mediapipeNumFaces": 2, "mediapipeModelComplexity": "lite"})",
                   true,
                   [](const auto& c) {
                     const auto& body = c.tracker_config.stages.at(0);
                     // An ASSERT, since the loop below indexes the children without a bounds
                     // check.
                     ASSERT_EQ(body.children.size(), 3u);
                     for (int hand : {0, 1}) {
                       const auto* detector =
                           dynamic_cast<const tracking::MediapipeHandDetectorConfig*>(
                               body.children[hand].keypoint_detectors.at(0).get());
                       // A failed cast gives null, so the test has to stop here before the pointer
                       // is used.
                       ASSERT_NE(detector, nullptr);
                       EXPECT_EQ(detector->num_hands, 1);
                     }
                     // The expected configuration is built without a hand count, so the requested
                     // 3 must leave no trace in the tracker, while the face count of 2 must
                     // arrive.
                     EXPECT_EQ(tracking::to_json(c.tracker_config),
                               tracking::to_json(build_mediapipe_tracker_config(
                                   {.model_complexity = "lite", .num_faces = 2})));
                   }},
        ConfigCase{"UnknownKeysIgnored", R"({"somethingElse": 1, "exportToBlender": false})", true,
                   [](const auto& c) { EXPECT_FALSE(c.export_to_blender); }},
        ConfigCase{"ClientTrackerConfigIsDiscarded", R"({"tracker_config": {"stages": []}})", true,
                   [](const auto& c) { EXPECT_EQ(c.tracker_config.stages.size(), 1u); }},
        ConfigCase{"NestedConfigs",
                   R"({"filterConfig": {"cutoff": 8.0}, "triangulationConfig":
                       {"useOutlierRejection": false}, "blenderExportConfig": {"restPose": "apose"},
                       "calibrationTomlPath": "/x/c.toml", "blenderExePath": null,
                       "executionProvider": "cpu"})",
                   true,
                   [](const auto& c) {
                     // The request also sets blenderExePath to null, which has to be accepted for
                     // an optional field.
                     EXPECT_EQ(c.filter_config.cutoff, 8.0);
                     EXPECT_FALSE(c.triangulation_config.use_outlier_rejection);
                     EXPECT_EQ(c.blender_export_config.rest_pose, "apose");
                     EXPECT_EQ(c.calibration_toml_path, "/x/c.toml");
                     EXPECT_EQ(c.execution_provider, "cpu");
                   }},
        ConfigCase{"FiveHandsRefused", R"({"mediapipeNumHands": 5})", false},
        ConfigCase{"ZeroFacesRefused", R"({"mediapipeNumFaces": 0})", false},
        ConfigCase{"UnknownDetector", R"({"detectorType": "openpose"})", false},
        ConfigCase{"UnknownModel", R"({"rtmPoseModelName": "rtmw-huge"})", false},
        ConfigCase{"ThresholdAboveOne", R"({"rtmPoseConfidenceThreshold": 1.5})", false},
        ConfigCase{"ConfidenceBelowZero", R"({"mediapipeTrackingConfidence": -0.1})", false},
        ConfigCase{"ZeroVideoFps", R"({"videoFps": 0})", false},
        ConfigCase{"UnknownProvider", R"({"executionProvider": "tpu"})", false},
        ConfigCase{"ExportNotBoolean", R"({"exportToBlender": "yes"})", false},
        ConfigCase{"BadClientTrackerConfig", R"({"tracker_config": {"stages": 3}})", false},
        ConfigCase{"BadBlenderExportConfig", R"({"blenderExportConfig": {"formats": ["obj"]}})",
                   false}),
    [](const auto& info) { return info.param.name; });

// The worker rebuilds the configuration from this form: every field survives the trip.
TEST(MocapConfig, JsonFormRoundTrips) {
  // The detector, model complexity, hand count, frame rate and both switches differ from their
  // defaults, so a value lost on the way would come back changed.
  const auto config = PosthocMocapPipelineConfig::from_json(Json::parse(R"({
      "detectorType": "mediapipe", "mediapipeModelComplexity": "lite", "mediapipeNumHands": 3,
      "executionProvider": "cpu", "videoFps": 60, "calibrationTomlPath": "/data/calibration.toml",
      "triangulationConfig": {"minimumCamerasForTriangulation": 3}, "exportToBlender": false,
      "blenderExePath": "/opt/blender", "autoOpenBlendFile": false,
      "blenderExportConfig": {"formats": ["fbx"]}})"));
  const Json json = config.to_json();
  EXPECT_FALSE(json.contains("tracker_config"));
  const auto again = PosthocMocapPipelineConfig::from_json(json);
  EXPECT_EQ(again.to_json(), json);
  // Equal JSON forms alone cannot reveal a field that to_json leaves out, since both would lack
  // it. Comparing members covers that gap.
  EXPECT_EQ(again.detector_type, "mediapipe");
  EXPECT_EQ(again.execution_provider, "cpu");
  EXPECT_EQ(again.calibration_toml_path, "/data/calibration.toml");
  EXPECT_EQ(again.triangulation_config, config.triangulation_config);
  EXPECT_EQ(again.blender_export_config, config.blender_export_config);
  EXPECT_FALSE(again.export_to_blender);
  // The tracker is absent from the JSON, so equality here shows that the detector fields alone are
  // enough to rebuild it.
  EXPECT_EQ(tracking::to_json(again.tracker_config), tracking::to_json(config.tracker_config));
}

}  // namespace
}  // namespace quiltra::processing
