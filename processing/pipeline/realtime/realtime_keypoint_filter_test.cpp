/*
 * Checks the filter's output against references that are driven separately: a single-axis filter
 * stepped by hand, and a second keypoint filter given only the accepted calls. Small helpers build
 * the input map and read back the output names in order, since the order of measured and predicted
 * names is part of what is tested. The references must see the same times and samples as the
 * filter under test, or the exact comparisons fail.
 */
#include "processing/pipeline/realtime/realtime_keypoint_filter.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"
#include "testing/log_capture.h"

namespace quiltra::processing {
namespace {

KeypointPositions points(
    std::initializer_list<std::pair<const char*, std::array<double, 3>>> list) {
  KeypointPositions map;
  for (const auto& [name, value] : list) map.insert_or_assign(name, value);
  return map;
}

std::vector<std::string> names(const FilteredKeypoints& filtered) {
  std::vector<std::string> out;
  for (const auto& [name, value] : filtered.positions) out.push_back(name);
  return out;
}

TEST(RealtimeKeypointFilter, AVanishedNameIsPredictedThreeFramesThenAbsentAndLaterResumes) {
  RealtimeKeypointFilter filter;
  // The same component filters, driven by hand, are the reference.
  skeleton::OneEuroFilter1D wrist_x(0.0, 0.0, 0.0, 1.0, 0.007, 1.0);
  double t = 0.0;
  // The reference was constructed with the sample at time 0, just as a new track is, so frame 0
  // expects the raw 0 and the reference is first called on frame 1.
  for (int frame = 0; frame < 5; ++frame, t += 0.1) {
    const double x = 10.0 * frame;
    const auto out = filter.filter(t, points({{"nose", {1, 2, 3}}, {"wrist", {x, 0, 0}}}));
    EXPECT_TRUE(out.predicted_names.empty());
    const double expected = frame == 0 ? 0.0 : wrist_x(t, x);
    EXPECT_DOUBLE_EQ(out.positions.at("wrist")[0], expected);
  }
  // On the fourth missing frame the reference is not stepped either, because a track past its
  // limit is left untouched; both then resume from the state of the third prediction.
  for (int missing = 1; missing <= 4; ++missing, t += 0.1) {
    const auto out = filter.filter(t, points({{"nose", {1, 2, 3}}}));
    if (missing <= 3) {
      EXPECT_EQ(names(out), (std::vector<std::string>{"nose", "wrist"}));
      EXPECT_EQ(out.predicted_names, std::vector<std::string>{"wrist"});
      EXPECT_TRUE(out.is_predicted("wrist"));
      EXPECT_FALSE(out.is_predicted("nose"));
      EXPECT_DOUBLE_EQ(out.positions.at("wrist")[0], wrist_x.predict(t, 0.5));
    } else {
      EXPECT_EQ(names(out), std::vector<std::string>{"nose"});
      EXPECT_TRUE(out.predicted_names.empty());
    }
  }
  // Back again: measured, filtered from the state the predictions left.
  const auto out = filter.filter(t, points({{"wrist", {100, 0, 0}}, {"nose", {1, 2, 3}}}));
  // Output follows the input order of this call, not the order in which the tracks were made,
  // which was nose first.
  EXPECT_EQ(names(out), (std::vector<std::string>{"wrist", "nose"}));
  EXPECT_TRUE(out.predicted_names.empty());
  EXPECT_DOUBLE_EQ(out.positions.at("wrist")[0], wrist_x(t, 100.0));
}

TEST(RealtimeKeypointFilter, ANonMonotonicTimePassesTheRawPointsThroughWithAWarning) {
  test_helpers::LogCapture logs;
  RealtimeKeypointFilter filter(RealtimeKeypointFilterConfig{.dims = 2});
  filter.filter(1.0, points({{"a", {10, 20, 0}}}));
  const auto first = filter.filter(2.0, points({{"a", {30, 40, 0}}}));
  // 2.0 equals the last accepted time and 1.5 lies before it; both are refused, and the last time
  // stays 2.0.
  for (double t : {2.0, 1.5}) {
    const auto out = filter.filter(t, points({{"a", {500, 600, 0}}, {"b", {7, 8, 0}}}));
    EXPECT_EQ(names(out), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(out.positions.at("a"), (std::array<double, 3>{500, 600, 0}));
    EXPECT_TRUE(out.predicted_names.empty());
  }
  EXPECT_TRUE(logs.contains(
      "WARNING Non-monotonic timestamp: t=1.5 <= last_t=2.0. Skipping filter for this frame."));
  // Nothing changed: "b" is still unknown (started raw) and "a" filters on from t = 2.
  RealtimeKeypointFilter twin(RealtimeKeypointFilterConfig{.dims = 2});
  twin.filter(1.0, points({{"a", {10, 20, 0}}}));
  twin.filter(2.0, points({{"a", {30, 40, 0}}}));
  // The twin never saw the refused calls, so equal results for "a" show that 500 and 600 did not
  // reach its filters.
  const auto expected = twin.filter(3.0, points({{"a", {31, 41, 0}}, {"b", {7, 8, 0}}}));
  const auto next = filter.filter(3.0, points({{"a", {31, 41, 0}}, {"b", {7, 8, 0}}}));
  EXPECT_EQ(next.positions.at("a"), expected.positions.at("a"));
  EXPECT_EQ(next.positions.at("b"), (std::array<double, 3>{7, 8, 0}));
  EXPECT_EQ(first.positions.at("a")[2], 0.0);  // two axes: the third stays 0
}

TEST(RealtimeKeypointFilter, ResetForgetsEveryNameAndDimsAreChecked) {
  RealtimeKeypointFilter filter;
  filter.filter(1.0, points({{"a", {0, 0, 0}}}));
  filter.filter(2.0, points({{"a", {10, 0, 0}}}));
  filter.reset();
  // Had "a" kept its track, this accepted call would list it after "b" as a prediction.
  const auto out = filter.filter(0.5, points({{"b", {1, 1, 1}}}));  // an earlier time is fine now
  EXPECT_EQ(names(out), std::vector<std::string>{"b"});
  EXPECT_THROW(RealtimeKeypointFilter(RealtimeKeypointFilterConfig{.dims = 4}), ValueError);
}

}  // namespace
}  // namespace quiltra::processing
