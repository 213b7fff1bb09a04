/*
 * Delivers log records to a file, the console or an inter-process queue. handle() filters by
 * level, takes the handler's lock, stamps the time since its previous record and calls the
 * subclass's emit(), which formats and writes. A standard exception from emit() is reported on
 * standard error instead of reaching the code that logged. Console lines and these reports share a
 * second lock, taken inside the first.
 */
#include "runtime/logs/log_handlers.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/logs/log_format.h"

namespace quiltra::runtime {
namespace {

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::mutex& console_mutex() {
  static auto* mutex = new std::mutex();  // immortal: threads may log while the process exits
  return *mutex;
}

}  // namespace

LogHandler::LogHandler(int level) : previous_time_(wall_clock_seconds()), level_(level) {}

void LogHandler::handle(LogRecord& record) {
  if (record.levelno < level_) return;
  // Covers both the time bookkeeping and emit(), so emit() must not log back into the same
  // handler: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  double now = wall_clock_seconds();
  // This overwrites the value left by an earlier handler of the same record. With the previous
  // record at 10.000 s and this one at 10.012345 s it gives 12.345ms; the first record counts from
  // construction.
  record.delta_t = fmt::format("{:.3f}ms", (now - previous_time_) * 1000.0);
  previous_time_ = now;
  try {
    emit(record);
  } catch (const std::exception& e) {
    report_handler_error(record, e.what());
  }
}

void report_handler_error(const LogRecord& record, const std::string& error) {
  std::lock_guard lock(console_mutex());
  std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: '%s'\n", error.c_str(),
               record.message.c_str());
  std::fflush(stderr);
}

void write_console_line(std::string_view line) {
  std::lock_guard lock(console_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

FileHandler::FileHandler(const std::filesystem::path& path, int level)
    : LogHandler(level), path_(path), file_(std::fopen(path.c_str(), "a"), &std::fclose) {
  if (!file_) {
    // Saved at once, since the formatting calls below may change errno.
    int error = errno;
    std::string text =
        fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path.string());
    // Append mode creates a missing file, so ENOENT usually means that a directory in the path
    // does not exist.
    if (error == ENOENT) throw FileNotFoundError(text);
    throw OSError(text);
  }
}

void FileHandler::close() { file_.reset(); }

void FileHandler::emit(LogRecord& record) {
  // After close() the pointer is null and further records are silently skipped.
  if (!file_) return;
  std::string line = format_plain_line(record, LogTimeFormat::FILE);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fflush(file_.get());
}

void ConsoleHandler::emit(LogRecord& record) { write_console_line(format_color_line(record)); }

WebSocketQueueHandler::WebSocketQueueHandler(std::shared_ptr<InterprocessQueue> queue, int level)
    : LogHandler(level), queue_(std::move(queue)) {}

void WebSocketQueueHandler::emit(LogRecord& record) {
  // A second floor besides the handler's own level: even a handler built with level 3 queues
  // nothing below 5.
  if (record.levelno < MIN_LOG_LEVEL_FOR_WEBSOCKET) return;
  LogRecordModel model;
  // Has to run before asctime is copied below, because formatting is what fills that field in the
  // record.
  model.formatted_message = format_plain_line(record, LogTimeFormat::ISO);
  model.name = record.name;
  model.msg = record.msg;
  model.levelname = record.levelname;
  model.levelno = record.levelno;
  model.pathname = record.pathname;
  model.filename = record.filename;
  model.module = record.module;
  model.lineno = record.lineno;
  model.funcName = record.funcName;
  model.created = record.created;
  model.msecs = record.msecs;
  model.relativeCreated = record.relativeCreated;
  model.thread = record.thread;
  model.threadName = record.threadName;
  model.processName = record.processName;
  model.process = record.process;
  model.delta_t = record.delta_t;
  model.message = record.message;
  model.asctime = record.asctime;
  // The record carries the trace only as text, so both model fields receive the same string.
  model.exc_info = record.exc_text;
  model.exc_text = record.exc_text;
  model.stack_info = record.stack_info;
  queue_->put_message_nowait(model.model_dump());  // full: dropped
}

}  // namespace quiltra::runtime
