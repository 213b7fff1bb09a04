/*
 * Compares nanmedian and nanstd with numpy on the same samples, covering even, odd, single and
 * empty remainders. One script prints a median and a deviation for each sample, and the C++
 * results are laid out in the same alternating order before a single comparison.
 */
#include "skeleton/post_processing/nan_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "skeleton/post_processing/python_oracle_test_support.h"

namespace quiltra::skeleton {
namespace {

TEST(NanStatistics, MatchNumpyNanmedianAndNanstd) {
  const double nan = std::nan("");
  const std::vector<Eigen::VectorXd> samples = {
      (Eigen::VectorXd(5) << 3.0, nan, 1.0, 10.5, 2.0).finished(),        // even count left
      (Eigen::VectorXd(4) << 100.25, 99.75, nan, 101.0).finished(),       // odd count left
      (Eigen::VectorXd(1) << 42.0).finished(),                            // one sample
      (Eigen::VectorXd(3) << nan, nan, nan).finished(),                   // nothing left
      Eigen::VectorXd::LinSpaced(101, -3.3, 1234.5).array().sin() * 7.0,  // many samples
  };
  // The all-NaN sample makes numpy warn, which is expected here and silenced.
  std::string script = "import numpy as np, warnings\nwarnings.simplefilter('ignore')\n";
  for (const Eigen::VectorXd& s : samples) {
    script += fmt::format(
        "a = np.array({})\nprint(repr(float(np.nanmedian(a))), repr(float(np.nanstd(a))))\n",
        testing::python_list(s));
  }
  const std::vector<double> oracle = testing::run_python_numbers(script);
  // Stops the test on missing or extra output, which would pair values with the wrong sample; five
  // samples need ten numbers.
  ASSERT_EQ(oracle.size(), 2 * samples.size());
  Eigen::VectorXd ours(oracle.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ours[2 * i] = nanmedian(samples[i]);
    ours[2 * i + 1] = nanstd(samples[i]);
  }
  testing::expect_close(ours, oracle, 1e-12, "median and std");
}

}  // namespace
}  // namespace quiltra::skeleton
