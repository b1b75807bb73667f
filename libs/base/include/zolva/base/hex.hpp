// Hexadecimal text of byte strings: lower-case on output, either case on input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolva::base {

// Two lower-case digits per byte, most significant digit first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of digits into `out` (which must hold text.size() / 2 bytes); false when the
// length is odd or any character is not a hexadecimal digit.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

// Decodes a whole text; nothing when the length is odd or a character is not a digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace zolva::base
