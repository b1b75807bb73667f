// Checking minisign signatures (Ed25519 through libsodium): both the prehashed form ("ED": the
// signature covers the BLAKE2b-512 hash of the file) and the legacy one ("Ed": the file itself),
// the key id, and the global signature over the trusted comment. Anything else is refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zolva/base/error.hpp"

namespace zolva::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
  // Parses a public key: the base64 text of a whole minisign public-key file (two lines, as
  // update configurations carry it, 152 characters), the file's text itself, or its one base64
  // key line ("RW...").
  static base::Result<PublicKey> parse(std::string_view text);
};

struct Verified {
  std::string trusted_comment;
};

// Verifies `data` against `signature`: a minisign signature file's text, or the base64 of that
// text (as update feeds carry it). Fails with a clear text for a malformed signature, an unknown
// algorithm, another key's id, a bad signature or a tampered trusted comment.
base::Result<Verified> verify(const PublicKey& key, std::string_view signature,
                              std::span<const std::uint8_t> data);

}  // namespace zolva::shell::minisign
