// Small helpers shared by both sides of a transfer: the transfer id as text and back, and text
// from bytes that may not be UTF-8 (file names, paths in messages).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolva::core::util {

// A 16-byte transfer id as 32 lower-case hex characters, most significant digit first.
std::string hex16(const std::array<std::uint8_t, 16>& id);

// Exactly 32 hex digits (either case) back to the 16 bytes; nothing for any other length or any
// character that is not an ASCII hex digit.
std::optional<std::array<std::uint8_t, 16>> parse_hex16(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zolva::core::util

namespace zolva::core {
using util::hex16;
using util::parse_hex16;
}  // namespace zolva::core
