/*
 * Converts between ordered JSON values and TOML text, and shapes flat numbers into nested lists.
 * Writing recurses through append_table, which puts plain fields before sections and leaves the
 * right-hand sides to append_inline. Reading lets toml++ parse the text and then copies its tree
 * into JSON. TOML has no null, so null fields are left out and nulls inside arrays are refused.
 * Reading a file's text is separate from parsing it: a caller passes the result on to parse_toml.
 */
#include "runtime/utilities/toml_mixin.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

#include "runtime/utilities/py_format.h"
#include "runtime/utilities/text_file.h"

namespace quiltra::runtime {
namespace {

using nlohmann::ordered_json;

// An empty array does not count, although all_of would accept it: with no elements there would be
// no [[name]] header and the key would vanish. It is written inline as [] instead.
bool is_table_array(const ordered_json& value) {
  return value.is_array() && !value.empty() &&
         std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_object(); });
}

// Both passes of append_table use this test, so a field that is not null is written in exactly one
// of them.
bool is_section(const ordered_json& value) { return value.is_object() || is_table_array(value); }

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if ((c >= 0 && c < 0x20) || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Keys outside letters, digits, '_' and '-' need quotes: a bare a.b would mean key b in table a.
// The empty key is quoted too.
std::string key_text(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (bare) return std::string(key);
  std::string out;
  append_string(out, key);
  return out;
}

// The key serves only the error messages. Array elements pass on the key of their array, members
// of an inline table their own name.
void append_inline(std::string& out, const ordered_json& value, std::string_view key) {
  using value_t = ordered_json::value_t;
  switch (value.type()) {
    case value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      // TOML integers are signed 64-bit here, so 9223372036854775807 is the largest accepted; a
      // plain cast would turn larger ones negative.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError(fmt::format("The integer {} of '{}' is too large for TOML", v, key));
      }
      out += std::to_string(v);
      break;
    }
    case value_t::number_float: {
      const double v = value.get<double>();
      out += std::isnan(v) ? "nan" : py_float_repr(v);  // repr gives "inf" and "-inf" already
      break;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        // Leaving out a null would shift the elements after it, so an array refuses it where a
        // table just skips the field.
        if (item.is_null())
          throw ValueError(fmt::format("TOML cannot hold the null inside '{}'", key));
        if (!first) out += ", ";
        first = false;
        append_inline(out, item, key);
      }
      out += ']';
      break;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (item.is_null()) continue;
        // The separator depends on what was written, not on position: {"a": null, "b": 1} gives {
        // b = 1 }, and an object with only nulls gives {}.
        out += first ? " " : ", ";
        first = false;
        out += key_text(name) + " = ";
        append_inline(out, item, name);
      }
      out += first ? "}" : " }";
      break;
    }
    default:
      throw ValueError(fmt::format("TOML cannot hold the value of '{}'", key));
  }
}

// Plain fields must come first, because TOML assigns every key after a header to that header's
// table. {"a": {"x": 1}, "b": 2} gives b = 2, a blank line, [a] and x = 1. The path is the dotted
// name so far, its parts already quoted where needed.
void append_table(std::string& out, const ordered_json& table, const std::string& path) {
  for (const auto& [name, value] : table.items()) {
    if (value.is_null() || is_section(value)) continue;
    out += key_text(name) + " = ";
    append_inline(out, value, name);
    out += '\n';
  }
  for (const auto& [name, value] : table.items()) {
    if (!is_section(value)) continue;
    const std::string sub = path.empty() ? key_text(name) : path + "." + key_text(name);
    if (value.is_object()) {
      out += (out.empty() ? "[" : "\n[") + sub + "]\n";
      append_table(out, value, sub);
    } else {
      // Every element repeats the [[name]] header, and sections nested in it attach to the latest
      // element, so each must be written completely before the next.
      for (const auto& item : value) {
        out += (out.empty() ? "[[" : "\n[[") + sub + "]]\n";
        append_table(out, item, sub);
      }
    }
  }
}

template <class Node>
std::string printed(const Node& node) {
  std::ostringstream stream;
  stream << node;
  return stream.str();
}

// Recursively copies a parsed node. Dates and times become strings, as JSON has no type for them.
ordered_json to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    ordered_json object = ordered_json::object();
    // toml++ keeps its tables sorted by key, so the object follows that order and not the file's.
    for (const auto& [key, item] : *table) object[std::string(key.str())] = to_json(item);
    return object;
  }
  if (const auto* array = node.as_array()) {
    ordered_json list = ordered_json::array();
    for (const auto& item : *array) list.push_back(to_json(item));
    return list;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  if (const auto* v = node.as_date()) return printed(v->get());
  if (const auto* v = node.as_time()) return printed(v->get());
  if (const auto* v = node.as_date_time()) return printed(v->get());
  throw ValueError("Unknown TOML value");
}

// Splits row-major values along the first dimension and recurses on the rest: 6 values with shape
// {2, 3} give a stride of 3 and two lists of three. The values must fill the shape, which
// to_plain_values checks beforehand. An empty shape stands for a single number.
ordered_json nested(std::span<const double> values, std::span<const std::int64_t> shape) {
  if (shape.empty()) return values[0];
  ordered_json list = ordered_json::array();
  // The lower limit of 1 avoids dividing by zero when the first dimension is 0; the loop then adds
  // nothing and the list stays empty.
  const std::size_t stride =
      values.size() / static_cast<std::size_t>(std::max<std::int64_t>(shape[0], 1));
  for (std::int64_t i = 0; i < shape[0]; ++i) {
    list.push_back(
        nested(values.subspan(static_cast<std::size_t>(i) * stride, stride), shape.subspan(1)));
  }
  return list;
}

}  // namespace

std::string model_dump_toml(const ordered_json& plain) {
  if (!plain.is_object()) throw ValueError("Only a table of fields can be written as TOML");
  std::string out;
  append_table(out, plain, "");
  return out;
}

void model_dump_toml_file(const ordered_json& plain, const std::filesystem::path& path) {
  // The text is complete before the file is opened, so a value that TOML cannot hold leaves an
  // existing file untouched.
  const std::string text = model_dump_toml(plain);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffered bytes, so the state is tested afterwards; otherwise a failure in
  // the last write, as on a full disk, would go unnoticed.
  file.close();
  if (!file) throw OSError(fmt::format("Could not write {}", path.string()));
}

ordered_json parse_toml(std::string_view text) {
  try {
    return to_json(toml::parse(text));
  } catch (const toml::parse_error& error) {
    throw ValueError(fmt::format("Invalid TOML: {} (line {}, column {})", error.description(),
                                 error.source().begin.line, error.source().begin.column));
  }
}

std::string read_toml_file_text(const std::filesystem::path& path) {
  // The error code overload does not throw, so a path that cannot be examined, like a folder, is
  // reported as not found.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) {
    throw FileNotFoundError(fmt::format("TOML file not found: {}", path.string()));
  }
  try {
    return read_text_file(path, MAX_TOML_FILE_BYTES);
  } catch (const TextFileError& error) {
    // Turns the reader's error into the OSError used for file failures here and keeps its message.
    throw OSError(error.what());
  }
}

ordered_json to_plain_values(std::span<const double> values, std::span<const std::int64_t> shape) {
  // The product starts at 1, so an empty shape asks for exactly one value, while a dimension of 0
  // asks for none.
  const std::int64_t count =
      std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
  if (count != static_cast<std::int64_t>(values.size())) {
    throw ValueError(
        fmt::format("{} values do not fill an array of {} elements", values.size(), count));
  }
  return nested(values, shape);
}

}  // namespace quiltra::runtime
