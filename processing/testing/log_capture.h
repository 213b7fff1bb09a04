/*
 * Installs its own handler as the root's list with level 0, appends each record to a vector under
 * a mutex, and lets tests search a copy of it. The destructor leaves the root with an empty
 * handler list, so captures must not overlap.
 */
#pragma once
// Test-only: collects every log record ("LEVEL message") while alive; restores no handler after.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/log_handlers.h"

namespace quiltra::processing::test_rig {

class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) {
    runtime::replace_root_handlers({handler_});
    runtime::set_root_level(0);
  }
  ~LogCapture() { runtime::replace_root_handlers({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const { return handler_->messages(); }
  // Whether a record of that level contains the text.
  bool contains(const std::string& level, const std::string& text) const {
    for (const auto& message : messages()) {
      // rfind at position 0 tests only the start of the record, and the added space stops a level
      // from matching a longer name that begins with it.
      if (message.rfind(level + " ", 0) == 0 && message.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  class Handler : public runtime::LogHandler {
   public:
    Handler() : LogHandler(0) {}
    std::vector<std::string> messages() {
      // Copies under the lock, since other threads may log while a test reads.
      std::lock_guard lock(mutex_);
      return messages_;
    }

   protected:
    void emit(runtime::LogRecord& record) override {
      std::lock_guard lock(mutex_);
      messages_.push_back(record.levelname + " " + record.message);
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
  };
  std::shared_ptr<Handler> handler_;
};

}  // namespace quiltra::processing::test_rig
