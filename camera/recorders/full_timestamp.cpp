/*
 * Turns one instant, given as UTC nanoseconds, into a record of the same time in several forms:
 * Unix seconds, ISO text, readable text and calendar facts, next to a performance counter reading.
 * Taking the current time means reading both clocks one after the other and passing them to the
 * conversion that fills the record. The sub-second parts all come from one value cut to
 * microseconds, so the forms agree. The calendar facts follow local time, not UTC. The JSON
 * functions write and read the same keys.
 */
#include "camera/recorders/full_timestamp.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "camera/types/timebase_mapping.h"

namespace quiltra::camera {

namespace {


// Skips the nine characters of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" gives
// "Europe/Paris". An empty result means the path holds no zone name.
std::string zoneinfo_key(const std::string& path) {
  const auto pos = path.find("zoneinfo/");
  return pos == std::string::npos ? std::string() : path.substr(pos + 9);
}

// "%Y-%m-%d %H:%M:%S.%f"
std::string human_friendly(const std::tm& tm, std::int64_t micros) {
  // `micros` must lie in 0 to 999999 to fill exactly six digits: 1500 becomes ".001500".
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", text, micros);
}

}  // namespace

// A non-empty TZ overrides the system's zone, so the /etc files are consulted only without one. A
// TZ such as "EST5EDT" matches none of the name forms and falls through to the abbreviation in
// force now, "EST" or "EDT".
std::string local_time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string value = tz[0] == ':' ? tz + 1 : tz;
    const std::string key = zoneinfo_key(value);
    if (!key.empty()) return key;
    if (value.find('/') != std::string::npos || value == "UTC") return value;
  } else {
    std::error_code error;
    // When /etc/localtime is a plain file rather than a link, this sets `error` instead of
    // throwing, and /etc/timezone is tried next.
    const auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error && !zoneinfo_key(target.string()).empty()) return zoneinfo_key(target.string());
    std::ifstream file("/etc/timezone");
    std::string name;
    if (file && std::getline(file, name) && !name.empty()) return name;
  }
  // localtime_r is not required to load the time zone itself, so tzset comes first.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_zone != nullptr ? local.tm_zone : "UTC";
}

FullTimestamp FullTimestamp::now() {
  const std::int64_t unix_ns = utc_time_ns();
  return from_unix_ns(unix_ns, camera::perf_counter_ns());
}

FullTimestamp FullTimestamp::from_unix_ns(std::int64_t unix_ns, std::int64_t perf_counter_ns) {
  get_utc_offset();  // loads the time zone once
  std::int64_t seconds = unix_ns / NS_PER_SECOND;
  std::int64_t rest = unix_ns % NS_PER_SECOND;
  // Division rounds toward zero, so times before 1970 need a step down: -1 ns gives second 0 and
  // rest -1, corrected to second -1 and rest 999999999.
  if (rest < 0) {
    rest += NS_PER_SECOND;
    --seconds;
  }
  const std::int64_t micros = rest / 1000;
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  std::tm local{};
  gmtime_r(&time, &utc);
  localtime_r(&time, &local);
  static constexpr const char* DAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
  char week[8];
  // %V is the ISO 8601 week, which can belong to the neighbouring year: 1 January 2021 gives week
  // 53 while the day of the year is 1.
  std::strftime(week, sizeof week, "%V", &local);
  const int year = local.tm_year + 1900;

  FullTimestamp stamp;
  stamp.unix_timestamp_utc = static_cast<double>(seconds) + static_cast<double>(micros) / 1e6;
  // Unix seconds do not depend on the time zone, so both fields hold the same number.
  stamp.unix_timestamp_local = stamp.unix_timestamp_utc;
  char utc_text[32];
  std::strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The fraction is left out when it is zero, so readers of this text must accept both
  // "12:00:00+00:00" and "12:00:00.000250+00:00".
  stamp.unix_timestamp_utc_isoformat =
      std::string(utc_text) + (micros != 0 ? fmt::format(".{:06d}", micros) : "") + "+00:00";
  // Rebuilt from the cut microseconds rather than `unix_ns`, so the local text describes the same
  // instant as the other fields.
  stamp.unix_timestamp_local_isoformat =
      unix_ns_to_local_iso8601(seconds * NS_PER_SECOND + micros * 1000);
  stamp.local_time_zone = local_time_zone_name();
  stamp.human_friendly_utc = human_friendly(utc, micros);
  stamp.human_friendly_local = human_friendly(local, micros);
  // tm_wday counts from Sunday as 0, which fixes the order of DAYS.
  stamp.day_of_week = DAYS[local.tm_wday];
  stamp.calendar_week = std::atoi(week);
  stamp.day_of_year = local.tm_yday + 1;
  stamp.is_leap_year = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  stamp.perf_counter_ns = perf_counter_ns;
  return stamp;
}

std::string FullTimestamp::to_string() const {
  return fmt::format("{}, {} (local timezone: {})", day_of_week, human_friendly_local,
                     local_time_zone);
}

void to_json(nlohmann::ordered_json& json, const FullTimestamp& t) {
  json = nlohmann::ordered_json{
      {"unix_timestamp_utc", t.unix_timestamp_utc},
      {"unix_timestamp_local", t.unix_timestamp_local},
      {"unix_timestamp_utc_isoformat", t.unix_timestamp_utc_isoformat},
      {"unix_timestamp_local_isoformat", t.unix_timestamp_local_isoformat},
      {"local_time_zone", t.local_time_zone},
      {"human_friendly_utc", t.human_friendly_utc},
      {"human_friendly_local", t.human_friendly_local},
      {"day_of_week", t.day_of_week},
      {"calendar_week", t.calendar_week},
      {"day_of_year", t.day_of_year},
      {"is_leap_year", t.is_leap_year},
      {"perf_counter_ns", t.perf_counter_ns},
  };
}

// A missing key or a value of the wrong type throws, and the fields read before it keep their new
// values.
void from_json(const nlohmann::ordered_json& json, FullTimestamp& t) {
  json.at("unix_timestamp_utc").get_to(t.unix_timestamp_utc);
  json.at("unix_timestamp_local").get_to(t.unix_timestamp_local);
  json.at("unix_timestamp_utc_isoformat").get_to(t.unix_timestamp_utc_isoformat);
  json.at("unix_timestamp_local_isoformat").get_to(t.unix_timestamp_local_isoformat);
  json.at("local_time_zone").get_to(t.local_time_zone);
  json.at("human_friendly_utc").get_to(t.human_friendly_utc);
  json.at("human_friendly_local").get_to(t.human_friendly_local);
  json.at("day_of_week").get_to(t.day_of_week);
  json.at("calendar_week").get_to(t.calendar_week);
  json.at("day_of_year").get_to(t.day_of_year);
  json.at("is_leap_year").get_to(t.is_leap_year);
  json.at("perf_counter_ns").get_to(t.perf_counter_ns);
}

}  // namespace quiltra::camera
