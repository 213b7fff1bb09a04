/*
 * Shortens, trims and lower-cases byte strings. The functions that return views share the caller's
 * bytes, so those must outlive the result.
 */
#include "runtime/utilities/text_cut.h"

#include <fmt/format.h>

namespace quiltra::runtime {

std::string_view text_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than max_bytes here, so text[cut] exists. For "aé" and 2 it is the second
  // byte of 'é', and the cut moves back to 1.
  std::size_t cut = max_bytes;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string truncated_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view shown = text_prefix(text, max_bytes);
  return fmt::format("{}... [truncated: {} of {} bytes shown]", shown, shown.size(), text.size());
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // A text of blanks alone has no first character to count from.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay unchanged, whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quiltra::runtime
