#include "text.hpp"

#include <cstdint>

namespace zolva::app {
namespace {

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes the UTF-8 character at `i`; sets `len` to its byte count. Invalid bytes count as one
// byte that is not a space, so a malformed name is kept as it is.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xc0) == 0x80 ? (c & 0x3f) : -1;
  };
  len = 1;
  if (b < 0x80) return b;
  if ((b & 0xe0) == 0xc0) {
    const int c1 = cont(1);
    if (c1 < 0) return 0xfffd;
    len = 2;
    return static_cast<char32_t>(((b & 0x1f) << 6) | c1);
  }
  if ((b & 0xf0) == 0xe0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xfffd;
    len = 3;
    return static_cast<char32_t>(((b & 0x0f) << 12) | (c1 << 6) | c2);
  }
  return 0xfffd;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // From the end: find the last character that is not a space by walking forward, which keeps
  // the decoding simple and is cheap for names.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 0;
    const bool space = is_space(decode_at(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace zolva::app
