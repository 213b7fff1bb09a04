// The live per-frame skeleton stages on a 133-point whole-body frame: One Euro smoothing with the
// point gate, the rigid skeleton and the centre of mass. Prints microseconds per frame (goal: under
// 500 µs for all three together on one core).
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "skeleton/realtime/center_of_mass.h"
#include "skeleton/realtime/one_euro_filter.h"
#include "skeleton/realtime/point_gate.h"
#include "skeleton/realtime/skeleton_rigidifier.h"
#include "tracking/io/keypoint_schema.h"

namespace {

using quiltra::skeleton::PointMap;
using Clock = std::chrono::steady_clock;

// Converts to floating point, so dividing by the frame count later keeps fractions of a
// microsecond.
double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main() {
  namespace sk = quiltra::skeleton;
  const std::vector<std::string> names = quiltra::tracking::load_wholebody_point_names(
      quiltra::tracking::keypoint_detector_file("rtmpose/wholebody/rtmpose_wholebody.yaml"));
  sk::RealtimeSkeletonRigidifier rigidifier = sk::RealtimeSkeletonRigidifier::create("rtmpose");
  sk::RealtimePointGate gate(50000.0, 5);
  const sk::BodyBiomechanics biomechanics = sk::load_body_biomechanics("rtmpose");
  std::vector<sk::OneEuroFilter1D> filters;
  PointMap raw, filtered;
  sk::CenterOfMassResult com;

  // At 30 fps, 400 frames span about 13.3 s, so the window is already full when the first counted
  // frame arrives.
  constexpr int kWarmUp = 400;  // longer than the 10 s bone-length window at 30 fps
  constexpr int kFrames = 3000;
  Clock::duration smoothing{}, rigid{}, centre{};
  for (int n = 0; n < kWarmUp + kFrames; ++n) {
    const double t = n / 30.0;
    raw.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const double k = static_cast<double>(i);
      // Each point sways up to 20 in x at its own phase while y shifts equally for all of them, so
      // the distances between points change from frame to frame and the rigidifier gets lengths
      // that vary.
      raw.set(names[i], Eigen::Vector3d(30.0 * std::sin(k) + 20.0 * std::sin(0.1 * n + k),
                                        20.0 * k + 5.0 * std::cos(0.2 * n), 1000.0 + 5.0 * k));
    }
    // The clock starts after the synthetic points are built, so making the input is not charged to
    // any stage.
    const auto start = Clock::now();
    filtered.clear();
    std::size_t f = 0;
    for (const auto& [name, position] : raw) {
      // Frame 0 creates three filters per point, seeded with its first position: 133 points give
      // 399, and later frames take the other branch. This relies on the names being distinct.
      if (filters.size() < 3 * names.size()) {
        for (int axis = 0; axis < 3; ++axis)
          filters.emplace_back(t, position[axis], 0.0, 1.0, 0.01, 1.0);
        filtered.set(name, position);
      } else {
        // A filter is found by the point's place in the iteration, not by its name, so raw must
        // yield its points in the same order every frame.
        filtered.set(name,
                     Eigen::Vector3d(filters[f](t, position.x()), filters[f + 1](t, position.y()),
                                     filters[f + 2](t, position.z())));
      }
      f += 3;
    }
    // The gate sees the unfiltered points and its return value is not used; it adds its time to
    // the smoothing figure, while the rigidifier works on filtered.
    gate.gate(t, raw);
    const auto smoothed = Clock::now();
    const sk::RigidifyResult& result = rigidifier.rigidify_frame(filtered, filtered, t);
    const auto rigidified = Clock::now();
    sk::calculate_center_of_mass_from_canonical(result.body_positions, biomechanics, com);
    const auto done = Clock::now();
    // Warm-up frames run every stage but are not summed, which also keeps the creation of the
    // filters out of the averages.
    if (n >= kWarmUp) {
      smoothing += smoothed - start;
      rigid += rigidified - smoothed;
      centre += done - rigidified;
    }
  }
  const double per_frame = microseconds(smoothing + rigid + centre) / kFrames;
  fmt::print("live skeleton stages, {} points, {} frames\n", names.size(), kFrames);
  fmt::print("  smoothing + gate   {:8.2f} us/frame\n", microseconds(smoothing) / kFrames);
  fmt::print("  rigid skeleton     {:8.2f} us/frame\n", microseconds(rigid) / kFrames);
  fmt::print("  centre of mass     {:8.2f} us/frame\n", microseconds(centre) / kFrames);
  fmt::print("  all three          {:8.2f} us/frame (goal < 500)\n", per_frame);
  return 0;
}
