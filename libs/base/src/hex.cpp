/*
 * Converts bytes to lower-case hex text and back, refusing malformed text instead of guessing.
 */
#include "zolva/base/hex.hpp"

namespace zolva::base {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  // The caller sizes the output exactly: 6 characters need 3 bytes.
  if (text.size() % 2 != 0 || out.size() != text.size() / 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    // Bytes before the bad digit are already written, so the output is meaningless after false.
    if (hi < 0 || lo < 0) return false;
    // For "4f", 4 << 4 | 15 gives 79.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace zolva::base
