// The relay server: accepts WebSocket clients (TLS or plain), checks each client's key proof,
// forwards datagrams between connected clients by key, and answers STUN on UDP.
//
// Each client runs on a strand of its own; the key registry is the only shared state. A client
// that misbehaves (bad proof, malformed or oversized frames, silence) is closed with a log line
// and nothing else is affected; a fast sender is throttled by pausing the reads of its socket;
// a slow receiver loses datagrams from its bounded queue rather than slowing its senders.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "options.hpp"
#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"

namespace zolva::relay_server {

inline constexpr std::string_view kLogTarget = "zolva_relay";

class RelayServer {
 public:
  // Loads the TLS files and binds the sockets; nothing is served until start().
  static base::Result<std::shared_ptr<RelayServer>> create(boost::asio::io_context& io, Options options);
  ~RelayServer();

  net::IpAddr tcp_endpoint() const;
  std::optional<net::IpAddr> stun_endpoint() const;

  void start();
  // Stops accepting, tells every client the relay is going away, and waits up to `grace` for
  // them to leave.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zolva::relay_server
