// Decoder of one message type (chosen at build time by ZOLVA_FUZZ_MESSAGE): arbitrary bodies
// must decode or fail cleanly, and whatever decodes must survive a round trip unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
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

// A receiver reads the first control frame without building the manifest; it must accept exactly
// what the full decoder accepts (within the entry limit) and keep the very manifest bytes.
void check_received_offer(std::span<const std::uint8_t> body) {
  if constexpr (std::is_same_v<Message, zolva::core::ControlMsg>) {
    auto full = zolva::core::decode<zolva::core::ControlMsg>(body);
    auto received = zolva::core::decode_received_offer(std::vector<std::uint8_t>(body.begin(), body.end()));
    if (!received) {
      check(!full);
      return;
    }
    const auto* offer = std::get_if<zolva::core::ReceivedOffer>(&*received);
    if (!offer) {
      check(full && std::holds_alternative<zolva::core::ControlMsg::Done>(*full));
      return;
    }
    if (offer->entries_over_limit > 0) return;
    check(full.has_value());
    const auto& want = std::get<zolva::core::ControlMsg::Offer>(*full);
    check(offer->version == want.version && offer->id == want.id && offer->text == want.text);
    auto manifest = zolva::core::decode<zolva::core::Manifest>(offer->manifest());
    check(manifest.has_value() && *manifest == want.manifest);
    struct Count final : zolva::core::ManifestVisitor {
      std::size_t files = 0, dirs = 0;
      void file(std::string_view, std::uint64_t) override { ++files; }
      void dir(std::string_view) override { ++dirs; }
    } count;
    auto outline = zolva::core::walk_manifest(offer->manifest(), count);
    check(outline.has_value() && count.files == want.manifest.files.size() && count.dirs == want.manifest.dirs.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  check_received_offer(body);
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
