// Decoder of one message type (chosen at build time by ZOLVA_FUZZ_MESSAGE): arbitrary bodies
// must decode or fail cleanly, and whatever decodes must survive a round trip unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <vector>

#include "zolva/core/protocol.hpp"

#ifndef ZOLVA_FUZZ_MESSAGE
#error "ZOLVA_FUZZ_MESSAGE must name the message type"
#endif

namespace {

using Message = zolva::core::ZOLVA_FUZZ_MESSAGE;

void check(bool ok) {
  if (!ok) std::abort();
}

// A framed message is its body behind a 4-byte big-endian length (the manifest is never framed
// on its own).
template <class T>
void check_frame(const T& msg, const std::vector<std::uint8_t>& encoded) {
  if constexpr (!std::is_same_v<T, zolva::core::Manifest>) {
    const auto framed = zolva::core::frame(msg);
    check(framed.size() == encoded.size() + 4);
    const std::size_t n = encoded.size();
    check(framed[0] == static_cast<std::uint8_t>(n >> 24) && framed[1] == static_cast<std::uint8_t>(n >> 16) &&
          framed[2] == static_cast<std::uint8_t>(n >> 8) && framed[3] == static_cast<std::uint8_t>(n));
    check(std::equal(encoded.begin(), encoded.end(), framed.begin() + 4));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  auto decoded = zolva::core::decode<Message>(body);
  if (!decoded) {
    check(!decoded.error().message().empty());
    return 0;
  }

  // The encoder writes the shortest forms, and the decoder ignores trailing bytes, so the
  // canonical encoding is never longer than what was decoded.
  const auto encoded = zolva::core::encode(*decoded);
  check(encoded.size() <= size);

  auto again = zolva::core::decode<Message>(encoded);
  check(again.has_value());
  check(*again == *decoded);
  check(zolva::core::encode(*again) == encoded);

  check_frame(*decoded, encoded);
  return 0;
}
