#pragma once
// Keeps "{LEVEL} {message}" of log records for tests to look at.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/log_handlers.h"

namespace quiltra::test_helpers {

// A handler keeping every record, or only those of one logger when a name is given.
class CapturingLogHandler : public runtime::LogHandler {
 public:
  explicit CapturingLogHandler(std::string logger_name = {})
      : LogHandler(0), logger_name_(std::move(logger_name)) {}
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 protected:
  void emit(runtime::LogRecord& record) override {
    if (!logger_name_.empty() && record.name != logger_name_) return;
    std::lock_guard lock(mutex_);
    messages_.push_back(record.levelname + " " + record.message);
  }

 private:
  const std::string logger_name_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Captures every record (all levels) logged while it lives, in place of the root handlers.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<CapturingLogHandler>()) {
    runtime::replace_root_handlers({handler_});
    runtime::set_root_level(0);
  }
  ~LogCapture() { runtime::replace_root_handlers({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return handler_->messages(); }
  bool contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<CapturingLogHandler> handler_;
};

}  // namespace quiltra::test_helpers
