/*
 * Checks the live pipeline's configuration tree from client JSON to a value the nodes can take.
 * The first tests parse accepted input with from_json and compare the result with literal
 * defaults, with its own to_json text and with a changed copy. A parameterized test then feeds
 * refused input and compares the whole error text. The last tests pass parsed trees to
 * check_pipeline_config_runs_here, whose answer depends on the ONNX Runtime build and on what the
 * bus can carry. That order matters: parsing must succeed before the check has anything to judge.
 */
#include "processing/pipeline/realtime/realtime_pipeline_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/ipc/test_support.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"
#include "tracking/detectors/yolox/yolox_person_detector.h"
#include "tracking/sessions/onnx_providers.h"

namespace quiltra::processing {
namespace {

using runtime::testing::error_text;

// The expected values are written out as literals, so changing a default in the header has to be
// repeated here on purpose. No key is present in the input, so each field read below comes from a
// default and none from parsing.
TEST(RealtimePipelineConfig, AnEmptyObjectGivesTheWholeDefaultTree) {
  const auto config = RealtimePipelineConfig::from_json(Json::object());
  EXPECT_TRUE(config.use_centralized_inference);
  EXPECT_TRUE(config.log_pipeline_times);
  const auto& camera = config.camera_node_config;
  EXPECT_EQ(camera.worker_mode, runtime::WorkerMode::PROCESS);
  EXPECT_EQ(camera.detector_type, "rtmpose");
  EXPECT_EQ(camera.rtmpose_model_name, "rtmw-x-l_256x192");
  EXPECT_TRUE(camera.charuco_tracking_enabled);
  EXPECT_TRUE(camera.skeleton_tracking_enabled);
  // The default letter-size board is a 5 x 3 board with 54 mm squares; the tracker's own board,
  // read back from its detector, has to equal it as well.
  EXPECT_EQ(camera.charuco_board, tracking::CharucoBoardDefinition(5, 3, 54.0));
  EXPECT_EQ(camera.tracker_board(), camera.charuco_board);
  // Exact comparison of doubles is right here: both sides come from the same decimal literal with
  // no arithmetic in between.
  EXPECT_EQ(camera.confidence_threshold, 0.0025);
  EXPECT_EQ(camera.keypoint_filter_beta, 0.0001);
  const auto& aggregator = config.aggregator_config;
  EXPECT_FALSE(aggregator.calibration_toml_path.has_value());
  EXPECT_FALSE(aggregator.filter_enabled);
  EXPECT_TRUE(aggregator.triangulation_enabled);
  EXPECT_TRUE(aggregator.center_of_mass_enabled);
  EXPECT_TRUE(aggregator.skeleton_fitting_enabled);
  // Compared with a default-built record instead of literals, so a new filter default needs no
  // edit here; only a parse that departs from the member defaults fails.
  EXPECT_EQ(aggregator.realtime_filter_config, skeleton::RealtimeFilterConfig{});
  EXPECT_EQ(aggregator.triangulation_config, TriangulationConfig{});
  EXPECT_EQ(config.skeleton_inference_node_config.max_batch_size, 8);
  EXPECT_FALSE(config.skeleton_inference_node_config.execution_provider.has_value());

  // The default skeleton tracker: YOLOX boxes and RTMPose whole-body points in one "body" stage.
  ASSERT_TRUE(camera.skeleton_tracker_config.has_value());
  // at() throws on a missing stage, which fails the test instead of reading past the end of the
  // list.
  const auto& body = camera.skeleton_tracker_config->stages.at(0);
  EXPECT_EQ(body.name, "body");
  EXPECT_EQ(body.object_detector->detector_type(), "yolox_person");
  // Casting to a reference throws std::bad_cast when the first keypoint detector is of another
  // type, so the fields below are read only from an RTMPose configuration.
  const auto& rtmpose =
      dynamic_cast<const tracking::RTMPoseDetectorConfig&>(*body.keypoint_detectors.at(0));
  EXPECT_EQ(rtmpose.model, "rtmw-x-l_256x192");
  EXPECT_EQ(rtmpose.confidence_threshold, 0.0025);
  EXPECT_EQ(body.bbox_policy.redetect_interval, 150);
  EXPECT_EQ(body.bbox_policy.keypoint_bbox_expansion, 0.05);
  EXPECT_EQ(body.bbox_policy.min_shrink_ratio_per_frame, 0.995);
  EXPECT_EQ(body.bbox_smoothing->alpha, 0.4);

  // The stored form reads back to the same tree, key order included.
  const auto json = config.to_json();
  // Comparing dumped text covers every field that to_json writes, even in records this test does
  // not look into, and ordered_json keeps insertion order, so a moved key changes the text.
  EXPECT_EQ(RealtimePipelineConfig::from_json(json).to_json().dump(), json.dump());
  // The round trip alone would pass with any stable order, so the top-level order is pinned
  // separately. A sorted JSON type would put aggregator_config first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"camera_node_config", "aggregator_config",
                                            "use_centralized_inference", "log_pipeline_times",
                                            "skeleton_inference_node_config"}));
}

// Covers what a client may send beside the board: a tracker configuration that contradicts it, a
// null skeleton tracker, and unknown keys both inside a record and at the top level.
TEST(RealtimePipelineConfig, TheChArUcoTrackerAlwaysFollowsTheBoard) {
  const auto config = RealtimePipelineConfig::from_json(Json::parse(R"({
    "camera_node_config": {
      "charuco_board": {"squares_x": 7, "squares_y": 5, "square_length_mm": 58.0,
                        "aruco_marker_length_mm": 46.4},
      "charuco_tracker_config": {"stages": [{"name": "sneaky"}]},
      "skeleton_tracker_config": null,
      "worker_mode": "thread",
      "some_future_switch": true
    },
    "skeleton_inference_node_config": {"execution_provider": "cuda"},
    "unknown_top_level": 1
  })"));
  const auto& camera = config.camera_node_config;
  // The JSON gives the marker length outright, 46.4 mm, which is 0.8 of the 58 mm square; the
  // result still equals a board built from its squares and square length alone.
  EXPECT_EQ(camera.tracker_board(), tracking::CharucoBoardDefinition(7, 5, 58.0));
  // The client's stage "sneaky" is dropped and the stage derived from the 7 x 5 board stands in
  // its place, so the detector cannot look for a board other than the configured one.
  EXPECT_EQ(camera.charuco_tracker_config->stages.at(0).name, "charuco");
  EXPECT_FALSE(camera.skeleton_tracker_config.has_value());
  EXPECT_TRUE(camera.skeleton_tracking_enabled);  // the null alone turns it off
  EXPECT_EQ(camera.worker_mode, runtime::WorkerMode::THREAD);
  // An empty optional never equals a value, so this also proves that the provider was set.
  EXPECT_EQ(config.skeleton_inference_node_config.execution_provider,
            tracking::ExecutionProviderName::cuda);

  // One change is made directly in a nested record and one two levels down, so a record shared
  // between copies at either depth would show up in the source.
  auto copy = config;
  copy.camera_node_config.skeleton_tracking_enabled = false;
  copy.aggregator_config.triangulation_config.maximum_cameras_to_drop = 0;
  EXPECT_TRUE(config.camera_node_config.skeleton_tracking_enabled);
  EXPECT_EQ(config.aggregator_config.triangulation_config.maximum_cameras_to_drop, 2);
}

// One refused input with the exact error it must give. The name becomes the end of the test's
// name, so it has to be unique and made of letters and digits.
struct RefusalCase {
  const char* name;
  const char* json;
  const char* message;
};

class RealtimePipelineConfigRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The text must match in full, including the quoted input. The prefix is the record that found the
// error, not the path from the root: a bad camera flag reports CameraNodeConfig, while a
// non-object aggregator_config is reported by its parent, RealtimePipelineConfig.
TEST_P(RealtimePipelineConfigRefusal, NamesTheField) {
  EXPECT_EQ(error_text<ValueError>(
                [] { RealtimePipelineConfig::from_json(Json::parse(GetParam().json)); }),
            GetParam().message);
}

// The numbers sit just past a limit or would slip through a narrowing. 4294967298 is 2^32 + 2 and
// would wrap to 2 in 32 bits; -4294967296 would wrap to 0. As floats, 1e39 overflows, 1e-300
// becomes 0 and 0.99999999 rounds to 1. Half of a board's squares carry markers: 30 x 30 / 2 = 450
// exceeds 250, and 100000 x 100000 / 2 needs more than 32 bits to be reported correctly. A zero
// square gives a zero marker, so the marker-below-square rule is what reports it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealtimePipelineConfigRefusal,
    ::testing::Values(
        RefusalCase{"NotAnObject", "[]",
                    "RealtimePipelineConfig: Input should be a valid dictionary, got []"},
        RefusalCase{"Boolean", R"({"use_centralized_inference": "yes"})",
                    "RealtimePipelineConfig.use_centralized_inference: Input should be a valid "
                    "boolean, got \"yes\""},
        RefusalCase{
            "NestedBoolean", R"({"camera_node_config": {"charuco_tracking_enabled": null}})",
            "CameraNodeConfig.charuco_tracking_enabled: Input should be a valid boolean, got null"},
        RefusalCase{"Choice", R"({"camera_node_config": {"detector_type": "openpose"}})",
                    "CameraNodeConfig.detector_type: Input should be 'rtmpose' or 'mediapipe', got "
                    "\"openpose\""},
        RefusalCase{
            "Number", R"({"camera_node_config": {"confidence_threshold": "low"}})",
            "CameraNodeConfig.confidence_threshold: Input should be a valid number, got \"low\""},
        RefusalCase{
            "Record", R"({"aggregator_config": 3})",
            "RealtimePipelineConfig.aggregator_config: Input should be a valid dictionary, got 3"},
        RefusalCase{"Integer", R"({"skeleton_inference_node_config": {"max_batch_size": 2.5}})",
                    "RealtimeSkeletonInferenceNodeConfig.max_batch_size: Input should be a valid "
                    "integer, got 2.5"},
        RefusalCase{
            "Provider", R"({"skeleton_inference_node_config": {"execution_provider": "tpu"}})",
            "RealtimeSkeletonInferenceNodeConfig.execution_provider: Input should be 'trt', "
            "'cuda', 'coreml', 'directml' or 'cpu', got \"tpu\""},
        RefusalCase{"BatchSizeZero", R"({"skeleton_inference_node_config": {"max_batch_size": 0}})",
                    "RealtimeSkeletonInferenceNodeConfig.max_batch_size: Input should be greater "
                    "than or equal to 1, got 0"},
        RefusalCase{"UnknownDictionary",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 54.0, "aruco_dictionary_enum": 99}}})",
                    "CameraNodeConfig.charuco_board: Unknown ArUco dictionary: 99 (OpenCV's are "
                    "numbered 0 to 20)"},
        RefusalCase{"NoMarker",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 54.0, "marker_length_ratio": 0}}})",
                    "CameraNodeConfig.charuco_board: marker_length_ratio must be above 0, got 0.0"},
        RefusalCase{"NoSquare",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 0}}})",
                    "CameraNodeConfig.charuco_board: aruco_marker_length_mm (0.0) must be < "
                    "square_length_mm (0.0)"},
        RefusalCase{"SquareBeyondFloat",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 1e39}}})",
                    "CameraNodeConfig.charuco_board: square_length_mm must be a positive length "
                    "that single precision holds, got 1e+39"},
        // Positive as doubles, but OpenCV's board keeps floats: 0, or marker and square alike.
        RefusalCase{"SquareZeroAsFloat",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 1e-300}}})",
                    "CameraNodeConfig.charuco_board: square_length_mm must be a positive length "
                    "that single precision holds, got 1e-300"},
        RefusalCase{"MarkerZeroAsFloat",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 54.0, "marker_length_ratio": 1e-300}}})",
                    "CameraNodeConfig.charuco_board: marker_length_ratio gives a marker length "
                    "that single precision cannot hold, got 1e-300"},
        RefusalCase{"MarkerAsLongAsTheSquareAsFloats",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 5, "squares_y": 3,
                        "square_length_mm": 1.0, "marker_length_ratio": 0.99999999}}})",
                    "CameraNodeConfig.charuco_board: aruco_marker_length_mm (0.99999999) must be < "
                    "square_length_mm (1.0) in single precision"},
        RefusalCase{"MoreMarkersThanItsDictionary",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 30, "squares_y": 30,
                        "square_length_mm": 20.0}}})",
                    "CameraNodeConfig.charuco_board: A 30x30 board has 450 markers, more than "
                    "ArUco dictionary 2 holds (250)"},
        RefusalCase{"MoreMarkersThanAnyDictionary",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 150,
                        "squares_y": 150, "square_length_mm": 20.0}}})",
                    "CameraNodeConfig.charuco_board: A 150x150 board has 11250 markers, more than "
                    "any ArUco dictionary holds (2320)"},
        RefusalCase{"Huge",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 100000,
                        "squares_y": 100000, "square_length_mm": 20.0}}})",
                    "CameraNodeConfig.charuco_board: A 100000x100000 board has 5000000000 markers, "
                    "more than any ArUco dictionary holds (2320)"},
        RefusalCase{"BeyondInt",
                    R"({"camera_node_config": {"charuco_board": {"squares_x": 4294967298,
                        "squares_y": 3, "square_length_mm": 20.0}}})",
                    "CameraNodeConfig.charuco_board: CharucoBoardDefinition: squares_x is out of "
                    "range, got 4294967298"},
        RefusalCase{"TriangulationBeyondInt",
                    R"({"aggregator_config": {"triangulation_config":
                        {"minimum_cameras_for_triangulation": 4294967298}}})",
                    "TriangulationConfig: minimum_cameras_for_triangulation is out of range, got "
                    "4294967298"},
        RefusalCase{"TriangulationBelowInt",
                    R"({"aggregator_config": {"triangulation_config":
                        {"maximumCamerasToDrop": -4294967296}}})",
                    "TriangulationConfig: maximumCamerasToDrop is out of range, got -4294967296"},
        RefusalCase{"TriangulationUnknownField",
                    R"({"aggregator_config": {"triangulation_config": {"minCameras": 3}}})",
                    "TriangulationConfig: unknown field 'minCameras'"}),
    [](const auto& info) { return std::string(info.param.name); });

// What only this machine can answer: the execution provider must be in this ONNX Runtime build,
// and every board the parse lets through must fit its camera output's topic, the largest too.
TEST(RealtimePipelineConfig, TheProviderMustBeHereAndEveryValidBoardFitsItsTopic) {
  // The default names no provider, so this holds whatever the ONNX Runtime build offers.
  EXPECT_NO_THROW(
      check_pipeline_config_runs_here(RealtimePipelineConfig::from_json(Json::object())));
  const auto available = tracking::available_ort_providers();
  // Each name takes the branch that fits the build, so the test needs no particular hardware.
  for (const auto name : tracking::EXECUTION_PROVIDER_NAMES) {
    const auto config = RealtimePipelineConfig::from_json(
        {{"skeleton_inference_node_config", {{"execution_provider", name}}}});
    const auto provider = *tracking::parse_execution_provider_name(name);
    // The configuration's short names differ from ONNX Runtime's own, such as
    // CUDAExecutionProvider, so the name is translated before the search.
    if (std::find(available.begin(), available.end(), tracking::ort_provider_name(provider)) !=
        available.end()) {
      EXPECT_NO_THROW(check_pipeline_config_runs_here(config)) << name;
    } else {
      // rfind with position 0 tries only the start of the text and gives 0 just when the message
      // begins with this prefix; the rest of the message is left open.
      EXPECT_EQ(error_text<ValueError>([&] { check_pipeline_config_runs_here(config); })
                    .rfind("RealtimeSkeletonInferenceNodeConfig.execution_provider: Requested "
                           "execution_provider='" +
                               std::string(name) + "' is not available",
                           0),
                0u)
          << name;
    }
  }
  // 2312 markers of the AprilTag 36h10 dictionary (2320): the most any board can carry.
  const auto largest = RealtimePipelineConfig::from_json({{"camera_node_config",
                                                           {{"charuco_board",
                                                             {{"squares_x", 68},
                                                              {"squares_y", 68},
                                                              {"square_length_mm", 10.0},
                                                              {"aruco_dictionary_enum", 19}}}}}});
  // 68 x 68 / 2 = 2312 fits the dictionary, while 69 x 68 / 2 = 2346 would not. A square shape
  // also gives more inner corners, 67 x 67 = 4489, than a long thin board with as many squares.
  EXPECT_NO_THROW(check_pipeline_config_runs_here(largest));
}

// Every later change travels on the bus: a configuration it cannot carry is refused up front.
TEST(RealtimePipelineConfig, AConfigurationTheBusCannotCarryIsRefused) {
  // Parsing sets no limit on the path's length, so both configurations come out of from_json and
  // only the later check can tell them apart.
  auto with_path = [](std::size_t length) {
    return RealtimePipelineConfig::from_json(
        {{"aggregator_config", {{"calibration_toml_path", std::string(length, 'a')}}}});
  };
  // The path names no real file, and the check passes all the same: it weighs the size of the
  // configuration, not whether the calibration exists.
  EXPECT_NO_THROW(check_pipeline_config_runs_here(with_path(4096)));
  // The error names the update message because that is what would carry the configuration to the
  // nodes. The size that follows the prefix is not pinned.
  EXPECT_EQ(error_text<ValueError>([&] { check_pipeline_config_runs_here(with_path(3'500'000)); })
                .rfind("RealtimePipelineConfig: too large for the live pipeline: "
                       "PipelineConfigUpdateMessage of ",
                       0),
            0u);
}

}  // namespace
}  // namespace quiltra::processing
