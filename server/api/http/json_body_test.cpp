// Client JSON: the nesting bound checked before parsing, and the bounded echoes.

#include "server/api/http/json_body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>

namespace quiltra::server {
namespace {

std::string nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(JsonBody, DepthUpToTheBoundParsesBeyondItIsRefusedWhereItGoesTooDeep) {
  EXPECT_EQ(parse_json_body(nested(MAX_JSON_DEPTH, "1")).flatten().begin().value(), 1);
  try {
    parse_json_body(nested(100000));
    FAIL() << "a body 100000 levels deep was parsed";
  } catch (const JsonTooDeepError& error) {
    EXPECT_EQ(error.byte(), static_cast<std::size_t>(MAX_JSON_DEPTH));
  }
  // Objects count as levels too; brackets inside strings (with escaped quotes) do not.
  std::string objects;
  for (int i = 0; i <= MAX_JSON_DEPTH; ++i) objects += "{\"a\":";
  objects += "1" + std::string(MAX_JSON_DEPTH + 1, '}');
  EXPECT_THROW(parse_json_body(objects), JsonTooDeepError);
  const std::string brackets_in_text =
      "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  EXPECT_EQ(parse_json_body(brackets_in_text)[0].get<std::string>().size(), 2001u);
  // Malformed input is still the parser's error.
  EXPECT_THROW(parse_json_body("]]]][[[["), Json::parse_error);
  EXPECT_THROW(parse_json_body("{\"a\": "), Json::parse_error);
}

TEST(JsonBody, WideObjectsParseAsTheLibraryParsesThem) {
  // Above and below the width from which keys are found through an index; repeated keys keep
  // their first place and take their last value; nested objects and arrays in between.
  for (int width : {3, 16, 17, 5000}) {
    std::string text = "{";
    for (int i = 0; i < width; ++i) text += fmt::format("\"k{}\": {}, ", i, i);
    text += "\"k1\": \"again\", \"inner\": {\"a\": [1, {\"b\": null}], \"a\": [true]}, \"k0\": 2.5}";
    const Json parsed = parse_json_body(text);
    EXPECT_EQ(parsed, Json::parse(text)) << width;
    EXPECT_EQ(parsed.dump(), Json::parse(text).dump()) << width;  // member order included
    EXPECT_EQ(parsed["k1"], "again");
    EXPECT_EQ(parsed.begin().key(), "k0");
  }
  EXPECT_EQ(parse_json_body("[1, [2, {\"x\": [3]}], \"s\"]"), Json::parse("[1, [2, {\"x\": [3]}], \"s\"]"));
  EXPECT_EQ(parse_json_body(" 7 "), 7);
  EXPECT_THROW(parse_json_body("{\"a\": 1} x"), Json::parse_error);
  EXPECT_THROW(parse_json_body("{\"a\" 1}"), Json::parse_error);
}

TEST(JsonBody, LongTextsAreCutAtACharacterBoundaryWithANote) {
  EXPECT_EQ(truncated_text("short", 10), "short");
  // "é" is two bytes; a cut in its middle backs up before it.
  EXPECT_EQ(truncated_text("abcé and more", 4), "abc... [truncated: 3 of 14 bytes shown]");
  EXPECT_EQ(truncated_text(std::string(MAX_ECHOED_CHARS + 1, 'x')).size(),
            MAX_ECHOED_CHARS + std::string("... [truncated: 16384 of 16385 bytes shown]").size());
}

TEST(JsonBody, LargeEchoesBecomeACutText) {
  const Json small = {{"a", {1, 2, 3}}};
  EXPECT_EQ(echoed_value(small), small);
  Json large = Json::array();
  for (int i = 0; i < 10000; ++i) large.push_back(i);
  const Json echoed = echoed_value(large);
  ASSERT_TRUE(echoed.is_string());
  const std::string text = echoed.get<std::string>();
  EXPECT_EQ(text.substr(0, 10), "[0, 1, 2, ");
  EXPECT_EQ(text.size(), MAX_ECHOED_CHARS + std::string("... [truncated]").size());
}

}  // namespace
}  // namespace quiltra::server
