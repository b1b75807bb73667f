/*
 * Checks how errors gather context, how ZOLVA_TRY hands a failure to the caller, and that an errno
 * value keeps its code.
 */
#include <gtest/gtest.h>

#include "zolva/base/error.hpp"

namespace zolva::base {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("invalid digit {}", c);
  return c - '0';
}

Result<int> sum_two(const char* s) {
  ZOLVA_TRY(int a, parse_digit(s[0]), "reading first digit");
  // The second character is read only after the first proved to be a digit, so a shorter string is
  // never read past its terminator.
  ZOLVA_TRY(int b, parse_digit(s[1]));
  return a + b;
}

TEST(Error, ContextChainsOutermostFirst) {
  Error e("connection reset");
  // Each call wraps what is there, so the last context added comes first in the chain.
  e.context("reading frame body").context("receiving offer");
  EXPECT_EQ(e.message(), "receiving offer");
  EXPECT_EQ(e.root_cause(), "connection reset");
  EXPECT_EQ(e.chain(), "receiving offer: reading frame body: connection reset");
}

TEST(Error, TryPropagatesWithAndWithoutContext) {
  auto good = sum_two("34");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);

  auto first = sum_two("x4");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain(), "reading first digit: invalid digit x");

  auto second = sum_two("3y");
  ASSERT_FALSE(second);
  // No context was given for the second digit, so the inner error arrives unchanged.
  EXPECT_EQ(second.error().chain(), "invalid digit y");
}

TEST(Error, ErrnoKeepsTheCode) {
  auto e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.message(), "No such file or directory");
}

}  // namespace
}  // namespace zolva::base
