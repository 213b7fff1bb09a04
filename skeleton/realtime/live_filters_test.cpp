/*
 * Checks the smoothing filter, the point gate and the filter settings against values worked out by
 * hand, in millimetres and seconds at 30 frames per second. The filter and the gate carry state
 * from call to call, so the order and times of the calls decide what later lines expect. Refused
 * times are checked by their exact error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "runtime/errors.h"
#include "skeleton/realtime/one_euro_filter.h"
#include "skeleton/realtime/point_gate.h"
#include "skeleton/realtime/realtime_filter_config.h"
#include "skeleton/test_support.h"
#include "skeleton/testing/point_maps.h"

namespace quiltra::skeleton {
namespace {

using testing::message_of;
constexpr double kFrame = 1.0 / 30.0;

TEST(OneEuroFilter1D, SmoothsWithTheSpeedAdaptiveCutoff) {
  OneEuroFilter1D filter(0.0, 0.0);
  // Smoothing factor for a cutoff of 1 Hz: 2π/30 ≈ 0.2094, and 0.2094 / 1.2094 ≈ 0.1732. It
  // smooths the speed as well: the raw 10 / (1/30) = 300 becomes 51.95.
  const double a = (2.0 * std::numbers::pi * kFrame) / (2.0 * std::numbers::pi * kFrame + 1.0);
  EXPECT_NEAR(a, 0.17317, 1e-5);
  EXPECT_NEAR(filter(kFrame, 10.0), 10.0 * a, 1e-12);
  EXPECT_NEAR(filter.dx_prev(), a * 300.0, 1e-9);
  EXPECT_NEAR(filter.dx_prev(), 51.95, 0.01);

  // Defaults of the live 3-D filter: at 500 mm/s the cutoff is 6 Hz (a ≈ 0.557 per frame).
  OneEuroFilter1D moving(0.0, 0.0, 500.0, 1.0, 0.01, 1.0);
  EXPECT_NEAR(moving(kFrame, 500.0 * kFrame) / (500.0 * kFrame), 0.557, 0.001);
}

TEST(OneEuroFilter1D, RefusesTimesThatDoNotIncreaseAndStaysUsable) {
  OneEuroFilter1D filter(0.0, 0.0);
  filter(0.5, 1.0);
  const double before = filter.x_prev();
  EXPECT_EQ(message_of<ValueError>([&] { filter(0.5, 5.0); }),
            "Time must be strictly increasing: t_prev=0.5, t=0.5, dt=0.0");
  // predict obeys the same time rule, and neither refused call may touch the stored value or time.
  EXPECT_EQ(message_of<ValueError>([&] { filter.predict(0.25, 0.5); }),
            "Time must be strictly increasing: t_prev=0.5, t=0.25, dt=-0.25");
  EXPECT_EQ(filter.x_prev(), before);
  EXPECT_EQ(filter.t_prev(), 0.5);
  EXPECT_NO_THROW(filter(0.6, 2.0));
}

TEST(OneEuroFilter1D, PredictionDecaysTheSpeedAndMovesTheStateOn) {
  OneEuroFilter1D filter(0.0, 0.0, 300.0);
  // The step uses the speed before it decays: 300 / 30 = 10, then 150 / 30 = 5 more, then 75 / 30
  // = 2.5 more, leaving a speed of 37.5.
  EXPECT_NEAR(filter.predict(kFrame, 0.5), 10.0, 1e-9);
  EXPECT_NEAR(filter.predict(2 * kFrame, 0.5), 15.0, 1e-9);
  EXPECT_NEAR(filter.predict(3 * kFrame, 0.5), 17.5, 1e-9);
  EXPECT_NEAR(filter.dx_prev(), 37.5, 1e-9);
  EXPECT_NEAR(filter.t_prev(), 3 * kFrame, 1e-15);
}

using test_support::points;

TEST(RealtimePointGate, HoldsJumpsFasterThanTheLimitForABoundedStreak) {
  RealtimePointGate gate(50000.0, 5);
  const Eigen::Vector3d origin(0, 0, 0);
  double t = 1.0;
  EXPECT_EQ(*gate.gate(t, points({{"A", origin}})).positions.find("A"), origin);
  t += kFrame;
  // At 50000 mm/s a point may move 1666.67 mm in one frame, so 1666 passes and the further 1700
  // below is held.
  const Eigen::Vector3d near(1666.0, 0, 0);
  const GateResult& accepted = gate.gate(t, points({{"A", near}}));
  EXPECT_EQ(*accepted.positions.find("A"), near);
  EXPECT_TRUE(accepted.held_names.empty());

  const Eigen::Vector3d far(1666.0 + 1700.0, 0, 0);
  for (int held = 1; held <= 5; ++held) {
    t += kFrame;
    // Elapsed time has to count from the previous call: counted from the last accepted one, the
    // second try would be 1700 mm in two frames, 25500 mm/s, and would pass.
    const GateResult& result = gate.gate(t, points({{"A", far}}));
    EXPECT_EQ(*result.positions.find("A"), near) << "call " << held;
    EXPECT_TRUE(result.held_names.contains("A"));
  }
  t += kFrame;
  const GateResult& sixth = gate.gate(t, points({{"A", far}}));
  EXPECT_EQ(*sixth.positions.find("A"), far);
  EXPECT_FALSE(sixth.held_names.contains("A"));
}

TEST(RealtimePointGate, KeepsAbsentNamesAndForgetsEverythingOnReset) {
  RealtimePointGate gate(50000.0, 5);
  const Eigen::Vector3d a(0, 0, 0), b(100, 0, 0), far_b(100000, 0, 0);
  gate.gate(0.0, points({{"A", a}, {"B", b}}));
  gate.gate(kFrame, points({{"A", a}}));
  const GateResult& third = gate.gate(2 * kFrame, points({{"A", a}, {"B", far_b}}));
  EXPECT_EQ(*third.positions.find("B"), b) << "B is compared with its old position";
  EXPECT_TRUE(third.held_names.contains("B"));
  EXPECT_EQ(message_of<ValueError>([&] {
              gate.gate(2 * kFrame, points({{"A", a}}));
            }),
            "Time must be strictly increasing: prev=0.06666666666666667, t=0.06666666666666667, "
            "dt=0.0");
  gate.reset();
  // Time 0.0 lies before the last call, so this passes only if reset forgot the clock too; size 1
  // shows that A is gone.
  const GateResult& after_reset = gate.gate(0.0, points({{"B", far_b}}));
  EXPECT_EQ(*after_reset.positions.find("B"), far_b);
  EXPECT_TRUE(after_reset.held_names.empty());
  EXPECT_EQ(after_reset.positions.size(), 1u);
}

TEST(RealtimeFilterConfig, ReadsJsonWithDefaults) {
  const auto config =
      Json::parse(R"({"beta": 0.02, "max_rejected_streak": 3})").get<RealtimeFilterConfig>();
  EXPECT_EQ(config.beta, 0.02);
  EXPECT_EQ(config.max_rejected_streak, 3);
  EXPECT_EQ(config.height_mm, 1750.0);
  EXPECT_EQ(config.segment_length_window_s, 10.0);
  EXPECT_EQ(Json(config).get<RealtimeFilterConfig>(), config);
  // A value of the wrong type has to surface as ValueError, not as the JSON library's own
  // exception.
  EXPECT_THROW(Json::parse(R"({"beta": "fast"})").get<RealtimeFilterConfig>(), ValueError);
}

}  // namespace
}  // namespace quiltra::skeleton
