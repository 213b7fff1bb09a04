/*
 * Computes the median and spread of the samples that remain once NaN is dropped. Both functions
 * work on a compacted copy from present, so the caller's values keep their order; infinities are
 * kept as ordinary samples.
 */
#include "skeleton/post_processing/nan_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quiltra::skeleton {
namespace {

std::vector<double> present(const Eigen::Ref<const Eigen::VectorXd>& values) {
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>(values.size()));
  for (double v : values) {
    if (!std::isnan(v)) kept.push_back(v);
  }
  return kept;
}

}  // namespace

double nanmedian(const Eigen::Ref<const Eigen::VectorXd>& values) {
  std::vector<double> kept = present(values);
  if (kept.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t middle = kept.size() / 2;
  // Partial ordering is enough: afterwards nothing before middle is larger than the value at
  // middle.
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(middle), kept.end());
  const double upper = kept[middle];
  if (kept.size() % 2 == 1) return upper;
  // The lower middle value is therefore the largest of the front part. For 3, 1, 10.5, 2 the upper
  // is 3 and the lower 2, giving 2.5.
  const double lower =
      *std::max_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2.0;
}

double nanstd(const Eigen::Ref<const Eigen::VectorXd>& values) {
  const std::vector<double> kept = present(values);
  if (kept.empty()) return std::numeric_limits<double>::quiet_NaN();
  const auto count = static_cast<double>(kept.size());
  double sum = 0.0;
  for (double v : kept) sum += v;
  const double mean = sum / count;
  double squares = 0.0;
  for (double v : kept) squares += (v - mean) * (v - mean);
  return std::sqrt(squares / count);
}

}  // namespace quiltra::skeleton
