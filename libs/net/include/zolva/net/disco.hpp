// Disco messages: the small sealed messages two nodes exchange to find and keep a direct path
// (over UDP, and through the relay while no direct path exists).
//
// Packet layout:
//   magic (6 bytes: "ZOLVA" 0xd5) | sender public key (32) | nonce (24) | box
// where box is libsodium crypto_box (X25519 + XSalsa20-Poly1305) of the message, from the
// sender's key to the receiver's key, both converted from Ed25519 to X25519. Only the holder of
// the sender's secret key can make a box that opens with the sender's public key, and only the
// receiver can read it, so a forged, altered or misdirected packet fails to open.
//
// Message (the plaintext inside the box):
//   version (1 byte, = 1) | type (1 byte) | body
//   0x01 Ping         tx id (12)
//   0x02 Pong         tx id (12) | the address the ping was seen from
//   0x03 CallMeMaybe  0..32 addresses: the sender's candidate addresses
// An address is: family (1 byte, 4 or 6) | address (4 or 16 bytes) | port (2 bytes, big-endian).
// Nothing may follow the last field.
//
// The first byte 'Z' (0x5a) has QUIC's fixed bit set, so a short-header QUIC packet could start
// with the same byte; the full six-byte magic tells them apart (a QUIC packet that happened to
// carry it would fail to open and be dropped, which QUIC recovers from like any loss).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net::disco {

inline constexpr std::array<std::uint8_t, 6> kMagic{'Z', 'O', 'L', 'V', 'A', 0xd5};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kHeaderSize = kMagic.size() + PublicKey::size + kNonceSize;
inline constexpr std::size_t kMaxCandidates = 32;

using TxId = std::array<std::uint8_t, 12>;

struct Ping {
  TxId tx_id{};
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  TxId tx_id{};
  IpAddr observed;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct CallMeMaybe {
  std::vector<IpAddr> candidates;
  friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
};

using Message = std::variant<Ping, Pong, CallMeMaybe>;

TxId new_tx_id();

// Whether the packet starts with the disco magic and is long enough to hold a box.
bool looks_like_disco(std::span<const std::uint8_t> packet);

// The plaintext of a message, and its strict reading.
base::Result<std::vector<std::uint8_t>> encode_message(const Message& message);
base::Result<Message> decode_message(std::span<const std::uint8_t> plaintext);

// A packet from `self` to `to`. Fails for more than kMaxCandidates candidates or a key that
// has no X25519 form.
base::Result<std::vector<std::uint8_t>> seal(const SecretKey& self, const PublicKey& to,
                                             const Message& message);

struct Opened {
  PublicKey from;
  Message message;
};
// Opens a packet sent to `self`; fails for anything not made by the claimed sender's key for
// this receiver, or not a well-formed message.
base::Result<Opened> open(const SecretKey& self, std::span<const std::uint8_t> packet);

// The claimed sender of a packet that looks like disco (not yet authenticated).
base::Result<PublicKey> claimed_sender(std::span<const std::uint8_t> packet);
// The sender's key bytes as they stand in the packet, unchecked: enough to look the sender up
// (and to decide whether to spend any work on the packet) before any cryptography.
std::span<const std::uint8_t, PublicKey::size> sender_bytes(std::span<const std::uint8_t> packet);

// The same as seal and open with the work that depends only on the two keys done once: a node's
// own X25519 secret, and the shared key it has with one peer. Opening a packet is then a
// single authenticated decryption, with no curve arithmetic.
class OwnBoxKey {
 public:
  explicit OwnBoxKey(const SecretKey& self);
  ~OwnBoxKey();
  OwnBoxKey(const OwnBoxKey&) = delete;
  OwnBoxKey& operator=(const OwnBoxKey&) = delete;
  const PublicKey& public_key() const { return public_; }

 private:
  friend class SharedBoxKey;
  std::array<std::uint8_t, 32> secret_{};
  PublicKey public_;
};

class SharedBoxKey {
 public:
  // Fails for a peer key that has no X25519 form.
  static base::Result<SharedBoxKey> make(const OwnBoxKey& self, const PublicKey& peer);
  ~SharedBoxKey();
  SharedBoxKey(const SharedBoxKey&);
  SharedBoxKey& operator=(const SharedBoxKey&);

  base::Result<std::vector<std::uint8_t>> seal(const Message& message) const;
  // `packet` must be from `peer()`; fails for anything that peer did not make for us.
  base::Result<Message> open(std::span<const std::uint8_t> packet) const;
  const PublicKey& peer() const { return peer_; }

 private:
  SharedBoxKey(PublicKey self, PublicKey peer) : self_(self), peer_(peer) {}
  std::array<std::uint8_t, 32> key_{};
  PublicKey self_;
  PublicKey peer_;
};

}  // namespace zolva::net::disco
