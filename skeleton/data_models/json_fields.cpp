/*
 * Checks and converts single JSON values and fields, turning a wrong type into a ValueError and an
 * absent required key into a KeyError. The list readers run the scalar readers on each element,
 * and the optional field readers look a key up before handing its value to them, so type errors
 * all leave through one throwing helper. No state is kept between calls.
 */
#include "skeleton/data_models/json_fields.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

[[noreturn]] void wrong_type(const Json& value, std::string_view where, std::string_view expected) {
  throw ValueError(fmt::format("{}: Input should be {}, got {}", where, expected, value.dump()));
}

}  // namespace

double as_number(const Json& value, std::string_view where) {
  if (!value.is_number()) wrong_type(value, where, "a valid number");
  return value.get<double>();
}

// A float passes only when it is finite and has no fraction: 3.0 gives 3, while 2.5 falls through
// to wrong_type, whose [[noreturn]] lets the function end without a return.
std::int64_t as_integer(const Json& value, std::string_view where) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isfinite(v) && v == std::trunc(v)) return static_cast<std::int64_t>(v);
  }
  wrong_type(value, where, "a valid integer");
}

std::string as_text(const Json& value, std::string_view where) {
  if (!value.is_string()) wrong_type(value, where, "a valid string");
  return value.get<std::string>();
}

std::vector<std::string> as_text_list(const Json& value, std::string_view where) {
  if (!value.is_array()) wrong_type(value, where, "a valid list");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index becomes part of the name, so a bad first entry of names is reported as names[0].
    items.push_back(as_text(value[i], fmt::format("{}[{}]", where, i)));
  }
  return items;
}

std::vector<double> as_number_list(const Json& value, std::string_view where) {
  if (!value.is_array()) wrong_type(value, where, "a valid list");
  std::vector<double> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    items.push_back(as_number(value[i], fmt::format("{}[{}]", where, i)));
  }
  return items;
}

const Json& as_object(const Json& value, std::string_view where) {
  if (!value.is_object()) wrong_type(value, where, "a valid dictionary");
  return value;
}

double number_field(const Json& object, std::string_view key, double fallback) {
  const auto it = object.find(key);
  // The fallback covers an absent key only; a key holding null reaches as_number and throws.
  return it == object.end() ? fallback : as_number(*it, key);
}

std::int64_t integer_field(const Json& object, std::string_view key, std::int64_t fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : as_integer(*it, key);
}

std::string text_field(const Json& object, std::string_view key, std::string_view fallback) {
  const auto it = object.find(key);
  return it == object.end() ? std::string(fallback) : as_text(*it, key);
}

// Returns a reference into object, which must outlive it. On a value that is not an object find
// also yields end(), so callers run as_object first to get a type error instead of a KeyError.
const Json& required_field(const Json& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) {
    throw KeyError(fmt::format("'{}' is missing from {}", key, where));
  }
  return *it;
}

}  // namespace quiltra::skeleton
