// Disco messages. The plaintext decoder must accept or reject any bytes cleanly, and, being
// strict, re-encode what it accepts to exactly those bytes; a message sealed from one fixed key
// to another opens to the same message, and to nobody else. Random packets, with or without a
// real sender key in front, never open.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zolva/net/disco.hpp"

namespace {

namespace disco = zolva::net::disco;
using zolva::net::SecretKey;

void check(bool ok) {
  if (!ok) std::abort();
}

const SecretKey& key_of(std::uint8_t fill) {
  static const SecretKey a = SecretKey::from_bytes(std::array<std::uint8_t, 32>{1, 2, 3});
  static const SecretKey b = SecretKey::from_bytes(std::array<std::uint8_t, 32>{4, 5, 6});
  return fill == 0 ? a : b;
}

void check_plaintext(std::span<const std::uint8_t> input) {
  auto decoded = disco::decode_message(input);
  if (!decoded) {
    check(!decoded.error().message().empty());
    return;
  }
  auto encoded = disco::encode_message(*decoded);
  check(encoded.has_value());
  check(std::equal(encoded->begin(), encoded->end(), input.begin(), input.end()));

  const SecretKey& a = key_of(0);
  const SecretKey& b = key_of(1);
  auto sealed = disco::seal(a, b.public_key(), *decoded);
  check(sealed.has_value() && disco::looks_like_disco(*sealed));
  auto sender = disco::claimed_sender(*sealed);
  check(sender.has_value() && *sender == a.public_key());
  auto opened = disco::open(b, *sealed);
  check(opened.has_value() && opened->from == a.public_key() && opened->message == *decoded);
  check(!disco::open(a, *sealed));  // not for the sender

  // One flipped bit anywhere after the magic, sender key and nonce included, fails to open.
  const std::size_t at = disco::kMagic.size() + input.size() * 131 % (sealed->size() - disco::kMagic.size());
  auto damaged = *sealed;
  damaged[at] ^= static_cast<std::uint8_t>(1u << (input.size() % 8));
  check(!disco::open(b, damaged));
}

void check_packet(std::span<const std::uint8_t> input) {
  const SecretKey& b = key_of(1);
  check(!disco::open(b, input));
  // The same bytes behind a real sender's header reach the box itself.
  std::vector<std::uint8_t> packet(disco::kMagic.begin(), disco::kMagic.end());
  const auto& from = key_of(0).public_key().bytes();
  packet.insert(packet.end(), from.begin(), from.end());
  packet.insert(packet.end(), input.begin(), input.end());
  check(!disco::open(b, packet));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_plaintext(input);
  check_packet(input);
  return 0;
}
