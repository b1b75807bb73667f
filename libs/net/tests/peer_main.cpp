// A peer in a process of its own, for tests that kill it: binds an endpoint accepting the
// protocol given as the first argument, prints "<key hex> <IPv4 port>" on one line, then echoes
// every stream of every connection until it is killed.
#include <cstdio>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zolva/net/endpoint.hpp"

namespace asio = boost::asio;
using namespace zolva::net;

static asio::awaitable<void> echo(BiStream s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s.send.write(std::span(buf).first(*n))) break;
  }
  (void)co_await s.send.finish();
}

static asio::awaitable<void> serve(Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    // Apart from the co_spawn call: g++ 12 may destroy temporaries of a co_await expression twice.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo(std::move(*s)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zolva_net_test_peer ALPN [idle-ms] [keep-alive-ms]\n";
    return 2;
  }
  asio::io_context io;
  EndpointConfig cfg(SecretKey::generate());
  cfg.alpns = {argv[1]};
  if (argc > 2) cfg.transport.max_idle_timeout = std::chrono::milliseconds(std::atoi(argv[2]));
  if (argc > 3) cfg.transport.keep_alive_interval = std::chrono::milliseconds(std::atoi(argv[3]));
  auto ep = Endpoint::bind(io.get_executor(), std::move(cfg));
  if (!ep) {
    std::cerr << ep.error().chain() << "\n";
    return 1;
  }
  std::cout << ep->id().to_hex() << " " << ep->port_v4() << std::endl;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto c = co_await ep->accept();
          if (!c) co_return;
          asio::co_spawn(io, serve(std::move(*c)), asio::detached);
        }
      },
      asio::detached);
  io.run();
}
