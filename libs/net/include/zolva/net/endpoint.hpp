// The QUIC endpoint of a node: one UDP socket per address family, every connection driven from
// one strand, connections addressed by public key.
//
//   auto ep = Endpoint::bind(executor, config);
//   auto conn = co_await ep->connect(peer_addr, "zolva/1");   // races the peer's addresses
//   auto in = co_await ep->accept();                          // handshake done, key verified
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"
#include "zolva/net/config.hpp"
#include "zolva/net/connection.hpp"

namespace zolva::net {

namespace detail {
class EndpointCore;
struct EndpointProbe;
struct EndpointHandle;
}  // namespace detail

// Follows the endpoint's address as interfaces come and go.
class AddrWatcher {
 public:
  // The address now; later calls of next() report changes from this one on.
  EndpointAddr current();
  // Waits for an address different from the last one reported; nothing once the endpoint closed.
  boost::asio::awaitable<std::optional<EndpointAddr>> next();

 private:
  friend class Endpoint;
  explicit AddrWatcher(std::shared_ptr<detail::EndpointCore> c);
  std::shared_ptr<detail::EndpointCore> core_;
  std::uint64_t seen_ = 0;
};

class Endpoint {
 public:
  // Binds the sockets and starts receiving. A refused fixed port fails with
  // "invalid bind port: {}", an idle time-out QUIC cannot carry with "idle timeout out of range".
  static base::Result<Endpoint> bind(boost::asio::any_io_executor ex, EndpointConfig config);

  const PublicKey& id() const;
  // The key and the direct addresses: every interface address with the bound port.
  EndpointAddr addr() const;
  AddrWatcher watch_addr() const;
  // Makes the endpoint look at its interfaces again now.
  void network_changed();
  std::uint16_t port_v4() const;
  // The executor the endpoint was bound with (not its internal strand).
  boost::asio::any_io_executor executor() const;
  std::optional<std::uint16_t> port_v6() const;

  // Connects to the peer with the protocol `alpn`, trying its direct addresses one after
  // another without waiting for a silent one: the first to complete the handshake wins.
  boost::asio::awaitable<base::Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  // The next incoming connection whose handshake completed; an error once the endpoint closed.
  boost::asio::awaitable<base::Result<Connection>> accept();

  // Closes every connection and the sockets. Also done when the last handle goes.
  void close();
  bool is_closed() const;
  // Completes once close() has taken everything down.
  boost::asio::awaitable<void> wait_closed();

 private:
  friend struct detail::EndpointProbe;  // the library's own tests look inside
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace zolva::net
