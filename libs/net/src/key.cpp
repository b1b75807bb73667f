/*
 * Turns key bytes and text into Ed25519 keys and back, using libsodium. Public key text is decoded
 * first and then goes through the same length and point check as raw bytes. A secret key is kept
 * as its 32-byte seed plus the public key derived from it, and temporary copies of the seed are
 * wiped here. Functions that need libsodium set up call sodium_ready() first.
 */
#include "zolva/net/key.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "zolva/base/hex.hpp"

namespace zolva::net {
namespace {

// call_once makes concurrent first callers wait until setup is done. sodium_init() returns 1 when
// it already ran elsewhere, so only a negative result is fatal.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness source: nothing can work safely
  });
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// RFC 4648 base32 of exactly 32 bytes: 52 symbols, optionally followed by "====". The four
// bits left over after the last byte must be zero, so each key has one text only.
bool from_base32_key(std::string_view text, std::array<std::uint8_t, 32>& out) {
  if (text.size() == 56) {
    if (text.substr(52) != "====") return false;
    text = text.substr(0, 52);
  }
  if (text.size() != 52) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    int v = base32_value(c);
    if (v < 0) return false;
    // Old high bits simply shift out of acc; only the low `bits` bits are still pending. After two
    // symbols bits is 10, so one byte is written and 2 bits stay.
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>((acc >> bits) & 0xff);
    }
  }
  // 52 symbols carry 260 bits: 32 bytes and 4 spare bits.
  return n == 32 && bits == 4 && (acc & 0xf) == 0;
}

}  // namespace

base::Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  sodium_ready();
  if (bytes.size() != size) return base::fail("invalid public key: expected 32 bytes, got {}", bytes.size());
  // Having 32 bytes is not enough: libsodium also refuses non-canonical encodings and points of
  // small order.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return base::fail("invalid public key: not an Ed25519 point");
  PublicKey k;
  std::memcpy(k.bytes_.data(), bytes.data(), size);
  return k;
}

base::Result<PublicKey> PublicKey::parse(std::string_view text) {
  std::array<std::uint8_t, size> raw{};
  // The length alone picks the format, so hex digits that are also base32 symbols cause no
  // ambiguity.
  if (text.size() == 64) {
    if (!base::from_hex_into(text, raw)) return base::fail("invalid public key: not hexadecimal");
  } else if (text.size() == 52 || text.size() == 56) {
    if (!from_base32_key(text, raw)) return base::fail("invalid public key: not base32");
  } else {
    return base::fail("invalid public key: unexpected length {}", text.size());
  }
  return from_bytes(raw);
}

std::string PublicKey::to_hex() const { return base::to_hex(bytes_); }

std::string PublicKey::short_hex() const {
  // Five bytes give ten hex digits, a label for display rather than a unique identifier.
  return base::to_hex(std::span<const std::uint8_t>(bytes_).first(5));
}

SecretKey SecretKey::generate() {
  sodium_ready();
  std::array<std::uint8_t, size> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey k = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

SecretKey SecretKey::from_bytes(const std::array<std::uint8_t, size>& seed) {
  sodium_ready();
  SecretKey k;
  k.seed_ = seed;
  // libsodium's expanded key repeats the seed, so it is wiped once the public key has been
  // derived.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(k.public_.bytes_.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return k;
}

base::Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> seed) {
  if (seed.size() != size) return base::fail("invalid secret key: expected 32 bytes, got {}", seed.size());
  std::array<std::uint8_t, size> s;
  std::memcpy(s.data(), seed.data(), size);
  // Passing the array picks the overload that cannot fail; the span overload would call itself.
  SecretKey k = from_bytes(s);
  sodium_memzero(s.data(), s.size());
  return k;
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

}  // namespace zolva::net
