/*
 * Turns a log call into a LogRecord and hands it to the process's handlers. Each Logger caches its
 * effective level in an atomic, so a disabled call returns after one load, with no lock and no
 * formatting. A level change or a new logger recomputes these caches under loggers_mutex. Enabled
 * calls reach Logger::emit, which fills in the record, and dispatch_record, which runs the
 * handlers under a shared handlers_mutex.
 */
#include "runtime/logs/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "runtime/logs/exception_trace.h"
#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/process_identity.h"
#include "runtime/utilities/text_cut.h"

namespace quiltra::runtime {
namespace {

// The most of a message, and of a failure trace, that one record carries: room for a request line
// and a body cut at 16 KiB, while a client's megabytes echoed in a failure are cut with a note.
constexpr std::size_t MAX_LOG_TEXT_BYTES = 32 * 1024;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Levels and handlers have separate locks, so a slow handler does not hold up get_logger or a
// level change.
struct LoggingRoot {
  std::mutex loggers_mutex;  // guards loggers, levels and root_level
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<std::string, int, std::less<>> levels;
  int root_level = static_cast<int>(LogLevels::WARNING);

  std::shared_mutex handlers_mutex;
  std::vector<std::shared_ptr<LogHandler>> handlers;

  // Taken when root() first runs; relativeCreated counts milliseconds from here.
  const std::int64_t start_ns = now_ns();
};

// Immortal: threads may still log while the process runs its exit hooks.
LoggingRoot& root() {
  static auto* state = new LoggingRoot();
  return *state;
}

// The level that applies to `name` (caller holds loggers_mutex).
int effective_level_of(const LoggingRoot& r, std::string_view name) {
  // Tries the name, then each parent: "a.b.c", "a.b", "a", then root_level. An entry for
  // "web_server" thus also covers "web_server.access".
  while (true) {
    if (auto it = r.levels.find(name); it != r.levels.end()) return it->second;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return r.root_level;
    name = name.substr(0, dot);
  }
}

// "run" out of "void quiltra::camera::Worker::run(int) const".
std::string function_name(std::string_view signature) {
  // Parentheses inside template arguments, as in "Box<void(int)>::run(int)", do not open the
  // parameter list, so only a '(' at depth 0 ends the name.
  int angle = 0;
  std::size_t end = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') ++angle;
    if (c == '>') --angle;
    if (c == '(' && angle == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = signature.substr(0, end);
  auto start = head.find_last_of(": ");
  return std::string(start == std::string_view::npos ? head : head.substr(start + 1));
}

}  // namespace

// The caller holds loggers_mutex; locking it again here would deadlock, as it is not recursive.
void refresh_logger_levels() {
  auto& r = root();
  for (auto& [name, logger] : r.loggers) {
    logger->effective_level_.store(effective_level_of(r, name), std::memory_order_relaxed);
  }
}

void Logger::set_level(std::optional<LogLevels> level) {
  auto& r = root();
  std::lock_guard lock(r.loggers_mutex);
  if (level) {
    r.levels[name_] = static_cast<int>(*level);
  } else {
    r.levels.erase(name_);
  }
  refresh_logger_levels();
}

// The name needs no logger yet: the level is kept and applied when get_logger creates it or a
// child.
void set_logger_level(const std::string& name, int level) {
  auto& r = root();
  std::lock_guard lock(r.loggers_mutex);
  r.levels[name] = level;
  refresh_logger_levels();
}

void set_root_level(int level) {
  auto& r = root();
  std::lock_guard lock(r.loggers_mutex);
  r.root_level = level;
  refresh_logger_levels();
}

int root_level() {
  auto& r = root();
  std::lock_guard lock(r.loggers_mutex);
  return r.root_level;
}

// The exclusive lock waits for running dispatch_record calls to finish with the old list. The old
// handlers are closed after it is released, so logging threads do not wait for close().
void replace_root_handlers(std::vector<std::shared_ptr<LogHandler>> handlers) {
  auto& r = root();
  std::vector<std::shared_ptr<LogHandler>> old;
  {
    std::unique_lock lock(r.handlers_mutex);
    old.swap(r.handlers);
    r.handlers = std::move(handlers);
  }
  for (auto& handler : old) handler->close();
}

std::vector<std::shared_ptr<LogHandler>> root_handlers() {
  auto& r = root();
  std::shared_lock lock(r.handlers_mutex);
  return r.handlers;
}

// Handlers run in list order on the same mutable record. None may call replace_root_handlers from
// handle(), which would wait for the shared lock its own thread holds.
void dispatch_record(LogRecord& record) {
  auto& r = root();
  std::shared_lock lock(r.handlers_mutex);
  if (r.handlers.empty()) {
    if (record.levelno >= static_cast<int>(LogLevels::WARNING)) {
      std::fprintf(stderr, "%s\n", record.message.c_str());
    }
    return;
  }
  for (auto& handler : r.handlers) handler->handle(record);
}

// Does not check the level; log() and exception() do so before they render the message.
void Logger::emit(LogLevels level, const LogFormat& format, std::string message,
                  bool with_exception) {
  static const std::int64_t pid = ::getpid();
  std::int64_t ns = now_ns();
  LogRecord record;
  record.name = name_;
  record.msg = std::string(format.text);
  record.levelno = static_cast<int>(level);
  record.levelname = level_name(record.levelno);
  record.pathname = format.where.file_name();
  // "runtime/camera/capture_worker.cpp" gives filename "capture_worker.cpp" and module
  // "capture_worker".
  auto slash = record.pathname.rfind('/');
  record.filename =
      slash == std::string::npos ? record.pathname : record.pathname.substr(slash + 1);
  auto dot = record.filename.rfind('.');
  record.module = dot == std::string::npos ? record.filename : record.filename.substr(0, dot);
  record.lineno = static_cast<int>(format.where.line());
  record.funcName = function_name(format.where.function_name());
  record.created = static_cast<double>(ns) / 1e9;
  // Integer division drops the rest: 1.234567890 s gives 234.
  record.msecs = static_cast<double>((ns % 1'000'000'000) / 1'000'000);
  record.relativeCreated = static_cast<double>(ns - root().start_ns) / 1e6;
  record.thread = current_thread_id();
  record.threadName = current_thread_name();
  record.processName = current_process_name();
  record.process = pid;
  // A message or trace may echo what a client sent (megabytes of it): a record stays bounded.
  record.message = message.size() > MAX_LOG_TEXT_BYTES ? truncated_text(message, MAX_LOG_TEXT_BYTES) : std::move(message);
  if (with_exception) {
    record.exc_text = current_exception_trace(2);
    if (record.exc_text && record.exc_text->size() > MAX_LOG_TEXT_BYTES) {
      record.exc_text = truncated_text(*record.exc_text, MAX_LOG_TEXT_BYTES);
    }
  }
  dispatch_record(record);
}

Logger& get_logger(std::string_view name) {
  auto& r = root();
  std::lock_guard lock(r.loggers_mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    // A new Logger starts at WARNING; this gives it the level already set for its name or a
    // parent.
    refresh_logger_levels();
  }
  return *it->second;
}

}  // namespace quiltra::runtime
