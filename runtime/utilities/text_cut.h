#pragma once
// Texts cut to what matters: long texts shown in logs and answers, never split inside a UTF-8
// character, with a note that says how much was shown; texts without their surrounding blanks;
// texts in lower case.

#include <cstddef>
#include <string>
#include <string_view>

namespace quiltra::runtime {

// The first bytes of `text` that fit `max_bytes`, cut at a UTF-8 character boundary.
std::string_view text_prefix(std::string_view text, std::size_t max_bytes);

// `text` when it has at most `max_bytes` bytes, else text_prefix followed by
// "... [truncated: <shown> of <n> bytes shown]".
std::string truncated_text(std::string_view text, std::size_t max_bytes);

// `text` without the `blanks` at either end (by default all ASCII white space, as Python's strip).
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t\r\n\f\v");

// `text` with its ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

}  // namespace quiltra::runtime
