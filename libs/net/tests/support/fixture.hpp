// Endpoints on loopback for tests, driven by a small run time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "zolva/base/async.hpp"
#include "zolva/base/log.hpp"
#include "zolva/net/endpoint.hpp"

// g++ 12 may destroy the temporaries of an expression that contains a co_await twice: tests keep
// co_await out of expressions that build objects (lambdas, addresses, strings) in place.

namespace zolva::net::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline EndpointConfig test_config(std::vector<std::string> alpns = {"test/1"}) {
  EndpointConfig c(SecretKey::generate());
  c.alpns = std::move(alpns);
  c.transport.max_idle_timeout = 10s;
  c.transport.handshake_timeout = 5s;
  return c;
}

inline EndpointAddr loopback_addr(const Endpoint& ep) {
  EndpointAddr a(ep.id());
  a.add(IpAddr(asio::ip::address_v4::loopback(), ep.port_v4()));
  return a;
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() {
    if (const char* f = std::getenv("ZOLVA_LOG"))
      if (auto filter = base::log::Filter::parse(f)) base::log::set_filter(*filter);
  }

  base::Runtime rt{4, 2};

  Endpoint bind(EndpointConfig cfg) {
    auto ep = Endpoint::bind(rt.executor(), std::move(cfg));
    EXPECT_TRUE(ep) << (ep ? "" : ep.error().chain());
    if (!ep) throw std::runtime_error("bind failed");
    endpoints_.push_back(*ep);
    return *ep;
  }

  // Runs a task to its end from the test's thread (its result need not be default-constructible).
  template <class T>
  T run(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      base::block_on(rt, std::move(task));
    } else {
      return std::move(*base::block_on(rt, wrap(std::move(task))));
    }
  }

  // A connected pair: the client's and the server's side of one connection.
  std::pair<Connection, Connection> connect_pair(Endpoint& client, Endpoint& server,
                                                 std::string alpn = "test/1") {
    auto p = run([&]() -> asio::awaitable<std::optional<std::pair<Connection, Connection>>> {
      auto target = loopback_addr(server);
      using namespace base::awaitable_operators;
      auto [c, s] = co_await (client.connect(target, alpn) && server.accept());
      if (!c) throw std::runtime_error("connect: " + c.error().chain());
      if (!s) throw std::runtime_error("accept: " + s.error().chain());
      co_return std::pair<Connection, Connection>{std::move(*c), std::move(*s)};
    }());
    return std::move(*p);
  }

  void TearDown() override {
    for (auto& e : endpoints_) {
      e.close();
      run(e.wait_closed());
    }
    endpoints_.clear();
  }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> t) {
    co_return co_await std::move(t);
  }
  std::vector<Endpoint> endpoints_;
};

// Writes `n` bytes of a pattern that depends on `seed` and the offset.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace zolva::net::testing
