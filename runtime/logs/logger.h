#pragma once
// Named loggers with the system's levels. Usage, one logger per module, named after its file so
// that files compiled together (unity builds) keep theirs apart:
//   auto& capture_worker_logger = quiltra::runtime::get_logger("camera.capture_worker");
//   capture_worker_logger.info("Opened camera {} at {} fps", camera_id, fps);
// The format is fmt's; the caller's file, function and line are recorded.

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace quiltra::runtime {

enum class LogLevels : int {
  ALL = 0,
  LOOP = 3,
  TRACE = 5,
  DEBUG = 10,
  INFO = 20,
  SUCCESS = 22,
  API = 25,
  WARNING = 30,
  ERROR = 40,
};

// A format text that remembers where it was written.
struct LogFormat {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  LogFormat(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  bool is_enabled_for(LogLevels level) const {
    return static_cast<int>(level) >= effective_level_.load(std::memory_order_relaxed);
  }
  // This logger's own level; without one it takes its nearest named parent's ("a.b" for "a.b.c"),
  // and finally the root level set by configure_logging.
  void set_level(std::optional<LogLevels> level);
  int effective_level() const { return effective_level_.load(std::memory_order_relaxed); }

  template <typename... Args>
  void log(LogLevels level, LogFormat format, const Args&... args) {
    if (!is_enabled_for(level)) return;
    emit(level, format, render(format.text, args...), /*with_exception=*/false);
  }
  template <typename... Args>
  void loop(LogFormat f, const Args&... a) { log(LogLevels::LOOP, f, a...); }
  template <typename... Args>
  void trace(LogFormat f, const Args&... a) { log(LogLevels::TRACE, f, a...); }
  template <typename... Args>
  void debug(LogFormat f, const Args&... a) { log(LogLevels::DEBUG, f, a...); }
  template <typename... Args>
  void info(LogFormat f, const Args&... a) { log(LogLevels::INFO, f, a...); }
  template <typename... Args>
  void success(LogFormat f, const Args&... a) { log(LogLevels::SUCCESS, f, a...); }
  template <typename... Args>
  void api(LogFormat f, const Args&... a) { log(LogLevels::API, f, a...); }
  template <typename... Args>
  void warning(LogFormat f, const Args&... a) { log(LogLevels::WARNING, f, a...); }
  template <typename... Args>
  void error(LogFormat f, const Args&... a) { log(LogLevels::ERROR, f, a...); }
  // ERROR with the exception being handled (call inside a catch block) attached to the record.
  template <typename... Args>
  void exception(LogFormat f, const Args&... a) {
    if (!is_enabled_for(LogLevels::ERROR)) return;
    emit(LogLevels::ERROR, f, render(f.text, a...), /*with_exception=*/true);
  }

 private:
  template <typename... Args>
  static std::string render(std::string_view text, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(text);
    } else {
      return fmt::vformat(text, fmt::make_format_args(args...));
    }
  }
  void emit(LogLevels level, const LogFormat& format, std::string message, bool with_exception);

  friend void refresh_logger_levels();
  std::string name_;
  std::atomic<int> effective_level_{static_cast<int>(LogLevels::WARNING)};
};

// The logger of that name; the same object for the life of the process.
Logger& get_logger(std::string_view name);

}  // namespace quiltra::runtime
