/*
 * Checks the filter design and filtering routines against scipy, and pins down their refusals, NaN
 * spread and state handling. The scipy comparison writes one Python script for all cases, runs it
 * once and reads back a flat list of numbers. That list carries no labels, so the order of
 * printing in the script and the order of reading in the test must stay the same.
 */
#include "skeleton/post_processing/iir_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "skeleton/post_processing/python_oracle_test_support.h"

namespace quiltra::skeleton {
namespace {

using testing::expect_close;
using testing::python_list;
using testing::run_python_numbers;

// One design and one input signal; length must exceed 3 × (order + 1), or filtfilt throws.
struct Case {
  std::string name;
  int order;
  double normalized_cutoff;
  Eigen::Index length;
  bool constant;
};

// Called once for the script and again for the C++ side, so it must give the same values each time
// for the same case.
Eigen::VectorXd signal(const Case& c) {
  Eigen::VectorXd x(c.length);
  for (Eigen::Index i = 0; i < c.length; ++i) {
    // A deterministic mix of a slow wave, a fast wave and a ramp, so every band matters.
    x[i] = c.constant
               ? 123.25
               : 300.0 * std::sin(0.07 * i) + 40.0 * std::sin(2.3 * i + 0.4) + 1.5 * i - 80.0;
  }
  return x;
}

TEST(IirFilter, MatchesScipyForOrdersCutoffsAndLengths) {
  const std::vector<Case> cases = {
      {"default order, shortest length", 4, 0.4, 16, false},
      {"default order, typical", 4, 0.2, 200, false},
      {"first order", 1, 0.5, 7, false},
      {"second order, low cutoff", 2, 0.05, 60, false},
      {"eighth order", 8, 0.3, 120, false},
      {"high cutoff", 3, 0.95, 40, false},
      {"default order, cutoff lowered for a slow take", 4, 0.9, 30, false},
      {"constant signal", 4, 0.2, 50, true},
  };
  std::string script =
      "from scipy.signal import butter, lfilter_zi, filtfilt\nimport numpy as np\n";
  for (const Case& c : cases) {
    // Prints b, a, the initial state and the filtered signal, one number per line: 5 + 5 + 4 + 16
    // = 30 for the first case. The 17 significant digits hand scipy exactly the same cut-off
    // double.
    script += fmt::format(
        "b, a = butter({}, {:.17g}, btype='low', analog=False)\n"
        "for v in list(b) + list(a) + list(lfilter_zi(b, a)) + "
        "list(filtfilt(b, a, np.array({}))): print(repr(float(v)))\n",
        c.order, c.normalized_cutoff, python_list(signal(c)));
  }
  const std::vector<double> oracle = run_python_numbers(script);

  std::size_t at = 0;
  // Takes the next n numbers and moves the shared position on, so the calls below must follow the
  // script's print order. It stops at the end of the list instead of reading past it.
  auto take = [&](Eigen::Index n) {
    std::vector<double> part;
    for (Eigen::Index i = 0; i < n && at < oracle.size(); ++i) part.push_back(oracle[at++]);
    return part;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferFunction tf = butter(c.order, c.normalized_cutoff);
    ASSERT_EQ(tf.b.size(), c.order + 1);
    expect_close(tf.b, take(c.order + 1), 1e-9, "b");
    expect_close(tf.a, take(c.order + 1), 1e-9, "a");
    expect_close(lfilter_zi(tf.b, tf.a), take(c.order), 1e-9, "zi");
    const Eigen::VectorXd filtered = filtfilt(tf.b, tf.a, signal(c));
    expect_close(filtered, take(c.length), 1e-9, "filtfilt");
    // Odd reflection of a constant is that constant (2 × 123.25 - 123.25), and the scaled initial
    // state starts each pass already settled, so no transient may show at the ends.
    if (c.constant) {
      for (double v : filtered) EXPECT_NEAR(v, 123.25, 1e-9);
    }
  }
  // Numbers left over would mean that the script and the reads above have drifted apart.
  EXPECT_EQ(at, oracle.size());
}

TEST(IirFilter, RefusesBadDesignAndShortInput) {
  EXPECT_THROW(butter(4, 1.0), ValueError);
  EXPECT_THROW(butter(4, 0.0), ValueError);
  EXPECT_THROW(butter(-1, 0.5), ValueError);
  const TransferFunction tf = butter(4, 0.2);
  EXPECT_EQ(filtfilt_pad_length(tf.b, tf.a), 15);
  try {
    // Exactly the pad length is still refused, since the reflection needs sample x[pad] beyond the
    // end sample.
    filtfilt(tf.b, tf.a, Eigen::VectorXd::Ones(15));
    FAIL() << "15 samples must not filter";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "The length of the input vector x must be greater than padlen, which is 15.");
  }
}

TEST(IirFilter, NanAnywhereGivesNanEverywhere) {
  const TransferFunction tf = butter(4, 0.2);
  Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(40, 0.0, 1.0);
  x[20] = std::nan("");
  // The forward pass carries the NaN from sample 20 to the end; the backward pass starts from that
  // end and spreads it over the rest.
  for (double v : filtfilt(tf.b, tf.a, x)) EXPECT_TRUE(std::isnan(v));
}

TEST(IirFilter, LfilterCarriesStateAcrossCalls) {
  const TransferFunction tf = butter(3, 0.3);
  const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(30, -5.0, 7.0);
  Eigen::VectorXd state;
  // The empty initial state means starting from zero, as the whole run below does; the state left
  // after 10 samples is what lets the second call continue it.
  const Eigen::VectorXd first = lfilter(tf.b, tf.a, x.head(10), {}, &state);
  const Eigen::VectorXd second = lfilter(tf.b, tf.a, x.tail(20), state);
  const Eigen::VectorXd whole = lfilter(tf.b, tf.a, x);
  for (Eigen::Index i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(first[i], whole[i]);
  for (Eigen::Index i = 0; i < 20; ++i) EXPECT_NEAR(second[i], whole[10 + i], 1e-12);
}

}  // namespace
}  // namespace quiltra::skeleton
