#include "zolva/core/util.hpp"

#include <span>

#include "zolva/base/hex.hpp"

namespace zolva::core::util {

namespace {

struct Step {
  bool valid;        // the bytes form one whole, well-formed character
  std::size_t size;  // bytes taken: the character, or the maximal ill-formed subsequence
};

// Reads one character at `at`. An ill-formed sequence takes the longest prefix that could still
// have begun a valid character (at least one byte), so replacing each such prefix by one U+FFFD
// gives the result every careful decoder agrees on.
Step step(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {true, 1};
  int more = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1;
  } else if (b == 0xE0) {
    more = 2, lo = 0xA0;  // shorter forms of U+0000..U+07FF are overlong
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    more = 2;
  } else if (b == 0xED) {
    more = 2, hi = 0x9F;  // U+D800..U+DFFF are surrogates, not characters
  } else if (b == 0xF0) {
    more = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    more = 3;
  } else if (b == 0xF4) {
    more = 3, hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {false, 1};
  }
  std::size_t i = at + 1;
  for (int k = 0; k < more; ++k, ++i) {
    if (i >= s.size()) return {false, i - at};
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) return {false, i - at};
  }
  return {true, i - at};
}

}  // namespace

std::string hex16(const std::array<std::uint8_t, 16>& id) { return base::to_hex(id); }

std::optional<std::array<std::uint8_t, 16>> parse_hex16(std::string_view text) {
  // Counting bytes is enough: 32 bytes of ASCII hex digits are 32 characters, and any
  // non-ASCII byte fails the digit check anyway.
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  if (!base::from_hex_into(text, out)) return std::nullopt;
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (!st.valid) return false;
    i += st.size;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.size));
    } else {
      out.append(replacement);
    }
    i += st.size;
  }
  return out;
}

}  // namespace zolva::core::util
