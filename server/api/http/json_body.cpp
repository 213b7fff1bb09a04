#include "server/api/http/json_body.h"

#include <fmt/format.h>

#include <optional>

#include "runtime/utilities/py_format.h"

namespace quiltra::server {
namespace {

// Offset of the first '[' or '{' outside a string that opens level max_depth + 1. The scan reads
// strings as the parser does up to the first syntax error, after which the parser reads nothing
// more, so the parser never nests deeper than this scan sees.
std::optional<std::size_t> first_bracket_too_deep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

JsonTooDeepError::JsonTooDeepError(std::size_t byte)
    : ValueError(fmt::format("JSON nested deeper than {} levels at byte {}", MAX_JSON_DEPTH, byte)),
      byte_(byte) {}

Json parse_json_body(std::string_view body) {
  if (auto byte = first_bracket_too_deep(body, MAX_JSON_DEPTH)) throw JsonTooDeepError(*byte);
  return Json::parse(body.begin(), body.end());
}

std::string truncated_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... [truncated: {} of {} bytes shown]", text.substr(0, cut), cut,
                     text.size());
}

Json echoed_value(const Json& value) {
  auto printed = runtime::py_json_dumps_bounded(value, -1, MAX_ECHOED_CHARS);
  if (printed.complete) return value;
  return printed.text + "... [truncated]";
}

}  // namespace quiltra::server
