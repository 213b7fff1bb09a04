#include "runtime/logs/logger.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace quiltra::runtime {

// Minimal sink until the full logging facility lands: every record to standard error.
bool Logger::is_enabled_for(LogLevels level) const { return level >= LogLevels::TRACE; }

void Logger::emit(LogLevels level, const LogFormat& format, std::string message, bool) {
  std::fprintf(stderr, "└>> %s |  %d |  %s:%u\n", message.c_str(), static_cast<int>(level),
               name_.c_str(), static_cast<unsigned>(format.where.line()));
}

Logger& get_logger(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) {
    it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

}  // namespace quiltra::runtime
