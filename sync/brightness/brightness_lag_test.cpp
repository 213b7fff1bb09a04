/*
 * Runs find_first_brightness_change on short made-up series at 30 fps and compares the frame and
 * its time with the expected ones.
 */
#include "sync/brightness/brightness_lag.h"

#include <gtest/gtest.h>

namespace quiltra::sync {
namespace {

struct ChangeCase {
  const char* name;
  std::vector<double> series;
  double threshold;
  std::optional<std::int64_t> frame;
};

// GoogleTest finds this overload by argument type and prints the case name on a failure.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class FirstBrightnessChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FirstBrightnessChange, FindsTheFrame) {
  const auto& c = GetParam();
  auto event = find_first_brightness_change(c.series, 30.0, c.threshold);
  // Has to be an ASSERT: going on after a mismatch could dereference an empty expected frame.
  ASSERT_EQ(event.has_value(), c.frame.has_value());
  if (event) {
    EXPECT_EQ(event->frame_index, *c.frame);
    EXPECT_DOUBLE_EQ(event->lag_seconds, static_cast<double>(*c.frame) / 30.0);
  }
}

std::vector<double> step(std::size_t at, double before, double after, std::size_t n = 60) {
  std::vector<double> s(n, before);
  for (std::size_t i = at; i < n; ++i) s[i] = after;
  return s;
}

// The weak step has a metric of 5 * 5 = 25, below 1000, so the fallback picks frame 12.
// "NeverBrightensFaster" has second differences 0, 0, -2, -2, 0: none is positive, so nothing is
// found.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstBrightnessChange,
    ::testing::Values(
        ChangeCase{"Empty", {}, 1000.0, std::nullopt},
        ChangeCase{"OneFrame", {80.0}, 1000.0, std::nullopt},
        ChangeCase{"Flash", step(30, 40.0, 240.0), 1000.0, 30},
        ChangeCase{"Darkening", step(15, 200.0, 20.0), 1000.0, 15},
        ChangeCase{"ZeroThresholdIsFrameZero", step(30, 40.0, 240.0), 0.0, 0},
        ChangeCase{"WeakStepFallsBackToFastestChange", step(12, 40.0, 45.0), 1000.0, 12},
        ChangeCase{"NeverBrightensFaster", {10.0, 10.0, 8.0, 4.0, 0.0}, 1000.0, std::nullopt},
        ChangeCase{"Constant", std::vector<double>(20, 128.0), 1000.0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quiltra::sync
