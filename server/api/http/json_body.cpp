/*
 * Echoes a small value with its JSON type intact and replaces a larger one by a string, so callers
 * must accept a string whatever type went in.
 */
#include "server/api/http/json_body.h"

#include <nlohmann/json.hpp>

#include "runtime/utilities/py_format.h"

namespace quiltra::server {

Json echoed_value(const Json& value) {
  auto printed = runtime::py_json_dumps_bounded(value, -1, MAX_ECHOED_CHARS);
  if (printed.complete) return value;
  return printed.text + "... [truncated]";
}

}  // namespace quiltra::server
