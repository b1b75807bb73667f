/*
 * Encodes and decodes STUN binding messages and runs client queries that learn the address a
 * server sees for us. Incoming bytes pass looks_like_stun() and then parse(), which checks the
 * framing before the decoders look at attributes. StunClient does no receiving itself: query()
 * records a pending transaction and sends through the supplied function, and the owner must feed
 * received packets to handle_packet(), which finds the transaction and wakes the query. The
 * pending map is shared between them under a mutex.
 */
#include "zolva/net/stun.hpp"

#include <sodium.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zolva/base/async.hpp"

namespace zolva::net::stun {
namespace {

namespace asio = boost::asio;
using View = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::uint8_t kFamilyV4 = 0x01;
constexpr std::uint8_t kFamilyV6 = 0x02;

// Reads big-endian, as STUN requires: 01 02 gives 0x0102. Neither this nor get32() checks bounds,
// so callers must.
std::uint16_t get16(View b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(View b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void set16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// The common reflected CRC-32, processed a byte at a time. The table is built on first use, and
// C++ makes that initialisation thread-safe.
std::uint32_t crc32(View data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (auto b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

Bytes header(MessageType type, const TxId& tx) {
  Bytes out;
  out.reserve(64);
  put16(out, static_cast<std::uint16_t>(type));
  put16(out, 0);  // length, set by finish()
  put32(out, kMagicCookie);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

void put_attr(Bytes& out, Attribute type, View value) {
  put16(out, static_cast<std::uint16_t>(type));
  // The length field holds the size without padding, while the zeros that follow align the next
  // attribute. A 5-byte value is written with length 5 and three zeros. The value must fit in 16
  // bits.
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// Sets the length field and appends the FINGERPRINT, whose CRC covers the message with the
// length already counting the fingerprint attribute itself.
Bytes finish(Bytes out) {
  // The 8 counts the fingerprint's own 4-byte header and 4-byte value. An IPv4 response has a
  // 12-byte address attribute, so the length becomes 12 + 8 = 20. This must be set before the CRC
  // is taken, because the receiver computes it over the final length.
  set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize + 8));
  const std::uint32_t fp = crc32(out) ^ kFingerprintXor;
  put16(out, static_cast<std::uint16_t>(Attribute::fingerprint));
  put16(out, 4);
  put32(out, fp);
  return out;
}

// The value is a view into the received packet, so it must not outlive that buffer.
struct Attr {
  std::uint16_t type;
  View value;
};

struct Parsed {
  std::uint16_t type = 0;
  TxId tx{};
  std::vector<Attr> attrs;
};

// The whole framing check: header, attribute list that fills the message exactly, and the
// fingerprint (which must be the last attribute) when there is one.
base::Result<Parsed> parse(View p) {
  if (!looks_like_stun(p)) return base::fail("not a STUN message");
  Parsed out;
  out.type = get16(p, 0);
  // The transaction id follows the type (2 bytes), length (2) and magic cookie (4).
  std::memcpy(out.tx.data(), p.data() + 8, out.tx.size());
  std::size_t at = kHeaderSize;
  while (at < p.size()) {
    if (p.size() - at < 4) return base::fail("STUN attribute header cut short");
    const std::uint16_t type = get16(p, at);
    const std::size_t len = get16(p, at + 2);
    // Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    // The subtraction can't wrap, since at least four bytes are known to remain.
    if (p.size() - at - 4 < padded) return base::fail("STUN attribute 0x{:04x} overruns the message", type);
    if (type == static_cast<std::uint16_t>(Attribute::fingerprint)) {
      if (len != 4) return base::fail("STUN FINGERPRINT of {} bytes", len);
      if (at + 8 != p.size()) return base::fail("STUN FINGERPRINT is not the last attribute");
      // The CRC covers everything before this attribute. The header length already counts the
      // fingerprint, so the bytes are used as received.
      const std::uint32_t want = crc32(p.first(at)) ^ kFingerprintXor;
      if (get32(p, at + 4) != want) return base::fail("STUN FINGERPRINT does not match");
    }
    // Unknown attributes are kept and not refused; the decoders pick out the types they know.
    out.attrs.push_back(Attr{type, p.subspan(at + 4, len)});
    at += 4 + padded;
  }
  return out;
}

base::Result<IpAddr> read_address(View v, bool xored, const TxId& tx) {
  if (v.size() < 4) return base::fail("STUN address attribute too short");
  const std::uint8_t family = v[1];
  std::uint16_t port = get16(v, 2);
  // The port is masked with the top half of the cookie: 3478 is 0x0d96 and travels as 0x2c84.
  if (xored) port = static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16));
  // The mask is the magic cookie in network order followed by the transaction id. IPv4 uses only
  // the cookie part; IPv6 uses all 16 bytes.
  std::array<std::uint8_t, 16> mask{};
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xa4;
  mask[3] = 0x42;
  std::memcpy(mask.data() + 4, tx.data(), tx.size());
  if (family == kFamilyV4) {
    // Four bytes of reserved byte, family and port, then the address: 4 + 4 for IPv4 and 4 + 16
    // for IPv6.
    if (v.size() != 8) return base::fail("STUN IPv4 address attribute of {} bytes", v.size());
    asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return IpAddr(asio::ip::address_v4(b), port);
  }
  if (family == kFamilyV6) {
    if (v.size() != 20) return base::fail("STUN IPv6 address attribute of {} bytes", v.size());
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return IpAddr(asio::ip::address_v6(b), port);
  }
  return base::fail("STUN address family {} is unknown", family);
}

// The inverse of read_address() with xored set: the family byte, port and mask must stay in step
// between the two.
Bytes xor_address(const IpAddr& ep, const TxId& tx) {
  Bytes v;
  v.push_back(0);
  const auto a = ep.address();
  // An IPv4 address seen on a dual-stack socket is reported as IPv4.
  const bool v4 = a.is_v4() || a.to_v6().is_v4_mapped();
  v.push_back(v4 ? kFamilyV4 : kFamilyV6);
  put16(v, static_cast<std::uint16_t>(ep.port() ^ (kMagicCookie >> 16)));
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xa4, 0x42};
  std::memcpy(mask.data() + 4, tx.data(), tx.size());
  if (v4) {
    auto b = a.is_v4() ? a.to_v4().to_bytes()
                       : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
    for (std::size_t i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(b[i] ^ mask[i]));
  } else {
    auto b = a.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) v.push_back(static_cast<std::uint8_t>(b[i] ^ mask[i]));
  }
  return v;
}

}  // namespace

TxId new_tx_id() {
  // Repeated calls are fine: an already initialised library returns 1, and only a negative value
  // means failure.
  if (sodium_init() < 0) std::abort();  // no randomness source: nothing can work safely
  TxId tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

// A cheap test to tell STUN from other traffic. It needs the two top bits clear, the magic cookie,
// and a length field that matches the packet exactly. The size test comes first because the reads
// after it rely on a full header.
bool looks_like_stun(View p) {
  if (p.size() < kHeaderSize || p.size() % 4 != 0) return false;
  if ((p[0] & 0xc0) != 0) return false;
  if (get32(p, 4) != kMagicCookie) return false;
  return get16(p, 2) == p.size() - kHeaderSize;
}

// Returns an all-zero id for a packet shorter than a header, and does not check that the packet is
// STUN.
TxId tx_id_of(View packet) {
  TxId tx{};
  if (packet.size() >= kHeaderSize) std::memcpy(tx.data(), packet.data() + 8, tx.size());
  return tx;
}

// Skips finish(), so there is no fingerprint; parse() accepts that because it checks one only when
// present.
std::vector<std::uint8_t> encode_binding_request(const TxId& tx) {
  Bytes out = header(MessageType::binding_request, tx);
  return out;  // length 0: no attributes
}

base::Result<BindingRequest> decode_binding_request(View packet) {
  ZOLVA_TRY(auto parsed, parse(packet), "decoding STUN request");
  if (parsed.type != static_cast<std::uint16_t>(MessageType::binding_request))
    return base::fail("STUN message type 0x{:04x} is not a binding request", parsed.type);
  return BindingRequest{parsed.tx};
}

std::vector<std::uint8_t> encode_binding_response(const TxId& tx, const IpAddr& observed) {
  Bytes out = header(MessageType::binding_success, tx);
  put_attr(out, Attribute::xor_mapped_address, xor_address(observed, tx));
  return finish(std::move(out));
}

std::vector<std::uint8_t> encode_binding_error(const TxId& tx, int code, std::string_view reason) {
  Bytes out = header(MessageType::binding_error, tx);
  // The code is split into hundreds and remainder: 420 is stored as 4 and 20, and decoding
  // computes 4 * 100 + 20. The hundreds digit has three bits, so codes must stay below 800.
  Bytes v{0, 0, static_cast<std::uint8_t>((code / 100) & 0x07), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(reason.size(), 128)));
  put_attr(out, Attribute::error_code, v);
  return finish(std::move(out));
}

// A server's error reply is returned as a failure, just like a malformed packet. handle_packet()
// tells the two apart by message type and text.
base::Result<BindingResponse> decode_binding_response(View packet) {
  ZOLVA_TRY(auto parsed, parse(packet), "decoding STUN response");
  if (parsed.type == static_cast<std::uint16_t>(MessageType::binding_error)) {
    for (const auto& a : parsed.attrs) {
      if (a.type != static_cast<std::uint16_t>(Attribute::error_code)) continue;
      if (a.value.size() < 4) return base::fail("STUN ERROR-CODE too short");
      const int code = (a.value[2] & 0x07) * 100 + a.value[3];
      std::string reason(a.value.begin() + 4, a.value.end());
      // handle_packet() looks for the "STUN error " prefix. If this wording changes, error replies
      // no longer end the query.
      return base::fail("STUN error {}: {}", code, reason);
    }
    return base::fail("STUN error response without an error code");
  }
  if (parsed.type != static_cast<std::uint16_t>(MessageType::binding_success))
    return base::fail("STUN message type 0x{:04x} is not a binding response", parsed.type);
  // The first attribute of each kind wins. The XOR form is preferred wherever it appears, because
  // some NATs rewrite plain addresses inside packets.
  std::optional<View> xored, plain;
  for (const auto& a : parsed.attrs) {
    if (a.type == static_cast<std::uint16_t>(Attribute::xor_mapped_address) && !xored) xored = a.value;
    if (a.type == static_cast<std::uint16_t>(Attribute::mapped_address) && !plain) plain = a.value;
  }
  if (xored) {
    ZOLVA_TRY(auto addr, read_address(*xored, true, parsed.tx), "reading XOR-MAPPED-ADDRESS");
    return BindingResponse{parsed.tx, addr};
  }
  if (plain) {
    ZOLVA_TRY(auto addr, read_address(*plain, false, parsed.tx), "reading MAPPED-ADDRESS");
    return BindingResponse{parsed.tx, addr};
  }
  return base::fail("STUN binding response carries no mapped address");
}

// Held by shared pointer so that a running query can outlast its client. The mutex guards only the
// pending map; send is const and is called without the lock.
struct StunClient::State {
  struct Pending {
    IpAddr server;
    base::OneShotSender<base::Result<IpAddr>> reply;
  };
  explicit State(SendFn s) : send(std::move(s)) {}
  const SendFn send;
  std::mutex mu;
  std::map<TxId, Pending> pending;
};

StunClient::StunClient(SendFn send) : state_(std::make_shared<State>(std::move(send))) {}

StunClient::~StunClient() {
  std::lock_guard lock(state_->mu);
  // Destroying the reply senders ends the waiting queries, which then report that they were
  // abandoned.
  state_->pending.clear();
}

namespace {
bool same_endpoint(const IpAddr& a, const IpAddr& b) {
  if (a.port() != b.port()) return false;
  auto norm = [](asio::ip::address x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, x.to_v6()));
    return x;
  };
  return norm(a.address()) == norm(b.address());
}
}  // namespace

asio::awaitable<base::Result<IpAddr>> StunClient::query(IpAddr server, Retry retry) {
  using namespace base::awaitable_operators;
  // Only the shared state is used from here on: a client destroyed meanwhile ends the query.
  std::shared_ptr<State> state = state_;
  const TxId tx = new_tx_id();
  auto [reply_tx, reply_rx] = base::make_oneshot<base::Result<IpAddr>>();
  {
    std::lock_guard lock(state->mu);
    // Registered before the first send, so that even an immediate answer finds its entry.
    state->pending.emplace(tx, State::Pending{server, std::move(reply_tx)});
  }
  // The entry goes whatever ends the wait, a cancellation included.
  struct Forget {
    std::shared_ptr<State> state;
    TxId tx;
    ~Forget() {
      std::lock_guard lock(state->mu);
      // Does nothing if handle_packet() or the client's destructor has already removed the entry.
      state->pending.erase(tx);
    }
  } forget{state, tx};

  // Every attempt sends the same transaction id, so a late answer to an earlier attempt still
  // counts.
  const Bytes request = encode_binding_request(tx);
  auto timeout = retry.first_timeout;
  // At least one attempt is made, even for zero or negative settings. The wait doubles each time:
  // a first timeout of 500 ms with three attempts waits 500, 1000 and 2000 ms, 3.5 seconds in all.
  for (int attempt = 0; attempt < std::max(retry.attempts, 1); ++attempt) {
    state->send(server, request);
    auto receiving = reply_rx.receive();
    auto waiting = base::sleep(timeout);
    auto got = co_await (std::move(receiving) || std::move(waiting));
    if (got.index() == 0) {
      auto value = std::get<0>(std::move(got));
      // An empty value means the sender was dropped without a reply, as happens when the client is
      // destroyed.
      if (!value) co_return base::fail("STUN query to {} abandoned", format_ip(server));
      co_return std::move(*value);
    }
    timeout *= 2;
  }
  co_return base::fail("STUN server {} did not answer", format_ip(server));
}

// Returns true only when the packet settled a pending query. False covers other traffic, malformed
// answers, unknown transactions and answers from the wrong address.
bool StunClient::handle_packet(const IpAddr& from, View packet) {
  if (!looks_like_stun(packet)) return false;
  const TxId tx = tx_id_of(packet);
  // A malformed answer leaves the query waiting for a good one (or its next retransmission);
  // only a well-formed error response ends it.
  auto decoded = decode_binding_response(packet);
  const bool error_response = packet.size() >= 2 && (static_cast<std::uint16_t>((packet[0] << 8) | packet[1]) ==
                                                     static_cast<std::uint16_t>(MessageType::binding_error));
  if (!decoded && !(error_response && decoded.error().message().starts_with("STUN error "))) return false;
  base::OneShotSender<base::Result<IpAddr>> reply;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->pending.find(tx);
    // The answer must come from the server that was asked; otherwise the entry stays and the query
    // keeps waiting.
    if (it == state_->pending.end() || !same_endpoint(it->second.server, from)) return false;
    // The sender is taken out under the lock but used after it is released. A query resumed by
    // send() runs Forget, which locks the same mutex. Erasing the entry also means a duplicate
    // answer finds nothing.
    reply = std::move(it->second.reply);
    state_->pending.erase(it);
  }
  if (decoded) {
    reply.send(base::Result<IpAddr>(decoded->mapped));
  } else {
    reply.send(base::Result<IpAddr>(base::fail(std::move(decoded.error()))));
  }
  return true;
}

}  // namespace zolva::net::stun
