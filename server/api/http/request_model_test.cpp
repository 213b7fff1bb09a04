/*
 * Checks how validate_body treats the two spellings of an aliased field, with and without
 * aliases_only. The model's one field is required, so a spelling that is not accepted shows up as
 * a missing field.
 */
#include "server/api/http/request_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quiltra::server {
namespace {

RequestModel event_model(bool aliases_only) {
  RequestModel model{"TelemetryEventRequest",
                     {make_field("event_type", FieldType::STRING, std::nullopt, "eventType")}};
  model.aliases_only = aliases_only;
  return model;
}

TEST(RequestModel, AliasesOnlyTreatsTheFieldNameAsAnUnknownKey) {
  auto by_name = validate_body(event_model(true), R"({"event_type": "x"})", true);
  ASSERT_EQ(by_name.errors.size(), 1u);
  EXPECT_EQ(by_name.errors[0]["type"], "missing");
  EXPECT_EQ(by_name.errors[0]["loc"], Json::array({"body", "eventType"}));

  // The value "x" shows that the alias was read; "event_type" in the result is the field's name,
  // not the key sent beside it.
  auto by_alias =
      validate_body(event_model(true), R"({"eventType": "x", "event_type": "y"})", true);
  ASSERT_TRUE(by_alias.ok()) << by_alias.errors.dump();
  EXPECT_EQ(by_alias.value, Json({{"event_type", "x"}}));

  auto both_accepted = validate_body(event_model(false), R"({"event_type": "y"})", true);
  ASSERT_TRUE(both_accepted.ok());
  EXPECT_EQ(both_accepted.value["event_type"], "y");

  // The alias satisfies the field, so the one error left is the snake_case key.
  RequestModel strict = event_model(true);
  strict.forbid_extra = true;
  auto refused = validate_body(strict, R"({"eventType": "x", "event_type": "y"})", true);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0]["type"], "extra_forbidden");
}

}  // namespace
}  // namespace quiltra::server
