#pragma once
// One wall-clock instant in the forms a recording description keeps, plus the performance counter
// read with it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quiltra::camera {

struct FullTimestamp {
  double unix_timestamp_utc = 0;
  double unix_timestamp_local = 0;  // the same POSIX seconds, not shifted by the offset
  std::string unix_timestamp_utc_isoformat;
  std::string unix_timestamp_local_isoformat;
  std::string local_time_zone;  // IANA key where the platform gives one
  std::string human_friendly_utc;
  std::string human_friendly_local;
  std::string day_of_week;
  int calendar_week = 0;
  int day_of_year = 0;
  bool is_leap_year = false;
  std::int64_t perf_counter_ns = 0;

  // Reads the wall clock, then the performance counter.
  static FullTimestamp now();
  static FullTimestamp from_unix_ns(std::int64_t unix_ns, std::int64_t perf_counter_ns);

  // "{day_of_week}, {human_friendly_local} (local timezone: {local_time_zone})"
  std::string to_string() const;
  bool operator==(const FullTimestamp&) const = default;
};

void to_json(nlohmann::ordered_json& json, const FullTimestamp& timestamp);
void from_json(const nlohmann::ordered_json& json, FullTimestamp& timestamp);

// Name of the local time zone: an IANA key ("Europe/Berlin") when one can be found, else the
// zone's abbreviation.
std::string local_time_zone_name();

}  // namespace quiltra::camera
