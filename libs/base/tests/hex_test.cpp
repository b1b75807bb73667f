/*
 * Pins down the hex codec with literal pairs of bytes and text, refused inputs, a fixed-size
 * decode and a round trip over all 256 byte values.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zolva/base/hex.hpp"

namespace zolva::base {
namespace {

TEST(Hex, EncodesLowerCaseMostSignificantDigitFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, DecodesEitherCaseAndRejectsBadText) {
  struct Case {
    const char* text;
    // Empty text is a success with no bytes, which differs from nullopt, the result for text that
    // is refused.
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
      {"ABcd", std::vector<std::uint8_t>{0xab, 0xcd}},
      {"abc", std::nullopt},   // odd length
      {"0g", std::nullopt},    // not a digit
      {"zz", std::nullopt},
      {" 0a", std::nullopt},
      {"0x0a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_hex(c.text), c.bytes);
  }
}

// Four digits make two bytes, so "beef" fills an array of two, while an array of three or of one
// gives false.
TEST(Hex, DecodeIntoNeedsExactlyTheRightRoom) {
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(from_hex_into("beef", two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
  std::array<std::uint8_t, 3> three{};
  EXPECT_FALSE(from_hex_into("beef", three));
  std::array<std::uint8_t, 1> one{};
  EXPECT_FALSE(from_hex_into("beef", one));
}

TEST(Hex, RoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(from_hex(to_hex(all)), all);
}

}  // namespace
}  // namespace zolva::base
