/*
 * Passes exceptions through the std::exception reference, including a plain std::runtime_error,
 * which matches none of the casts and gets the fallback name.
 */
#include "runtime/errors.h"

#include <gtest/gtest.h>

namespace quiltra {
namespace {

TEST(ExceptionKindName, NamesMostDerivedKind) {
  EXPECT_EQ(exception_kind_name(FileNotFoundError("x")), "FileNotFoundError");
  EXPECT_EQ(exception_kind_name(KeyError("x")), "KeyError");
  EXPECT_EQ(exception_kind_name(ValueError("x")), "ValueError");
  EXPECT_EQ(exception_kind_name(IndexError("x")), "IndexError");
  EXPECT_EQ(exception_kind_name(std::runtime_error("x")), "RuntimeError");
}

}  // namespace
}  // namespace quiltra
