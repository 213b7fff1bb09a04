// The recorded-video motion-capture task on 4 cameras × N whole-body (RTMPose, 133 points) frames
// beside the bare calls it is made of (triangulation, gap filling, filtering, the person model and
// its result files) on the same pixel arrays, in the same run. Prints seconds for each and the
// ratio (goal: at most 1.2); two alternating rounds, the best of each.
//
//   bench_mocap_task [frames]   (default 9000)

#include "processing/tasks/mocap/mocap_task.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "camera/recorders/recording_info.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/triangulation/trajectory_triangulation.h"
#include "processing/testing/synthetic_rig.h"
#include "processing/tracking/tracker_definition.h"
#include "runtime/utilities/npy.h"
#include "skeleton/models/testdata/standing_figure.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/post_processing/filters.h"
#include "skeleton/post_processing/interpolation.h"

using namespace quiltra;
using namespace quiltra::processing;
namespace fs = std::filesystem;

namespace {

// The ring, the pixel arrays and the weights shape all use this count, and loops index
// calibration.cameras up to it, so the rig must hold at least that many cameras.
constexpr int kCameras = 4;

// Runs the callable once and returns elapsed seconds; the steady clock keeps a system time change
// out of the result.
template <class F>
double seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t frames = argc > 1 ? std::stoll(argv[1]) : 9000;
  const fs::path folder =
      fs::temp_directory_path() / ("quiltra_bench_mocap_task_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  CalibrationResult calibration{
      .cameras = test_rig::camera_ring(kCameras),
      .board = tracking::CharucoBoardDefinition::create_letter_size_5x3()};
  // Set before the dump, so that the file is written from the finished calibration. The task gets
  // the calibration by path, while the bare calls use the triangulator built from the same cameras
  // in memory.
  calibration.groundplane_aligned = true;
  calibration.dump_anipose_toml(folder / "rig_camera_calibration.toml");
  const Triangulator triangulator(calibration.cameras);

  // The figure's first 133 points, walking along y, seen by every camera.
  const auto& names = RTMPOSE_WHOLEBODY_DEFINITION().tracked_points;
  const auto n_points = static_cast<std::int64_t>(names.size());
  // One flat array per camera in frame, point, axis order. With 133 points, x of point 5 in frame
  // 2 sits at (2 * 133 + 5) * 2 = 542.
  std::vector<std::vector<double>> pixels(kCameras);
  std::vector<tracking::OrderedMap<tracking::Observation>> observations(frames);
  // Reused for every frame; the point loop overwrites all of its entries before they are
  // projected.
  std::vector<double> points(n_points * 3);
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t p = 0; p < n_points; ++p) {
      // The pose repeats every 10 frames, and the y offset grows by 0.3 per frame until it
      // restarts at frame 3000. Frame 3005 therefore uses pose 5 and offset 1.5.
      const Eigen::Vector3d position = skeleton::testing::figure_point(p, f % 10) +
                                       Eigen::Vector3d(0.0, 0.3 * static_cast<double>(f % 3000), 0);
      for (int a = 0; a < 3; ++a) points[p * 3 + a] = position[a];
    }
    const auto projected = triangulator.project(points);
    for (int c = 0; c < kCameras; ++c) {
      // Keypoints are handed over with three columns; a pixel fills only the first two, so the
      // third stays zero.
      Eigen::MatrixXd xyz = Eigen::MatrixXd::Zero(n_points, 3);
      for (std::int64_t p = 0; p < n_points; ++p) {
        for (int a = 0; a < 2; ++a) {
          // Projections are grouped by camera, then point, then axis: y of point 2 in camera 1 is
          // at (133 + 2) * 2 + 1 = 271.
          xyz(p, a) = projected[(c * n_points + p) * 2 + a];
          // The push order must match the {frames, n_points, 2} shape that run_bare puts over this
          // array, so the frame loop has to stay outermost.
          pixels[c].push_back(xyz(p, a));
        }
      }
      tracking::StageObservation body{.name = "body"};
      body.keypoints = tracking::Keypoints(names, xyz, Eigen::VectorXd::Ones(n_points));
      tracking::Observation observation{.frame_number = f, .image_size = {720, 1280}};
      observation.stages.insert_or_assign("body", std::move(body));
      // Keyed by the same camera id as the metadata and the bare arrays, which keeps both sides on
      // the same cameras.
      observations[f].insert_or_assign(calibration.cameras[c].id, std::move(observation));
    }
  }
  VideoMetadataById metadata;
  for (const auto& camera : calibration.cameras) {
    metadata.insert_or_assign(camera.id, VideoMetadata{.frame_count = frames});
  }

  const auto info = camera::RecordingInfo::create("rec", folder.string());
  PosthocMocapPipelineConfig config;
  config.export_to_blender = false;
  config.calibration_toml_path = (folder / "rig_camera_calibration.toml").string();
  // The task takes its observations over: each round gets a fresh copy, made outside the timing.
  std::vector<tracking::OrderedMap<tracking::Observation>> handed_over;
  // Captures by reference, so each call works on whatever was last assigned to handed_over.
  auto run_task = [&] {
    run_posthoc_mocap_aggregator_task(
        {.frame_observations = handed_over, .recording_info = info, .video_metadata = metadata},
        config);
  };

  const fs::path bare_output = folder / "bare_output";
  fs::create_directories(bare_output);
  auto run_bare = [&] {
    CameraArrays data;
    for (int c = 0; c < kCameras; ++c) {
      // The shape has to multiply out to the array's length: 10 frames of 133 points need 10 * 133
      // * 2 = 2660 doubles.
      data.emplace_back(calibration.cameras[c].id, ArrayView{pixels[c], {frames, n_points, 2}});
    }
    auto result = triangulator.triangulate(data, config.triangulation_config);
    const std::vector<std::int64_t> weights_shape = {frames, n_points, kCameras};
    // Must come before the result is moved into the trajectory below, which gives its arrays away.
    runtime::save_npy(bare_output / "per_camera_weights.npy",
                      std::span<const double>(result.per_camera_weights), weights_shape);
    const auto filled = skeleton::interpolate_trajectory(
        trajectory_from_triangulation(std::move(result)), skeleton::InterpolationConfig{});
    // Filtering takes the interpolated trajectory, so gap filling has to run first.
    const auto filtered = skeleton::filter_trajectory(filled, config.filter_config);
    auto human = skeleton::Human::from_tracked_points_array("human", skeleton::RTMPoseModelInfo(),
                                                            *filtered.triangulated_data);
    human.add_reprojection_error_array(*filtered.reprojection_error);
    // A failed hand adjustment doesn't end the round: the exception is dropped and the model is
    // still calculated and saved.
    try {
      human.fix_hands_to_wrist();
    } catch (const std::exception&) {
    }
    human.calculate();
    human.save_out_array_data(bare_output);
    human.save_out_csv_data(bare_output);
    human.save_out_all_data_csv(bare_output);
    human.save_out_all_data_parquet(bare_output);
    human.save_out_all_xyz_array_data(bare_output);
  };

  // Alternating rounds, the best of each, so that neither side pays for a cold start alone.
  double task = 1e300, bare = 1e300;
  for (int round = 0; round < 2; ++round) {
    bare = std::min(bare, seconds(run_bare));
    // Refilled between the two timed calls, so the copy counts towards neither side.
    handed_over = observations;
    task = std::min(task, seconds(run_task));
  }

  fmt::print("mocap task, {} cameras x {} frames x {} points: {:.2f} s\n", kCameras, frames,
             n_points, task);
  fmt::print("bare calls on the same arrays: {:.2f} s\n", bare);
  // Above 1 means the task costs more than its parts: 6.0 s against 5.0 s gives 1.2, just at the
  // goal.
  fmt::print("ratio: {:.3f} (goal <= 1.2)\n", task / bare);
  fs::remove_all(folder);
}
