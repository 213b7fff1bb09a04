#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "processing/pipeline/posthoc/video_group_helper.h"
#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"
#include "processing/testing/posthoc_pipeline_fixture.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/synthetic_rig.h"
#include "processing/testing/test_videos.h"
#include "processing/testing/tracking_model_server.h"
#include "runtime/logs/logging_config.h"
#include "skeleton/test_support.h"
#include "source_dir.h"
#include "testing/display_matrix_video.h"
#include "testing/file_text.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// A ball moving in front of three cameras 1.5 m away (ground-plane frame, z up), each camera's
// video showing it on the stand-in models' blue block, processed by a mocap pipeline.
class MocapPipelines : public test_support::PosthocPipelineTest {
 protected:
  static constexpr int kFrames = 24;
  static inline const Eigen::Vector3d kMiddle{0.0, 0.0, 1000.0};

  MocapPipelines() : PosthocPipelineTest("mocap_pipelines") {
    for (int f = 0; f < kFrames; ++f) {
      const double s = 2.0 * std::numbers::pi * f / kFrames;
      path_.push_back(kMiddle + Eigen::Vector3d(40.0 * std::cos(s), 30.0 * std::sin(s), 2.0 * f));
    }
  }

  // The cameras, with the world `shift`ed: a rig that puts every point that much off.
  static CalibrationResult ball_rig(const Eigen::Vector3d& shift = Eigen::Vector3d::Zero()) {
    CalibrationResult rig{.cameras = {},
                          .board = tracking::CharucoBoardDefinition::create_letter_size_5x3()};
    rig.groundplane_aligned = true;
    // The middle of the ball's path projects to the centre of the blue block.
    for (int c = 0; c < 3; ++c) {
      const double angle = 2.0 * std::numbers::pi * c / 3.0 + 0.4;
      CameraModel camera;
      camera.id = std::to_string(c);
      camera.index = c;
      camera.image_size = {640, 480};
      camera.intrinsics = {.fx = 600.0, .fy = 600.0, .cx = 240.0, .cy = 240.0};
      camera.extrinsics = test_rig::look_at(
          kMiddle + shift +
              Eigen::Vector3d(1450.0 * std::cos(angle), 1450.0 * std::sin(angle), 350.0 + 50 * c),
          kMiddle + shift);
      rig.cameras.push_back(camera);
    }
    return rig;
  }

  // The take `name`, each camera's video stored turned back by `shown_turns[c]` degrees with the
  // display matrix that shows it upright (0: stored upright, no matrix).
  camera::RecordingInfo write_ball_take(const std::string& name,
                                        const std::array<int, 3>& shown_turns = {}) {
    auto recording = camera::RecordingInfo::create(name, scratch.path().string());
    const fs::path folder = fs::path(recording.recording_directory()) / recording.recording_name();
    const fs::path videos = folder / "synchronized_videos";
    for (int c = 0; c < 3; ++c) {
      const Matrix34d projection = rig_.cameras[c].projection_matrix();
      std::vector<cv::Mat> frames;
      for (const auto& point : path_) {
        const Eigen::Vector3d pixel = projection * point.homogeneous();
        frames.push_back(ball_frame(pixel.hnormalized()));
        if (shown_turns[c] != 0) {  // stored turned back, so that turning it shows it upright
          cv::rotate(frames.back(), frames.back(),
                     shown_turns[c] == 90    ? cv::ROTATE_90_COUNTERCLOCKWISE
                     : shown_turns[c] == 180 ? cv::ROTATE_180
                                             : cv::ROTATE_90_CLOCKWISE);
        }
      }
      const std::string file =
          name + ".id-" + std::to_string(c) + ".idx-" + std::to_string(c) + ".mp4";
      if (shown_turns[c] == 0) {
        test_support::write_video(videos / file, frames);
      } else {
        const fs::path stored = scratch.path() / ("stored_" + file);
        test_support::write_video(stored, frames);
        test_helpers::copy_with_display_matrix(stored, videos / file,
                                               test_helpers::display_matrix(shown_turns[c]));
      }
    }
    fs::create_directories(videos / "timestamps");
    std::ofstream csv(videos / "timestamps" / (name + "_timestamps.csv"));
    csv << "frame,from_previous.framerate.hz\n";
    for (int f = 1; f < kFrames; ++f) csv << f << ",30.0\n";
    return recording;
  }

  static fs::path folder_of(const camera::RecordingInfo& recording) {
    return fs::path(recording.recording_directory()) / recording.recording_name();
  }

  // The pipeline's last record, processed with the last successful calibration.
  PipelineProgressMessage process(const camera::RecordingInfo& recording) {
    const auto config = PosthocMocapPipelineConfig::from_json({{"exportToBlender", false}});
    const auto pipeline = manager.create_mocap_pipeline(recording, config);
    const std::string id = pipeline->id();
    const auto records = run_to_end(id);
    PipelineProgressMessage last;
    for (const auto& record : records) {
      if (fields_of(record).pipeline_id == id) last = fields_of(record);
    }
    return last;
  }

  // The body points of every frame as numpy reads them (frame, point, axis); a missing point is
  // far away.
  static std::vector<Eigen::Vector3d> body_points(const fs::path& folder, int& n_points) {
    const std::string body = test_rig::run_python(
        "import numpy as np,json\na=np.load('" +
        (folder / "output_data" / "rtmpose_body_3d_xyz.npy").string() +
        "')\nprint(json.dumps({'shape':list(a.shape),'v':np.nan_to_num(a,nan=1e9).reshape(-1)."
        "tolist()}))\n");
    const auto parsed = nlohmann::json::parse(body);
    n_points = 0;
    if (parsed["shape"].size() != 3u || parsed["shape"][0].get<int>() != kFrames ||
        parsed["shape"][2].get<int>() != 3) {
      ADD_FAILURE() << "body points of shape " << parsed["shape"].dump();
      return {};
    }
    n_points = parsed["shape"][1].get<int>();
    const auto values = parsed["v"].get<std::vector<double>>();
    std::vector<Eigen::Vector3d> points;
    for (std::size_t at = 0; at + 2 < values.size(); at += 3) {
      points.emplace_back(values[at], values[at + 1], values[at + 2]);
    }
    return points;
  }

  // Median distance of every point of every frame from the ball's centre (mm).
  double median_error(const std::vector<Eigen::Vector3d>& points, int n_points) const {
    std::vector<double> errors;
    for (std::size_t at = 0; at < points.size(); ++at) {
      errors.push_back((points[at] - path_[at / n_points]).norm());
    }
    if (errors.empty()) return 1e9;
    std::ranges::nth_element(errors, errors.begin() + errors.size() / 2);
    return errors[errors.size() / 2];
  }

  CalibrationResult rig_ = ball_rig();
  std::vector<Eigen::Vector3d> path_;
};

TEST_F(MocapPipelines, ABallSeenByThreeCamerasIsTriangulatedWhereItIs) {
  test_support::TrackingModelServer models;
  const auto recording = write_ball_take("ball_take");
  const fs::path folder = folder_of(recording);
  const fs::path calibration = get_last_successful_calibration_toml_path();
  fs::create_directories(calibration.parent_path());
  rig_.dump_anipose_toml(calibration);

  const auto last = process(recording);
  ASSERT_EQ(last.phase, "complete") << last.detail;

  // Every point of every frame within 10 mm (median) of the ball's centre.
  const fs::path output = folder / "output_data";
  int n_points = 0;
  const auto points = body_points(folder, n_points);
  ASSERT_GT(n_points, 0);
  EXPECT_LT(median_error(points, n_points), 10.0) << "median error (mm)";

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

// A model host that is down fails every camera at its tracker's creation: the run's failure says
// so, not only that frames are missing.
TEST_F(MocapPipelines, AModelHostThatIsDownFailsTheRunWithTheDownloadsCause) {
  test_helpers::ScratchFolder home("model_host_down");
  const test_helpers::ScopedEnv no_cache("HOME", home.path().string());
  // Nothing listens on the loopback's discard port: each download is refused at once.
  const test_helpers::ScopedEnv host("QUILTRA_MODEL_BASE_URL", "http://127.0.0.1:9");
  const auto last = process(write_ball_take("host_down_take"));
  EXPECT_EQ(last.phase, "failed");
  EXPECT_THAT(last.detail, ::testing::StartsWith("RuntimeError: Pipeline "));
  EXPECT_THAT(last.detail, ::testing::HasSubstr(" missing frames out of "));
  EXPECT_THAT(last.detail, ::testing::MatchesRegex(
                               ".*: camera [0-2] failed: [A-Za-z]+Error: .*http://127.0.0.1:9/.*"));
  EXPECT_FALSE(runtime::is_set(flag));
}

// Cameras held on their side or upside down store their frames turned, with the display matrix
// that turns them back: such a take (its cameras turned a quarter, a half and three quarters) is
// read as it is shown, at the size it is shown, and processed to the 3-D points of the same take
// stored upright; its annotated videos are upright too.
TEST_F(MocapPipelines, ATakeStoredTurnedIsProcessedAsItIsShown) {
  test_support::TrackingModelServer models;
  const fs::path calibration = get_last_successful_calibration_toml_path();
  fs::create_directories(calibration.parent_path());
  rig_.dump_anipose_toml(calibration);
  const auto upright = write_ball_take("upright");
  const auto turned = write_ball_take("turned", {90, 180, 270});

  const fs::path turned_videos = folder_of(turned) / "synchronized_videos";
  const auto group = VideoGroupHelper::from_recording_path(folder_of(turned));
  EXPECT_EQ(group.frame_count(), kFrames);
  for (const auto& [camera_id, metadata] : group.video_metadata_by_id()) {
    SCOPED_TRACE(camera_id);
    EXPECT_EQ(cv::Size(metadata.width, metadata.height), cv::Size(640, 480));
    const auto stored = test_support::ffprobe_video(metadata.file_path);
    EXPECT_EQ(cv::Size(stored.width, stored.height),
              camera_id == "1" ? cv::Size(640, 480) : cv::Size(480, 640));
  }

  for (const auto* recording : {&upright, &turned}) {
    const auto last = process(*recording);
    ASSERT_EQ(last.phase, "complete") << last.detail;
  }
  int n_upright = 0;
  int n_turned = 0;
  const auto upright_points = body_points(folder_of(upright), n_upright);
  const auto turned_points = body_points(folder_of(turned), n_turned);
  ASSERT_EQ(n_turned, n_upright);
  ASSERT_GT(n_turned, 0);
  const double upright_error = median_error(upright_points, n_upright);
  const double turned_error = median_error(turned_points, n_turned);
  std::printf("median error upright %.2f mm, turned %.2f mm\n", upright_error, turned_error);
  EXPECT_LT(turned_error, 10.0);
  std::vector<double> differences;
  for (std::size_t at = 0; at < turned_points.size(); ++at) {
    differences.push_back((turned_points[at] - upright_points[at]).norm());
  }
  std::ranges::nth_element(differences, differences.begin() + differences.size() / 2);
  EXPECT_LT(differences[differences.size() / 2], 2.0) << "median difference (mm)";

  for (const auto& entry : fs::directory_iterator(folder_of(turned) / "annotated_videos")) {
    const auto annotated = test_support::ffprobe_video(entry.path());
    EXPECT_EQ(cv::Size(annotated.width, annotated.height), cv::Size(640, 480)) << entry.path();
    EXPECT_EQ(annotated.frames, kFrames);
  }
  EXPECT_FALSE(runtime::is_set(flag));
}

// A take processed again with no calibration named uses the last successful calibration, made
// since its first run, and its copy of the calibration becomes that one, not the one it holds.
TEST_F(MocapPipelines, ATakeProcessedAgainUsesTheNewestCalibration) {
  test_support::TrackingModelServer models;
  const fs::path calibration = get_last_successful_calibration_toml_path();
  fs::create_directories(calibration.parent_path());
  const auto take = write_ball_take("again");
  const fs::path copy = folder_of(take) / calibration.filename();
  const Eigen::Vector3d shift(300.0, 0.0, 0.0);
  ball_rig(shift).dump_anipose_toml(calibration);  // A: every point 300 mm off
  const std::string calibration_a = test_helpers::read_file(calibration);
  ASSERT_EQ(process(take).phase, "complete");
  EXPECT_EQ(test_helpers::read_file(copy), calibration_a);
  int n_points = 0;
  auto points = body_points(folder_of(take), n_points);
  ASSERT_GT(n_points, 0);
  for (auto& point : points) point -= shift;
  EXPECT_LT(median_error(points, n_points), 10.0) << "A's result, shifted back";

  rig_.dump_anipose_toml(calibration);  // B: the true rig
  const std::string calibration_b = test_helpers::read_file(calibration);
  ASSERT_NE(calibration_b, calibration_a);
  ASSERT_EQ(process(take).phase, "complete");
  EXPECT_EQ(test_helpers::read_file(copy), calibration_b);
  points = body_points(folder_of(take), n_points);
  EXPECT_LT(median_error(points, n_points), 10.0) << "B's result";
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
