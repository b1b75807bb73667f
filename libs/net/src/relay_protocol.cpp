/*
 * Translates relay frames to and from bytes, and creates and checks the signature by which a
 * client proves its key. A frame is one type byte followed by a body with no length field, so the
 * transport must preserve message boundaries. encode() and decode() have to agree on each layout,
 * and decode() checks a body's size before reading it. For the proof, both sides build the same
 * message from the challenge and the TLS binding; one signs it and the other verifies it.
 */
#include "zolva/net/relay_protocol.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zolva::net::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

base::Result<Frame> protocol_error(std::string_view what) {
  return base::fail("protocol error: {}", what);
}

void put(Bytes& out, View bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Cuts an over-long reason back to kMaxReasonSize bytes without splitting a character.
std::string_view clip_reason(std::string_view reason) {
  if (reason.size() <= kMaxReasonSize) return reason;
  // `n` is the index of the first byte to be cut. If the limit were 10 and a three-byte character
  // began at index 9, the byte at 10 would be a continuation byte, so n moves back to 9 and the
  // whole character goes.
  std::size_t n = kMaxReasonSize;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xc0) == 0x80) --n;
  return reason.substr(0, n);
}

// `body` only reserves room so that the appends need not reallocate; callers still have to add the
// bytes.
Bytes with_type(FrameType t, std::size_t body) {
  Bytes out;
  out.reserve(1 + body);
  out.push_back(static_cast<std::uint8_t>(t));
  return out;
}

Bytes encode_text(FrameType t, std::string_view reason) {
  auto text = clip_reason(reason);
  Bytes out = with_type(t, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Copies the first N bytes without a check, so callers must have established that the body holds
// at least N.
template <std::size_t N>
std::array<std::uint8_t, N> take(View body) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), body.data(), N);
  return out;
}

// The length is checked before copying. It is the same limit that clip_reason() applies, so a
// reason encoded here is never too long to decode.
base::Result<std::string> decode_text(View body, std::string_view what) {
  if (body.size() > kMaxReasonSize) return base::fail("protocol error: {} reason too long", what);
  std::string text(body.begin(), body.end());
  if (!is_utf8(text)) return base::fail("protocol error: {} reason is not UTF-8", what);
  return text;
}

// Extra bytes are as wrong as missing ones, so a fixed-size frame has exactly one accepted length.
base::Result<void> exact(View body, std::size_t size, std::string_view what) {
  if (body.size() != size)
    return base::fail("protocol error: {} body of {} bytes, expected {}", what, body.size(), size);
  return base::ok();
}

}  // namespace

// Writes straight from the caller's span, which saves copying the payload into a SendDatagram
// first. The payload is not checked for being empty, although decode() refuses such a frame.
std::vector<std::uint8_t> encode_send_datagram(const KeyBytes& to, View payload) {
  Bytes out = with_type(FrameType::send_datagram, to.size() + payload.size());
  put(out, to);
  put(out, payload);
  return out;
}

std::vector<std::uint8_t> encode_datagram_from(const KeyBytes& from, View payload) {
  Bytes out = with_type(FrameType::datagram_from, from.size() + payload.size());
  put(out, from);
  put(out, payload);
  return out;
}

std::vector<std::uint8_t> encode(const Frame& frame) {
  // One overload per frame type and no catch-all: a type added to Frame without an encoder here
  // fails to compile.
  struct Encoder {
    Bytes operator()(const ServerChallenge& f) const {
      Bytes out = with_type(FrameType::server_challenge, 1 + kChallengeSize);
      out.push_back(f.version);
      put(out, f.challenge);
      return out;
    }
    Bytes operator()(const ClientProof& f) const {
      Bytes out = with_type(FrameType::client_proof, 1 + PublicKey::size + kSignatureSize);
      out.push_back(f.version);
      put(out, f.key.bytes());
      put(out, f.signature);
      return out;
    }
    Bytes operator()(const Accepted&) const { return with_type(FrameType::accepted, 0); }
    Bytes operator()(const Refused& f) const { return encode_text(FrameType::refused, f.reason); }
    Bytes operator()(const SendDatagram& f) const { return encode_send_datagram(f.to, f.payload); }
    Bytes operator()(const DatagramFrom& f) const { return encode_datagram_from(f.from, f.payload); }
    Bytes operator()(const PeerNotConnected& f) const {
      Bytes out = with_type(FrameType::peer_not_connected, f.key.size());
      put(out, f.key);
      return out;
    }
    Bytes operator()(const Ping& f) const {
      Bytes out = with_type(FrameType::ping, kTokenSize);
      put(out, f.token);
      return out;
    }
    Bytes operator()(const Pong& f) const {
      Bytes out = with_type(FrameType::pong, kTokenSize);
      put(out, f.token);
      return out;
    }
    Bytes operator()(const Close& f) const { return encode_text(FrameType::close, f.reason); }
  };
  return std::visit(Encoder{}, frame);
}

// The result owns copies of everything, so `bytes` may be reused once this returns. Any input is
// allowed; what does not fit a known layout comes back as an error.
base::Result<Frame> decode(View bytes) {
  if (bytes.empty()) return protocol_error("empty frame");
  const std::uint8_t type = bytes[0];
  const View body = bytes.subspan(1);
  switch (static_cast<FrameType>(type)) {
    case FrameType::server_challenge: {
      if (auto r = exact(body, 1 + kChallengeSize, "ServerChallenge"); !r) return base::fail(std::move(r.error()));
      // Accepts the whole readable range, so that callers can report an old version by number. The
      // stricter demand for the current version is made by verify_proof() and by the client's
      // handshake.
      if (body[0] < kOldestReadableVersion || body[0] > kProtocolVersion)
        return base::fail("protocol error: unsupported relay protocol version {}", body[0]);
      return Frame{ServerChallenge{take<kChallengeSize>(body.subspan(1)), body[0]}};
    }
    case FrameType::client_proof: {
      if (auto r = exact(body, 1 + PublicKey::size + kSignatureSize, "ClientProof"); !r) return base::fail(std::move(r.error()));
      if (body[0] < kOldestReadableVersion || body[0] > kProtocolVersion)
        return base::fail("protocol error: unsupported relay protocol version {}", body[0]);
      // A ClientProof carries a checked PublicKey, so bytes that are no valid key fail here,
      // before any signature is looked at.
      auto key = PublicKey::from_bytes(body.subspan(1, PublicKey::size));
      if (!key) return base::fail(std::move(key.error()).context("protocol error: ClientProof key"));
      return Frame{ClientProof{*key, take<kSignatureSize>(body.subspan(1 + PublicKey::size)), body[0]}};
    }
    case FrameType::accepted: {
      if (auto r = exact(body, 0, "Accepted"); !r) return base::fail(std::move(r.error()));
      return Frame{Accepted{}};
    }
    case FrameType::refused: {
      auto text = decode_text(body, "Refused");
      if (!text) return base::fail(std::move(text.error()));
      return Frame{Refused{std::move(*text)}};
    }
    case FrameType::send_datagram:
    case FrameType::datagram_from: {
      const bool send = static_cast<FrameType>(type) == FrameType::send_datagram;
      // The key must be followed by at least one byte of payload. The message reports the size of
      // the whole frame, type byte included.
      if (body.size() < PublicKey::size + 1)
        return base::fail("protocol error: {} of {} bytes has no payload",
                          send ? "SendDatagram" : "DatagramFrom", bytes.size());
      // The key stays raw bytes here; the client's reader checks it through its cache, so the cost
      // is not paid for each packet.
      auto key = take<PublicKey::size>(body);
      Bytes payload(body.begin() + PublicKey::size, body.end());
      if (send) return Frame{SendDatagram{key, std::move(payload)}};
      return Frame{DatagramFrom{key, std::move(payload)}};
    }
    case FrameType::peer_not_connected: {
      if (auto r = exact(body, PublicKey::size, "PeerNotConnected"); !r) return base::fail(std::move(r.error()));
      return Frame{PeerNotConnected{take<PublicKey::size>(body)}};
    }
    case FrameType::ping: {
      if (auto r = exact(body, kTokenSize, "Ping"); !r) return base::fail(std::move(r.error()));
      return Frame{Ping{take<kTokenSize>(body)}};
    }
    case FrameType::pong: {
      if (auto r = exact(body, kTokenSize, "Pong"); !r) return base::fail(std::move(r.error()));
      return Frame{Pong{take<kTokenSize>(body)}};
    }
    case FrameType::close: {
      auto text = decode_text(body, "Close");
      if (!text) return base::fail(std::move(text.error()));
      return Frame{Close{std::move(*text)}};
    }
  }
  // The switch has no default, so an unknown type byte ends up here.
  return base::fail("protocol error: unknown frame type 0x{:02x}", type);
}

// Signer and verifier must produce identical bytes, so a change to the order or the label
// invalidates proofs between differing builds. The label keeps a signature made for this purpose
// from passing as one over other data.
std::vector<std::uint8_t> proof_message(const Challenge& challenge, View binding) {
  Bytes msg(kProofLabel.begin(), kProofLabel.end());
  put(msg, challenge);
  // The length byte sets the binding apart from what precedes it; a plain connection has a zero
  // here and nothing after it.
  msg.push_back(static_cast<std::uint8_t>(binding.size()));
  put(msg, binding.first(std::min<std::size_t>(binding.size(), 255)));
  return msg;
}

ClientProof make_proof(const SecretKey& key, const Challenge& challenge, View binding) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // libsodium signs with an expanded secret key, which is derived again from the seed for each
  // proof and lives only on this stack frame.
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.seed().data());
  auto msg = proof_message(challenge, binding);
  ClientProof proof{key.public_key(), {}};
  crypto_sign_detached(proof.signature.data(), nullptr, msg.data(), msg.size(), sk.data());
  // sodium_memzero is not optimised away, as a plain memset of a dying array could be.
  sodium_memzero(sk.data(), sk.size());
  return proof;
}

// The challenge and binding must be the verifier's own values for this connection, not anything
// the client sent; otherwise an old proof would pass again.
bool verify_proof(const ClientProof& proof, const Challenge& challenge, View binding) {
  // An older proof signed the challenge alone, which any relay it was shown to could replay.
  if (proof.version != kProtocolVersion) return false;
  auto msg = proof_message(challenge, binding);
  return crypto_sign_verify_detached(proof.signature.data(), msg.data(), msg.size(),
                                     proof.key.bytes().data()) == 0;
}

// Both ends of one TLS session derive the same value, and another session gives a different one.
// The handshake must be complete first, which is why the client calls this only after
// async_handshake. A null handle is reported as an error.
base::Result<std::array<std::uint8_t, kTlsBindingSize>> tls_binding(ssl_st* ssl) {
  std::array<std::uint8_t, kTlsBindingSize> out{};
  if (!ssl || SSL_export_keying_material(ssl, out.data(), out.size(), kTlsExporterLabel.data(),
                                         kTlsExporterLabel.size(), nullptr, 0, 0) != 1)
    return base::fail("no TLS exporter value for the relay proof");
  return out;
}

Challenge new_challenge() {
  // sodium_init() may be called repeatedly: it returns 1 when already initialised, and only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no randomness source: nothing can work safely
  Challenge c;
  randombytes_buf(c.data(), c.size());
  return c;
}

// Takes the raw byte rather than a FrameType, so error messages can also name a type that is not
// known.
std::string_view frame_name(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::server_challenge: return "ServerChallenge";
    case FrameType::client_proof: return "ClientProof";
    case FrameType::accepted: return "Accepted";
    case FrameType::refused: return "Refused";
    case FrameType::send_datagram: return "SendDatagram";
    case FrameType::datagram_from: return "DatagramFrom";
    case FrameType::peer_not_connected: return "PeerNotConnected";
    case FrameType::ping: return "Ping";
    case FrameType::pong: return "Pong";
    case FrameType::close: return "Close";
  }
  return "unknown";
}

// Checks strictly, one character at a time. For the bytes E2 82 AC the lead byte gives length 3
// and the value 2, which grows to 0x82 and then to 0x20AC. Empty text is valid.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      // A continuation byte with no lead before it, or a lead byte of 0xf8 and above.
      return false;
    }
    // Must come before the loop, which would otherwise read past the end when the last character
    // is cut short.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3fu);
    }
    // Smallest value that needs each length, indexed by `len`. It rejects overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 that two bytes require. The other tests exclude surrogates
    // and values beyond Unicode's range.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += len;
  }
  return true;
}

}  // namespace zolva::net::relay
