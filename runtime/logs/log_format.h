#pragma once
// The log line layouts, their two time formats and the console colours.

#include <string>
#include <string_view>

#include "runtime/logs/log_record.h"

namespace quiltra::runtime {

inline constexpr std::string_view LOG_POINTER_STRING = "└>>";
inline constexpr std::string_view LOG_FORMAT_STRING =
    "└>> %(message)s |  %(levelname)s |  %(delta_t)s |  %(name)s.%(funcName)s():%(lineno)s |  "
    "%(asctime)s |  PID:%(process)d:%(processName)s |  TID:%(thread)d:%(threadName)s";
inline constexpr std::string_view COLOR_LOG_FORMAT_STRING =
    "└>> %(message)s |  %(levelname)s |  %(delta_t)s |  %(name)s.%(funcName)s():%(lineno)s |  "
    "%(asctime)s |  %(process_color)sPID:%(process)d:%(processName)s\033[0m |  "
    "%(thread_color)sTID:%(thread)d:%(threadName)s\033[0m";
inline constexpr std::string_view RESET_COLOR = "\033[0m";

enum class LogTimeFormat {
  FILE,  // 2026-12-13 16:32:02,123 (local time, milliseconds from msecs)
  ISO,   // 2026-12-13T16:32:02.123 (local time, microseconds truncated to milliseconds)
};
std::string format_log_time(const LogRecord& record, LogTimeFormat format);

// The level's colour code, or "" for a level without one.
std::string_view log_color_code(int levelno);
// A 24-bit foreground colour derived from a process or thread id: the same id, the same colour;
// never grey, never plain red.
std::string get_hashed_color(std::int64_t id);

// Sets record.asctime in the given time format and returns the plain line, followed by the
// failure's trace and the stack text on the next lines when the record carries them.
std::string format_plain_line(LogRecord& record, LogTimeFormat format);
// The coloured console line (ISO time).
std::string format_color_line(LogRecord& record);

}  // namespace quiltra::runtime
