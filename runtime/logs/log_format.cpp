/*
 * Renders a log record as one plain or coloured line, with any trace and stack text on the lines
 * below. Both layouts first store the formatted time in the record, then build the shared front
 * part through line_head() and add the process and thread parts themselves. The coloured layout
 * also derives a colour from each id and finally recolours the pointer marks, once the whole text
 * is assembled.
 */
#include "runtime/logs/log_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace quiltra::runtime {
namespace {

std::tm local_time(std::time_t seconds) {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// Adds a line break before each block only when the text does not already end in one, so a trace
// with its own final newline leaves no blank line before the stack.
std::string with_trace(std::string line, const LogRecord& record) {
  if (record.exc_text && !record.exc_text->empty()) {
    if (!line.ends_with('\n')) line += '\n';
    line += *record.exc_text;
  }
  if (record.stack_info && !record.stack_info->empty()) {
    if (!line.ends_with('\n')) line += '\n';
    line += *record.stack_info;
  }
  return line;
}

std::string location_part(const LogRecord& r) {
  return fmt::format("{}.{}():{}", r.name, r.funcName, r.lineno);
}

// The message is passed separately from the record so that the coloured layout can hand in a
// version wrapped in escape codes.
std::string line_head(const LogRecord& r, std::string_view message) {
  return fmt::format("└>> {} |  {} |  {} |  {} |  {} |", message, r.levelname, r.delta_t,
                     location_part(r), r.asctime);
}

}  // namespace

std::string format_log_time(const LogRecord& record, LogTimeFormat format) {
  if (format == LogTimeFormat::FILE) {
    // The seconds come from created but the milliseconds from msecs, so the two fields must
    // describe the same instant.
    std::tm tm = local_time(static_cast<std::time_t>(std::floor(record.created)));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(record.msecs));
  }
  // Like datetime.fromtimestamp: microseconds rounded half to even, then cut to milliseconds.
  double whole = std::floor(record.created);
  auto micros = static_cast<long>(std::nearbyint((record.created - whole) * 1e6));
  // Rounding can reach a full second: a fraction of 0.9999996 becomes 1000000 microseconds.
  // Without the carry, the milliseconds would print as 1000.
  if (micros >= 1'000'000) {
    whole += 1;
    micros -= 1'000'000;
  }
  std::tm tm = local_time(static_cast<std::time_t>(whole));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
}

std::string_view log_color_code(int levelno) {
  switch (levelno) {
    case 3:
      return "\033[90m";
    case 5:
      return "\033[37m";
    case 10:
      return "\033[34m";
    case 20:
      return "\033[96m";
    case 22:
      return "\033[95m";
    case 25:
      return "\033[92m";
    case 30:
      return "\033[33m";
    case 40:
      return "\033[41m";
    default:
      return "";
  }
}

std::string get_hashed_color(std::int64_t id) {
  // The remainder is split into three bytes, each raised to at least 100 to stay readable on a
  // dark console. Id 1234 is 0x0004D2, bytes 0, 4 and 210, giving 100;100;210.
  std::int64_t h = id % 16'777'215;
  int r = std::max<int>(static_cast<int>((h >> 16) & 0xFF), 100);
  int g = std::max<int>(static_cast<int>((h >> 8) & 0xFF), 100);
  int b = std::max<int>(static_cast<int>(h & 0xFF), 100);
  // Channels this close together would look grey, so the largest goes to 255; on a tie red wins,
  // then green. Id 0 turns 100;100;100 into 255;100;100.
  if (std::abs(r - g) < 100 && std::abs(r - b) < 100 && std::abs(g - b) < 100) {
    int top = std::max({r, g, b});
    if (r == top)
      r = 255;
    else if (g == top)
      g = 255;
    else
      b = 255;
  }
  // Red far above both others is halved and a second channel filled, so id 0 ends as 127;100;255.
  // The test is strict: 200;100;100 stays as it is.
  if (r - g > 100 && r - b > 100) {
    r /= 2;
    if (g > b)
      g = 255;
    else
      b = 255;
  }
  return fmt::format("\033[38;2;{};{};{}m", r, g, b);
}

std::string format_plain_line(LogRecord& record, LogTimeFormat format) {
  // Must come before line_head(), which reads asctime from the record.
  record.asctime = format_log_time(record, format);
  std::string line =
      fmt::format("{}  PID:{}:{} |  TID:{}:{}", line_head(record, record.message), record.process,
                  record.processName, record.thread, record.threadName);
  return with_trace(std::move(line), record);
}

std::string format_color_line(LogRecord& record) {
  record.asctime = format_log_time(record, LogTimeFormat::ISO);
  std::string_view level = log_color_code(record.levelno);
  std::string message = fmt::format("{}{}{}", level, record.message, RESET_COLOR);
  std::string line =
      fmt::format("{}  {}PID:{}:{}{} |  {}TID:{}:{}{}", line_head(record, message),
                  get_hashed_color(record.process), record.process, record.processName, RESET_COLOR,
                  get_hashed_color(record.thread), record.thread, record.threadName, RESET_COLOR);
  line = fmt::format("{}{}{}", level, with_trace(std::move(line), record), RESET_COLOR);
  std::string pointer = fmt::format("{}{}{}", level, LOG_POINTER_STRING, RESET_COLOR);
  // The replacement contains the searched mark itself, so the search resumes after the inserted
  // text; resuming at the same position would loop forever. Marks inside the message or trace are
  // recoloured too.
  for (auto at = line.find(LOG_POINTER_STRING); at != std::string::npos;
       at = line.find(LOG_POINTER_STRING, at + pointer.size())) {
    line.replace(at, LOG_POINTER_STRING.size(), pointer);
  }
  return line;
}

}  // namespace quiltra::runtime
