#pragma once
// The benchmarks' stopwatch, the median of repeated rounds (a shared, loaded machine slows
// single rounds at random) and what a round cost in CPU time and page faults.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace quiltra::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2.0;
}

// CPU time and minor page faults (first touches of fresh memory) so far of this process
// (RUSAGE_SELF) or of its ended and reaped children (RUSAGE_CHILDREN); a round's cost is the
// difference of two readings.
struct Usage {
  double cpu_seconds = 0.0;
  long page_faults = 0;
  Usage operator-(const Usage& earlier) const {
    return {cpu_seconds - earlier.cpu_seconds, page_faults - earlier.page_faults};
  }
};

inline Usage usage_of(int who) {
  rusage r{};
  ::getrusage(who, &r);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec;
  };
  return {seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_minflt};
}

}  // namespace quiltra::bench
