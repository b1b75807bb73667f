// Hands each incoming connection to the handler registered for the protocol it negotiated.
//
//   auto router = Router::builder(endpoint).accept("zolva/1", handler).spawn();
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/connection.hpp"
#include "zolva/net/endpoint.hpp"

namespace zolva::net {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Runs for one connection, to its end; an error is logged by the router.
  virtual boost::asio::awaitable<base::Result<void>> accept(Connection conn) = 0;
  // Called once when the router shuts down.
  virtual boost::asio::awaitable<void> shutdown() { co_return; }
};

class Router {
 public:
  class Builder {
   public:
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Starts the accept loop on the endpoint's executor.
    Router spawn();

   private:
    friend class Router;
    explicit Builder(Endpoint ep) : ep_(std::move(ep)) {}
    Endpoint ep_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  };

  static Builder builder(Endpoint ep) { return Builder(std::move(ep)); }

  const Endpoint& endpoint() const;
  // Stops accepting, closes the endpoint and lets every handler shut down.
  boost::asio::awaitable<void> shutdown();

  struct State;

 private:
  explicit Router(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zolva::net
