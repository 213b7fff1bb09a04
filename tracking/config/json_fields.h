#pragma once
// Reading configuration records from their stored JSON form: typed fields with defaults, a clear
// ValueError naming the record and field for a wrong type or a missing required field. Fields the
// record does not define are ignored.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quiltra::tracking {

class JsonFields {
 public:
  // ValueError unless `json` is an object.
  JsonFields(const nlohmann::ordered_json& json, std::string_view record);

  bool has(std::string_view field) const;  // present and not null
  const nlohmann::ordered_json& at(std::string_view field) const;  // required

  double number(std::string_view field, double fallback) const;
  std::optional<double> optional_number(std::string_view field,
                                        std::optional<double> fallback = std::nullopt) const;
  std::int64_t integer(std::string_view field, std::int64_t fallback) const;
  std::optional<std::int64_t> optional_integer(std::string_view field) const;
  std::string text(std::string_view field) const;  // required
  // A field whose value is fixed: absent is fine, another value is a ValueError.
  void fixed(std::string_view field, std::string_view value) const;

  [[noreturn]] void fail(std::string_view field, std::string_view expected) const;

 private:
  double as_number(std::string_view field, const nlohmann::ordered_json& value) const;
  std::int64_t as_integer(std::string_view field, const nlohmann::ordered_json& value) const;

  const nlohmann::ordered_json& json_;
  std::string record_;
};

}  // namespace quiltra::tracking
