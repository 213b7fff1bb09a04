#pragma once
// Numbers shared across the system.

#include <limits>

namespace quiltra::runtime {

// The value of a missing coordinate, score or time: tables and points carry it instead of a gap.
inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline constexpr double NS_PER_MS = 1e6;

}  // namespace quiltra::runtime
