#pragma once
// Request models: the declared fields of a JSON body or the query, checked before a route runs.
// A failed check gives the list of problems the client receives with status 422, one entry per
// problem: {"type", "loc", "msg", "input"} (loc: ["body", <field>] or ["query", <name>]).
// The same declarations produce the models' schemas in the OpenAPI document.

#include "server/api/http/http_types.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::server {

enum class FieldType { STRING, INTEGER, NUMBER, BOOLEAN, OBJECT, ARRAY, ANY };

struct ModelField {
  std::string name;  // the field as the route reads it (snake_case)
  FieldType type = FieldType::ANY;
  std::optional<Json> default_value;  // none: the field is required
  std::string alias;                  // the camelCase name clients send; the name is accepted too
  bool nullable = false;
  std::string description;
  // A further check of a present value: throws (ValueError, ...) with the problem's text.
  std::function<void(const Json&)> check;
  Json schema_extra = Json::object();  // merged into the field's schema (items, additionalProperties)
};

ModelField make_field(std::string name, FieldType type, std::optional<Json> default_value = std::nullopt,
                      std::string alias = {});

struct RequestModel {
  std::string name;  // the schema's name in the document, "StartRecordingRequest"
  std::vector<ModelField> fields;
  bool forbid_extra = false;  // unknown fields refused ("extra_forbidden")
  // Fields with an alias are read under the alias alone; their snake_case name is then an unknown
  // key (ignored, or refused with forbid_extra).
  bool aliases_only = false;
  Json example = nullptr;
};

using ValidationErrors = Json;  // a JSON list

// The body's fields under their names with defaults filled in, or the problems. An empty body
// reads as {} when `body_required` is false.
struct BodyValidation {
  Json value = Json::object();
  ValidationErrors errors = Json::array();
  bool ok() const { return errors.empty(); }
};
BodyValidation validate_body(const RequestModel& model, std::string_view body, bool body_required);

// The query parameters (declared as fields) read from their text form.
BodyValidation validate_query(const std::vector<ModelField>& params, std::string_view query);

// The JSON schema of a model and of a single field.
Json model_schema(const RequestModel& model);
Json field_schema(const ModelField& field);
// The schema of a configuration model `title` shown by its defaults (what a request accepts
// unchanged): each field with its type and default, nested objects likewise.
Json schema_from_defaults(std::string_view title, const Json& defaults);
// The `schema_extra` of a field that takes such a model: the documentation shows the model.
Json config_model_schema(std::string_view title, const Json& defaults);

}  // namespace quiltra::server
