#pragma once
// How much of what clients send the server prints back: what is echoed (log lines, validation
// problems) is cut to MAX_ECHOED_CHARS characters with a note. Bodies are read with
// runtime::parse_json (runtime/utilities/json_parse.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/utilities/text_cut.h"
#include "server/api/http/http_types.h"

namespace quiltra::server {

inline constexpr std::size_t MAX_ECHOED_CHARS = 16384;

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
