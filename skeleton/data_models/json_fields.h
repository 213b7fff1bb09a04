#pragma once
// Typed reading of fields of JSON records, with the validation messages every record here uses.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::skeleton {

using Json = nlohmann::ordered_json;

// The value as a number (integer or floating point, not boolean); `where` names it in the
// ValueError otherwise.
double as_number(const Json& value, std::string_view where);
// The value as a whole number (an integral floating-point value is accepted).
std::int64_t as_integer(const Json& value, std::string_view where);
std::string as_text(const Json& value, std::string_view where);
std::vector<std::string> as_text_list(const Json& value, std::string_view where);
std::vector<double> as_number_list(const Json& value, std::string_view where);
// The value must be a JSON object.
const Json& as_object(const Json& value, std::string_view where);

// The field `key` of `object`, or `fallback` when the key is absent.
double number_field(const Json& object, std::string_view key, double fallback);
std::int64_t integer_field(const Json& object, std::string_view key, std::int64_t fallback);
std::string text_field(const Json& object, std::string_view key, std::string_view fallback);

// The field `key`, which must be present: KeyError naming it otherwise.
const Json& required_field(const Json& object, std::string_view key, std::string_view where);

}  // namespace quiltra::skeleton
