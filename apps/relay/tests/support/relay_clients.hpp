// Relay clients for tests: started against a RelayProcess with short back-off, plus waits that
// give up after a while instead of hanging a test.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "relay_process.hpp"
#include "zolva/base/async.hpp"
#include "zolva/net/relay_client.hpp"

namespace zolva::relay_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::RelayClient;
using net::RelayClientConfig;
using net::RelayDatagram;
using net::RelayEvent;

// Starts relay clients on a shared run time and turns their coroutine calls into blocking ones
// that a test can make in sequence. Waits for events and datagrams go through `within`, which
// races them against a timer, and `base::block_on`, which drives the race to its end. Clients that
// start are kept in a list, so the destructor can close them while the run time still exists.
inline constexpr std::chrono::milliseconds kPatience{10'000};

// What `wait` yields, or nothing when `t` passes first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<std::optional<T>> wait, std::chrono::milliseconds t) {
  using namespace base::awaitable_operators;
  auto sl = base::sleep(t);
  // The variant's index tells which side finished first: 0 is `wait`, 1 the timer. An empty result
  // can thus mean a timeout or a `wait` that itself yielded nothing.
  auto r = co_await (std::move(wait) || std::move(sl));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

class Clients {
 public:
  explicit Clients(base::Runtime& rt) : rt_(rt) {}
  // Every client started here is closed, and its task awaited, before the run time goes.
  ~Clients() {
    for (auto& c : started_) {
      c->close();
      // The client is a parameter, not a capture, so the coroutine frame holds its own share for
      // as long as it is suspended.
      auto waiting = [](std::shared_ptr<RelayClient> client) -> asio::awaitable<void> {
        using namespace base::awaitable_operators;
        auto closed = client->wait_closed();
        auto patience = base::sleep(kPatience);
        (void)co_await (std::move(closed) || std::move(patience));
      };
      base::block_on(rt_, waiting(c));
    }
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  std::shared_ptr<RelayClient> start(std::string url, const net::SecretKey& key,
                                     const std::function<void(RelayClientConfig&)>& tweak = {}) {
    RelayClientConfig cfg(std::move(url), key);
    cfg.backoff_initial = 50ms;
    cfg.backoff_max = 200ms;
    cfg.connect_timeout = 5s;
    // Runs last, so a test can override the short timings above as well as the other settings.
    if (tweak) tweak(cfg);
    auto c = RelayClient::start(rt_.executor(), std::move(cfg));
    if (!c) {
      ADD_FAILURE() << c.error().chain();
      return nullptr;
    }
    // Holding a share here keeps the client for the destructor even if the test drops its own
    // pointer.
    started_.push_back(*c);
    return *c;
  }

  // A client whose first event was RelayConnected (nullptr, with a test failure, otherwise).
  std::shared_ptr<RelayClient> connect(std::string url, const net::SecretKey& key,
                                       const std::function<void(RelayClientConfig&)>& tweak = {}) {
    auto c = start(std::move(url), key, tweak);
    if (!c) return nullptr;
    // This takes the first event off the client, so a later wait for RelayConnected will not see
    // this connection again.
    auto ev = next_event(c);
    if (!ev || !std::holds_alternative<net::RelayConnected>(*ev)) {
      if (ev && std::holds_alternative<net::RelayDisconnected>(*ev)) {
        ADD_FAILURE() << "not connected: " << std::get<net::RelayDisconnected>(*ev).error.chain();
      } else {
        ADD_FAILURE() << "no connection within the test's patience";
      }
      return nullptr;
    }
    return c;
  }

  std::optional<RelayEvent> next_event(const std::shared_ptr<RelayClient>& c,
                                       std::chrono::milliseconds t = kPatience) {
    return base::block_on(rt_, within(c->next_event(), t));
  }

  // Skips other kinds of events until one of kind E.
  template <class E>
  std::optional<E> wait_event(const std::shared_ptr<RelayClient>& c, std::chrono::milliseconds t = kPatience) {
    // One deadline covers the whole loop, so skipped events do not extend the wait: with t = 10 s
    // and an unrelated event after 4 s, the next wait gets 6 s.
    const auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto ev = next_event(c, left);
      if (!ev) return std::nullopt;
      // Events of other kinds have been consumed by now; a test that needs them must wait for them
      // in the order they come.
      if (auto* e = std::get_if<E>(&*ev)) return std::move(*e);
    }
  }

  std::optional<RelayDatagram> receive(const std::shared_ptr<RelayClient>& c, std::chrono::milliseconds t = kPatience) {
    return base::block_on(rt_, within(c->receive(), t));
  }

  // Skips datagrams of other senders.
  std::optional<RelayDatagram> receive_from(const std::shared_ptr<RelayClient>& c, const net::PublicKey& from,
                                            std::chrono::milliseconds t = kPatience) {
    const auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = receive(c, left);
      if (!d) return std::nullopt;
      // A datagram from another sender is dropped here and cannot be received later.
      if (d->from == from) return d;
    }
  }

  // The client stays in `started_`, so the destructor calls close() on it a second time.
  void close(const std::shared_ptr<RelayClient>& c) {
    c->close();
    base::block_on(rt_, c->wait_closed());
  }

 private:
  // Only a reference: the run time must outlive this object, whose destructor still blocks on it.
  base::Runtime& rt_;
  std::vector<std::shared_ptr<RelayClient>> started_;
};

}  // namespace zolva::relay_test
