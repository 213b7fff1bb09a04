/*
 * Checks gap filling, low-pass filtering, cut-off selection and the JSON form of the settings on
 * small synthetic trajectories. Generator lambdas give each coordinate a simple formula, so the
 * expected values follow by hand or from calling the filter design and filtfilt directly. The
 * trajectory tests also check ownership: results must hold a new position array, while the error
 * arrays are handed on as the same objects.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "skeleton/post_processing/filters.h"
#include "skeleton/post_processing/interpolation.h"
#include "testing/log_capture.h"

namespace quiltra::skeleton {
namespace {

using runtime::NaN;

// frames × markers × 3 positions from a generator, with shared error arrays.
Trajectory3d make_trajectory(std::int64_t frames, std::int64_t markers,
                             const std::function<double(std::int64_t, std::int64_t, int)>& value) {
  // A frame count of 0 is allowed and gives empty arrays that keep their marker and coordinate
  // dimensions.
  Trajectory3d t;
  t.start_frame = 0;
  t.end_frame = frames;
  t.triangulated_data = make_array(std::vector<std::int64_t>{frames, markers, 3});
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < markers; ++m) {
      for (int k = 0; k < 3; ++k) (*t.triangulated_data)(f, m, k) = value(f, m, k);
    }
  }
  // Constant fills are enough here, because the tests compare these arrays by pointer and not by
  // content.
  t.reprojection_error = make_array(std::vector<std::int64_t>{frames, markers}, 1.5);
  t.reprojection_error_by_camera = make_array(std::vector<std::int64_t>{2, frames, markers}, 2.5);
  return t;
}

// Marker 0 has x = 20, 30 and 50 in frames 2, 3 and 5, so frame 4 must become (30 + 50) / 2 = 40,
// frames 0 and 1 become 20, and frames 6 and 7 become 50. The term 100 · k shifts y and z, which
// would expose samples mixed between coordinates.
TEST(GapFilling, FillsEachCoordinateFromItsOwnSamples) {
  // Marker 0 is seen in frames 2 to 5 of 8 and misses frame 4; marker 1 is never seen; marker 2
  // has x and y but no z at all.
  const Trajectory3d input = make_trajectory(8, 3, [](std::int64_t f, std::int64_t m, int k) {
    if (m == 0) return (f < 2 || f > 5 || f == 4) ? NaN : 10.0 * f + 100.0 * k;
    if (m == 1) return NaN;
    return k == 2 ? NaN : 1.0 + k;  // x = 1, y = 2 in every frame
  });
  const Trajectory3d output = interpolate_trajectory(input, InterpolationConfig{});
  const NdArray& p = *output.triangulated_data;
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(p(0, 0, k), 20.0 + 100.0 * k) << "leading gap takes the first sample";
    EXPECT_DOUBLE_EQ(p(1, 0, k), 20.0 + 100.0 * k);
    EXPECT_DOUBLE_EQ(p(4, 0, k), 40.0 + 100.0 * k) << "single gap takes the average";
    EXPECT_DOUBLE_EQ(p(6, 0, k), 50.0 + 100.0 * k) << "trailing gap repeats the last sample";
    EXPECT_DOUBLE_EQ(p(7, 0, k), 50.0 + 100.0 * k);
  }
  for (std::int64_t f = 0; f < 8; ++f) {
    // A marker without a single sample offers nothing to fill from and must stay NaN, even though
    // other markers have data.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(p(f, 1, k)));
    // The missing z is filled from the same marker's other coordinates, (1 + 2) / 2 = 1.5; values
    // from marker 0 would change that mean.
    EXPECT_DOUBLE_EQ(p(f, 2, 2), 1.5) << "a coordinate never seen takes the pooled mean";
  }
  EXPECT_EQ(output.reprojection_error, input.reprojection_error);
  EXPECT_EQ(output.reprojection_error_by_camera, input.reprojection_error_by_camera);
  // This compares pointers: the filled positions need their own array, or the caller's input would
  // be overwritten.
  EXPECT_NE(output.triangulated_data, input.triangulated_data);
  EXPECT_TRUE(std::isnan((*input.triangulated_data)(0, 0, 0))) << "input unchanged";
}

TEST(GapFilling, InterpolatesLinearlyAcrossLongGapsAndKeepsEmptyTrajectories) {
  MarkerBlock block(5, 3);
  // Values are entered row by row, so only frames 0 and 4 are complete. The infinity in frame 3
  // must count as missing: x runs from 0 to 8 in steps of 2 and is therefore expected to be 6
  // there.
  block << 0, 0, 0, NaN, NaN, NaN, NaN, NaN, NaN, std::numeric_limits<double>::infinity(),
      NaN, NaN, 8, -4, 2;
  const MarkerBlock filled = linear_interpolate(block, InterpolationConfig{});
  for (int f = 0; f < 5; ++f) {
    EXPECT_DOUBLE_EQ(filled(f, 0), 2.0 * f);
    EXPECT_DOUBLE_EQ(filled(f, 1), -1.0 * f);
    EXPECT_DOUBLE_EQ(filled(f, 2), 0.5 * f);
  }
  // With no frames there is nothing to interpolate, but the shape must survive for later steps
  // that read the marker count.
  const Trajectory3d empty = make_trajectory(0, 4, [](auto, auto, int) { return 0.0; });
  EXPECT_EQ(interpolate_trajectory(empty, InterpolationConfig{}).triangulated_data->shape(),
            (std::vector<std::int64_t>{0, 4, 3}));
}

// The design takes the cut-off as a fraction of the Nyquist frequency: 6 Hz / (60 Hz / 2) = 0.2.
// Filtering each column separately gives the reference values, and the marker that is NaN
// throughout must stay NaN without affecting its neighbour.
TEST(LowPassFilter, FiltersEveryColumnWithTheConfiguredDesign) {
  FilterConfig config;
  config.sampling_rate = 60.0;
  config.cutoff = 6.0;
  const Trajectory3d input = make_trajectory(16, 2, [](std::int64_t f, std::int64_t m, int k) {
    return m == 1 ? NaN : std::sin(0.9 * f + k) * 50.0 + 7.0 * k;
  });
  const Trajectory3d output = filter_trajectory(input, config);
  const TransferFunction tf = butter(4, 0.2);
  for (int k = 0; k < 3; ++k) {
    Eigen::VectorXd column(16);
    for (int f = 0; f < 16; ++f) column[f] = (*input.triangulated_data)(f, 0, k);
    const Eigen::VectorXd expected = filtfilt(tf.b, tf.a, column);
    for (int f = 0; f < 16; ++f) {
      EXPECT_DOUBLE_EQ((*output.triangulated_data)(f, 0, k), expected[f]);
      EXPECT_TRUE(std::isnan((*output.triangulated_data)(f, 1, k)));
    }
  }
  EXPECT_EQ(output.reprojection_error, input.reprojection_error);
  EXPECT_EQ(output.reprojection_error_by_camera, input.reprojection_error_by_camera);
}

// Fifteen frames come back with unchanged values, though in a new array, whereas the test above
// expects 16 frames to be filtered. The 45 values are 15 frames × 1 marker × 3 coordinates.
TEST(LowPassFilter, PassesTooShortTrajectoriesThroughAndRefusesBadCutoffs) {
  const Trajectory3d input =
      make_trajectory(15, 1, [](std::int64_t f, std::int64_t, int k) { return f * f + k; });
  const Trajectory3d output = filter_trajectory(input, FilterConfig{});
  EXPECT_NE(output.triangulated_data, input.triangulated_data);
  EXPECT_EQ(output.triangulated_data->shape(), input.triangulated_data->shape());
  for (std::size_t i = 0; i < 45; ++i) {
    EXPECT_EQ(output.triangulated_data->values()[i], input.triangulated_data->values()[i]);
  }
  // At 12 Hz the Nyquist frequency is 6 Hz. The input is the same short trajectory, so the cut-off
  // has to be checked even when no filtering would follow.
  FilterConfig too_high;
  too_high.sampling_rate = 12.0;
  EXPECT_THROW(filter_trajectory(input, too_high), ValueError);
}

// Only a cut-off at or above the Nyquist frequency is lowered, to 0.9 of it; a sampling rate that
// leaves no valid cut-off means no filtering. Each change is a warning.
TEST(LowPassFilter, CutoffIsKeptBelowTheNyquistFrequency) {
  // An empty chosen value means the data stay unfiltered. An empty warning means nothing may be
  // logged; otherwise the text is the required start of the single log line.
  struct Case {
    double sampling_rate;
    double cutoff;
    std::optional<double> chosen;
    std::string warning;
  };
  // At 12.5 Hz the limit is 6.25 Hz, so 6 Hz is kept. At 10 Hz the limit is 5 Hz and the result
  // 0.9 × 5 = 4.5 Hz; at 1 Hz it is 0.9 × 0.5 = 0.45 Hz.
  const std::vector<Case> cases = {
      {30.0, 6.0, 6.0, ""},
      {12.5, 6.0, 6.0, ""},
      {12.0, 6.0, 5.4,
       "WARNING The 6.0 Hz cutoff is not below the Nyquist frequency (6.0 Hz) of 12.0 Hz data; "
       "filtering at 5.400 Hz instead"},
      {10.0, 6.0, 4.5, "WARNING The 6.0 Hz cutoff is not below"},
      {1.0, 6.0, 0.45, "WARNING The 6.0 Hz cutoff is not below"},
      {10.0, -1.0, -1.0, ""},  // not the frame rate's fault: the filter refuses it
      {0.0, 6.0, std::nullopt,
       "WARNING A sampling rate of 0.0 Hz leaves no valid cut-off: the data stay unfiltered"},
      {NaN, 6.0, std::nullopt, "WARNING A sampling rate of nan Hz leaves no valid cut-off"},
  };
  const Trajectory3d input =
      make_trajectory(30, 1, [](std::int64_t f, std::int64_t, int k) { return std::sin(f + k); });
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz at {} Hz", c.cutoff, c.sampling_rate));
    // Created anew for each case, so a warning from one case is not counted in the next.
    test_helpers::LogCapture logs;
    FilterConfig config;
    config.sampling_rate = c.sampling_rate;
    config.cutoff = c.cutoff;
    const auto chosen = cutoff_below_nyquist(config);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    const auto lines = logs.lines();
    if (c.warning.empty()) {
      // The streamed lines.front() is evaluated only if the expectation fails, which is when a
      // line exists.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.front().rfind(c.warning, 0), 0u) << lines.front();
    }
    if (!chosen) continue;
    EXPECT_NEAR(chosen->cutoff, *c.chosen, 1e-12);
    EXPECT_EQ(chosen->sampling_rate, c.sampling_rate);
    // A chosen cut-off must also be accepted by the filter itself, except the negative one, which
    // is passed on unchanged so that the filter reports it.
    if (c.cutoff > 0.0) {
      EXPECT_NO_THROW(filter_trajectory(input, *chosen));
    } else {
      EXPECT_THROW(filter_trajectory(input, *chosen), ValueError);
    }
  }
}

// Unknown keys are ignored and absent ones take defaults, while an unsupported method or a
// fractional order is refused. The comparison with the dumped text also fixes the order of the
// fields and writes the integer 8 back as 8.0.
TEST(FilterConfig, ReadsJsonWithDefaultsAndRefusesUnknownMethods) {
  const FilterConfig config = Json::parse(R"({"cutoff": 8, "unknown": 1})").get<FilterConfig>();
  EXPECT_EQ(config.cutoff, 8.0);
  EXPECT_EQ(config.sampling_rate, 30.0);
  EXPECT_EQ(config.order, 4);
  EXPECT_EQ(Json(config).dump(),
            R"({"method":"butter_low_pass","cutoff":8.0,"sampling_rate":30.0,"order":4})");
  EXPECT_THROW(Json::parse(R"({"method": "median"})").get<FilterConfig>(), ValueError);
  EXPECT_THROW(Json::parse(R"({"order": 4.5})").get<FilterConfig>(), ValueError);
  EXPECT_THROW(Json::parse(R"({"method": "spline"})").get<InterpolationConfig>(), ValueError);
}

}  // namespace
}  // namespace quiltra::skeleton
