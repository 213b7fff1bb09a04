#pragma once
// The benchmarks' stopwatch.

#include <chrono>

namespace quiltra::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace quiltra::bench
