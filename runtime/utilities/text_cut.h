#pragma once
// Long texts shown in logs and answers are cut, never split inside a UTF-8 character, with a note
// that says how much was shown.

#include <cstddef>
#include <string>
#include <string_view>

namespace quiltra::runtime {

// The first bytes of `text` that fit `max_bytes`, cut at a UTF-8 character boundary.
std::string_view text_prefix(std::string_view text, std::size_t max_bytes);

// `text` when it has at most `max_bytes` bytes, else text_prefix followed by
// "... [truncated: <shown> of <n> bytes shown]".
std::string truncated_text(std::string_view text, std::size_t max_bytes);

}  // namespace quiltra::runtime
