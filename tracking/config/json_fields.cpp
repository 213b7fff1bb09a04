/*
 * Wraps one JSON object together with a record name, so that errors can say where a stored
 * configuration is wrong. The readers look a field up, then convert it through as_number or
 * as_integer where it is numeric, and a value of the wrong type ends in fail. Null usually counts
 * as absent, but optional_number and fixed tell the two apart.
 */
#include "tracking/config/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "runtime/errors.h"

namespace quiltra::tracking {

// Keeps a reference to `json` but a copy of the name, so the JSON must outlive this object.
JsonFields::JsonFields(const nlohmann::ordered_json& json, std::string_view record)
    : json_(json), record_(record) {
  if (!json_.is_object()) {
    throw ValueError(fmt::format("{}: expected an object, got {}", record_, json_.dump()));
  }
}

bool JsonFields::has(std::string_view field) const {
  const auto found = json_.find(field);
  return found != json_.end() && !found->is_null();
}

const nlohmann::ordered_json& JsonFields::at(std::string_view field) const {
  if (!has(field)) throw ValueError(fmt::format("{}.{}: field required", record_, field));
  return *json_.find(field);
}

void JsonFields::fail(std::string_view field, std::string_view expected) const {
  // Asks contains, not has, so that a field holding null is reported as null rather than as
  // nothing.
  throw ValueError(fmt::format("{}.{}: expected {}, got {}", record_, field, expected,
                               json_.contains(field) ? json_.find(field)->dump() : "nothing"));
}

double JsonFields::as_number(std::string_view field, const nlohmann::ordered_json& value) const {
  if (!value.is_number()) fail(field, "a number");
  return value.get<double>();
}

std::int64_t JsonFields::as_integer(std::string_view field,
                                    const nlohmann::ordered_json& value) const {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Takes 30.0 as 30 and refuses 30.5; the finite check is needed because infinity equals its
    // own truncation.
    if (std::isfinite(number) && number == std::trunc(number)) return static_cast<std::int64_t>(number);
  }
  fail(field, "a whole number");
}

double JsonFields::number(std::string_view field, double fallback) const {
  return has(field) ? as_number(field, at(field)) : fallback;
}

std::optional<double> JsonFields::optional_number(std::string_view field,
                                                  std::optional<double> fallback) const {
  const auto found = json_.find(field);
  if (found == json_.end()) return fallback;
  // Null switches the value off where absence takes the fallback: with a fallback of 0.3, a
  // missing field gives 0.3 and null gives no value.
  if (found->is_null()) return std::nullopt;
  return as_number(field, *found);
}

std::int64_t JsonFields::integer(std::string_view field, std::int64_t fallback) const {
  return has(field) ? as_integer(field, at(field)) : fallback;
}

std::optional<std::int64_t> JsonFields::optional_integer(std::string_view field) const {
  if (!has(field)) return std::nullopt;
  return as_integer(field, at(field));
}

std::string JsonFields::text(std::string_view field) const {
  const auto& value = at(field);
  if (!value.is_string()) fail(field, "a text");
  return value.get<std::string>();
}

void JsonFields::fixed(std::string_view field, std::string_view value) const {
  if (!json_.contains(field)) return;
  const auto& given = *json_.find(field);
  if (!given.is_string() || given.get<std::string>() != value) {
    fail(field, fmt::format("'{}'", value));
  }
}

}  // namespace quiltra::tracking
