// The node's identity: an Ed25519 secret key kept as 64 lower-case hex characters in
// "identity.key" in the application data folder. Created once on the first start and read back
// on every later one, so the device keeps its endpoint id for its whole life.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "zolva/base/error.hpp"

namespace zolva::core {

struct Identity {
  std::filesystem::path path;              // the key file
  std::array<std::uint8_t, 32> secret_key;  // the Ed25519 seed

  // Creates `dir` when missing, then reads its "identity.key", or makes a new key there when the
  // file cannot be looked at. A malformed file is reported, never replaced.
  static base::Result<Identity> load_or_create(const std::filesystem::path& dir);

  // The Ed25519 public key derived from the secret key: the node's endpoint id.
  std::array<std::uint8_t, 32> public_key() const;
  std::string public_key_hex() const;
};

}  // namespace zolva::core
