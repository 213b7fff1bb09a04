#pragma once
// Summary figures of samples.

#include <vector>

namespace quiltra::runtime {

// The middle value, or the mean of the two middle values; NaN for no values.
double median_of(std::vector<double> values);

}  // namespace quiltra::runtime
