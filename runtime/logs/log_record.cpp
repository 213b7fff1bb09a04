/*
 * Names log levels and carries log records across a JSON map. model_dump() writes a model as a
 * map, from_dict() checks such a map and rebuilds the model, and to_log_record() turns that into a
 * record that handlers can format again. The key names are the contract between the first two, so
 * a field added to one has to be added to the other.
 */
#include "runtime/logs/log_record.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

using Json = nlohmann::ordered_json;

// An absent text becomes an explicit null, so the key is still present in the map;
// optional_field() reads that null back as absent.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <class T>
T field(const Json& d, const char* key) {
  // at() throws for a missing key and get() for an incompatible type; both become a ValueError
  // naming the field. Numbers are converted, not checked for kind: 3.7 read as an int yields 3.
  try {
    return d.at(key).get<T>();
  } catch (const nlohmann::json::exception&) {
    throw ValueError(fmt::format("LogRecordModel field '{}' is missing or invalid", key));
  }
}

std::optional<std::string> optional_field(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  // A missing key and a null both mean no value, but any other non-string is refused rather than
  // dropped.
  if (!it->is_string()) throw ValueError(fmt::format("LogRecordModel field '{}' is invalid", key));
  return it->get<std::string>();
}

}  // namespace

std::string level_name(int levelno) {
  switch (levelno) {
    case 3:
      return "LOOP";
    case 5:
      return "TRACE";
    case 10:
      return "DEBUG";
    case 20:
      return "INFO";
    case 22:
      return "SUCCESS";
    case 25:
      return "API";
    case 30:
      return "WARNING";
    case 40:
      return "ERROR";
    case 50:
      return "CRITICAL";
    case 0:
      return "NOTSET";
    default:
      // Unlisted numbers keep their value in the name: 21 gives "Level 21".
      return fmt::format("Level {}", levelno);
  }
}

Json LogRecordModel::model_dump() const {
  // Each inner pair starts with a string, which makes the JSON library build an object rather than
  // an array. The ordered type keeps the keys in the order written here.
  return Json{{"name", name},
              {"msg", msg},
              {"args", args},
              {"levelname", levelname},
              {"levelno", levelno},
              {"pathname", pathname},
              {"filename", filename},
              {"module", module},
              {"lineno", lineno},
              {"funcName", funcName},
              {"created", created},
              {"msecs", msecs},
              {"relativeCreated", relativeCreated},
              {"thread", thread},
              {"threadName", threadName},
              {"processName", processName},
              {"process", process},
              {"delta_t", delta_t},
              {"message", message},
              {"asctime", asctime},
              {"formatted_message", formatted_message},
              {"type", type},
              {"message_type", message_type},
              {"exc_info", optional_text(exc_info)},
              {"exc_text", optional_text(exc_text)},
              {"stack_info", optional_text(stack_info)}};
}

// Throws ValueError at the first bad field, so callers get a complete model or none. Only args,
// exc_info, exc_text and stack_info may be missing.
LogRecordModel LogRecordModel::from_dict(const Json& d) {
  if (!d.is_object()) throw ValueError("LogRecordModel needs a map");
  LogRecordModel m;
  m.name = field<std::string>(d, "name");
  m.msg = field<std::string>(d, "msg");
  // Accepted as it is, whatever its JSON type; a missing key gives an empty array.
  m.args = d.contains("args") ? d.at("args") : Json::array();
  m.levelname = field<std::string>(d, "levelname");
  m.levelno = field<int>(d, "levelno");
  m.pathname = field<std::string>(d, "pathname");
  m.filename = field<std::string>(d, "filename");
  m.module = field<std::string>(d, "module");
  m.lineno = field<int>(d, "lineno");
  m.funcName = field<std::string>(d, "funcName");
  m.created = field<double>(d, "created");
  m.msecs = field<double>(d, "msecs");
  m.relativeCreated = field<double>(d, "relativeCreated");
  m.thread = field<std::int64_t>(d, "thread");
  m.threadName = field<std::string>(d, "threadName");
  m.processName = field<std::string>(d, "processName");
  m.process = field<std::int64_t>(d, "process");
  m.delta_t = field<std::string>(d, "delta_t");
  m.message = field<std::string>(d, "message");
  m.asctime = field<std::string>(d, "asctime");
  m.formatted_message = field<std::string>(d, "formatted_message");
  m.type = field<std::string>(d, "type");
  m.message_type = field<std::string>(d, "message_type");
  m.exc_info = optional_field(d, "exc_info");
  m.exc_text = optional_field(d, "exc_text");
  m.stack_info = optional_field(d, "stack_info");
  return m;
}

LogRecord LogRecordModel::to_log_record() const {
  LogRecord r;
  r.name = name;
  // The finished message replaces the template, because args are not carried over: "Opened {}"
  // comes back as "Opened cam 0" in both fields. asctime is not copied either, as the line
  // formatters set it again.
  r.msg = message;
  r.message = message;
  r.levelno = levelno;
  r.levelname = levelname;
  r.pathname = pathname;
  r.filename = filename;
  r.module = module;
  r.lineno = lineno;
  r.funcName = funcName;
  r.created = created;
  r.msecs = msecs;
  r.relativeCreated = relativeCreated;
  r.thread = thread;
  r.threadName = threadName;
  r.processName = processName;
  r.process = process;
  r.stack_info = stack_info;
  r.delta_t = delta_t;
  // exc_info wins whenever it is present, even if it is an empty string; exc_text is used only
  // when exc_info has no value.
  r.exc_text = exc_info ? exc_info : exc_text;
  return r;
}

}  // namespace quiltra::runtime
