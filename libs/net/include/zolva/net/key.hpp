// Node identity keys: an Ed25519 secret key (its 32-byte seed) and the public key that names a
// node on the network. A public key's text form is 64 lower-case hex characters; parsing also
// takes RFC 4648 base32 (either case, with or without padding), which other records may carry.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zolva/base/error.hpp"

namespace zolva::net {

class PublicKey {
 public:
  static constexpr std::size_t size = 32;

  // The bytes must encode a valid Ed25519 point; anything else is refused.
  static base::Result<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);
  // Hex (64 characters) or base32 (52 characters, 56 with padding) text.
  static base::Result<PublicKey> parse(std::string_view text);

  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
  std::string to_hex() const;
  // A short prefix for log lines.
  std::string short_hex() const;

  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  PublicKey() = default;
  std::array<std::uint8_t, size> bytes_{};
  friend class SecretKey;
};

class SecretKey {
 public:
  static constexpr std::size_t size = 32;

  static SecretKey generate();
  static SecretKey from_bytes(const std::array<std::uint8_t, size>& seed);
  static base::Result<SecretKey> from_bytes(std::span<const std::uint8_t> seed);

  const std::array<std::uint8_t, size>& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

 private:
  SecretKey() = default;
  std::array<std::uint8_t, size> seed_{};
  PublicKey public_;
};

}  // namespace zolva::net

template <>
struct std::hash<zolva::net::PublicKey> {
  std::size_t operator()(const zolva::net::PublicKey& k) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= zolva::net::PublicKey::size);
    __builtin_memcpy(&h, k.bytes().data(), sizeof(h));
    return h;
  }
};

template <>
struct fmt::formatter<zolva::net::PublicKey> : fmt::formatter<std::string_view> {
  auto format(const zolva::net::PublicKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_hex(), ctx);
  }
};
