/*
 * Pins down two kinds of helper: the conversion between 16-byte ids and hex text, and the repair
 * of ill-formed UTF-8. The hex tests share one id and check writing, parsing and rejection in
 * turn. The rejection and UTF-8 tests run through tables whose label is printed on failure, so a
 * broken row can be identified without a debugger.
 */
#include "zolva/core/util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zolva::core {
namespace {

// The leading 0x00 and 0x01 expose a writer that drops zero digits, and every hex digit from 0 to
// f occurs.
const std::array<std::uint8_t, 16> kId = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                                          0xef, 0x10, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0xff};

TEST(Hex16, WritesLowerCaseMostSignificantDigitFirst) {
  EXPECT_EQ(hex16(kId), "000123456789abcdef10fedcba9876ff");
  EXPECT_EQ(hex16(std::array<std::uint8_t, 16>{}), std::string(32, '0'));
}

TEST(Hex16, ParsesBothCasesToTheSameBytes) {
  const auto lower = parse_hex16("000123456789abcdef10fedcba9876ff");
  const auto upper = parse_hex16("000123456789ABCDEF10FEDCBA9876FF");
  // ASSERT ends the test here on failure, before an empty result could be dereferenced below.
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, kId);
  EXPECT_EQ(*upper, kId);
  EXPECT_EQ(hex16(*upper), "000123456789abcdef10fedcba9876ff");
}

TEST(Hex16, RejectsAnythingButThirtyTwoHexDigits) {
  const std::string good = "000123456789abcdef10fedcba9876ff";
  struct Case {
    const char* what;
    std::string text;
  };
  // Swapping one character through substr(1) keeps the length at 32, so the length check alone
  // can't reject those rows. The NUL row passes an explicit length of 2, since a plain literal
  // would stop after "0".
  const Case cases[] = {
      {"empty", ""},
      {"31 characters", good.substr(0, 31)},
      {"33 characters", good + "0"},
      {"64 characters", good + good},
      {"a letter past f", "g" + good.substr(1)},
      {"a space", " " + good.substr(1)},
      {"a sign", "+" + good.substr(1)},
      {"a NUL byte", std::string("0\0", 2) + good.substr(2)},
      // 32 bytes, but fewer characters: two-byte character in place of two digits.
      {"a non-ASCII character in 32 bytes", "\xC3\xA9" + good.substr(2)},
      // 32 characters, but more bytes.
      {"a non-ASCII character among 32 characters", "\xC3\xA9" + good.substr(1)},
      {"a byte above 0x7f", "\xFF" + good.substr(1)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_hex16(c.text).has_value()) << c.what;
  }
}

TEST(Utf8, ReplacesEachIllFormedSubsequenceOnce) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A truncated but so far valid prefix yields one replacement: E2 82 before z gives one. In E0 80
  // AF, 80 may not follow E0, so each byte is replaced separately, giving three.
  const Case cases[] = {
      {"ASCII", "plain.txt", "plain.txt"},
      {"empty", "", ""},
      {"two-, three- and four-byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a Latin-1 byte", "caf\xE9.txt", "caf" + r + ".txt"},
      {"a lone continuation byte", "a\x80z", "a" + r + "z"},
      {"two continuation bytes", "a\x80\x80z", "a" + r + r + "z"},
      {"a truncated three-byte character at the end", "a\xE2\x82", "a" + r},
      {"a truncated three-byte character before ASCII", "\xE2\x82z", r + "z"},
      {"a truncated four-byte character", "\xF0\x9F\x98z", r + "z"},
      {"an overlong two-byte form", "\xC0\xAF", r + r},
      {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"the largest character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"bytes that never start a character", "\xF5\xFE\xFF", r + r + r},
      {"a NUL byte stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::lossy_utf8(c.in), c.out) << c.what;
    // Input counts as valid exactly when repair leaves it unchanged.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << c.what;
    EXPECT_TRUE(util::is_valid_utf8(util::lossy_utf8(c.in))) << c.what;
  }
}

}  // namespace
}  // namespace zolva::core
