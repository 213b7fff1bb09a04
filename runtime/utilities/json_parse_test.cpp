// The one reader of outside JSON: the nesting bound checked before parsing, the library's values
// and member order (repeated keys included) for any width, keys that collide under std::hash,
// numbers beyond a double, and the bounds on files.

#include "runtime/utilities/json_parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/json_shapes.h"
#include "testing/scratch_folder.h"

namespace quiltra::runtime {
namespace {

using Json = nlohmann::ordered_json;

std::string json_parse_nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(JsonParse, DepthUpToTheBoundParsesBeyondItIsRefusedWhereItGoesTooDeep) {
  EXPECT_EQ(parse_json(json_parse_nested(MAX_JSON_DEPTH, "1")).flatten().begin().value(), 1);
  try {
    parse_json(json_parse_nested(1000000));
    FAIL() << "a text 1000000 levels deep was parsed";
  } catch (const JsonTooDeepError& error) {
    EXPECT_EQ(error.byte(), static_cast<std::size_t>(MAX_JSON_DEPTH));
  }
  // Objects count as levels too; brackets inside strings (with escaped quotes) do not.
  std::string objects;
  for (int i = 0; i <= MAX_JSON_DEPTH; ++i) objects += "{\"a\":";
  objects += "1" + std::string(MAX_JSON_DEPTH + 1, '}');
  EXPECT_THROW(parse_json(objects), JsonTooDeepError);
  const std::string brackets_in_text =
      "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  EXPECT_EQ(parse_json(brackets_in_text)[0].get<std::string>().size(), 2001u);
  // Malformed input is still the parser's error.
  EXPECT_THROW(parse_json("]]]][[[["), Json::parse_error);
  EXPECT_THROW(parse_json("{\"a\": "), Json::parse_error);
}

TEST(JsonParse, DocumentsParseAsTheLibraryParsesThem) {
  // Above and below the width from which keys are found through an index; repeated keys keep
  // their first place and take their last value, at every depth; nested objects and arrays in
  // between, also as the value a repeated key replaces.
  for (int width : {3, 16, 17, 5000}) {
    std::string text = "{";
    for (int i = 0; i < width; ++i) text += fmt::format("\"k{}\": {}, ", i, i);
    text +=
        "\"k1\": \"again\", \"inner\": {\"a\": [1, {\"b\": null, \"b\": [2]}], \"a\": [true]}, "
        "\"k0\": 2.5, \"inner\": {\"z\": {}, \"a\": 1}, \"list\": [{}, [], {\"x\": 1, \"x\": 2}]}";
    const Json parsed = parse_json(text);
    const Json expected = Json::parse(text);
    EXPECT_EQ(parsed, expected) << width;
    EXPECT_EQ(parsed.dump(), expected.dump()) << width;  // member order included
    EXPECT_EQ(parsed["k1"], "again");
    EXPECT_EQ(parsed.begin().key(), "k0");
    EXPECT_EQ(parsed["inner"].dump(), R"({"z":{},"a":1})");
  }
  EXPECT_EQ(parse_json("[1, [2, {\"x\": [3]}], \"s\"]"),
            Json::parse("[1, [2, {\"x\": [3]}], \"s\"]"));
  EXPECT_EQ(parse_json(" 7 "), 7);
  EXPECT_EQ(parse_json("\"\\u00e9\""), "\xc3\xa9");
  EXPECT_THROW(parse_json("{\"a\": 1} x"), Json::parse_error);
  EXPECT_THROW(parse_json("{\"a\" 1}"), Json::parse_error);
}

TEST(JsonParse, KeysThatCollideUnderStdHashAreKeptApartAndRepeatsFound) {
  const auto keys = test_helpers::keys_with_one_std_hash(3000);
  const std::hash<std::string> std_hash;
  for (const auto& key : keys)
    ASSERT_EQ(std_hash(key), std_hash(keys[0])) << "the fixture's premise";
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) text += fmt::format("\"{}\": {},", keys[i], i);
  text += fmt::format("\"{}\": \"last\", \"{}\": \"again\"}}", keys[7], keys[2999]);
  const Json parsed = parse_json(text);
  EXPECT_EQ(parsed.dump(), Json::parse(text).dump());
  ASSERT_EQ(parsed.size(), 3000u);
  EXPECT_EQ(parsed[keys[7]], "last");
  // Its first place: the ordered object's members are a vector.
  EXPECT_EQ((parsed.get_ref<const Json::object_t&>().begin() + 2999)->second, "again");
}

TEST(JsonParse, NumbersBeyondADoubleNameThePathToThem) {
  struct Case {
    std::string text;
    Json loc;
  };
  const std::vector<Case> cases = {
      {"1e400", Json::array()},
      {R"({"a": -1e999})", Json::array({"a"})},
      {R"({"a": 1, "cfg": {"b": [0, {"c": 1e400}]}})", Json::array({"cfg", "b", 1, "c"})},
      {R"([[], [1, 2, 1E+309]])", Json::array({1, 2})},
      {R"({"x": 0, "x": 1e400})", Json::array({"x"})},
      {"{\"n\": 1" + std::string(400, '0') + "}", Json::array({"n"})},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.text << " was parsed";
    } catch (const JsonNumberRangeError& error) {
      EXPECT_EQ(error.loc(), c.loc) << c.text;
      EXPECT_LE(error.token().size(), 64u + 50u);
    }
  }
  // Within range, down to the smallest values (which become 0 as in Python).
  EXPECT_EQ(parse_json("[1.7976931348623157e308, -1e308, 1e-400, 18446744073709551615]").dump(),
            "[1.7976931348623157e+308,-1e+308,0.0,18446744073709551615]");
}

TEST(JsonParse, FilesAreReadWithinTheirBounds) {
  test_helpers::ScratchFolder folder("json_parse");
  std::filesystem::create_directories(folder.path());
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder.path() / name, std::ios::binary) << text;
    return folder.path() / name;
  };
  EXPECT_EQ(read_json_file(write("ok.json", R"({"a": [1]})")), Json::parse(R"({"a": [1]})"));
  struct Case {
    std::string name, text;
    std::size_t max_bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"deep.json", json_parse_nested(1000000), MAX_JSON_FILE_BYTES,
       "JSON nested deeper than 256 levels at byte 256"},
      {"broken.json", "{not json", MAX_JSON_FILE_BYTES, "parse error"},
      {"huge_number.json", "[1e400]", MAX_JSON_FILE_BYTES, "number out of range at [0]"},
      {"large.json", "[" + std::string(100, ' ') + "]", 64, "is larger than 64 bytes"},
  };
  for (const auto& c : cases) {
    try {
      read_json_file(write(c.name, c.text), c.max_bytes);
      ADD_FAILURE() << c.name << " was read";
    } catch (const JsonFileError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.name), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
  EXPECT_THROW(read_json_file(folder.path() / "missing.json"), JsonFileError);
  EXPECT_THROW(read_json_file(folder.path()), JsonFileError);  // a folder
}

}  // namespace
}  // namespace quiltra::runtime
