// The client side of a relay connection: proves the node's key to a relay server, then sends
// and receives datagrams addressed by public key (see relay_protocol.hpp for the bytes).
//
//   RelayClientConfig cfg("https://relay.example/", secret_key);
//   auto relay = RelayClient::start(executor, std::move(cfg));       // connects in the background
//   relay->send(peer_key, packet);                                   // false: dropped
//   while (auto d = co_await relay->receive()) handle(d->from, d->payload);
//
// The client keeps one connection open, measures its latency with pings, notices a relay that
// went silent, and reconnects with exponential back-off until close(). Queues in both directions
// are bounded: when the relay (or the reader of `receive`) falls behind, datagrams are dropped
// rather than buffered, which the QUIC connections riding on them recover from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/key.hpp"
#include "zolva/net/relay_protocol.hpp"

namespace zolva::net {

struct RelayClientConfig {
  RelayClientConfig(std::string relay_url, SecretKey key)
      : url(std::move(relay_url)), secret_key(std::move(key)) {}

  // ws:// or http:// (plain), wss:// or https:// (TLS). The path is the WebSocket's target.
  std::string url;
  SecretKey secret_key;

  // TLS certificates are always verified, against the system's trust store or, when set, the
  // certificates in this file only.
  std::optional<std::string> ca_file;
  // Skips certificate verification, for tests against a relay on this machine with a throw-away
  // certificate. Honoured only when the URL's host is a loopback address (or "localhost") and
  // the connection really goes to one; any other host makes start() fail.
  bool insecure_for_loopback_tests = false;

  // TCP connect, TLS, WebSocket upgrade and key proof together.
  std::chrono::milliseconds connect_timeout{10'000};
  // How often a Ping goes out (the first right after connecting).
  std::chrono::milliseconds ping_interval{15'000};
  // A connection on which nothing arrives for this long is taken for dead and replaced.
  std::chrono::milliseconds liveness_timeout{40'000};
  // Wait before reconnecting: the first, doubling after each failed attempt up to the maximum;
  // back to the first after a connection that was accepted.
  std::chrono::milliseconds backoff_initial{250};
  std::chrono::milliseconds backoff_max{30'000};

  // Datagrams waiting to be written to the relay, and received ones waiting for `receive`.
  std::size_t send_queue = 512;
  std::size_t receive_queue = 512;
  // Largest payload `send` takes (the relay closes connections that send bigger frames).
  std::size_t max_datagram = 65536 - relay::kDatagramOverhead;
};

struct RelayDatagram {
  PublicKey from;
  std::vector<std::uint8_t> payload;
};

enum class RelayState { connecting, connected, waiting, closed };

// What happened to the connection, in order. Dropped when nobody reads them and 64 are queued.
struct RelayConnected {};
struct RelayDisconnected {
  base::Error error;  // why the connection ended or the attempt failed
  bool was_connected = false;  // the relay had accepted the key on this connection
};
struct RelayPeerNotConnected {
  PublicKey peer;
};
using RelayEvent = std::variant<RelayConnected, RelayDisconnected, RelayPeerNotConnected>;

class RelayClient {
 public:
  // Checks the configuration (URL, the loopback rule) and starts connecting on a strand of its
  // own over `ex`. The client runs until close() or until the last shared_ptr to it goes.
  static base::Result<std::shared_ptr<RelayClient>> start(boost::asio::any_io_executor ex,
                                                          RelayClientConfig config);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // The URL as configured.
  const std::string& url() const;
  const PublicKey& key() const;

  // Queues a datagram for `to`. False (and dropped) while not connected, when the send queue is
  // full, or for an empty or oversized payload. Any thread.
  bool send(const PublicKey& to, std::span<const std::uint8_t> payload);

  // The next received datagram; nullopt once the client is closed and the queue drained.
  // One reader at a time.
  boost::asio::awaitable<std::optional<RelayDatagram>> receive();
  std::optional<RelayDatagram> try_receive();

  // The next connection event; nullopt once the client is closed and the queue drained.
  boost::asio::awaitable<std::optional<RelayEvent>> next_event();

  RelayState state() const;
  // The round trip of the most recent answered ping on the current connection.
  std::optional<std::chrono::microseconds> latency() const;

  // Says goodbye to the relay (Close frame, WebSocket close) and stops reconnecting.
  void close();
  bool is_closed() const;
  // Completes once the client has stopped.
  boost::asio::awaitable<void> wait_closed();

  struct State;

 private:
  explicit RelayClient(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A relay URL taken apart for connecting.
struct RelayTarget {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // decimal
  std::string host_header;  // host, bracketed for IPv6, with ":port" when not the default
  std::string target;       // path and query, at least "/"
};
base::Result<RelayTarget> parse_relay_target(std::string_view url);

}  // namespace zolva::net
