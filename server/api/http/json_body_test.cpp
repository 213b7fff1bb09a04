// The bounded echoes of what clients send.

#include "server/api/http/json_body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quiltra::server {
namespace {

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
