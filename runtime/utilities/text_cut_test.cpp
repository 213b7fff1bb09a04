#include "runtime/utilities/text_cut.h"

#include <gtest/gtest.h>

namespace quiltra::runtime {
namespace {

TEST(Trimmed, DropsTheGivenBlanksAtEitherEndOnly) {
  EXPECT_EQ(trimmed(" \t\r\n\f\vname of it \n"), "name of it");
  EXPECT_EQ(trimmed("   "), "");
  EXPECT_EQ(trimmed(""), "");
  EXPECT_EQ(trimmed(" \tbytes=0-9\r\n", " \t"), "bytes=0-9\r\n");  // HTTP's blanks: space and tab
}

TEST(TruncatedText, CutsAtACharacterBoundaryWithANote) {
  EXPECT_EQ(truncated_text("short", 16), "short");
  EXPECT_EQ(text_prefix("aé", 2), "a");  // 'é' is two bytes: never split
  EXPECT_EQ(truncated_text("abcdef", 3), "abc... [truncated: 3 of 6 bytes shown]");
}

}  // namespace
}  // namespace quiltra::runtime
