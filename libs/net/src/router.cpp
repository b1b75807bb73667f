/*
 * Accepts connections on an endpoint and hands each one to the handler registered for its protocol
 * name. The builder collects handlers, and spawn() moves them into a shared state and starts the
 * accept loop. Loop and Router both hold that state, so it outlives whichever ends first.
 * shutdown() closes the endpoint, which ends the loop, and then shuts the handlers down.
 */
#include "zolva/net/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging.hpp"

namespace zolva::net {
namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "zolva_net::router";
}

struct Router::State {
  explicit State(Endpoint e) : ep(std::move(e)) {}
  Endpoint ep;
  // Not changed after spawn() fills it, which is why it is read without a lock.
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  std::atomic<bool> stopping{false};
};

Router::Builder& Router::Builder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  // Registering the same name again replaces the earlier handler.
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

Router Router::Builder::spawn() {
  auto st = std::make_shared<State>(ep_);
  st->handlers = std::move(handlers_);
  auto ex = asio::make_strand(ep_.executor());
  asio::co_spawn(
      ex,
      [st]() -> asio::awaitable<void> {
        for (;;) {
          auto conn = co_await st->ep.accept();
          if (!conn) {
            // Only a closed endpoint or a shutdown ends the loop; one failed accept must not stop
            // later connections.
            if (st->ep.is_closed() || st->stopping) co_return;
            ZLOG_DEBUG(kTarget, "accept failed: {}", conn.error().chain());
            continue;
          }
          auto it = st->handlers.find(conn->alpn());
          if (it == st->handlers.end()) {
            // The endpoint accepts a protocol no handler was registered for.
            ZLOG_WARN(kTarget, "no handler for protocol {}", conn->alpn());
            conn->close(0, "unsupported protocol");
            continue;
          }
          auto handler = it->second;
          // A strand per connection lets handlers run independently of each other and of the
          // accept loop.
          auto ex2 = asio::make_strand(st->ep.executor());
          asio::co_spawn(
              ex2,
              [handler, c = std::move(*conn)]() mutable -> asio::awaitable<void> {
                // Both are read before the connection is moved into the handler, because the log
                // line below still needs them.
                auto alpn = c.alpn();
                auto peer = c.remote_key().short_hex();
                auto r = co_await handler->accept(std::move(c));
                if (!r) ZLOG_DEBUG(kTarget, "{} connection from {} failed: {}", alpn, peer, r.error().chain());
              },
              asio::detached);
        }
      },
      asio::detached);
  return Router(st);
}

const Endpoint& Router::endpoint() const { return state_->ep; }

asio::awaitable<void> Router::shutdown() {
  // Only the first call does the work; a later one returns at once, without waiting for the
  // handlers.
  if (state_->stopping.exchange(true)) co_return;
  state_->ep.close();
  for (auto& [alpn, h] : state_->handlers) co_await h->shutdown();
}

}  // namespace zolva::net
