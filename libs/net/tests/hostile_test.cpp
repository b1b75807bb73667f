// An endpoint on loopback against senders that mean harm, with an honest peer alongside:
// handshakes that fail or never finish, datagrams that do not decrypt, call-me-maybe from
// strangers, and floods of disco-looking packets and Initials. Each flood is bounded in count.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../src/probe.hpp"
#include "support/fixture.hpp"
#include "support/raw_udp.hpp"
#include "zolva/net/disco.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::testing;
using namespace zolva::base::awaitable_operators;
using zolva::net::detail::EndpointProbe;

namespace {

IpAddr v4(const char* ip, std::uint16_t port) { return IpAddr(asio::ip::make_address_v4(ip), port); }

// Passes datagrams between a client and the server at `server_port`; the client sends to
// port(). Remembers the server's connection id from the client's short-header packets. With
// `one_way`, nothing goes back to the client: its handshakes never finish.
class UdpProxy {
 public:
  UdpProxy(std::uint16_t server_port, bool one_way = false, const char* back_ip = "127.0.0.1")
      : back_(back_ip), server_port_(server_port), one_way_(one_way) {
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpProxy() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return front_.port; }
  std::vector<std::uint8_t> server_cid() {
    std::lock_guard lk(mu_);
    return cid_;
  }

 private:
  void loop() {
    std::array<std::uint8_t, 65536> buf;
    while (!stop_) {
      pollfd fds[2] = {{front_.fd, POLLIN, 0}, {back_.fd, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      for (;;) {
        auto k = ::recvfrom(front_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (k <= 0) break;
        client_ = from;
        if (!(buf[0] & 0x80) && k > 17) {
          std::lock_guard lk(mu_);
          cid_.assign(buf.begin() + 1, buf.begin() + 17);
        }
        back_.send_to(server_port_, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(k)));
      }
      for (;;) {
        auto k = ::recv(back_.fd, buf.data(), buf.size(), 0);
        if (k <= 0) break;
        if (one_way_ || client_.sin_port == 0) continue;
        (void)::sendto(front_.fd, buf.data(), static_cast<std::size_t>(k), 0,
                       reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
      }
    }
  }
  RawSocket front_;
  RawSocket back_;
  std::uint16_t server_port_;
  bool one_way_;
  sockaddr_in client_{};
  std::mutex mu_;
  std::vector<std::uint8_t> cid_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One byte there and back on a new stream.
asio::awaitable<bool> echo_once(Connection c, Connection s) {
  auto st = co_await c.open_bi();
  if (!st) co_return false;
  std::array<std::uint8_t, 1> b{7};
  if (!co_await st->send.write(b) || !co_await st->send.finish()) co_return false;
  auto in = co_await s.accept_bi();
  if (!in) co_return false;
  std::array<std::uint8_t, 1> got{};
  if (!co_await in->recv.read_exact(got)) co_return false;
  if (!co_await in->send.write(got) || !co_await in->send.finish()) co_return false;
  std::array<std::uint8_t, 1> back{};
  co_return co_await st->recv.read_exact(back) && back[0] == 7;
}

class HostileTest : public NetTest {
 protected:
  // A connect that is meant to fail; its error text.
  std::string failing_connect(Endpoint& from, EndpointAddr target, std::string alpn) {
    auto r = run(from.connect(std::move(target), std::move(alpn)));
    return r ? std::string("connected") : r.error().message();
  }
};

}  // namespace

// Handshakes that end by an alert (a protocol the server does not speak, a client that dialled
// another key) give their slot back, however many there are: the node still takes new ones.
TEST_F(HostileTest, FailedHandshakesGiveTheirSlotsBack) {
  auto server = bind(test_config());
  auto client = bind(test_config());
  constexpr int kAttempts = 280;  // more than the node's handshake table holds
  constexpr int kAtOnce = 8;
  int refused = 0;
  for (int i = 0; i < kAttempts; i += kAtOnce) {
    refused += run([&]() -> asio::awaitable<int> {
      base::TaskGroup<bool> group(co_await asio::this_coro::executor);
      for (int k = 0; k < kAtOnce; ++k) {
        const bool wrong_key = (i + k) % 2 == 1;
        EndpointAddr target(wrong_key ? SecretKey::generate().public_key() : server.id());
        target.add(v4("127.0.0.1", server.port_v4()));
        group.spawn([](Endpoint ep, EndpointAddr t, std::string alpn) -> asio::awaitable<bool> {
          auto r = co_await ep.connect(std::move(t), std::move(alpn));
          co_return !r && r.error().message() != "handshake timed out";
        }(client, target, wrong_key ? "test/1" : "other/1"));
      }
      int n = 0;
      while (auto r = co_await group.next()) n += *r ? 1 : 0;
      co_return n;
    }());
  }
  EXPECT_EQ(refused, kAttempts) << "every attempt is refused at once, none times out";
  auto [c, s] = connect_pair(client, server);
  EXPECT_EQ(s.remote_key(), client.id());
  EXPECT_EQ(EndpointProbe::read(server).handshaking, 0u);
}

// A datagram with the connection's id that does not decrypt, from another address, neither
// becomes a path nor draws any packet; junk from many ports leaves the path table as it was.
TEST_F(HostileTest, UndecryptableDatagramsMoveNoPath) {
  auto server = bind(test_config());
  auto client = bind(test_config());
  UdpProxy proxy(server.port_v4());
  EndpointAddr target(server.id());
  target.add(v4("127.0.0.1", proxy.port()));
  std::string alpn = "test/1";
  auto pair = run([&]() -> asio::awaitable<std::optional<std::pair<Connection, Connection>>> {
    auto [c, s] = co_await (client.connect(target, alpn) && server.accept());
    if (!c || !s) co_return std::nullopt;
    co_return std::pair<Connection, Connection>{std::move(*c), std::move(*s)};
  }());
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  ASSERT_TRUE(run(echo_once(c, s)));
  const auto cid = proxy.server_cid();
  ASSERT_EQ(cid.size(), 16u);
  const auto paths_before = s.paths().size();

  RawSocket attacker;
  std::vector<std::uint8_t> junk(65);
  auto make_junk = [&] {
    randombytes_buf(junk.data(), junk.size());
    junk[0] = static_cast<std::uint8_t>(0x40 | (junk[0] & 0x3f));  // short header
    std::copy(cid.begin(), cid.end(), junk.begin() + 1);
  };
  // The connection goes quiet (where a confirmed new route would take over), then the junk.
  run(base::sleep(300ms));
  make_junk();
  attacker.send_to(server.port_v4(), junk);
  for (int i = 0; i < 300; ++i) {
    RawSocket one;
    make_junk();
    one.send_to(server.port_v4(), junk);
  }
  run(base::sleep(100ms));
  EXPECT_TRUE(run(echo_once(c, s)));
  run(base::sleep(300ms));
  EXPECT_EQ(attacker.drain(), 0u) << "packets went to the sender of junk";
  EXPECT_EQ(s.paths().size(), paths_before);
  for (const auto& p : s.paths())
    EXPECT_NE(to_string(p.remote), to_string(TransportAddr(attacker.addr())));
}

// Call-me-maybe names addresses for the node to ping. From a key without a connection it is
// ignored; from a connected peer it is acted on now and then, for a few pings.
TEST_F(HostileTest, CallMeMaybeWantsAConnectionAndABudget) {
  auto server = bind(test_config());
  std::vector<std::unique_ptr<RawSocket>> victims;
  disco::CallMeMaybe call;
  for (std::size_t i = 0; i < disco::kMaxCandidates; ++i) {
    victims.push_back(std::make_unique<RawSocket>());
    call.candidates.push_back(victims.back()->addr());
  }
  auto pings_at_victims = [&] {
    std::size_t n = 0;
    for (auto& v : victims) {
      std::size_t d = 0;
      v->drain(&d);
      n += d;
    }
    return n;
  };
  RawSocket sender;
  auto flood_calls = [&](const SecretKey& from) {
    auto pkt = disco::seal(from, server.id(), call);
    ASSERT_TRUE(pkt);
    for (int i = 0; i < 200; ++i) sender.send_to(server.port_v4(), *pkt);
  };

  flood_calls(SecretKey::generate());
  run(base::sleep(500ms));
  EXPECT_EQ(pings_at_victims(), 0u) << "a stranger made the node ping addresses of its choice";

  auto key = SecretKey::generate();
  auto cfg = test_config();
  cfg.secret_key = key;
  auto peer = bind(std::move(cfg));
  auto [c, s] = connect_pair(peer, server);
  pings_at_victims();
  flood_calls(key);
  run(base::sleep(500ms));
  const auto pinged = pings_at_victims();
  EXPECT_GE(pinged, 1u) << "a connected peer's call is acted on";
  EXPECT_LE(pinged, 16u);
  EXPECT_GT(EndpointProbe::read(server).disco.calls_refused, 0u);
}

// Disco-looking packets from made-up keys cost the node a table look-up each: the flood is
// dropped before any cryptography, the transfer alongside arrives whole, and a connected peer's
// ping is still answered.
TEST_F(HostileTest, DiscoFloodIsDroppedBeforeCryptography) {
  auto key = SecretKey::generate();
  auto server = bind(test_config());
  auto cfg = test_config();
  cfg.secret_key = key;
  auto client = bind(std::move(cfg));
  auto [c, s] = connect_pair(client, server);

  constexpr int kFlood = 10'000;
  std::atomic<bool> flooding{true};
  std::thread flood([&, port = server.port_v4()] {
    RawSocket src;
    const auto pkts = disco_lookalikes(256);
    for (int i = 0; i < kFlood; ++i) {
      src.send_to(port, pkts[static_cast<std::size_t>(i) % pkts.size()]);
      if (i % 100 == 99) std::this_thread::sleep_for(1ms);
    }
    flooding = false;
  });
  const auto data = pattern(8 * 1024 * 1024, 11);
  auto got = run([&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    auto st = co_await c.open_bi();
    if (!st) co_return std::nullopt;
    auto w = co_await st->send.write(data);
    if (!w || !co_await st->send.finish()) co_return std::nullopt;
    auto in = co_await s.accept_bi();
    if (!in) co_return std::nullopt;
    std::vector<std::uint8_t> out, buf(64 * 1024);
    for (;;) {
      auto n = co_await in->recv.read_some(buf);
      if (!n) co_return std::nullopt;
      if (*n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    co_return out;
  }());
  flood.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);

  run(base::sleep(200ms));
  const auto probe = EndpointProbe::read(server);
  // What the budget for senders the node does not know lets through in the flood's time, with
  // room to spare; the rest never reached any cryptography.
  EXPECT_LT(probe.disco.shared_keys_made + probe.disco.disco_failed, 1000u);
  EXPECT_GT(probe.disco.disco_over_budget, static_cast<std::uint64_t>(kFlood) / 2);

  RawSocket me;
  disco::Ping ping{disco::new_tx_id()};
  auto pkt = disco::seal(key, server.id(), ping);
  ASSERT_TRUE(pkt);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    me.send_to(server.port_v4(), *pkt);
    pollfd pfd{me.fd, POLLIN, 0};
    if (::poll(&pfd, 1, 200) > 0) {
      std::size_t d = 0;
      me.drain(&d);
      answered = d > 0;
    }
  }
  EXPECT_TRUE(answered) << "a connected peer's ping went unanswered after the flood";
}

// Handshakes a stranger starts and never finishes, and Initials that do not decrypt, take a
// bounded share of the node: an honest client still connects alongside, and nothing of the
// flood is left over.
TEST_F(HostileTest, InitialFloodsLeaveRoomForHonestClients) {
  auto server = bind(test_config());
  // Held handshakes: real Initials from a stranger at 127.0.0.2, never answered.
  UdpProxy one_way(server.port_v4(), true, "127.0.0.2");
  auto scfg = test_config();
  scfg.transport.handshake_timeout = 3s;
  auto stranger = bind(std::move(scfg));
  constexpr int kHeld = 300;
  auto held = std::make_shared<base::TaskGroup<bool>>(rt.executor());
  for (int i = 0; i < kHeld; ++i) {
    EndpointAddr t(server.id());
    t.add(v4("127.0.0.1", one_way.port()));
    held->spawn([](Endpoint ep, EndpointAddr to) -> asio::awaitable<bool> {
      auto r = co_await ep.connect(std::move(to), "test/1");
      co_return static_cast<bool>(r);
    }(stranger, t));
  }
  // Initials that do not decrypt, full size, from 127.0.0.3.
  RawSocket junk_src("127.0.0.3");
  std::vector<std::uint8_t> initial(1200);
  for (int i = 0; i < 3000; ++i) {
    randombytes_buf(initial.data(), initial.size());
    initial[0] = 0xc0 | (initial[0] & 0x0f);  // long header, Initial, version 1
    initial[1] = 0, initial[2] = 0, initial[3] = 0, initial[4] = 1;
    initial[5] = 16;   // destination id length
    initial[22] = 8;   // source id length
    initial[31] = 0;   // no token
    initial[32] = 0x44, initial[33] = 0x80;  // length 1152
    junk_src.send_to(server.port_v4(), initial);
    if (i % 200 == 199) std::this_thread::sleep_for(1ms);
  }
  run(base::sleep(300ms));
  auto mid = EndpointProbe::read(server);
  EXPECT_LE(mid.handshaking, 32u) << "one source holds " << mid.handshaking << " handshake slots";
  EXPECT_LE(mid.conns, 40u);

  auto client = bind(test_config());
  auto [c, s] = connect_pair(client, server);
  EXPECT_TRUE(run(echo_once(c, s)));
  while (run(held->next())) {
  }
  // The held handshakes end by the server's handshake time-out, and give their slots back.
  auto end = EndpointProbe::read(server);
  for (int i = 0; i < 200 && end.handshaking > 0; ++i) {
    run(base::sleep(50ms));
    end = EndpointProbe::read(server);
  }
  EXPECT_EQ(end.handshaking, 0u);
  EXPECT_EQ(end.handshake_sources, 0u);
}
