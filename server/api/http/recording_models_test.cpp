// The recording routes' bodies: the take a folder path names, the refusal of a take folder that
// already holds videos, and the documentation of the bodies and their configuration models.

#include "server/api/http/recording_models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "server/api/http/calibration_router.h"
#include "server/api/http/http_types.h"
#include "server/api/http/mocap_router.h"
#include "server/api/http/pipeline_routers.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;

// Checks how a folder text is split into the take's name and its parent directory. A trailing
// slash changes nothing, and a dot does not start an extension to cut: "/data/take.2.mp4" names
// the take "take.2.mp4".
TEST(RecordingModels, TheFolderPathNamesTheTakeByItsWholeFinalComponent) {
  // The expected "/home/user/takes" comes from expanding "~", so HOME gets a fixed value.
  test_helpers::ScopedEnv home("HOME", "/home/user");
  struct Case {
    std::string folder, name, directory;
  };
  for (const auto& c : std::vector<Case>{{"~/takes/run.1", "run.1", "/home/user/takes"},
                                         {"~/takes/run.1/", "run.1", "/home/user/takes"},
                                         {"/data/cal", "cal", "/data"},
                                         {"/data/take.2.mp4", "take.2.mp4", "/data"}}) {
    SCOPED_TRACE(c.folder);
    const auto info = to_recording_info(c.folder);
    EXPECT_EQ(info.recording_name(), c.name);
    EXPECT_EQ(info.recording_directory(), c.directory);
    EXPECT_EQ(info.mic_device_index(), -1);
  }
  EXPECT_EQ(to_recording_info("relative/take").recording_directory(),
            (fs::current_path() / "relative").string());
  // None of these ends in a component that can name a folder: the root has none, and ".." and "."
  // only point at other folders.
  for (const char* no_name : {"/", "/data/..", "~/."})
    EXPECT_THROW(to_recording_info(no_name), ValueError) << no_name;
}

// Runs the check against one take folder in three states: absent, filled with near misses, and
// holding two videos. The order matters, since each state builds on what the one before left.
TEST(RecordingModels, OnlyVideosInTheVideosFolderRefuseATakeAndTheCheckCreatesNothing) {
  test_helpers::ScratchFolder scratch("recording_models");
  const fs::path take = scratch.path() / "take";
  reject_if_recording_directory_not_empty(to_recording_info(take.string()), "calibration");
  EXPECT_FALSE(fs::exists(take)) << "the check created the take's folder";

  // Three near misses: a directory with a video's extension, a file of another kind, and a video
  // name outside synchronized_videos. Creating b.mp4 as a directory also makes the parent folders
  // that the later writes need.
  const fs::path videos = take / "synchronized_videos";
  fs::create_directories(videos / "b.mp4");  // a folder, whatever its name
  std::ofstream(videos / "notes.txt") << "notes";
  std::ofstream(take / "c.mp4") << "beside the videos folder";
  reject_if_recording_directory_not_empty(to_recording_info(take.string()), "calibration");

  // Written in reverse order and with an upper-case extension: the expected text lists a.MP4
  // first, which fixes the order of the names and shows that the extension's case is ignored. The
  // folder b.mp4 is still there, so the count of 2 leaves it out.
  std::ofstream(videos / "z.webm") << "video";
  std::ofstream(videos / "a.MP4") << "video";
  try {
    reject_if_recording_directory_not_empty(to_recording_info(take.string()), "mocap");
    FAIL() << "not refused";
  } catch (const HTTPException& refusal) {
    EXPECT_EQ(refusal.status(), 409);
    EXPECT_EQ(refusal.detail(),
              "Refusing to start a mocap recording in '" + take.string() +
                  "': its synchronized_videos/ already contains 2 video file(s) (a.MP4, z.webm). "
                  "Starting a new recording here would mix videos from different sessions. Use a "
                  "fresh recording directory.");
  }
}

// Both routers in the documentation: the paths, their tags, and the request examples under the
// names each model accepts.
TEST(RecordingModels, TheDocumentationShowsEveryRouteAndTheExamples) {
  // Everything is mounted first: openapi() returns a reference to a cached document that a later
  // mount discards.
  RouteTable table(1);
  table.mount(make_calibration_router(), "/quiltra");
  table.mount(make_mocap_router(), "/quiltra");
  const Json& document = table.openapi();
  const Json& paths = document["paths"];
  for (const char* path :
       {"/quiltra/calibration/recording/start", "/quiltra/calibration/recording/stop",
        "/quiltra/calibration/recording/calibrate", "/quiltra/mocap/recording/start",
        "/quiltra/mocap/recording/stop", "/quiltra/mocap/recording/process"}) {
    // ASSERT rather than EXPECT, since the next line indexes a const object, and nlohmann's const
    // operator[] has no defined result for a missing key.
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_TRUE(paths[path].contains("post")) << path;
  }
  EXPECT_EQ(paths["/quiltra/calibration/solver-methods/ceres-availability"]["get"]["tags"][0],
            "Capture Volume Calibration");
  EXPECT_EQ(paths["/quiltra/mocap/recording/process"]["post"]["tags"][0], "Mocap");
  const Json& schemas = document["components"]["schemas"];
  const Json calibrate = schemas["CalibrateRecordingRequest"]["example"];
  EXPECT_EQ(calibrate["calibrationTaskConfig"]["charuco_board"]["squares_x"], 7);
  EXPECT_EQ(calibrate["calibrationTaskConfig"]["charuco_board"]["square_length_mm"], 54.0);
  const Json process = schemas["ProcessMocapRecordingRequest"]["example"];
  EXPECT_TRUE(process["mocapTaskConfig"]["calibration_toml_path"].get<std::string>().ends_with(
      "quiltra_test_data_camera_calibration.toml"));
}

// The object a schema's defaults describe, nested objects built from their own fields' defaults.
Json documented_defaults(const Json& schema) {
  // Recurses into a field with properties of its own instead of taking its "default", so the
  // nested fields' own defaults are the ones tested. With a defaulting to 1 and b holding c with
  // default 2, the result is {"a": 1, "b": {"c": 2}}.
  Json object = Json::object();
  for (const auto& [key, field] : schema["properties"].items()) {
    object[key] = field.contains("properties") ? documented_defaults(field) : field["default"];
  }
  return object;
}

// The configuration fields of the live and recorded-video routes show their models with every
// field and default, nested ones included; the defaults shown are taken unchanged by the request.
TEST(RecordingModels, TheDocumentationShowsTheConfigurationModelsAndTheirDefaults) {
  RouteTable table(1);
  table.mount(make_realtime_router(), "/quiltra");
  table.mount(make_calibration_router(), "/quiltra");
  table.mount(make_mocap_router(), "/quiltra");
  const Json& schemas = table.openapi()["components"]["schemas"];
  const struct {
    std::string request, field, model;
    RequestModel body;
  } cases[] = {
      {"RealtimePipelineConnectRequest", "realtimeConfig", "RealtimePipelineConfig",
       realtime_pipeline_connect_request_model()},
      {"StopCalibrationRecordingRequest", "calibrationTaskConfig",
       "PosthocCalibrationPipelineConfig", stop_calibration_recording_request_model()},
      {"StopMocapRecordingRequest", "mocapTaskConfig", "PosthocMocapPipelineConfig",
       stop_mocap_recording_request_model()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Json& field = schemas[c.request]["properties"][c.field];
    ASSERT_TRUE(field.contains("allOf")) << field.dump();
    const Json& model = field["allOf"][0];
    EXPECT_EQ(model["title"], c.model);
    EXPECT_FALSE(model["properties"].empty());
    const Json defaults = documented_defaults(model);
    // Sends the documented defaults back as a client would, as text under the alias. Since
    // validate_body reports each absent field that has no default, ok() also shows that the body's
    // other fields may be left out.
    const BodyValidation read = validate_body(c.body, Json{{c.field, defaults}}.dump(), true);
    EXPECT_TRUE(read.ok()) << read.errors.dump();
  }
  // The loop compares no default with a fixed value, so one nested and one top-level field are
  // checked against literals here.
  const Json& live =
      schemas["RealtimePipelineConnectRequest"]["properties"]["realtimeConfig"]["allOf"][0];
  const Json& camera_node = live["properties"]["camera_node_config"];
  EXPECT_EQ(camera_node["properties"]["charuco_tracking_enabled"]["type"], "boolean");
  EXPECT_EQ(camera_node["properties"]["charuco_tracking_enabled"]["default"], true);
  EXPECT_EQ(live["properties"]["use_centralized_inference"]["default"], true);
}

}  // namespace
}  // namespace quiltra::server
