/*
 * Reads the system clocks and converts monotonic stamps to wall-clock time and ISO 8601 text.
 * TimebaseMapping::now records both clocks once; later conversions are arithmetic on that pair, so
 * they do not follow wall-clock changes made afterwards. The text functions all end in
 * unix_ns_to_local_iso8601, which applies the zone offset valid at the instant being printed, not
 * the stored one.
 */
#include "camera/types/timebase_mapping.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <mutex>

namespace quiltra::camera {

namespace {


std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

// The time zone is read from the environment once per process.
void ensure_time_zone_loaded() {
  // localtime_r need not read the TZ setting itself, so tzset must run before it; call_once makes
  // concurrent first callers wait.
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

}  // namespace

std::int64_t perf_counter_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::int64_t utc_time_ns() { return clock_ns(CLOCK_REALTIME); }

std::int32_t get_utc_offset() {
  ensure_time_zone_loaded();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

TimebaseMapping TimebaseMapping::now() {
  TimebaseMapping mapping;
  // The clocks are read back to back because any delay between them becomes a constant error in
  // every conversion.
  mapping.utc_time_ns = camera::utc_time_ns();
  mapping.perf_counter_ns = camera::perf_counter_ns();
  mapping.local_time_utc_offset = get_utc_offset();
  return mapping;
}

std::int64_t TimebaseMapping::convert_perf_counter_ns_to_unix_ns(std::int64_t stamp_ns,
                                                                 bool local_time) const {
  // With a pair of utc 1000 and counter 400, stamp 450 gives 1050; stamps from before the pair
  // work too.
  std::int64_t unix_ns = utc_time_ns + (stamp_ns - perf_counter_ns);
  if (local_time) unix_ns += static_cast<std::int64_t>(local_time_utc_offset) * NS_PER_SECOND;
  return unix_ns;
}

std::string TimebaseMapping::convert_perf_counter_ns_to_local_iso8601(std::int64_t stamp_ns) const {
  return unix_ns_to_local_iso8601(convert_perf_counter_ns_to_unix_ns(stamp_ns, false));
}

std::string unix_ns_to_local_iso8601(std::int64_t unix_ns) {
  ensure_time_zone_loaded();
  std::int64_t seconds = unix_ns / NS_PER_SECOND;
  std::int64_t rest_ns = unix_ns % NS_PER_SECOND;
  // Division truncates toward zero, so -1 ns first gives second 0 and rest -1, corrected here to
  // second -1 and 999999999 ns.
  if (rest_ns < 0) {
    rest_ns += NS_PER_SECOND;
    --seconds;
  }
  // Microseconds, halves to even.
  std::int64_t micros = rest_ns / 1000;
  const std::int64_t remainder = rest_ns % 1000;
  // A rest of 500 ns rounds to 0 microseconds and 1500 ns to 2.
  if (remainder > 500 || (remainder == 500 && micros % 2 == 1)) ++micros;
  if (micros == 1'000'000) {
    micros = 0;
    ++seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char date_time[32];
  std::strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed separately, so -12600 seconds becomes -03:30.
  const long offset_abs = offset < 0 ? -offset : offset;
  std::string text = date_time;
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  text += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', offset_abs / 3600,
                      (offset_abs % 3600) / 60);
  return text;
}

std::string unix_seconds_to_local_iso8601(double unix_seconds) {
  double whole = 0;
  const double fraction = std::modf(unix_seconds, &whole);
  auto seconds = static_cast<std::int64_t>(whole);
  auto micros = static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));  // halves to even
  // The fraction has the sign of the input: 0.9999996 rounds to a full second and carries, while
  // -0.25 becomes second -1 plus 750000 microseconds.
  if (micros >= 1'000'000) {
    ++seconds;
    micros -= 1'000'000;
  } else if (micros < 0) {
    --seconds;
    micros += 1'000'000;
  }
  return unix_ns_to_local_iso8601(seconds * NS_PER_SECOND + micros * 1000);
}

TimebaseMappingRecord TimebaseMapping::to_record_array() const {
  TimebaseMappingRecord record{};
  record.utc_time_ns = utc_time_ns;
  record.perf_counter_ns = perf_counter_ns;
  record.local_time_utc_offset = local_time_utc_offset;
  return record;
}

TimebaseMapping TimebaseMapping::from_record_array(const TimebaseMappingRecord& record) {
  return TimebaseMapping{record.utc_time_ns, record.perf_counter_ns, record.local_time_utc_offset};
}

}  // namespace quiltra::camera
