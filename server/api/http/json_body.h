#pragma once
// JSON that clients send, and how much of it the server prints back. nlohmann's copies,
// comparisons and printers recurse once per nesting level, so a body may enter the server only
// when it is at most MAX_JSON_DEPTH levels deep; what is echoed (log lines, validation problems)
// is cut to MAX_ECHOED_CHARS characters with a note.

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/utilities/text_cut.h"
#include "server/api/http/http_types.h"

namespace quiltra::server {

inline constexpr int MAX_JSON_DEPTH = 256;
inline constexpr std::size_t MAX_ECHOED_CHARS = 16384;

// A body nested deeper than MAX_JSON_DEPTH; `byte` is the offset of the bracket that goes too deep.
class JsonTooDeepError : public ValueError {
 public:
  explicit JsonTooDeepError(std::size_t byte);
  std::size_t byte() const { return byte_; }

 private:
  std::size_t byte_;
};

// The parsed body, in time linear in its size whatever its shape (an object of a million keys
// too). Json::parse_error when it is not JSON; JsonTooDeepError, found by a scan before any
// parsing, when it is nested too deep. A repeated key keeps its first place and its last value.
Json parse_json_body(std::string_view body);

// The cut of runtime/utilities/text_cut.h with the bound of echoed text.
inline std::string_view text_prefix(std::string_view text, std::size_t max_bytes = MAX_ECHOED_CHARS) {
  return runtime::text_prefix(text, max_bytes);
}
inline std::string truncated_text(std::string_view text, std::size_t max_bytes = MAX_ECHOED_CHARS) {
  return runtime::truncated_text(text, max_bytes);
}

// A value to echo back to the client: the value itself when its JSON text fits MAX_ECHOED_CHARS,
// else a text of its first characters and "... [truncated]".
Json echoed_value(const Json& value);

}  // namespace quiltra::server
