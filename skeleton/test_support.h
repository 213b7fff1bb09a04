#pragma once
// Test support shared by the skeleton tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/logs/log_dispatch.h"
#include "runtime/logs/log_handlers.h"
#include "runtime/system/subprocess.h"

namespace quiltra::skeleton::testing {

// The message of the `Error` that `action` throws, or "(no error)".
template <class Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

// Collects "{LEVEL} {message}" of every record logged while it lives.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) {
    runtime::replace_root_handlers({handler_});
    runtime::set_root_level(0);
  }
  ~LogCapture() { runtime::replace_root_handlers({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return handler_->lines(); }
  bool contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  class Handler : public runtime::LogHandler {
   public:
    Handler() : LogHandler(0) {}
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void emit(runtime::LogRecord& record) override {
      std::lock_guard lock(mutex_);
      lines_.push_back(record.levelname + " " + record.message);
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Handler> handler_;
};

// Runs a program that prints one JSON document and returns it (null after a reported failure).
inline nlohmann::json run_json_program(const std::vector<std::string>& argv) {
  const runtime::ProgramOutput result =
      runtime::run_program(argv, {.time_limit = std::chrono::minutes(2)});
  if (result.exit_code != 0) {
    ADD_FAILURE() << argv.front() << " failed: " << result.stderr_text;
    return nullptr;
  }
  return nlohmann::json::parse(result.stdout_text);
}

}  // namespace quiltra::skeleton::testing
