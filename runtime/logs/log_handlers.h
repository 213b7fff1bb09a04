#pragma once
// Where log records go. Each handler has its own level, its own lock (lines never interleave) and
// its own delta_t: the milliseconds since the previous record passed this handler.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "runtime/ipc/interprocess_queue.h"
#include "runtime/logs/log_record.h"

namespace quiltra::runtime {

inline constexpr int MIN_LOG_LEVEL_FOR_WEBSOCKET = 5;  // TRACE
inline constexpr std::size_t MAX_WEBSOCKET_LOG_QUEUE_SIZE = 1000;

class LogHandler {
 public:
  explicit LogHandler(int level);
  virtual ~LogHandler() = default;
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  int level() const { return level_; }
  // Emits the record when its level reaches the handler's, with this handler's delta_t.
  void handle(LogRecord& record);
  virtual void close() {}

 protected:
  virtual void emit(LogRecord& record) = 0;  // called under the handler's lock

 private:
  std::mutex mutex_;
  double previous_time_;
  int level_;
};

// Appends plain lines (file time format) to a UTF-8 file.
class FileHandler : public LogHandler {
 public:
  FileHandler(const std::filesystem::path& path, int level);
  const std::filesystem::path& path() const { return path_; }
  void close() override;

 protected:
  void emit(LogRecord& record) override;

 private:
  std::filesystem::path path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// Coloured lines on standard output.
class ConsoleHandler : public LogHandler {
 public:
  explicit ConsoleHandler(int level) : LogHandler(level) {}

 protected:
  void emit(LogRecord& record) override;
};

// Turns records into LogRecordModel maps on an inter-process queue, never waiting: a full queue
// drops the record.
class WebSocketQueueHandler : public LogHandler {
 public:
  explicit WebSocketQueueHandler(std::shared_ptr<InterprocessQueue> queue,
                                 int level = MIN_LOG_LEVEL_FOR_WEBSOCKET);
  const std::shared_ptr<InterprocessQueue>& queue() const { return queue_; }

 protected:
  void emit(LogRecord& record) override;

 private:
  std::shared_ptr<InterprocessQueue> queue_;
};

// The logging facility's report of a handler that failed, on standard error.
void report_handler_error(const LogRecord& record, const std::string& error);

// Writes one line (a line break is added) to standard output, under the console's one lock.
void write_console_line(std::string_view line);

}  // namespace quiltra::runtime
