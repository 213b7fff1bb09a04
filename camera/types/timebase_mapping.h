#pragma once
// Ties the performance counter (monotonic, shared by all processes) to wall-clock time.

#include <cstddef>
#include <cstdint>
#include <string>

#include "camera/types/frame_record.h"

namespace quiltra::camera {

inline constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

// The performance counter: CLOCK_MONOTONIC in integer nanoseconds, the same in every process.
std::int64_t perf_counter_ns();
// Wall clock: integer nanoseconds since the Unix epoch (UTC).
std::int64_t utc_time_ns();
// UTC offset of the local time zone now, in seconds east of UTC.
std::int32_t get_utc_offset();

// A stretch of the performance counter: from begin_ns up to, not including, end_ns.
struct PerfCounterSpan {
  std::int64_t begin_ns = 0;
  std::int64_t end_ns = 0;
};

struct TimebaseMapping {
  std::int64_t utc_time_ns = 0;
  std::int64_t perf_counter_ns = 0;
  std::int32_t local_time_utc_offset = 0;

  // Reads the wall clock, then the performance counter, then the local offset.
  static TimebaseMapping now();

  // With local_time, the local zone's wall-clock reading counted as if it were UTC.
  std::int64_t convert_perf_counter_ns_to_unix_ns(std::int64_t stamp_ns,
                                                  bool local_time = false) const;
  // "2026-01-02T13:00:00.500000+01:00" in the local time zone; no fraction on a whole second.
  std::string convert_perf_counter_ns_to_local_iso8601(std::int64_t stamp_ns) const;

  TimebaseMappingRecord to_record_array() const;
  static TimebaseMapping from_record_array(const TimebaseMappingRecord& record);

  bool operator==(const TimebaseMapping&) const = default;
};

// Local ISO 8601 text of a Unix instant in nanoseconds (microsecond precision).
std::string unix_ns_to_local_iso8601(std::int64_t unix_ns);
// The same from POSIX seconds, the fraction rounded to microseconds halves to even.
std::string unix_seconds_to_local_iso8601(double unix_seconds);

}  // namespace quiltra::camera

template <>
struct std::hash<quiltra::camera::TimebaseMapping> {
  std::size_t operator()(const quiltra::camera::TimebaseMapping& mapping) const noexcept {
    std::size_t seed = std::hash<std::int64_t>{}(mapping.utc_time_ns);
    seed ^= std::hash<std::int64_t>{}(mapping.perf_counter_ns) + 0x9e3779b97f4a7c15ULL +
            (seed << 6) + (seed >> 2);
    seed ^= std::hash<std::int32_t>{}(mapping.local_time_utc_offset) + 0x9e3779b97f4a7c15ULL +
            (seed << 6) + (seed >> 2);
    return seed;
  }
};
