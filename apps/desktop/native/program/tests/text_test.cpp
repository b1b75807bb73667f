/*
 * Pins two text helpers by fixed examples: trimming strips Unicode white space from both ends and
 * leaves the inside alone, and the URL check is a case-sensitive match at the very start of the
 * string.
 */
#include "text.hpp"

#include <gtest/gtest.h>

using zolva::app::is_web_url;
using zolva::app::trim_white_space;

TEST(zolva_app_text, TrimWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Desk  ", "Desk"},
      {"\t\nDesk\r\n", "Desk"},
      {"   ", ""},
      {"", ""},
      {"my desk", "my desk"},
      {"\xc2\xa0" "Desk\xe3\x80\x80", "Desk"},             // no-break space, ideographic space
      {"\xe2\x80\x83" "Caf\xc3\xa9\xe2\x80\xa8", "Caf\xc3\xa9"},  // em space, line separator
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},       // zero-width space is not white space
      {"\xff" " x ", "\xff" " x"},                    // a malformed byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

TEST(zolva_app_text, WebUrls) {
  EXPECT_TRUE(is_web_url("https://example.org/"));
  // The prefix alone is enough; nothing has to follow it.
  EXPECT_TRUE(is_web_url("http://"));
  EXPECT_FALSE(is_web_url("HTTPS://example.org/"));
  EXPECT_FALSE(is_web_url("file:///etc/passwd"));
  EXPECT_FALSE(is_web_url("javascript:alert(1)"));
  // A leading space fails, so callers trim first if they want to accept it.
  EXPECT_FALSE(is_web_url(" https://example.org"));
}
