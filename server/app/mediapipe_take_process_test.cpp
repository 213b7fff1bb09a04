// A take of a person processed by the built `quiltra` program over HTTP with the MediaPipe
// tracker: a photo of a player stands as a billboard before three calibrated cameras, the take is
// tracked, triangulated and exported to Blender, and every body point lies where the photo shows
// it; Blender then loads the saved scene and the FBX and BVH models. MediaPipe's bundles come from
// `scripts/install-deps` (third_party/mediapipe/models) on a loopback host.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "processing/testing/billboard_take.h"
#include "runtime/system/subprocess.h"
#include "server/app/mediapipe_bundles.h"
#include "server/app/process_test_support.h"
#include "server/app/progress_listener.h"
#include "source_dir.h"
#include "testing/file_text.h"
#include "testing/loopback_http_server.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/mediapipe/mediapipe_session.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Debian's opencv-doc: a footballer in full figure.
const fs::path PHOTO = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
const fs::path BLENDER = "/usr/bin/blender";

struct PhotoLandmark {
  double x = 0.0, y = 0.0, visibility = 0.0;  // photo pixels
};

// The pose landmarks MediaPipe finds on the flat photo, with the bundle the take is tracked with.
std::vector<PhotoLandmark> photo_pose_landmarks(const fs::path& bundle) {
  const cv::Mat bgr = cv::imread(PHOTO.string(), cv::IMREAD_COLOR);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  tracking::MediaPipeSessionConfig config;
  config.running_mode = "image";
  config.disable_gpu = true;
  const auto session = tracking::MediaPipeSession::create(config);
  tracking::LandmarkerOptions options;
  options.task = tracking::LandmarkerTask::POSE;
  options.model_asset_path = bundle.string();
  options.running_mode = tracking::LandmarkerRunningMode::IMAGE;
  auto landmarker = session->landmarkers()(options);
  const auto result = landmarker->detect(rgb);
  landmarker->close();
  std::vector<PhotoLandmark> landmarks;
  if (result.landmarks.empty()) return landmarks;
  for (const auto& landmark : result.landmarks.front()) {
    landmarks.push_back(
        {landmark.x * rgb.cols, landmark.y * rgb.rows, landmark.visibility.value_or(0.0f)});
  }
  return landmarks;
}

// An .npy file as nested lists, read by numpy (NaN as null).
Json numpy_array(const fs::path& npy) {
  const auto run = runtime::run_program(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "import json, sys\nimport numpy as np\n"
                               "a = np.load(sys.argv[1])\n"
                               "print(json.dumps(np.where(np.isnan(a), None, a).tolist()))",
                               npy.string()},
      {.time_limit = 60s});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run.exit_code == 0 ? Json::parse(run.stdout_text) : Json::array();
}

class MediapipeTakeProcessTest : public WebsocketClientProcessTest {
 protected:
  void SetUp() override {
    WebsocketClientProcessTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(PHOTO)) GTEST_SKIP() << PHOTO << " (Debian's opencv-doc) is not installed";
    if (!fs::exists(BLENDER)) GTEST_SKIP() << "blender is not installed";
    if (const auto problem = mediapipe_problem()) GTEST_SKIP() << *problem;
  }
};

TEST_F(MediapipeTakeProcessTest, ABillboardTakeLiesWhereThePhotoStandsAndBlenderLoadsItsExport) {
  const fs::path take_path = base_folder_ / "recordings" / "billboard_take";
  const auto take = processing::test_rig::render_billboard_take(take_path, PHOTO);
  const auto photo = photo_pose_landmarks(local_bundle(tracking::POSE_MODEL_URLS.at("heavy")));
  ASSERT_EQ(photo.size(), 33u) << "no pose on the flat photo";

  const fs::path home = base_folder_ / "home";
  fs::create_directories(home);
  test_helpers::LoopbackHttpServer host(MEDIAPIPE_MODELS, base_folder_ / "downloads.log");
  auto server = start({"HOME=" + home.string(), "QUILTRA_MODEL_BASE_URL=" + host.base_url(),
                       "BLENDER_USER_SCRIPTS=" + (base_folder_ / "bs").string(),
                       "BLENDER_USER_CONFIG=" + (base_folder_ / "bc").string()});
  ProgressListener progress(base_folder_);
  ASSERT_TRUE(progress.wait_until_connected()) << "no websocket connection";
  auto launched = post("/quiltra/mocap/recording/process",
                       {{"mocapRecordingDirectory", take_path.string()},
                        {"mocapTaskConfig",
                         {{"detectorType", "mediapipe"},
                          {"calibrationTomlPath", take.calibration.string()},
                          {"blenderExePath", BLENDER.string()},
                          {"autoOpenBlendFile", false}}}});
  ASSERT_EQ(launched.status, 200) << launched.body;
  const auto processed = progress.until_end(launched.json()["pipeline_id"].get<std::string>());
  ASSERT_FALSE(processed.empty()) << server->output_so_far();
  EXPECT_EQ(processed.back()["phase"], "complete") << last_phase(processed);
  EXPECT_EQ(server->output_so_far().find("Blender export failed"), std::string::npos)
      << server->output_so_far();
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);

  // Every body point MediaPipe sees plainly on the photo lies near its place on the billboard in
  // every frame. The landmarks are what the pose network makes of the photo turned up to 25° and
  // resampled, and where a flat photo leaves it guessing they stray from those it finds on the
  // photo itself: its hips by up to 45 px in a view, its feet, at the photo's lower edge, by up
  // to 25 px. MediaPipe's own runtime strays alike on these views: triangulated, its landmarks
  // lie a median 12 mm and at most 105 mm (a hip) from the photo's places. Here each point's
  // largest distance over the frames is a median 19 mm and at most 113 mm (a knee, in the first
  // frame, on the detector's region), as triangulating each view's landmarks directly gives. A
  // wrong calibration, projection or point order would move the head and shoulders too, which
  // lie within 20 mm.
  constexpr double kMedianToleranceMm = 30.0;
  constexpr double kWorstToleranceMm = 140.0;
  const Json body = numpy_array(take_path / "output_data" / "mediapipe_body_3d_xyz.npy");
  ASSERT_EQ(body.size(), 20u);
  std::vector<double> worst_of_point;
  for (std::size_t point = 0; point < photo.size(); ++point) {
    if (photo[point].visibility < 0.8) continue;
    const Eigen::Vector3d truth = take.world_point(photo[point].x, photo[point].y);
    double worst = 0.0;
    for (const auto& frame : body) {
      const Json& xyz = frame[point];
      ASSERT_FALSE(xyz[0].is_null()) << "point " << point << " missing";
      worst = std::max(worst, (Eigen::Vector3d(xyz[0].get<double>(), xyz[1].get<double>(),
                                               xyz[2].get<double>()) -
                               truth)
                                  .norm());
    }
    std::printf("point %2zu: at most %5.1f mm from the photo's place\n", point, worst);
    EXPECT_LT(worst, kWorstToleranceMm) << "point " << point;
    worst_of_point.push_back(worst);
  }
  const int compared = static_cast<int>(worst_of_point.size());
  ASSERT_GT(compared, 0);
  std::nth_element(worst_of_point.begin(), worst_of_point.begin() + compared / 2,
                   worst_of_point.end());
  EXPECT_LT(worst_of_point[compared / 2], kMedianToleranceMm) << "the median point";
  EXPECT_GE(compared, 20) << "points plainly seen on the photo";

  // Blender loads the scene and both models.
  const fs::path models = take_path / "3d_models";
  const fs::path report = base_folder_ / "export.json";
  const auto inspected = runtime::run_program(
      std::vector<std::string>{
          BLENDER.string(), "--background", "--factory-startup", "--python",
          (fs::path(QUILTRA_SOURCE_DIR) / "server/app/testdata/inspect_export.py").string(), "--",
          (take_path / "billboard_take.blend").string(), report.string(),
          (models / "billboard_take.fbx").string(), (models / "billboard_take.bvh").string()},
      {.time_limit = 300s});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.stdout_text << inspected.stderr_text;
  const Json loaded = Json::parse(test_helpers::read_file(report));
  const Json& range = loaded["scene"]["frame_range"];
  EXPECT_EQ(range[1].get<int>() - range[0].get<int>(), 19) << "the scene holds the 20 frames";
  EXPECT_EQ(loaded["scene"]["armatures"].size(), 1u) << loaded.dump();
  EXPECT_NE(std::find(loaded["scene"]["keyed_empties"].begin(),
                      loaded["scene"]["keyed_empties"].end(), "left_knee"),
            loaded["scene"]["keyed_empties"].end())
      << loaded.dump();
  for (const char* model : {"billboard_take.fbx", "billboard_take.bvh"}) {
    SCOPED_TRACE(model);
    ASSERT_EQ(loaded[model]["armatures"].size(), 1u) << loaded.dump();
    const Json& armature = loaded[model]["armatures"].front();
    EXPECT_GT(armature["bones"].get<int>(), 20);
    EXPECT_FALSE(armature["frames"].is_null());
  }
}

}  // namespace
}  // namespace quiltra::server
