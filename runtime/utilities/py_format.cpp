/*
 * Prints numbers, texts and JSON values the way Python does, both as repr() and as json.dumps(),
 * and rounds doubles like Python's round(). Two paths lead through a JSON value: a recursive one
 * for repr, and one with its own stack for JSON text, which can also stop early at a length limit.
 * Both print finite floats with the same shortest-digits routine and decode texts with the same
 * strict UTF-8 reader, so an invalid byte raises an error in either. Results are appended to a
 * string owned by the caller, which may hold partial text when an exception is thrown.
 */
#include "runtime/utilities/py_format.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

// Ranges of code points Python's str.isprintable() refuses beyond ASCII: separators other than
// the ASCII space, format and control characters, surrogates and private use. (Unassigned code
// points also count as unprintable in Python; they are rare in real texts and kept as they are.)
constexpr std::array<std::pair<char32_t, char32_t>, 27> kUnprintable = {{
    {0x80, 0xA0},       {0xAD, 0xAD},         {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},       {0x8E2, 0x8E2},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},     {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},     {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},   {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0xFFFE, 0xFFFF},
}};

bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  // The table is scanned from end to end, so its ranges need no particular order; the last one is
  // in fact out of sequence.
  for (const auto& [first, last] : kUnprintable) {
    if (c >= first && c <= last) return false;
  }
  return true;
}

// Decodes the next code point of a UTF-8 text; bad input is a ValueError (Python texts are
// always valid Unicode, so such bytes cannot be printed the way Python would).
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // `pos` must be inside the text on entry. It moves past the sequence on success and stays where
  // it was when an error is thrown.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int extra = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte's high bits tell how many bytes follow, and its remaining bits start the
    // value. For 0xC3 0xA9 the lead gives 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
  } else {
    throw ValueError(fmt::format("Invalid UTF-8 byte 0x{:02x} at position {}", lead, pos));
  }
  // pos + extra is the index of the sequence's last byte, so this also protects the reads in the
  // loop below.
  if (pos + extra >= text.size()) {
    throw ValueError(fmt::format("Truncated UTF-8 sequence at position {}", pos));
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      throw ValueError(fmt::format("Invalid UTF-8 byte 0x{:02x} at position {}", b, pos + i));
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length, indexed by the count of following bytes. A longer
  // form than necessary is refused, such as 0xC0 0x80 for 0, and so are surrogates and values past
  // the end of Unicode.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    throw ValueError(fmt::format("Invalid UTF-8 sequence at position {}", pos));
  }
  pos += extra + 1;
  return c;
}

void append_py_str_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Python prefers single quotes and switches to double quotes when the text has single quotes but
  // no double ones. A text with both stays in single quotes, and then just its single quotes are
  // escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_printable(c)) {
      // Copies the original bytes of the character, so printable non-ASCII text comes out
      // unescaped.
      out.append(text.substr(start, pos - start));
    } else if (c < 0x100) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += quote;
}

// Writes pure ASCII, like json.dumps by default. py_json_dumps_bounded relies on this when it cuts
// the text at a byte count.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          const char32_t v = c - 0x10000;
          fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}",
                         static_cast<unsigned>(0xD800 + (v >> 10)),
                         static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
  }
  out += '"';
}

// The first call measures and the second writes. snprintf also stores a terminating zero, so the
// buffer has one extra character, which is dropped afterwards. `decimals` must not be negative,
// because printf would then ignore it and use its default precision; the callers here make sure of
// that.
std::string printf_fixed(double v, int decimals) {
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, v);
  text.pop_back();
  return text;
}

// Rounds |value| to a multiple of 10^places (places > 0), ties to even, on the exact value.
double round_to_tens(double value, int places) {
  // The fraction is cut off but remembered, since it decides whether a trailing 5 is an exact tie.
  const double whole = std::trunc(value);
  const bool has_fraction = value != whole;
  std::string digits = printf_fixed(std::fabs(whole), 0);
  // Pads so that at least one digit is left in front of the part rounded away: 7 with two places
  // becomes 007, split into 0 and 07.
  if (digits.size() < static_cast<std::size_t>(places) + 1) {
    digits.insert(0, static_cast<std::size_t>(places) + 1 - digits.size(), '0');
  }
  std::string head = digits.substr(0, digits.size() - places);
  const std::string_view tail = std::string_view(digits).substr(digits.size() - places);
  bool up = false;
  if (tail[0] > '5') {
    up = true;
  } else if (tail[0] == '5') {
    // With two places, 250 is an exact tie and goes to the even 200, 350 goes to 400, and 250.5 is
    // past the tie and goes to 300.
    const bool rest_zero = tail.find_first_not_of('0', 1) == std::string_view::npos;
    up = !rest_zero || has_fraction || ((head.back() - '0') % 2 == 1);
  }
  if (up) {
    // Carries through trailing nines. For 996 with one place the head 99 turns into 00, runs out
    // of digits and gets a leading 1, so the result is 1000.
    std::size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0) {
      head.insert(head.begin(), '1');
    } else {
      ++head[i - 1];
    }
  }
  // The sign bit is used instead of a comparison with zero, so -3 rounded to tens gives -0.0, as
  // in Python.
  std::string text = (std::signbit(value) ? "-" : "") + head + std::string(places, '0');
  return std::strtod(text.c_str(), nullptr);
}

// Declared ahead because append_sequence and append_repr call each other.
void append_repr(std::string& out, const nlohmann::ordered_json& value);

template <class Items>
void append_sequence(std::string& out, const Items& items, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_repr(out, item);
  }
  out += close;
}

void append_repr(std::string& out, const nlohmann::ordered_json& value) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::null:
      out += "None";
      break;
    case value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      break;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    // Kept apart from signed integers so that values above the signed 64-bit maximum print
    // correctly.
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case value_t::number_float:
      out += py_float_repr(value.get<double>());
      break;
    case value_t::string:
      append_py_str_repr(out, value.get_ref<const std::string&>());
      break;
    case value_t::array:
      append_sequence(out, value, '[', ']');
      break;
    case value_t::object: {
      out += '{';
      bool first = true;
      // Keys come in the object's stored order, which for this JSON type is insertion order, like
      // a Python dict.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_py_str_repr(out, key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      break;
    }
    default:
      // Reached for the library's binary and discarded values, which have no counterpart here.
      throw TypeError(fmt::format("Cannot print a value of JSON type {}", value.type_name()));
  }
}

void append_json_scalar(std::string& out, const nlohmann::ordered_json& value) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::null:
      out += "null";
      break;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case value_t::number_float: {
      const double v = value.get<double>();
      // Python's json.dumps writes these three words although they are not valid JSON. They must
      // be handled here, because py_float_repr spells them nan, inf and -inf.
      if (std::isnan(v)) {
        out += "NaN";
      } else if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
      } else {
        out += py_float_repr(v);
      }
      break;
    }
    case value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    default:
      throw TypeError(fmt::format("Object of JSON type {} is not serializable", value.type_name()));
  }
}

// Iterative, so that the depth of a value (client data) never reaches the call stack. Stops once
// the text is longer than `max_chars`; returns whether the whole value was written.
bool append_json(std::string& out, const nlohmann::ordered_json& value, int indent,
                 std::size_t max_chars, bool compact = false) {
  // A container being written and the next element to write. The pointer and iterator refer into
  // the caller's value, which must stay unchanged during the call.
  struct Open {
    const nlohmann::ordered_json* container;
    nlohmann::ordered_json::const_iterator next;
  };
  std::vector<Open> open;
  // With an indent of 0 this still breaks the line but adds no spaces; a negative indent means one
  // line, and the callers below then skip it.
  const auto newline = [&](std::size_t depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
  };
  const auto begin = [&](const nlohmann::ordered_json& item) {
    if (!item.is_structured()) {
      append_json_scalar(out, item);
    } else if (item.empty()) {
      // Empty containers are finished at once, without an inner line break, so whatever is on the
      // stack has at least one element.
      out += item.is_object() ? "{}" : "[]";
    } else {
      out += item.is_object() ? '{' : '[';
      open.push_back({&item, item.cbegin()});
    }
  };
  begin(value);
  while (!open.empty()) {
    // Checked once per element, so the text can overrun the limit by a whole element, such as a
    // long string. The caller has to do the exact cut.
    if (out.size() > max_chars) return false;
    Open& top = open.back();
    const nlohmann::ordered_json& container = *top.container;
    if (top.next == container.cend()) {
      // The container is still on the stack, so one less than its size is the depth of the closing
      // bracket.
      if (indent >= 0) newline(open.size() - 1);
      out += container.is_object() ? '}' : ']';
      open.pop_back();
      continue;
    }
    // A line break follows the comma when indenting, so the space is left out there, as Python
    // does.
    if (top.next != container.cbegin()) out += indent >= 0 || compact ? "," : ", ";
    if (indent >= 0) newline(open.size());
    if (container.is_object()) {
      append_json_string(out, top.next.key());
      out += compact ? ":" : ": ";
    }
    const nlohmann::ordered_json& item = *top.next;
    // Advances before begin, because pushing a nested container may move the stack's entries.
    // `item` refers to the value itself and is not affected.
    ++top.next;
    begin(item);  // may grow `open`: `top` is not used after this
  }
  // Covers what the last step wrote, and a plain scalar, which does not enter the loop.
  return out.size() <= max_chars;
}

}  // namespace

// Takes the shortest digits that read back as the same double, then places the decimal point by
// Python's rules. Zero gives the digit 0 and prints as 0.0, or -0.0 with the sign bit set.
std::string py_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in the form [-]d[.ddd]e[+-]xx.
  std::array<char, 32> buf{};
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view text(buf.data(), result.ptr - buf.data());
  const bool negative = text.front() == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  // Collects the digits without sign and point: 1.275e+01 gives 1275.
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a plus sign, so it is stepped over; a minus sign is parsed.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  const int ndigits = static_cast<int>(digits.size());

  std::string out = negative ? "-" : "";
  // Exponent form starts below 0.0001 and at 1e16. 0.0001 has decpt -3 and stays fixed, 0.00001
  // has -4 and prints as 1e-05, and 1e16 has 17 and prints as 1e+16.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+',
                   std::abs(exponent));
  } else if (decpt <= 0) {
    // For 0.0001, decpt is -3, so three zeros go between the point and the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    // A whole number: 1500 has digits 15 and decpt 4, so two zeros are added. The .0 keeps it
    // recognizable as a float.
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1275 with decpt 2 becomes 12.75.
    out.append(digits, 0, decpt);
    out += '.';
    out.append(digits, decpt);
  }
  return out;
}

// Rounds the stored binary value, not its decimal spelling: 2.675 to two digits gives 2.67,
// because the double lies slightly below 2.675. A true tie goes to even, so 2.5 gives 2.
double py_round(double value, int ndigits) {
  // Beyond these a double has no digit to round (Python's limits).
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(value) || ndigits > kMaxDigits) return value;
  // The place is larger than any double, so the result is zero; multiplying keeps the sign of the
  // value.
  if (ndigits < kMinDigits) return 0.0 * value;
  if (ndigits < 0) return round_to_tens(value, -ndigits);
  // printf rounds the exact binary value, ties to even: the same digits Python's round keeps.
  return std::strtod(printf_fixed(value, ndigits).c_str(), nullptr);
}

std::string py_format_fixed(double v, int decimals) {
  if (decimals < 0) throw ValueError("Format specifier missing precision");
  // Handled before printf, whose text for NaN can carry a sign that Python does not print.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return printf_fixed(v, decimals);
}

std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string py_tuple_repr(const nlohmann::ordered_json& array) {
  if (!array.is_array()) throw TypeError("A tuple is printed from a JSON array");
  std::string out;
  append_sequence(out, array, '(', ')');
  // Python marks a one-element tuple with a trailing comma, so [1] prints as (1,). An empty array
  // prints as ().
  if (array.size() == 1) out.insert(out.size() - 1, ",");
  return out;
}

std::string py_json_dumps(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  // A size cannot exceed npos, so the text is written in full and the result needs no check.
  append_json(out, value, indent, std::string::npos);
  return out;
}

// The conversion covers nested objects as well, so keys are sorted at each level. An object with b
// and a comes out as {"a":1,"b":2}, without spaces.
std::string py_json_dumps_sorted_compact(const nlohmann::ordered_json& value) {
  // Through the map-ordered JSON type, whose objects keep their keys sorted (by code point, as
  // UTF-8 bytes sort).
  const nlohmann::ordered_json sorted = nlohmann::json(value);
  std::string out;
  append_json(out, sorted, -1, std::string::npos, /*compact=*/true);
  return out;
}

BoundedText py_json_dumps_bounded(const nlohmann::ordered_json& value, int indent,
                                  std::size_t max_chars) {
  BoundedText result;
  // False means that the text is longer than `max_chars`, so the resize below can only shorten it.
  // For [1,2,3] on one line with a limit of 4, writing stops at "[1, 2" and the cut leaves "[1, ".
  result.complete = append_json(result.text, value, indent, max_chars);
  // The text is ASCII (non-ASCII characters are escaped), so any cut is a character boundary.
  if (!result.complete) result.text.resize(max_chars);
  return result;
}

}  // namespace quiltra::runtime
