/*
 * Finds a median by partial selection on its own copy of the samples.
 */
#include "runtime/utilities/statistics.h"

#include <algorithm>
#include <cstddef>

#include "runtime/types/numbers.h"

namespace quiltra::runtime {

double median_of(std::vector<double> values) {
  if (values.empty()) return NaN;
  const std::size_t n = values.size();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), mid, values.end());
  if (n % 2 == 1) return *mid;
  // Nothing before mid exceeds it, so the largest there is the lower middle: {4, 1, 3, 2} gives (2
  // + 3) / 2 = 2.5.
  return (*std::max_element(values.begin(), mid) + *mid) / 2.0;
}

}  // namespace quiltra::runtime
