// Spline gap filling against scipy: InterpolatedUnivariateSpline (FITPACK's interpolating spline)
// for each degree and CubicSpline (not-a-knot) with its special cases of two and three points.

#include "runtime/types/numbers.h"
#include "skeleton/post_processing/spline_interpolation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "skeleton/post_processing/python_oracle_test_support.h"

namespace quiltra::skeleton {
namespace {

using runtime::NaN;

// scipy's fill of the same series: gaps between finite samples from the spline, ends held.
std::vector<double> scipy_fill(const std::vector<double>& series, const std::string& spline) {
  const Eigen::VectorXd values = Eigen::Map<const Eigen::VectorXd>(series.data(), series.size());
  return testing::run_python_numbers(
      fmt::format("import numpy as np\n"
                  "from scipy.interpolate import InterpolatedUnivariateSpline, CubicSpline\n"
                  "y = np.array({})\n"
                  "i = np.arange(len(y)); ok = np.isfinite(y)\n"
                  "s = {}\n"
                  "inside = (i > i[ok][0]) & (i < i[ok][-1]) & ~ok\n"
                  "y[inside] = s(i[inside])\n"
                  "y[i < i[ok][0]] = y[ok][0]; y[i > i[ok][-1]] = y[ok][-1]\n"
                  "print(' '.join(repr(float(v)) for v in y))\n",
                  testing::python_list(values), spline));
}

// 60 frames of a smooth motion with noise, missing a long run, single frames and both ends.
std::vector<double> gappy_series() {
  std::vector<double> series;
  for (int f = 0; f < 60; ++f) {
    series.push_back(400.0 * std::sin(0.11 * f) + 30.0 * std::cos(0.7 * f) + 0.37 * (f % 7));
  }
  for (int f : {0, 1, 2, 9, 17, 18, 19, 20, 21, 22, 23, 24, 25, 33, 41, 42, 58, 59})
    series[f] = NaN;
  return series;
}

TEST(SplineGapFilling, MatchesScipyForEveryDegreeAndTheNotAKnotCubic) {
  const std::vector<double> series = gappy_series();
  for (int degree = 1; degree <= 5; ++degree) {
    SCOPED_TRACE(degree);
    std::vector<double> filled = series;
    fill_gaps_by_spline(filled, degree, SplineDegree::exact);
    testing::expect_close(
        Eigen::Map<const Eigen::VectorXd>(filled.data(), filled.size()),
        scipy_fill(series, fmt::format("InterpolatedUnivariateSpline(i[ok], y[ok], k={})", degree)),
        1e-9, fmt::format("degree {}", degree));
  }
  // The cubic with only two or three samples: scipy's line and parabola.
  for (const auto& few : {std::vector<double>{NaN, 3.0, NaN, NaN, 7.5, NaN},
                          std::vector<double>{2.0, NaN, 5.0, NaN, NaN, -1.0, NaN}, series}) {
    std::vector<double> filled = few;
    fill_gaps_by_spline(filled, 3, SplineDegree::at_most_samples);
    testing::expect_close(Eigen::Map<const Eigen::VectorXd>(filled.data(), filled.size()),
                          scipy_fill(few, "CubicSpline(i[ok], y[ok])"), 1e-9, "cubic");
  }
}

TEST(SplineGapFilling, EdgesAndRefusals) {
  // A series without interior gaps only holds its ends; one without samples stays as it is.
  std::vector<double> ends = {NaN, 4.0, 5.0, NaN};
  fill_gaps_by_spline(ends, 5, SplineDegree::exact);
  EXPECT_EQ(ends, (std::vector<double>{4.0, 4.0, 5.0, 5.0}));
  std::vector<double> empty = {NaN, NaN};
  fill_gaps_by_spline(empty, 3, SplineDegree::exact);
  EXPECT_TRUE(std::isnan(empty[0]) && std::isnan(empty[1]));
  // A spline of degree 3 through three samples cannot exist.
  std::vector<double> three = {1.0, NaN, 2.0, NaN, 4.0};
  EXPECT_THROW(fill_gaps_by_spline(three, 3, SplineDegree::exact), ValueError);
  EXPECT_THROW(fill_gaps_by_spline(three, 0, SplineDegree::exact), ValueError);
  EXPECT_THROW(fill_gaps_by_spline(three, 6, SplineDegree::at_most_samples), ValueError);
  // A long series stays cheap (banded system) and reproduces a cubic exactly.
  std::vector<double> cubic(20000);
  for (std::size_t f = 0; f < cubic.size(); ++f) {
    const double t = 1e-3 * static_cast<double>(f);
    cubic[f] = t * t * t - 2.0 * t + 1.0;
  }
  std::vector<double> holes = cubic;
  for (std::size_t f = 5; f + 5 < holes.size(); f += 7) holes[f] = NaN;
  fill_gaps_by_spline(holes, 3, SplineDegree::exact);
  for (std::size_t f = 0; f < cubic.size(); ++f) ASSERT_NEAR(holes[f], cubic[f], 1e-9) << f;
}

}  // namespace
}  // namespace quiltra::skeleton
