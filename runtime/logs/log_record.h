#pragma once
// A log record inside one process (LogRecord) and its flat, plain-valued form that crosses process
// boundaries and goes to the front end (LogRecordModel, 26 fields in a fixed order).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quiltra::runtime {

// "LOOP", "TRACE", ..., or "Level {n}" for a number without a name.
std::string level_name(int levelno);

struct LogRecord {
  std::string name;
  std::string msg;  // the message before its arguments were merged in
  int levelno = 0;
  std::string levelname;
  std::string pathname;
  std::string filename;
  std::string module;
  int lineno = 0;
  std::string funcName;
  double created = 0.0;  // seconds since the Unix epoch
  double msecs = 0.0;    // whole milliseconds of `created`
  double relativeCreated = 0.0;
  std::int64_t thread = 0;
  std::string threadName;
  std::string processName;
  std::int64_t process = 0;
  std::string message;                    // with its arguments merged in
  std::optional<std::string> exc_text;    // the failure's trace text
  std::optional<std::string> stack_info;  // the call stack asked for
  // Set by each handler just before it formats the record.
  std::string delta_t = "0.000ms";
  std::string asctime;
};

struct LogRecordModel {
  std::string name;
  std::string msg;
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  std::string levelname;
  int levelno = 0;
  std::string pathname;
  std::string filename;
  std::string module;
  int lineno = 0;
  std::string funcName;
  double created = 0.0;
  double msecs = 0.0;
  double relativeCreated = 0.0;
  std::int64_t thread = 0;
  std::string threadName;
  std::string processName;
  std::int64_t process = 0;
  std::string delta_t = "0.000ms";
  std::string message;
  std::string asctime;
  std::string formatted_message;
  std::string type = "LogRecord";
  std::string message_type = "log_record";
  std::optional<std::string> exc_info;
  std::optional<std::string> exc_text;
  std::optional<std::string> stack_info;

  nlohmann::ordered_json model_dump() const;
  // ValueError when a field is missing or of the wrong kind.
  static LogRecordModel from_dict(const nlohmann::ordered_json& d);
  LogRecord to_log_record() const;
};

}  // namespace quiltra::runtime
