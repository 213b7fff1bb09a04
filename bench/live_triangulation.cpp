// Live triangulation of one frame: CalibrationStateTracker::try_angulate on 133 whole-body points
// seen by 4 cameras (name matching, stacking, the two-camera visibility filter, the reprojection
// gate and the named result) beside the bare Triangulator::triangulate of the same pixel arrays,
// in the same run, with the default triangulation settings. Prints microseconds per frame and the
// ratio (goal: at most 1.2).
//
//   bench_live_triangulation [frames]

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "processing/pipeline/realtime/calibration_state_tracker.h"
#include "processing/testing/synthetic_rig.h"

using namespace quiltra;
using namespace quiltra::processing;

namespace {

constexpr int kPoints = 133;
constexpr int kCameras = 4;

template <class F>
double microseconds_per_frame(int frames, F&& run_frame) {
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) run_frame(f);
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::stoi(argv[1]) : 300;
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("quiltra_bench_live_tri_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  CalibrationResult calibration{.board =
                                    tracking::CharucoBoardDefinition::create_letter_size_5x3()};
  calibration.cameras = test_rig::camera_ring(kCameras);
  calibration.dump_anipose_toml(folder / "rig.toml");
  auto tracker = CalibrationStateTracker::create_and_try_load(folder / "rig.toml");
  const Triangulator& bare = calibration.get_triangulator();

  // Noisy projections of a whole-body-sized cloud; a few points unseen by two cameras.
  auto pixels = bare.project(test_rig::random_points(kPoints, 3));
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (double& v : pixels) v += noise(rng);
  for (int p = 0; p < kPoints; p += 17) {
    for (int c : {0, 1}) pixels[(c * kPoints + p) * 2] = pixels[(c * kPoints + p) * 2 + 1] = NAN;
  }
  std::vector<tracking::Observation> observations(kCameras);
  std::vector<std::string> names;
  for (int p = 0; p < kPoints; ++p) names.push_back(fmt::format("keypoint_{:03}", p));
  FrameObservations frame;
  for (int c = 0; c < kCameras; ++c) {
    tracking::PointArray xyz(kPoints, 3);
    for (int p = 0; p < kPoints; ++p) {
      xyz.row(p) << pixels[(c * kPoints + p) * 2], pixels[(c * kPoints + p) * 2 + 1], 0.0;
    }
    auto& stage = observations[c].stages["body"];
    stage.name = "body";
    stage.keypoints = tracking::Keypoints::from_rows(names, xyz, Eigen::VectorXd::Ones(kPoints));
    frame.insert_or_assign(std::to_string(c), &observations[c]);  // resolved against "cam_{c}"
  }

  // Alternating rounds, the best of each, so that load on a shared machine hits both alike.
  std::size_t sink = 0;
  double live = 1e300;
  double plain = 1e300;
  for (int round = 0; round < 7; ++round) {
    live = std::min(live, microseconds_per_frame(frames, [&](int f) {
                      sink += tracker.try_angulate(f, frame, 60.0).value().points.size();
                    }));
    plain = std::min(
        plain, microseconds_per_frame(frames, [&](int) {
          sink += bare.triangulate(ArrayView{pixels, {kCameras, kPoints, 2}}).points_3d.size();
        }));
  }
  fs::remove_all(folder);
  fmt::print("try_angulate, {} points x {} cameras: {:.1f} us/frame\n", kPoints, kCameras, live);
  fmt::print("Triangulator::triangulate, same arrays: {:.1f} us/frame\n", plain);
  fmt::print("ratio: {:.2f} (goal <= 1.2)   [{}]\n", live / plain, sink % 2);
  return 0;
}
