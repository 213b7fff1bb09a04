/*
 * Checks a JSON body or a query string against declared fields and describes the same fields as
 * JSON schemas. Both validators look up each field's value, fill in a default or note a missing
 * field, and pass what they find to check_value, which tests the type, runs the field's own check
 * and stores the result under the field's name. Query text is first parsed to the declared type,
 * so both share that step. Problems are collected rather than thrown, and a result with errors may
 * still hold some fields, so callers test ok() before using the value.
 */
#include "server/api/http/request_model.h"

#include "runtime/utilities/json_parse.h"
#include "server/api/http/json_body.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace quiltra::server {
namespace {

// The input is echoed cut to a bounded text when it is large (a client may send megabytes).
Json error_entry(std::string type, Json loc, std::string msg, const Json& input) {
  return Json{{"type", std::move(type)},
              {"loc", std::move(loc)},
              {"msg", std::move(msg)},
              {"input", echoed_value(input)}};
}

// The location is a byte offset in the body instead of a field name, and the parser's own text
// goes under ctx.
Json json_invalid_entry(std::size_t byte, std::string error) {
  Json entry =
      error_entry("json_invalid", Json::array({"body", byte}), "JSON decode error", Json::object());
  entry["ctx"] = {{"error", std::move(error)}};
  return entry;
}

const char* type_name(FieldType type) {
  switch (type) {
    case FieldType::STRING: return "string";
    case FieldType::INTEGER: return "integer";
    case FieldType::NUMBER: return "number";
    case FieldType::BOOLEAN: return "boolean";
    case FieldType::OBJECT: return "object";
    case FieldType::ARRAY: return "array";
    case FieldType::ANY: return "";
  }
  return "";
}

// The problem with `value` for a field of `type`, or nothing: {type, msg}.
std::optional<std::pair<std::string, std::string>> type_problem(FieldType type, const Json& value) {
  switch (type) {
    case FieldType::STRING:
      if (!value.is_string()) return std::pair{"string_type", "Input should be a valid string"};
      break;
    case FieldType::INTEGER:
      // A float is accepted as an integer when it has no fraction: 3.0 passes and 3.5 is refused.
      // The finite test is needed because infinity equals its own floor.
      if (value.is_number_float()) {
        double v = value.get<double>();
        if (!std::isfinite(v) || v != std::floor(v)) {
          return std::pair{"int_from_float", "Input should be a valid integer, got a number with a fractional part"};
        }
      } else if (!value.is_number_integer()) {
        // Booleans land here too, since nlohmann's Json does not count true as a number.
        return std::pair{"int_type", "Input should be a valid integer"};
      }
      break;
    case FieldType::NUMBER:
      if (!value.is_number()) return std::pair{"float_type", "Input should be a valid number"};
      break;
    case FieldType::BOOLEAN:
      if (!value.is_boolean()) return std::pair{"bool_type", "Input should be a valid boolean"};
      break;
    case FieldType::OBJECT:
      if (!value.is_object()) return std::pair{"dict_type", "Input should be a valid dictionary"};
      break;
    case FieldType::ARRAY:
      if (!value.is_array()) return std::pair{"list_type", "Input should be a valid list"};
      break;
    case FieldType::ANY:
      break;
  }
  return std::nullopt;
}

// Integral floats ("3.0") are stored as integers.
Json normalised(FieldType type, const Json& value) {
  if (type == FieldType::INTEGER && value.is_number_float()) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  return value;
}

void check_value(const ModelField& field, const Json& value, const Json& loc, Json& out, Json& errors) {
  // An allowed null is stored as it is and skips the type test and field.check, so a check on a
  // nullable field need not handle null.
  if (value.is_null() && field.nullable) {
    out[field.name] = nullptr;
    return;
  }
  if (auto problem = type_problem(field.type, value)) {
    errors.push_back(error_entry(problem->first, loc, problem->second, value));
    return;
  }
  // A type mismatch has returned already, so field.check may rely on the type. The conversion
  // comes first, so a check on an INTEGER field gets an integer even for 3.0, while errors echo
  // the value from before the conversion.
  Json v = normalised(field.type, value);
  if (field.check) {
    try {
      field.check(v);
    } catch (const std::exception& error) {
      errors.push_back(error_entry("value_error", loc, std::string("Value error, ") + error.what(), value));
      return;
    }
  }
  out[field.name] = std::move(v);
}

// Text of the query parsed as the field's type, or a problem.
std::optional<Json> parse_query_value(FieldType type, const std::string& text, std::pair<std::string, std::string>& problem) {
  switch (type) {
    case FieldType::BOOLEAN: {
      static const std::set<std::string> yes{"true", "1", "yes", "on", "t", "y"};
      static const std::set<std::string> no{"false", "0", "no", "off", "f", "n"};
      std::string lower;
      for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (yes.count(lower)) return Json(true);
      if (no.count(lower)) return Json(false);
      problem = {"bool_parsing", "Input should be a valid boolean, unable to interpret input"};
      return std::nullopt;
    }
    case FieldType::INTEGER: {
      try {
        std::size_t used = 0;
        long long v = std::stoll(text, &used);
        // std::stoll stops at the first character it cannot use, so the whole text must have been
        // consumed: "12abc" gives used = 2 against a size of 5 and is refused. Empty text and
        // values beyond long long throw, and end in the same int_parsing problem.
        if (used == text.size()) return Json(v);
      } catch (const std::exception&) {
      }
      problem = {"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
      return std::nullopt;
    }
    case FieldType::NUMBER: {
      try {
        std::size_t used = 0;
        double v = std::stod(text, &used);
        if (used == text.size()) return Json(v);
      } catch (const std::exception&) {
      }
      problem = {"float_parsing", "Input should be a valid number, unable to parse string as a number"};
      return std::nullopt;
    }
    default:
      // The remaining types keep the text as a string, so check_value then refuses an OBJECT or
      // ARRAY parameter as the wrong type.
      return Json(text);
  }
}

}  // namespace

ModelField make_field(std::string name, FieldType type, std::optional<Json> default_value, std::string alias) {
  ModelField field;
  field.name = std::move(name);
  field.type = type;
  field.default_value = std::move(default_value);
  field.alias = std::move(alias);
  return field;
}

BodyValidation validate_body(const RequestModel& model, std::string_view body, bool body_required) {
  BodyValidation result;
  Json parsed;
  // A body of whitespace alone counts as empty and does not reach the parser.
  bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) {
    if (body_required) {
      result.errors.push_back(error_entry("missing", Json::array({"body"}), "Field required", nullptr));
      return result;
    }
    parsed = Json::object();
  } else {
    try {
      parsed = runtime::parse_json(body);
    } catch (const Json::parse_error& error) {
      // nlohmann counts bytes from 1 and the location counts from 0, so an error at byte 1 is
      // reported at 0. The guard keeps a byte of 0 from wrapping round the unsigned type.
      result.errors.push_back(
          json_invalid_entry(error.byte > 0 ? error.byte - 1 : 0, error.what()));
      return result;
    } catch (const runtime::JsonTooDeepError& error) {
      result.errors.push_back(json_invalid_entry(error.byte(), error.what()));
      return result;
    } catch (const runtime::JsonNumberRangeError& error) {
      // Named like any other bad field: the path from the body to the number.
      Json loc = Json::array({"body"});
      for (const auto& step : error.loc()) loc.push_back(step);
      result.errors.push_back(error_entry("finite_number", std::move(loc),
                                          "Input should be a finite number", error.token()));
      return result;
    }
  }
  if (!parsed.is_object()) {
    result.errors.push_back(error_entry("model_attributes_type", Json::array({"body"}),
                                        "Input should be a valid dictionary or object to extract fields from", parsed));
    return result;
  }
  std::set<std::string> known;
  for (const auto& field : model.fields) {
    // aliases_only concerns only fields that have an alias; a field without one is still read by
    // its name.
    const bool name_accepted = field.alias.empty() || !model.aliases_only;
    if (name_accepted) known.insert(field.name);
    if (!field.alias.empty()) known.insert(field.alias);
    const Json* value = nullptr;
    std::string key = name_accepted ? field.name : field.alias;
    // The alias wins when both spellings are sent: {"eventType": "x", "event_type": "y"} gives
    // "x". Unless aliases_only is set, the other key is still known, so forbid_extra does not
    // refuse it.
    if (!field.alias.empty() && parsed.contains(field.alias)) {
      key = field.alias;
      value = &parsed[field.alias];
    } else if (name_accepted && parsed.contains(field.name)) {
      value = &parsed[field.name];
    }
    Json loc = Json::array({"body", field.alias.empty() ? field.name : key});
    if (!value) {
      // A default is stored as declared, without the type test or field.check, so it has to be
      // valid already.
      if (field.default_value) {
        result.value[field.name] = *field.default_value;
      } else {
        result.errors.push_back(error_entry("missing", loc, "Field required", parsed));
      }
      continue;
    }
    check_value(field, *value, loc, result.value, result.errors);
  }
  // Runs after the loop because `known` is complete only then. Under aliases_only the name of an
  // aliased field is not in it.
  if (model.forbid_extra) {
    for (const auto& [key, value] : parsed.items()) {
      if (!known.count(key)) {
        result.errors.push_back(error_entry("extra_forbidden", Json::array({"body", key}), "Extra inputs are not permitted", value));
      }
    }
  }
  return result;
}

BodyValidation validate_query(const std::vector<ModelField>& params, std::string_view query) {
  BodyValidation result;
  auto pairs = parse_query(query);
  for (const auto& field : params) {
    Json loc = Json::array({"query", field.name});
    const std::string* text = nullptr;
    // The first matching pair is used and later ones are ignored, as are names that no field
    // declares.
    for (const auto& [name, value] : pairs) {
      if (name == field.name || (!field.alias.empty() && name == field.alias)) {
        text = &value;
        break;
      }
    }
    if (!text) {
      if (field.default_value) {
        result.value[field.name] = *field.default_value;
      } else {
        result.errors.push_back(error_entry("missing", loc, "Field required", nullptr));
      }
      continue;
    }
    std::pair<std::string, std::string> problem;
    auto value = parse_query_value(field.type, *text, problem);
    if (!value) {
      result.errors.push_back(error_entry(problem.first, loc, problem.second, *text));
      continue;
    }
    check_value(field, *value, loc, result.value, result.errors);
  }
  return result;
}

Json field_schema(const ModelField& field) {
  Json schema = Json::object();
  std::string type = type_name(field.type);
  if (!type.empty()) {
    if (field.nullable) {
      schema["anyOf"] = Json::array({{{"type", type}}, {{"type", "null"}}});
    } else {
      schema["type"] = type;
    }
  }
  // Extras come after the type, so they may replace it, and before title, description and default,
  // which overwrite an extra of the same name where they are set.
  for (const auto& [key, value] : field.schema_extra.items()) schema[key] = value;
  schema["title"] = field.alias.empty() ? field.name : field.alias;
  if (!field.description.empty()) schema["description"] = field.description;
  if (field.default_value) schema["default"] = *field.default_value;
  return schema;
}

namespace {

// Reads a schema off an example value. Each property also gets its value as default: {"n": 7}
// gives n the type integer and the default 7. An array is described by its first item, so an empty
// one says nothing of its items.
Json schema_of_value(const Json& value) {
  if (value.is_object()) {
    Json properties = Json::object();
    for (const auto& [key, item] : value.items()) {
      properties[key] = schema_of_value(item);
      properties[key]["default"] = item;
    }
    return {{"type", "object"}, {"properties", std::move(properties)}};
  }
  if (value.is_array()) {
    Json schema = {{"type", "array"}};
    if (!value.empty()) schema["items"] = schema_of_value(value.front());
    return schema;
  }
  if (value.is_boolean()) return {{"type", "boolean"}};
  // Tested before is_number, which is true for integers too.
  if (value.is_number_integer()) return {{"type", "integer"}};
  if (value.is_number()) return {{"type", "number"}};
  if (value.is_string()) return {{"type", "string"}};
  return Json::object();  // null by default: any value the model's reader takes
}

}  // namespace

Json schema_from_defaults(std::string_view title, const Json& defaults) {
  Json schema = schema_of_value(defaults);
  schema["title"] = title;
  return schema;
}

Json config_model_schema(std::string_view title, const Json& defaults) {
  // field_schema writes the field's own title over a title in schema_extra. Inside allOf the
  // model's title is out of its reach and survives.
  return {{"allOf", Json::array({schema_from_defaults(title, defaults)})}};
}

Json model_schema(const RequestModel& model) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& field : model.fields) {
    const std::string& key = field.alias.empty() ? field.name : field.alias;
    properties[key] = field_schema(field);
    // A nullable field without a default is still required: null is allowed, leaving it out is
    // not.
    if (!field.default_value) required.push_back(key);
  }
  Json schema = {{"title", model.name}, {"type", "object"}, {"properties", properties}};
  if (!required.empty()) schema["required"] = required;
  if (model.forbid_extra) schema["additionalProperties"] = false;
  if (!model.example.is_null()) schema["example"] = model.example;
  return schema;
}

}  // namespace quiltra::server
