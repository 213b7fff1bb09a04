#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/posthoc_pipeline_fixture.h"
#include "processing/testing/synthetic_rig.h"
#include "processing/testing/test_videos.h"
#include "processing/testing/tracking_model_server.h"
#include "runtime/logs/logging_config.h"
#include "skeleton/test_support.h"
#include "testing/scratch_folder.h"
#include "source_dir.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MocapPipelines : public test_support::PosthocPipelineTest {
 protected:
  MocapPipelines() : PosthocPipelineTest("mocap_pipelines") {}
};

// A black frame with a blue block filling the stand-in person model's cell (1, 1) and a white
// ball inside it, where the stand-in pose model puts every point.
cv::Mat ball_frame(const Eigen::Vector2d& centre) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(0));
  frame(cv::Rect(160, 160, 160, 160)).setTo(cv::Scalar(200, 0, 0));
  constexpr int kShift = 4;  // sub-pixel centre
  const cv::Point at(static_cast<int>(std::lround(centre.x() * (1 << kShift))),
                     static_cast<int>(std::lround(centre.y() * (1 << kShift))));
  cv::circle(frame, at, 4 << kShift, cv::Scalar::all(255), cv::FILLED, cv::LINE_AA, kShift);
  return frame;
}

TEST_F(MocapPipelines, ABallSeenByThreeCamerasIsTriangulatedWhereItIs) {
  test_support::TrackingModelServer models;
  constexpr int kFrames = 24;
  const Eigen::Vector3d middle(0.0, 0.0, 1000.0);
  // Three cameras 1.5 m away around the ball (ground-plane frame, z up); the middle of the
  // ball's path projects to the centre of the blue block.
  CalibrationResult rig{.cameras = {},
                        .board = tracking::CharucoBoardDefinition::create_letter_size_5x3()};
  rig.groundplane_aligned = true;
  for (int c = 0; c < 3; ++c) {
    const double angle = 2.0 * std::numbers::pi * c / 3.0 + 0.4;
    CameraModel camera;
    camera.id = std::to_string(c);
    camera.index = c;
    camera.image_size = {640, 480};
    camera.intrinsics = {.fx = 600.0, .fy = 600.0, .cx = 240.0, .cy = 240.0};
    camera.extrinsics =
        test_rig::look_at(middle + Eigen::Vector3d(1450.0 * std::cos(angle),
                                                   1450.0 * std::sin(angle), 350.0 + 50 * c),
                          middle);
    rig.cameras.push_back(camera);
  }
  std::vector<Eigen::Vector3d> path;
  for (int f = 0; f < kFrames; ++f) {
    const double s = 2.0 * std::numbers::pi * f / kFrames;
    path.push_back(middle + Eigen::Vector3d(40.0 * std::cos(s), 30.0 * std::sin(s), 2.0 * f));
  }

  const auto recording = camera::RecordingInfo::create("ball_take", scratch.path().string());
  const fs::path folder = fs::path(recording.recording_directory()) / recording.recording_name();
  const fs::path videos = folder / "synchronized_videos";
  for (int c = 0; c < 3; ++c) {
    const Matrix34d projection = rig.cameras[c].projection_matrix();
    std::vector<cv::Mat> frames;
    for (const auto& point : path) {
      const Eigen::Vector3d pixel = projection * point.homogeneous();
      frames.push_back(ball_frame(pixel.hnormalized()));
    }
    test_support::write_video(
        videos / ("ball_take.id-" + std::to_string(c) + ".idx-" + std::to_string(c) + ".mp4"),
        frames);
  }
  fs::create_directories(videos / "timestamps");
  {
    std::ofstream csv(videos / "timestamps" / "ball_take_timestamps.csv");
    csv << "frame,from_previous.framerate.hz\n";
    for (int f = 1; f < kFrames; ++f) csv << f << ",30.0\n";
  }
  const fs::path calibration = get_last_successful_calibration_toml_path();
  fs::create_directories(calibration.parent_path());
  rig.dump_anipose_toml(calibration);

  const auto config = PosthocMocapPipelineConfig::from_json({{"exportToBlender", false}});
  const auto pipeline = manager.create_mocap_pipeline(recording, config);
  const std::string id = pipeline->id();
  const auto records = run_to_end(id);
  const PipelineProgressMessage* last = nullptr;
  for (const auto& record : records) {
    if (fields_of(record).pipeline_id == id) last = &fields_of(record);
  }
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->phase, "complete") << last->detail;

  // Every point of every frame within 10 mm (median) of the ball's centre; a missing point
  // counts as far away.
  const fs::path output = folder / "output_data";
  const std::string body = test_rig::run_python(
      "import numpy as np,json\na=np.load('" + (output / "rtmpose_body_3d_xyz.npy").string() +
      "')\nprint(json.dumps({'shape':list(a.shape),'v':np.nan_to_num(a,nan=1e9).reshape(-1)."
      "tolist()}))\n");
  const auto parsed = nlohmann::json::parse(body);
  ASSERT_EQ(parsed["shape"].size(), 3u);
  ASSERT_EQ(parsed["shape"][0].get<int>(), kFrames);
  ASSERT_EQ(parsed["shape"][2].get<int>(), 3);
  const int n_points = parsed["shape"][1].get<int>();
  ASSERT_GT(n_points, 0);
  const auto values = parsed["v"].get<std::vector<double>>();
  std::vector<double> errors;
  for (int f = 0; f < kFrames; ++f) {
    for (int p = 0; p < n_points; ++p) {
      const std::size_t at = (static_cast<std::size_t>(f) * n_points + p) * 3;
      errors.push_back(
          (Eigen::Vector3d(values[at], values[at + 1], values[at + 2]) - path[f]).norm());
    }
  }
  std::ranges::nth_element(errors, errors.begin() + errors.size() / 2);
  EXPECT_LT(errors[errors.size() / 2], 10.0) << "median error (mm)";

  const std::string weights =
      test_rig::run_python("import numpy as np\nprint(np.load('" +
                           (output / "per_camera_weights.npy").string() + "').shape)\n");
  EXPECT_EQ(weights, "(" + std::to_string(kFrames) + ", 133, 3)\n");

  std::ifstream schema_file(folder / "tracker_schema.json");
  const auto schema = nlohmann::json::parse(schema_file);
  EXPECT_EQ(schema["tracked_points"].size(), 133u);

  const fs::path copied = folder / calibration.filename();
  ASSERT_TRUE(fs::exists(copied));
  EXPECT_EQ(CalibrationResult::load_anipose_toml(copied).camera_ids(),
            (std::vector<std::string>{"0", "1", "2"}));

  const fs::path source(QUILTRA_SOURCE_DIR);
  const auto parquet = skeleton::testing::run_json_program(
      {"node", (source / "runtime/utilities/parquet/testdata/read_with_hyparquet.mjs").string(),
       (source / "third_party/node/node_modules").string(),
       (output / "quiltra_data_by_frame.parquet").string()});
  ASSERT_TRUE(parquet.is_object());
  EXPECT_GT(parquet["num_rows"].get<int>(), 0);
  EXPECT_EQ(parquet["num_rows"].get<int>() % kFrames, 0);
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
