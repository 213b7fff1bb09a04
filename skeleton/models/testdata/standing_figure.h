#pragma once
// A synthetic person for the actor tests, laid out as the MediaPipe whole-body tracker delivers it
// (body 33, right hand 21, left hand 21, face 136 points), in millimetres. In its own frame the
// feet are centred on the origin, the toes point to +y, the neck is straight above the feet (+z)
// and the subject's right is +x. Frames 0–9 stand with a little sway (frames 3 and 4 are exactly
// the rest pose, so the stillest step is 3 -> 4); from frame 10 on the right foot steps forward.

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "skeleton/data_models/nd_array.h"

namespace quiltra::skeleton::testing {

inline constexpr std::int64_t kBodyPoints = 33;
inline constexpr std::int64_t kHandPoints = 21;
inline constexpr std::int64_t kFacePoints = 136;
inline constexpr std::int64_t kAllPoints = kBodyPoints + 2 * kHandPoints + kFacePoints;
inline constexpr std::int64_t kRightHandStart = kBodyPoints;
inline constexpr std::int64_t kLeftHandStart = kBodyPoints + kHandPoints;
inline constexpr std::int64_t kFaceStart = kBodyPoints + 2 * kHandPoints;

// The 33 body points in MediaPipe's order (left is −x).
inline const std::array<Eigen::Vector3d, kBodyPoints>& rest_body() {
  static const std::array<Eigen::Vector3d, kBodyPoints> body = {{
      {0, 90, 1640},                                      // nose
      {-15, 80, 1670}, {-30, 78, 1672}, {-45, 72, 1670},  // left eye inner, eye, outer
      {15, 80, 1670},  {30, 78, 1672},  {45, 72, 1670},   // right eye
      {-75, 0, 1650},  {75, 0, 1650},                     // ears
      {-25, 80, 1600}, {25, 80, 1600},                    // mouth
      {-180, 0, 1450}, {180, 0, 1450},                    // shoulders
      {-200, 0, 1170}, {200, 0, 1170},                    // elbows
      {-210, 0, 900},  {210, 0, 900},                     // wrists
      {-215, 10, 810}, {215, 10, 810},                    // pinky
      {-205, 20, 800}, {205, 20, 800},                    // index
      {-195, 30, 830}, {195, 30, 830},                    // thumb
      {-100, 0, 950},  {100, 0, 950},                     // hips
      {-100, 10, 500}, {100, 10, 500},                    // knees
      {-100, 0, 80},   {100, 0, 80},                      // ankles
      {-100, -100, 0}, {100, -100, 0},                    // heels
      {-100, 100, 0},  {100, 100, 0},                     // foot index
  }};
  return body;
}

// Positions of every point in frame f, in the figure's own frame. The hands hang 25 mm off the
// body's wrists, as a separate hand tracker might place them.
inline Eigen::Vector3d figure_point(std::int64_t point, std::int64_t frame) {
  Eigen::Vector3d p;
  if (point < kBodyPoints) {
    p = rest_body()[static_cast<std::size_t>(point)];
  } else if (point < kFaceStart) {
    const bool right = point < kLeftHandStart;
    const std::int64_t k = point - (right ? kRightHandStart : kLeftHandStart);
    const Eigen::Vector3d wrist = rest_body()[right ? 16 : 15] + Eigen::Vector3d(15, -10, 20);
    p = wrist + Eigen::Vector3d((right ? 4.0 : -4.0) * static_cast<double>(k % 5),
                                3.0 * static_cast<double>(k / 5), -9.0 * static_cast<double>(k));
  } else {
    const double angle = 2.0 * M_PI * static_cast<double>(point - kFaceStart) / kFacePoints;
    p = Eigen::Vector3d(40 * std::cos(angle), 85 + static_cast<double>(point % 3),
                        1650 + 50 * std::sin(angle));
  }
  if (frame < 10) {
    if (frame != 3 && frame != 4) {  // sway
      p += Eigen::Vector3d(std::sin(1.3 * frame + 0.1 * point), std::cos(0.7 * frame + point),
                           0.5 * std::sin(frame + 0.3 * point));
    }
  } else {
    const bool right_leg = point == 26 || point == 28 || point == 30 || point == 32;
    if (right_leg) p += Eigen::Vector3d(0, 30.0 * (frame - 9), point == 26 ? 10.0 : 20.0);
  }
  return p;
}

// frames × kAllPoints × 3, each point moved by `world_from_figure`.
inline NdArrayPtr standing_figure(std::int64_t frames, const Eigen::Isometry3d& world_from_figure =
                                                           Eigen::Isometry3d::Identity()) {
  auto array = make_array(std::vector<std::int64_t>{frames, kAllPoints, 3});
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < kAllPoints; ++m) {
      const Eigen::Vector3d p = world_from_figure * figure_point(m, f);
      for (int axis = 0; axis < 3; ++axis) (*array)(f, m, axis) = p[axis];
    }
  }
  return array;
}

// A camera-style world: the figure turned about a tilted axis and moved away from the origin.
inline Eigen::Isometry3d tilted_world() {
  Eigen::Isometry3d world = Eigen::Isometry3d::Identity();
  world.rotate(Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.3, -1.0, 0.5).normalized()));
  world.pretranslate(Eigen::Vector3d(412.5, -1320.0, 2875.25));
  return world;
}

}  // namespace quiltra::skeleton::testing
