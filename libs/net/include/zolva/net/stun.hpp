// STUN binding (RFC 5389): how a node learns the address and port its UDP packets are seen from.
//
// Only what that needs: binding requests and their success or error responses, the
// XOR-MAPPED-ADDRESS attribute (MAPPED-ADDRESS accepted from servers that send only that) and an
// optional FINGERPRINT, which is checked whenever it is present. STUN shares the node's UDP
// socket with QUIC and disco, so `looks_like_stun` tells its packets apart by their first bytes:
// the two top bits of a STUN message are zero (QUIC always sets one of them) and bytes 4..7
// hold the magic cookie.
//
//   StunClient stun([&](const IpAddr& to, std::span<const std::uint8_t> b) { sock.send(to, b); });
//   // receive loop: if (looks_like_stun(pkt)) stun.handle_packet(from, pkt);
//   auto seen_as = co_await stun.query(server);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"

namespace zolva::net::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112a442;
inline constexpr std::size_t kHeaderSize = 20;

enum class MessageType : std::uint16_t {
  binding_request = 0x0001,
  binding_success = 0x0101,
  binding_error = 0x0111,
};

enum class Attribute : std::uint16_t {
  mapped_address = 0x0001,
  error_code = 0x0009,
  xor_mapped_address = 0x0020,
  software = 0x8022,
  fingerprint = 0x8028,
};

using TxId = std::array<std::uint8_t, 12>;

// A fresh random transaction id.
TxId new_tx_id();

// Whether the packet is shaped like a STUN message: at least a header, two zero top bits, the
// magic cookie, and a length field that matches the packet. Cheap; decoding checks the rest.
bool looks_like_stun(std::span<const std::uint8_t> packet);

std::vector<std::uint8_t> encode_binding_request(const TxId& tx);

struct BindingRequest {
  TxId tx_id{};
};
// A binding request (anything else, or a malformed message, is an error).
base::Result<BindingRequest> decode_binding_request(std::span<const std::uint8_t> packet);

// The success response telling the client the address its request came from, with a FINGERPRINT.
std::vector<std::uint8_t> encode_binding_response(const TxId& tx, const IpAddr& observed);
// The error response (class and number from `code`, e.g. 400) with a reason phrase.
std::vector<std::uint8_t> encode_binding_error(const TxId& tx, int code, std::string_view reason);

struct BindingResponse {
  TxId tx_id{};
  IpAddr mapped;
};
// A binding success response with its mapped address; an error response fails with
// "STUN error {code}: {reason}", anything malformed with a description.
base::Result<BindingResponse> decode_binding_response(std::span<const std::uint8_t> packet);

// The transaction id of a packet that looks like STUN.
TxId tx_id_of(std::span<const std::uint8_t> packet);

// Binding queries over a socket that someone else reads: requests go out through `send`, and the
// owner of the socket hands every packet that looks like STUN to handle_packet(). Thread-safe.
class StunClient {
 public:
  using SendFn = std::function<void(const IpAddr& to, std::span<const std::uint8_t> packet)>;

  struct Retry {
    // Wait before the first retransmission; it doubles after each one.
    std::chrono::milliseconds first_timeout{250};
    int attempts = 5;
  };

  explicit StunClient(SendFn send);
  // Pending queries end with an error.
  ~StunClient();
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // Sends a binding request to `server`, retransmitting on silence, and returns the address the
  // server saw. Fails with "STUN server {} did not answer" when every attempt went unanswered,
  // or with the server's error. A cancelled wait throws like every wait of libs/base.
  boost::asio::awaitable<base::Result<IpAddr>> query(IpAddr server, Retry retry);
  boost::asio::awaitable<base::Result<IpAddr>> query(IpAddr server) { return query(server, Retry{}); }

  // True when the packet answered one of our pending queries (it came from that query's server
  // and carries its transaction id); such a packet is consumed.
  bool handle_packet(const IpAddr& from, std::span<const std::uint8_t> packet);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolva::net::stun
