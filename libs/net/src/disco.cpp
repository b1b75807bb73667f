/*
 * Turns disco messages into bytes and seals them with libsodium in a box between two Ed25519
 * identities, and does the reverse for packets received. A packet is the magic, the sender's
 * public key in clear, a random nonce and then the box, whose plaintext is a version byte, a type
 * byte and the body. The free functions seal and open derive the key material on each call, while
 * OwnBoxKey and SharedBoxKey derive it once and keep it for many packets. Both ways share
 * encode_message, decode_message and the packet layout, so what one seals the other can open.
 */
#include "zolva/net/disco.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zolva::net::disco {
namespace {

namespace asio = boost::asio;
using View = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// These values go on the wire, so changing one stops peers built with the old value from
// understanding the message.
constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kPong = 0x02;
constexpr std::uint8_t kCallMeMaybe = 0x03;
constexpr std::uint8_t kFamily4 = 4;
constexpr std::uint8_t kFamily6 = 6;

// sodium_init may be called repeatedly: it returns 1 when the library is already set up, and only
// a negative result is a failure. The functions that begin work with libsodium can therefore each
// call this first.
void ready() {
  if (sodium_init() < 0) std::abort();  // no randomness source: nothing can work safely
}

// Writes a family byte, the raw address and the port in network byte order: 7 bytes for IPv4, 19
// for IPv6. Port 8080 (0x1F90) goes out as 0x1F, 0x90. read_addr is the exact inverse, so the two
// must change together.
void put_addr(Bytes& out, const IpAddr& ep) {
  const auto a = ep.address();
  if (a.is_v4()) {
    out.push_back(kFamily4);
    const auto b = a.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kFamily6);
    const auto b = a.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(ep.port()));
}

// Reads one address at `at`, moving `at` past it.
base::Result<IpAddr> read_addr(View b, std::size_t& at) {
  if (at >= b.size()) return base::fail("disco address missing");
  const std::uint8_t family = b[at];
  // A length of 0 marks an unknown family. Its size can't be known, so nothing after it could be
  // parsed either.
  const std::size_t len = family == kFamily4 ? 4 : family == kFamily6 ? 16 : 0;
  if (len == 0) return base::fail("disco address family {} is unknown", family);
  // The subtraction can't wrap, because at < b.size() was checked above. The 2 is the port: an
  // IPv4 entry at offset 0 of a 7-byte buffer leaves 6 bytes, exactly the 4 + 2 needed.
  if (b.size() - at - 1 < len + 2) return base::fail("disco address cut short");
  asio::ip::address addr;
  if (family == kFamily4) {
    asio::ip::address_v4::bytes_type v;
    std::memcpy(v.data(), b.data() + at + 1, 4);
    addr = asio::ip::address_v4(v);
  } else {
    asio::ip::address_v6::bytes_type v;
    std::memcpy(v.data(), b.data() + at + 1, 16);
    addr = asio::ip::address_v6(v);
  }
  const std::size_t p = at + 1 + len;
  const auto port = static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]);
  // The cursor moves only on success; after an error it still points at the family byte.
  at = p + 2;
  return IpAddr(addr, port);
}

// Holds the X25519 forms of both keys for one seal or open; the destructor wipes the secret half
// on every return path of the caller.
struct BoxKeys {
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> own_secret{};
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> peer_public{};
  ~BoxKeys() { sodium_memzero(own_secret.data(), own_secret.size()); }
};

base::Result<void> box_keys(const SecretKey& self, const PublicKey& peer, BoxKeys& out) {
  ready();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), self.seed().data());
  const int rc = crypto_sign_ed25519_sk_to_curve25519(out.own_secret.data(), sk.data());
  // Wiped before rc is looked at, so the expanded Ed25519 secret doesn't stay on the stack when
  // the conversion fails.
  sodium_memzero(sk.data(), sk.size());
  if (rc != 0) return base::fail("disco: own key has no X25519 form");
  if (crypto_sign_ed25519_pk_to_curve25519(out.peer_public.data(), peer.bytes().data()) != 0)
    return base::fail("disco: key {} has no X25519 form", peer.short_hex());
  return base::ok();
}

}  // namespace

TxId new_tx_id() {
  ready();
  TxId tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

bool looks_like_disco(View packet) {
  // The 2 is the version and type byte, the least that decode_message accepts. This size check
  // also lets the open functions subtract kMacSize from the box size without wrapping.
  return packet.size() >= kHeaderSize + kMacSize + 2 &&
         std::equal(kMagic.begin(), kMagic.end(), packet.begin());
}

base::Result<std::vector<std::uint8_t>> encode_message(const Message& message) {
  Bytes out{kVersion};
  if (const auto* ping = std::get_if<Ping>(&message)) {
    out.push_back(kPing);
    out.insert(out.end(), ping->tx_id.begin(), ping->tx_id.end());
  } else if (const auto* pong = std::get_if<Pong>(&message)) {
    out.push_back(kPong);
    out.insert(out.end(), pong->tx_id.begin(), pong->tx_id.end());
    put_addr(out, pong->observed);
  } else {
    // Takes whatever is neither Ping nor Pong, so a new alternative of Message needs its own
    // branch before this one, or std::get throws.
    const auto& call = std::get<CallMeMaybe>(message);
    // decode_message refuses longer lists, so the sender fails here rather than producing a packet
    // its peer would drop.
    if (call.candidates.size() > kMaxCandidates)
      return base::fail("disco: {} candidate addresses, at most {} fit", call.candidates.size(), kMaxCandidates);
    out.push_back(kCallMeMaybe);
    for (const auto& c : call.candidates) put_addr(out, c);
  }
  return out;
}

base::Result<Message> decode_message(View b) {
  if (b.size() < 2) return base::fail("disco message too short");
  if (b[0] != kVersion) return base::fail("disco version {} is unknown", b[0]);
  const std::uint8_t type = b[1];
  std::size_t at = 2;
  auto tx = [&]() -> base::Result<TxId> {
    if (b.size() - at < TxId{}.size()) return base::fail("disco tx id cut short");
    TxId t;
    std::memcpy(t.data(), b.data() + at, t.size());
    at += t.size();
    return t;
  };
  // Ping and Pong have a fixed form, so leftover bytes are an error: a Ping followed by one extra
  // byte is refused.
  auto end = [&]() -> base::Result<void> {
    if (at != b.size()) return base::fail("disco message has {} bytes too many", b.size() - at);
    return base::ok();
  };
  switch (type) {
    case kPing: {
      ZOLVA_TRY(auto t, tx());
      if (auto r = end(); !r) return base::fail(std::move(r.error()));
      return Message{Ping{t}};
    }
    case kPong: {
      ZOLVA_TRY(auto t, tx());
      ZOLVA_TRY(auto addr, read_addr(b, at), "reading Pong");
      if (auto r = end(); !r) return base::fail(std::move(r.error()));
      return Message{Pong{t, addr}};
    }
    case kCallMeMaybe: {
      CallMeMaybe call;
      // The list has no count; it runs to the end of the plaintext, and a message of just version
      // and type is a valid empty list. A partial address at the end fails in read_addr, so no
      // separate end() check is needed.
      while (at < b.size()) {
        if (call.candidates.size() == kMaxCandidates)
          return base::fail("disco: more than {} candidate addresses", kMaxCandidates);
        ZOLVA_TRY(auto addr, read_addr(b, at), "reading CallMeMaybe");
        call.candidates.push_back(addr);
      }
      return Message{std::move(call)};
    }
    default:
      return base::fail("disco message type {} is unknown", type);
  }
}

base::Result<std::vector<std::uint8_t>> seal(const SecretKey& self, const PublicKey& to,
                                             const Message& message) {
  ZOLVA_TRY(auto plain, encode_message(message));
  BoxKeys keys;
  if (auto r = box_keys(self, to, keys); !r) return base::fail(std::move(r.error()));
  Bytes out(kHeaderSize + kMacSize + plain.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), self.public_key().bytes().data(), PublicKey::size);
  std::uint8_t* nonce = out.data() + kMagic.size() + PublicKey::size;
  // The key between two identities is the same for every packet and in both directions, so each
  // packet needs a fresh nonce; repeating one would break the encryption.
  randombytes_buf(nonce, kNonceSize);
  if (crypto_box_easy(out.data() + kHeaderSize, plain.data(), plain.size(), nonce,
                      keys.peer_public.data(), keys.own_secret.data()) != 0)
    return base::fail("disco: sealing failed");
  return out;
}

// The key is only a claim at this point: anyone can write it into the header. It is proven once
// the box opens under it.
base::Result<PublicKey> claimed_sender(View packet) {
  if (!looks_like_disco(packet)) return base::fail("not a disco packet");
  return PublicKey::from_bytes(packet.subspan(kMagic.size(), PublicKey::size));
}

base::Result<Opened> open(const SecretKey& self, View packet) {
  ZOLVA_TRY(auto from, claimed_sender(packet), "opening disco packet");
  // The keys are derived from the claimed sender, so a packet carrying someone else's public key
  // fails authentication below.
  BoxKeys keys;
  if (auto r = box_keys(self, from, keys); !r)
    return base::fail(std::move(r.error()).context("opening disco packet"));
  const std::uint8_t* nonce = packet.data() + kMagic.size() + PublicKey::size;
  const View box = packet.subspan(kHeaderSize);
  Bytes plain(box.size() - kMacSize);
  if (crypto_box_open_easy(plain.data(), box.data(), box.size(), nonce, keys.peer_public.data(),
                           keys.own_secret.data()) != 0)
    return base::fail("disco packet from {} does not open: forged, damaged or not for us", from.short_hex());
  ZOLVA_TRY(auto message, decode_message(plain), "opening disco packet");
  return Opened{from, std::move(message)};
}

std::span<const std::uint8_t, PublicKey::size> sender_bytes(View packet) {
  // Does no length check of its own, so call it only on a packet that looks_like_disco has
  // accepted.
  return packet.subspan(kMagic.size()).first<PublicKey::size>();
}

OwnBoxKey::OwnBoxKey(const SecretKey& self) : public_(self.public_key()) {
  ready();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), self.seed().data());
  // An Ed25519 secret key always has an X25519 form.
  (void)crypto_sign_ed25519_sk_to_curve25519(secret_.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
}

OwnBoxKey::~OwnBoxKey() { sodium_memzero(secret_.data(), secret_.size()); }

// Does the costly curve work once per peer, leaving only symmetric encryption for each packet.
// ready() isn't called here because constructing the OwnBoxKey has already done so.
base::Result<SharedBoxKey> SharedBoxKey::make(const OwnBoxKey& self, const PublicKey& peer) {
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> peer_x;
  if (crypto_sign_ed25519_pk_to_curve25519(peer_x.data(), peer.bytes().data()) != 0)
    return base::fail("disco: key {} has no X25519 form", peer.short_hex());
  SharedBoxKey k(self.public_key(), peer);
  static_assert(crypto_box_BEFORENMBYTES == 32);
  if (crypto_box_beforenm(k.key_.data(), peer_x.data(), self.secret_.data()) != 0)
    return base::fail("disco: no shared key with {}", peer.short_hex());
  return k;
}

SharedBoxKey::~SharedBoxKey() { sodium_memzero(key_.data(), key_.size()); }
// A copy duplicates the secret key, and each copy wipes its own in the destructor.
SharedBoxKey::SharedBoxKey(const SharedBoxKey&) = default;
SharedBoxKey& SharedBoxKey::operator=(const SharedBoxKey&) = default;

base::Result<std::vector<std::uint8_t>> SharedBoxKey::seal(const Message& message) const {
  ZOLVA_TRY(auto plain, encode_message(message));
  Bytes out(kHeaderSize + kMacSize + plain.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), self_.bytes().data(), PublicKey::size);
  std::uint8_t* nonce = out.data() + kMagic.size() + PublicKey::size;
  randombytes_buf(nonce, kNonceSize);
  if (crypto_box_easy_afternm(out.data() + kHeaderSize, plain.data(), plain.size(), nonce, key_.data()) != 0)
    return base::fail("disco: sealing failed");
  return out;
}

// Uses the stored key and doesn't read the sender key in the header, so the caller must first
// choose the SharedBoxKey that belongs to the sender.
base::Result<Message> SharedBoxKey::open(View packet) const {
  if (!looks_like_disco(packet)) return base::fail("not a disco packet");
  const std::uint8_t* nonce = packet.data() + kMagic.size() + PublicKey::size;
  const View box = packet.subspan(kHeaderSize);
  Bytes plain(box.size() - kMacSize);
  if (crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce, key_.data()) != 0)
    return base::fail("disco packet from {} does not open: forged, damaged or not for us", peer_.short_hex());
  ZOLVA_TRY(auto message, decode_message(plain), "opening disco packet");
  return message;
}

}  // namespace zolva::net::disco
