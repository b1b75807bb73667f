// The relay protocol: how a node talks to a relay server over one WebSocket connection.
//
// A client opens a WebSocket (HTTP/1.1 upgrade; TLS for wss://, plain TCP for ws:// on local
// set-ups) at the relay's URL. Every WebSocket message is binary and holds exactly one frame; a
// text message, or a frame that does not decode, is a protocol error that ends the connection.
// A frame is one type byte followed by a body whose layout the type fixes; there is no length
// field inside a frame, because the WebSocket message already delimits it. Keys are the raw
// 32 bytes of an Ed25519 public key, signatures the 64 bytes of an Ed25519 signature.
//
//   type  name                 direction  body
//   0x01  ServerChallenge      S -> C     version (1 byte, = 2) | challenge (32 random bytes)
//   0x02  ClientProof          C -> S     version (1 byte, = 2) | public key (32) | signature (64)
//   0x03  Accepted             S -> C     (empty)
//   0x04  Refused              S -> C     reason (UTF-8, 0..256 bytes)
//   0x05  SendDatagram         C -> S     destination key (32) | payload (1 or more bytes)
//   0x06  DatagramFrom         S -> C     source key (32) | payload (1 or more bytes)
//   0x07  PeerNotConnected     S -> C     key (32) of a destination that has no connection
//   0x08  Ping                 both ways  token (8 bytes, chosen by the sender)
//   0x09  Pong                 both ways  token (8 bytes, copied from the Ping)
//   0x0a  Close                both ways  reason (UTF-8, 0..256 bytes)
//
// Handshake: on upgrade the server sends ServerChallenge with a fresh random challenge. The
// client answers ClientProof: its public key and the Ed25519 signature, by that key, of
//   "zolva-relay-proof-v2" (20 bytes, no terminator) | challenge (32 bytes)
//   | binding length (1 byte) | binding
// so that a signature made for this purpose can never pass for one made for another. Over TLS
// the binding is the connection's TLS exporter value (RFC 8446 section 7.5, label
// "EXPORTER-zolva-relay-proof", no context, 32 bytes), which only this TLS connection between
// this client and this relay has: a relay the node visits cannot pass the node's answer to its
// own challenge on to another relay and be let in there as the node. Over plain WebSocket
// (local set-ups, where anyone on the path can take the connection over anyway) the binding is
// empty. The server checks the signature and answers Accepted, or Refused with a reason and
// closes. Until Accepted the client sends nothing else and the server relays nothing to it.
// Version 1 frames (the same layout, whose proof signed "zolva-relay-proof-v1" and the
// challenge alone) still decode, so that either side can say what the other speaks; a version 1
// proof is refused.
//
// After Accepted: SendDatagram asks the server to pass the payload to the client holding the
// destination key; that client receives it as DatagramFrom with the sender's key (which the
// server proved in the handshake, so it cannot be forged by another client). When the
// destination has no connection the server drops the datagram and answers PeerNotConnected
// (rate-limited per destination). Ping is answered by Pong with the same token; the client uses
// this to measure latency and to notice a dead connection. Only datagrams, and the client's
// answers to the server's own pings, keep a connection from the server's idle time-out (a client
// can answer only if it reads what was sent before). Close says why a side is leaving (client shutting down, a
// newer connection for the same key replaced this one, the server shutting down, a limit was
// broken); the WebSocket close handshake follows it.
//
// Limits and endings: a frame larger than the relay's limit (64 KiB by default) closes the
// connection, and so does any frame that does not decode; both sides send Close before the
// WebSocket close (status 1000 from a leaving client, 1001 from the relay when it replaces or
// drops a client or shuts down, 1008 after Refused). A plain HTTP request without the upgrade
// gets "426 Upgrade Required". The relay throttles a client that sends faster than its rate by
// reading from it more slowly, and drops datagrams for a client whose queue is full.
//
// Decoding is strict: an unknown type, a wrong version, a body too short or too long, a key
// that is not a valid point (in ClientProof), an empty payload, or a reason that is too long
// or not UTF-8 is an error, never a crash. Datagram keys are taken as raw bytes: checking the
// curve point on every packet would cost more than forwarding it, and a key that is not a
// point can simply never be connected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/net/key.hpp"

struct ssl_st;  // OpenSSL's SSL

namespace zolva::net::relay {

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::uint8_t kOldestReadableVersion = 1;
inline constexpr std::string_view kProofLabel = "zolva-relay-proof-v2";
inline constexpr std::string_view kTlsExporterLabel = "EXPORTER-zolva-relay-proof";
inline constexpr std::size_t kTlsBindingSize = 32;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kTokenSize = 8;
inline constexpr std::size_t kMaxReasonSize = 256;
// Bytes a datagram frame adds to its payload (type byte and key).
inline constexpr std::size_t kDatagramOverhead = 1 + PublicKey::size;

enum class FrameType : std::uint8_t {
  server_challenge = 0x01,
  client_proof = 0x02,
  accepted = 0x03,
  refused = 0x04,
  send_datagram = 0x05,
  datagram_from = 0x06,
  peer_not_connected = 0x07,
  ping = 0x08,
  pong = 0x09,
  close = 0x0a,
};

// A key as it travels in datagram frames: 32 bytes, not checked to be a curve point.
using KeyBytes = std::array<std::uint8_t, PublicKey::size>;
using Challenge = std::array<std::uint8_t, kChallengeSize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Token = std::array<std::uint8_t, kTokenSize>;

struct ServerChallenge {
  Challenge challenge{};
  std::uint8_t version = kProtocolVersion;
  friend bool operator==(const ServerChallenge&, const ServerChallenge&) = default;
};
struct ClientProof {
  PublicKey key;
  Signature signature{};
  std::uint8_t version = kProtocolVersion;
  friend bool operator==(const ClientProof&, const ClientProof&) = default;
};
struct Accepted {
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct SendDatagram {
  KeyBytes to{};
  std::vector<std::uint8_t> payload;
  friend bool operator==(const SendDatagram&, const SendDatagram&) = default;
};
struct DatagramFrom {
  KeyBytes from{};
  std::vector<std::uint8_t> payload;
  friend bool operator==(const DatagramFrom&, const DatagramFrom&) = default;
};
struct PeerNotConnected {
  KeyBytes key{};
  friend bool operator==(const PeerNotConnected&, const PeerNotConnected&) = default;
};
struct Ping {
  Token token{};
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  Token token{};
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};

using Frame = std::variant<ServerChallenge, ClientProof, Accepted, Refused, SendDatagram,
                           DatagramFrom, PeerNotConnected, Ping, Pong, Close>;

// The frame's bytes (one WebSocket message). A reason longer than kMaxReasonSize is cut at a
// character boundary, so that what is sent always decodes.
std::vector<std::uint8_t> encode(const Frame& frame);
// Reads one whole WebSocket message as a frame; any deviation from the layout above fails with
// "protocol error: ..." and nothing else happens.
base::Result<Frame> decode(std::span<const std::uint8_t> bytes);

// The datagram frames without an intermediate payload vector (the forwarding path).
std::vector<std::uint8_t> encode_send_datagram(const KeyBytes& to, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_datagram_from(const KeyBytes& from, std::span<const std::uint8_t> payload);

// What the client signs: kProofLabel, the challenge and the connection's binding (above).
std::vector<std::uint8_t> proof_message(const Challenge& challenge,
                                        std::span<const std::uint8_t> binding = {});
ClientProof make_proof(const SecretKey& key, const Challenge& challenge,
                       std::span<const std::uint8_t> binding = {});
// False for a proof of another version, key, challenge or binding.
bool verify_proof(const ClientProof& proof, const Challenge& challenge,
                  std::span<const std::uint8_t> binding = {});

// The binding of a TLS connection (either side's OpenSSL handle, once its handshake is done).
base::Result<std::array<std::uint8_t, kTlsBindingSize>> tls_binding(ssl_st* ssl);

// A fresh random challenge.
Challenge new_challenge();

// The human name of a frame type for log lines ("SendDatagram", ...), "unknown" otherwise.
std::string_view frame_name(std::uint8_t type);

inline KeyBytes key_bytes(const PublicKey& k) { return k.bytes(); }

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view text);

// For hash maps keyed by KeyBytes.
struct KeyBytesHash {
  std::size_t operator()(const KeyBytes& k) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= sizeof(KeyBytes));
    __builtin_memcpy(&h, k.data(), sizeof(h));
    return h;
  }
};

}  // namespace zolva::net::relay

