// Connections that run through a real zolva-relay process on 127.0.0.1, move to a direct path
// found by disco, and fall back to the relay when that path is cut, all without the QUIC
// connection or its streams noticing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "support/fixture.hpp"
#include "support/raw_udp.hpp"

namespace {
// The relay binary sits beside this test's build folder; ZOLVA_RELAY_BIN overrides it.
std::string relay_binary() {
  if (const char* e = std::getenv("ZOLVA_RELAY_BIN")) return e;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path().parent_path().parent_path() / "apps" / "relay" / "zolva-relay").string();
}
}  // namespace

#define ZOLVA_RELAY_BIN relay_binary()
#include "../../../apps/relay/tests/support/relay_process.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::testing;
using namespace zolva::base::awaitable_operators;

namespace {

// A byte of the endless test stream at `off`.
std::uint8_t stream_byte(std::uint64_t off) {
  return static_cast<std::uint8_t>(((off ^ (off >> 13)) * 2654435761u) >> 24);
}

bool is_relay(const PathInfo& p) { return std::holds_alternative<RelayUrl>(p.remote); }

std::optional<PathInfo> selected(const Connection& c) {
  for (const auto& p : c.paths())
    if (p.selected) return p;
  return std::nullopt;
}

std::uint64_t relay_bytes_sent(const Connection& c) {
  std::uint64_t n = 0;
  for (const auto& p : c.paths())
    if (is_relay(p)) n += p.bytes_sent;
  return n;
}

class RelayPathTest : public NetTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(relay_binary()))
      GTEST_SKIP() << "zolva-relay is not built at " << relay_binary();
    relay_ = std::make_unique<relay_test::RelayProcess>(std::vector<std::string>{"--plain"});
    url_ = *RelayUrl::parse(relay_->url("http"));
  }
  void TearDown() override {
    NetTest::TearDown();
    relay_.reset();
  }

  EndpointConfig relay_config() {
    auto c = test_config();
    c.relay.mode = RelayMode::custom;
    c.relay.urls = {url_};
    c.relay.stun_servers = {IpAddr(asio::ip::address_v4::loopback(), relay_->stun_port())};
    c.relay.ping_interval = 200ms;
    c.paths.trust_window = 1500ms;
    c.paths.ping_interval = 300ms;
    c.paths.call_me_maybe_interval = 500ms;
    return c;
  }

  // Waits until the endpoint has its home relay in its address.
  void wait_for_home(const Endpoint& ep) {
    for (int i = 0; i < 200; ++i) {
      if (!ep.addr().relay_urls().empty()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "no home relay";
  }

  EndpointAddr relay_only(const Endpoint& ep) {
    EndpointAddr a(ep.id());
    a.add(url_);
    return a;
  }

  std::pair<Connection, Connection> connect_to(Endpoint& client, Endpoint& server, EndpointAddr target) {
    auto p = run([&]() -> asio::awaitable<std::optional<std::pair<Connection, Connection>>> {
      auto [c, s] = co_await (client.connect(target, "test/1") && server.accept());
      if (!c) throw std::runtime_error("connect: " + c.error().chain());
      if (!s) throw std::runtime_error("accept: " + s.error().chain());
      co_return std::pair<Connection, Connection>{std::move(*c), std::move(*s)};
    }());
    return std::move(*p);
  }

  // Binds two endpoints with these settings, waits until both have their home relay, and
  // connects the first to the second by the relay alone or by its loopback address and the relay.
  enum class Reach { relay_only, loopback_and_relay };
  struct Linked {
    Endpoint a, b;
    Connection ca, cb;  // a's and b's side of the connection
  };
  Linked connect_via_relay(EndpointConfig ca, EndpointConfig cb, Reach how) {
    auto a = bind(std::move(ca));
    auto b = bind(std::move(cb));
    wait_for_home(a);
    wait_for_home(b);
    EXPECT_EQ(a.addr().relay_urls(), std::vector<RelayUrl>{url_});
    auto target = relay_only(b);
    if (how == Reach::loopback_and_relay)
      for (const auto& ip : loopback_addr(b).ip_addrs()) target.add(ip);
    auto [c, s] = connect_to(a, b, target);
    return {a, b, std::move(c), std::move(s)};
  }

  // Streams from `from` to `to` until `until` says stop (polled between writes), then checks
  // every byte on the other side. Returns the bytes moved; fails the test on any error.
  std::uint64_t stream_until(Connection& from, Connection& to, std::function<bool()> until) {
    std::atomic<bool> stop{false};
    std::string error;
    std::uint64_t received = 0;
    auto writer = [&]() -> asio::awaitable<void> {
      auto bi = co_await from.open_bi();
      if (!bi) {
        error = "open: " + bi.error().chain();
        co_return;
      }
      std::vector<std::uint8_t> buf(32 * 1024);
      std::uint64_t off = 0;
      while (!stop) {
        for (auto& b : buf) b = stream_byte(off++);
        auto w = co_await bi->send.write(buf);
        if (!w) {
          error = "write: " + w.error().chain();
          co_return;
        }
        co_await base::sleep(2ms);  // a steady flow, not a flood through the relay
      }
      auto f = co_await bi->send.finish();
      if (!f) error = "finish: " + f.error().chain();
    };
    auto reader = [&]() -> asio::awaitable<void> {
      auto bi = co_await to.accept_bi();
      if (!bi) {
        error = "accept: " + bi.error().chain();
        co_return;
      }
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await bi->recv.read_some(buf);
        if (!n) {
          error = "read: " + n.error().chain();
          co_return;
        }
        if (*n == 0) break;
        for (std::size_t i = 0; i < *n; ++i)
          if (buf[i] != stream_byte(received + i)) {
            error = fmt::format("byte {} differs", received + i);
            co_return;
          }
        received += *n;
      }
    };
    auto watcher = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 600 && !until(); ++i) co_await base::sleep(50ms);
      stop = true;
    };
    auto w = writer();
    auto r = reader();
    auto x = watcher();
    run([&]() -> asio::awaitable<void> { co_await (std::move(w) && std::move(r) && std::move(x)); }());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(until()) << "the awaited path change did not come";
    return received;
  }

  // Whether `t` completes before `limit` has passed.
  bool completes_within(asio::awaitable<void> t, std::chrono::milliseconds limit) {
    return run([&]() -> asio::awaitable<bool> {
      auto race = std::move(t) || base::sleep(limit);
      auto got = co_await std::move(race);
      co_return got.index() == 0;
    }());
  }

  std::unique_ptr<relay_test::RelayProcess> relay_;
  RelayUrl url_ = *RelayUrl::parse("http://127.0.0.1/");
};

}  // namespace

// No direct datagram gets through: everything, the handshake included, goes through the relay,
// which paths() shows as the relay's URL.
TEST_F(RelayPathTest, RelayOnlyConnectsAndStreams) {
  auto drop_all = [](const IpAddr&) { return true; };
  auto ca = relay_config();
  ca.paths.drop_direct_for_tests = drop_all;
  auto cb = relay_config();
  cb.paths.drop_direct_for_tests = drop_all;
  auto [a, b, ca_conn, cb_conn] = connect_via_relay(std::move(ca), std::move(cb), Reach::relay_only);
  EXPECT_EQ(cb_conn.remote_key(), a.id());
  std::uint64_t moved = 0;
  auto enough = [&] { return relay_bytes_sent(ca_conn) > 2 * 1024 * 1024; };
  moved = stream_until(ca_conn, cb_conn, enough);
  EXPECT_GT(moved, 0u);
  for (auto* c : {&ca_conn, &cb_conn}) {
    auto sel = selected(*c);
    ASSERT_TRUE(sel);
    EXPECT_TRUE(is_relay(*sel)) << to_string(sel->remote);
    EXPECT_GT(sel->bytes_received, 0u);
  }
}

// Given only the relay, the two sides exchange candidates through it, confirm a direct address
// with disco and move there mid-stream.
TEST_F(RelayPathTest, StartsOnRelayAndMovesToDirect) {
  auto [a, b, ca_conn, cb_conn] = connect_via_relay(relay_config(), relay_config(), Reach::relay_only);
  auto direct_both = [&] {
    auto x = selected(ca_conn);
    auto y = selected(cb_conn);
    return x && y && !is_relay(*x) && !is_relay(*y);
  };
  stream_until(ca_conn, cb_conn, direct_both);
  EXPECT_GT(relay_bytes_sent(ca_conn), 0u) << "the connection should have started on the relay";
  EXPECT_FALSE(ca_conn.close_reason());
}

// A direct path that stops answering gives way to the relay within the trust window; the stream
// in progress carries on, and the direct path takes over again once it answers.
TEST_F(RelayPathTest, CutDirectPathFallsBackToRelay) {
  auto cut = std::make_shared<std::atomic<bool>>(false);
  auto drop = [cut](const IpAddr&) { return cut->load(); };
  auto ca = relay_config();
  ca.paths.drop_direct_for_tests = drop;
  auto cb = relay_config();
  cb.paths.drop_direct_for_tests = drop;
  auto [a, b, ca_conn, cb_conn] = connect_via_relay(std::move(ca), std::move(cb), Reach::loopback_and_relay);

  auto on_direct = [&] {
    auto x = selected(ca_conn);
    return x && !is_relay(*x);
  };
  stream_until(ca_conn, cb_conn, on_direct);

  cut->store(true);
  const auto changes_on_direct = ca_conn.path_changes();
  const auto relay_before = relay_bytes_sent(ca_conn);
  auto on_relay = [&] {
    auto x = selected(ca_conn);
    return x && is_relay(*x) && relay_bytes_sent(ca_conn) > relay_before + 512 * 1024;
  };
  stream_until(ca_conn, cb_conn, on_relay);
  // The move was counted, and a wait for a change since then is over at once.
  EXPECT_NE(ca_conn.path_changes(), changes_on_direct);
  EXPECT_TRUE(completes_within(ca_conn.path_changed(changes_on_direct), 5s));

  cut->store(false);
  stream_until(ca_conn, cb_conn, on_direct);
  EXPECT_FALSE(ca_conn.close_reason());
  EXPECT_FALSE(cb_conn.close_reason());

  // A wait for the next change ends with the connection.
  const auto last = cb_conn.path_changes();
  ca_conn.close(0, "done");
  EXPECT_TRUE(completes_within(cb_conn.path_changed(last), 10s));
}

// A side that pings rarely on its own still trusts the direct route, and keeps trusting it, on
// the strength of its peer's pings: it answers each one it has no trust for with a ping of its
// own.
TEST_F(RelayPathTest, QuietSideTrustsTheRouteOnItsPeersPings) {
  auto quiet = relay_config();
  quiet.paths.ping_interval = 10min;
  quiet.paths.call_me_maybe_interval = 10min;
  auto [a, b, ca_conn, cb_conn] = connect_via_relay(relay_config(), std::move(quiet), Reach::loopback_and_relay);
  auto b_direct = [&] {
    auto y = selected(cb_conn);
    return y && !is_relay(*y);
  };
  stream_until(ca_conn, cb_conn, b_direct);
  // Well past the trust window (1.5 s) that its own first ping could have earned.
  const auto until = std::chrono::steady_clock::now() + 4s;
  stream_until(ca_conn, cb_conn, [&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_TRUE(b_direct());
}

// The relay going away while a direct path is up leaves the connection running.
TEST_F(RelayPathTest, RelayStoppedWhileDirect) {
  auto [a, b, ca_conn, cb_conn] = connect_via_relay(relay_config(), relay_config(), Reach::loopback_and_relay);
  auto on_direct = [&] {
    auto x = selected(ca_conn);
    return x && !is_relay(*x);
  };
  stream_until(ca_conn, cb_conn, on_direct);
  relay_.reset();
  std::uint64_t more = 0;
  auto enough = [&] { return more++ > 20; };  // a second of streaming after the relay is gone
  stream_until(ca_conn, cb_conn, enough);
  EXPECT_FALSE(ca_conn.close_reason());
}

// A peer's address may name somebody else (a contact can publish anyone's address): while
// nothing has come back from it, it gets the handshake's first flight at most, never the
// stream, which the relay carries.
TEST_F(RelayPathTest, UnconfirmedAddressGetsNoDataStream) {
  auto a = bind(relay_config());
  auto b = bind(relay_config());
  wait_for_home(a);
  wait_for_home(b);
  RawSocket victim;
  auto target = relay_only(b);
  target.add(IpAddr(asio::ip::address_v4::loopback(), victim.port));
  auto [ca_conn, cb_conn] = connect_to(a, b, target);
  auto enough = [&] {
    std::uint64_t n = 0;
    for (const auto& p : ca_conn.paths()) n += p.bytes_sent;
    return n > 2 * 1024 * 1024;
  };
  stream_until(ca_conn, cb_conn, enough);
  std::size_t disco = 0;
  const auto all = victim.drain(&disco);
  EXPECT_LE(all - disco, 12u) << "QUIC datagrams at an address that never answered";
}

// An address that answers with another node's key (a LAN neighbour announcing the peer's key
// at its own address) costs that attempt only: the relay's attempt still connects.
TEST_F(RelayPathTest, AddressWithAnotherKeyDoesNotFailTheConnect) {
  auto impostor = bind(test_config());
  auto a = bind(relay_config());
  auto b = bind(relay_config());
  wait_for_home(a);
  wait_for_home(b);
  auto target = relay_only(b);
  target.add(IpAddr(asio::ip::address_v4::loopback(), impostor.port_v4()));
  auto [ca_conn, cb_conn] = connect_to(a, b, target);
  EXPECT_EQ(ca_conn.remote_key(), b.id());
  EXPECT_EQ(cb_conn.remote_key(), a.id());
}
