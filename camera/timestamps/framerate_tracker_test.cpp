/*
 * Checks the rate statistics and the two classes that feed them, using hand-made durations and
 * timestamps so that no clock is involved. The first tests call from_durations_ms directly; the
 * later ones drive update() and clear() and then read back the held durations or the resulting
 * rate. Many figures are compared as printed text, which pins the result to its last digit instead
 * of allowing a tolerance.
 */
#include "camera/timestamps/framerate_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {
namespace {

using runtime::py_float_repr;

// Runs the call and hands back the ValueError's message, so a test can compare the whole text. A
// call that throws nothing yields the fixed text at the end, which shows up as a mismatch, and an
// exception of an unrelated type passes through and fails the test.
std::string value_error_text(const auto& call) {
  try {
    call();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "no ValueError";
}

// The deviations from the mean of 20 are -10, 0 and 10; their squares add up to 200, and sqrt(200
// / 3) = 8.165. Dividing by n - 1 would give 10 instead, so this test fixes the population form.
TEST(CurrentFramerate, StatisticsOfTenTwentyThirty) {
  const std::vector<double> durations{10.0, 20.0, 30.0};
  const CurrentFramerate framerate = CurrentFramerate::from_durations_ms(durations, "Server");
  EXPECT_EQ(py_float_repr(framerate.mean_frame_duration_ms), "20.0");
  EXPECT_EQ(py_float_repr(framerate.frame_duration_mean), "20.0");
  EXPECT_EQ(py_float_repr(framerate.frame_duration_median), "20.0");
  EXPECT_EQ(py_float_repr(framerate.mean_frames_per_second), "50.0");
  EXPECT_EQ(py_float_repr(framerate.frame_duration_max), "30.0");
  EXPECT_EQ(py_float_repr(framerate.frame_duration_min), "10.0");
  // numpy: std([10, 20, 30]) and that / 20.
  EXPECT_EQ(py_float_repr(framerate.frame_duration_stddev), "8.16496580927726");
  EXPECT_EQ(py_float_repr(framerate.frame_duration_coefficient_of_variation), "0.408248290463863");
  EXPECT_EQ(framerate.calculation_window_size, 3);

  // The assignment goes through to_json. Comparing the keys as a vector checks their order as well
  // as their names, which works because ordered_json keeps insertion order.
  nlohmann::ordered_json json = framerate;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mean_frame_duration_ms", "mean_frames_per_second", "frame_duration_max",
                      "frame_duration_min", "frame_duration_mean", "frame_duration_stddev",
                      "frame_duration_median", "frame_duration_coefficient_of_variation",
                      "calculation_window_size", "framerate_source"}));
  EXPECT_EQ(json["framerate_source"], "Server");
  EXPECT_EQ(json["calculation_window_size"], 3);
}

// Without the NaN the sorted values are 10, 20, 30 and 40: the median is (20 + 30) / 2 = 25 and
// the mean 100 / 4 = 25. The window size stays 5 because it counts the input, not the values used.
TEST(CurrentFramerate, NaNDurationsAreSkippedAndEvenCountsTakeTheMiddleMean) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> durations{40.0, nan, 10.0, 20.0, 30.0};
  const CurrentFramerate framerate = CurrentFramerate::from_durations_ms(durations, "");
  EXPECT_EQ(framerate.frame_duration_median, 25.0);
  EXPECT_EQ(framerate.mean_frame_duration_ms, 25.0);
  EXPECT_EQ(framerate.frame_duration_min, 10.0);
  EXPECT_EQ(framerate.frame_duration_max, 40.0);
  EXPECT_EQ(framerate.calculation_window_size, 5);
}

// The messages are part of what is checked, including the Python-style "-5.0" and "0.0" for the
// offending mean.
TEST(CurrentFramerate, RefusesNoDurationsAndNonPositiveMeans) {
  EXPECT_EQ(value_error_text([] { CurrentFramerate::from_durations_ms({}, "Display"); }),
            "Need at least 1 duration to compute framerate, got 0");
  const std::vector<double> negative{-5.0, -5.0};
  EXPECT_EQ(value_error_text([&] { CurrentFramerate::from_durations_ms(negative, "Display"); }),
            "Mean frame duration is non-positive (-5.0), cannot compute framerate");
  // A single zero duration must be refused before 1000 / mean is computed.
  const std::vector<double> zero{0.0};
  EXPECT_EQ(value_error_text([&] { CurrentFramerate::from_durations_ms(zero, "Display"); }),
            "Mean frame duration is non-positive (0.0), cannot compute framerate");
}

// The first update sets the reference and the second yields 33,333,333 ns = 33.333333 ms, hence
// 1000 / 33.333333 = 30.0000003 frames per second. One duration is enough for this class.
TEST(FramerateTracker, OneDurationOfAThirtiethSecond) {
  FramerateTracker tracker = FramerateTracker::create("Display");
  EXPECT_FALSE(tracker.has_data());
  tracker.update(0);
  EXPECT_FALSE(tracker.has_data());
  tracker.update(33'333'333);
  ASSERT_TRUE(tracker.has_data());
  const CurrentFramerate framerate = tracker.current_framerate();
  EXPECT_EQ(framerate.calculation_window_size, 1);
  EXPECT_EQ(py_float_repr(framerate.mean_frame_duration_ms), "33.333333");
  EXPECT_EQ(py_float_repr(framerate.mean_frames_per_second), "30.0000003");
  EXPECT_EQ(framerate.framerate_source, "Display");
}

TEST(FramerateTracker, NoDataNamesTheSourceAndClearForgetsTheLastTimestamp) {
  FramerateTracker tracker = FramerateTracker::create("Display");
  EXPECT_EQ(value_error_text([&] { tracker.current_framerate(); }),
            "No frame durations recorded yet for 'Display'");
  tracker.update(100);
  tracker.update(200);
  tracker.clear();
  EXPECT_FALSE(tracker.has_data());
  tracker.update(10'000);  // only the reference again
  EXPECT_FALSE(tracker.has_data());
  // 10,050 - 10,000 = 50. Had clear() kept the timestamp 200, the list would start with 9,800.
  tracker.update(10'050);
  EXPECT_EQ(tracker.frame_durations_ns(), std::vector<std::int64_t>{50});
}

// Pushes more durations than the window holds, so the ring wraps, and checks that reading still
// goes from oldest to newest.
TEST(FramerateTracker, KeepsOnlyTheNewestDurations) {
  FramerateTracker tracker = FramerateTracker::create("Display");
  EXPECT_EQ(tracker.recency_window_size(), 1000u);
  // Durations 1, 2, ..., 1500 ns.
  std::int64_t timestamp = 0;
  tracker.update(timestamp);
  // The argument advances timestamp by d before passing it, so the gap to the previous update is
  // exactly d. Of the 1500 gaps the first 500 are overwritten, leaving 501 to 1500.
  for (std::int64_t d = 1; d <= 1500; ++d) tracker.update(timestamp += d);
  const auto durations = tracker.frame_durations_ns();
  ASSERT_EQ(durations.size(), 1000u);
  EXPECT_EQ(durations.front(), 501);
  EXPECT_EQ(durations.back(), 1500);
  EXPECT_EQ(tracker.current_framerate().calculation_window_size, 1000);

  // The gaps are 10, 20 and 30; the third push replaces the 10, and the read order then starts at
  // the second slot.
  FramerateTracker small = FramerateTracker::create("Display", 2);
  for (std::int64_t t : {0, 10, 30, 60}) small.update(t);
  EXPECT_EQ(small.frame_durations_ns(), (std::vector<std::int64_t>{20, 30}));
}

// Frame numbers 11 and 12 were not seen, so the 100 ms from frame 10 to 13 count as three frames
// of 33.33 ms each.
TEST(ServerFramerateCalculator, SkippedFramesCountWithTheGapsAverage) {
  ServerFramerateCalculator calculator("Server");
  calculator.update(10, 0.0);
  calculator.update(13, 100'000'000.0);
  const auto durations = calculator.frame_durations_ms();
  ASSERT_EQ(durations.size(), 3u);
  // numpy gives the same figures for these durations and their mean.
  for (const double d : durations) EXPECT_EQ(py_float_repr(d), "33.33333333333333");
  const auto framerate = calculator.current_framerate();
  ASSERT_TRUE(framerate);
  EXPECT_EQ(py_float_repr(framerate->mean_frames_per_second), "30.000000000000004");
  EXPECT_EQ(framerate->calculation_window_size, 3);
  EXPECT_EQ(framerate->framerate_source, "Server");
}

// Two observations give one duration, which is still too few for a rate; the third observation
// makes it available. The half nanosecond exercises fractional capture times.
TEST(ServerFramerateCalculator, NeedsTwoDurations) {
  ServerFramerateCalculator calculator("Server");
  calculator.update(10, 0.0);
  calculator.update(11, 33'000'000.5);
  EXPECT_EQ(calculator.frame_durations_ms().size(), 1u);
  EXPECT_FALSE(calculator.current_framerate());
  calculator.update(12, 66'000'001.0);
  ASSERT_TRUE(calculator.current_framerate());
  EXPECT_EQ(calculator.current_framerate()->calculation_window_size, 2);
}

TEST(ServerFramerateCalculator, RepeatedOrEarlierFramesOnlyMoveTheReference) {
  ServerFramerateCalculator calculator("Server");
  calculator.update(10, 0.0);
  calculator.update(10, 50'000'000.0);  // repeated: no duration
  calculator.update(8, 60'000'000.0);   // smaller: no duration
  EXPECT_TRUE(calculator.frame_durations_ms().empty());
  // 80 ms - 60 ms = 20 ms for one frame number. Frame 9 lies below the earlier frame 10, so a
  // duration appears only because the reference had moved to frame 8.
  calculator.update(9, 80'000'000.0);  // measured from frame 8
  EXPECT_EQ(calculator.frame_durations_ms(), std::vector<double>{20.0});

  // If the old reference survived clear(), frame 100 would be measured from frame 9 and add 91
  // durations.
  calculator.clear();
  calculator.update(100, 1e9);  // only the reference
  EXPECT_TRUE(calculator.frame_durations_ms().empty());
  calculator.update(101, 1e9 + 10'000'000.0);
  EXPECT_EQ(calculator.frame_durations_ms(), std::vector<double>{10.0});
}

TEST(ServerFramerateCalculator, KeepsOnlyTheNewestThousandDurations) {
  ServerFramerateCalculator calculator("Server");
  calculator.update(0, 0.0);
  calculator.update(800, 800'000'000.0);     // 800 durations of 1 ms
  calculator.update(1100, 1'400'000'000.0);  // 300 durations of 2 ms
  auto durations = calculator.frame_durations_ms();
  // 800 + 300 = 1100 durations were pushed, so the 100 oldest are gone: 700 of 1 ms remain,
  // followed by 300 of 2 ms.
  ASSERT_EQ(durations.size(), 1000u);
  EXPECT_EQ(durations.front(), 1.0);
  EXPECT_EQ(std::count(durations.begin(), durations.end(), 2.0), 300);
  EXPECT_EQ(calculator.current_framerate()->calculation_window_size, 1000);

  // A huge jump fills the window with its average and nothing else.
  calculator.update(1100 + 5'000'000, 1'400'000'000.0 + 5e13);
  // 5e13 ns over 5,000,000 frame numbers is 10 ms per frame. The calculator pushes 1000 copies
  // rather than five million, and those replace the whole earlier window.
  durations = calculator.frame_durations_ms();
  ASSERT_EQ(durations.size(), 1000u);
  EXPECT_EQ(std::count(durations.begin(), durations.end(), 10.0), 1000);
}

}  // namespace
}  // namespace quiltra::camera
