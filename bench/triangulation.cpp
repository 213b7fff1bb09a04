// Triangulation throughput on one core: 133 points × 1,000 frames seen by 4 cameras, as the
// recorded-video task triangulates a whole-body recording. Prints points per second for the plain
// DLT and for the subset-ensemble outlier rejection.

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "processing/tasks/triangulation/triangulator.h"
#include "processing/testing/synthetic_rig.h"

using namespace quiltra::processing;

namespace {

constexpr int kPoints = 133;
constexpr int kFrames = 1000;
constexpr int kCameras = 4;

double points_per_second(const Triangulator& triangulator, const std::vector<double>& pixels,
                         const TriangulationConfig& config) {
  const ArrayView data{pixels, {kCameras, kFrames, kPoints, 2}};
  double best = 0.0;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = triangulator.triangulate(data, config);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::max(best, kPoints * kFrames / elapsed.count());
    if (result.points_3d.empty()) return 0.0;
  }
  return best;
}

}  // namespace

int main() {
  const Triangulator triangulator(test_rig::camera_ring(kCameras));
  const auto points = test_rig::random_points(kPoints * kFrames, 1);
  auto pixels = triangulator.project(points);
  std::mt19937 rng(2);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (double& v : pixels) v += noise(rng);
  auto with_outliers = pixels;
  std::uniform_int_distribution<int> camera(0, kCameras - 1);
  for (std::size_t p = 0; p < points.size() / 3; p += 10) {  // every tenth point: one view 50 px off
    with_outliers[(camera(rng) * (points.size() / 3) + p) * 2] += 50.0;
  }

  TriangulationConfig plain;
  plain.use_outlier_rejection = false;
  TriangulationConfig rejection;
  TriangulationConfig tight;  // ~5 px at f ≈ 1000: the 50 px views go through the subset search
  tight.target_reprojection_error = 0.005;

  fmt::print("triangulation, {} points x {} frames, {} cameras, one core\n", kPoints, kFrames,
             kCameras);
  fmt::print("  DLT (outlier rejection off):                  {:>10.0f} points/s (goal >= 1000000)\n",
             points_per_second(triangulator, pixels, plain));
  fmt::print("  outlier rejection on, 0.5 px noise:           {:>10.0f} points/s\n",
             points_per_second(triangulator, pixels, rejection));
  fmt::print("  outlier rejection on, 10% views 50 px off:    {:>10.0f} points/s\n",
             points_per_second(triangulator, with_outliers, tight));
  return 0;
}
