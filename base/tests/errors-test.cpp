#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace tavrine;

TEST(Errors, TextOfAnyException) {
  auto textOf = [](auto thrown) { return errorText(std::make_exception_ptr(thrown)); };
  EXPECT_EQ(textOf(Error("plain")), "plain");
  EXPECT_EQ(textOf(HttpError(404, "not here")), "not here");
  EXPECT_EQ(textOf(std::string("a string")), "a string");
  EXPECT_EQ(textOf("a literal"), "a literal");
  EXPECT_EQ(textOf(42), "unknown error");
  EXPECT_EQ(errorText(std::make_exception_ptr(42), "internal error"), "internal error");
  EXPECT_EQ(errorText(nullptr), "");
}

TEST(Errors, ErrnoTextInBothForms) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(osErrorText(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(osErrorText(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_FALSE(errnoText(-12345).empty());
}
