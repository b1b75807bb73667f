// Hosts on one switch, and hosts behind NAT routers on a small internet with a relay: how a
// connection reaches its peer (the local network, a hole punched through both NATs, or the
// relay) and that what it carries arrives intact whichever way it goes and however the way
// changes. Figures printed along the way (hole punching time, throughput) are observations.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>

#include "support/world.hpp"
#include "zolva/core/transfer/state.hpp"

using namespace zolva;
using namespace zolva::nat_test;
using core::PathKind;
using core::TransferStatus;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double mib_per_s(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = netsim::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(ZOLVA_RELAY_BIN)) GTEST_SKIP() << "zolva-relay is not built at " << ZOLVA_RELAY_BIN;
    if (!netsim::run("nft --version")) GTEST_SKIP() << "nft (nftables) is not installed";
  }

  // A relay on a public host and the two sites; the relay is running when this returns.
  void build_world(netsim::NatKind a_kind, netsim::NatKind b_kind) {
    auto w = netsim::World::create();
    ASSERT_TRUE(w) << w.error().chain();
    world_ = std::move(*w);
    auto rh = world_->add_public_host();
    ASSERT_TRUE(rh) << rh.error().chain();
    relay_ = std::make_unique<RelayServer>(**rh);
    auto a = world_->add_nat(a_kind);
    ASSERT_TRUE(a) << a.error().chain();
    auto b = world_->add_nat(b_kind);
    ASSERT_TRUE(b) << b.error().chain();
    site_a_ = *a;
    site_b_ = *b;
  }

  // Endpoints behind site a and site b, each with its home relay.
  void bind_endpoints() {
    ep_a_ = std::make_unique<HostEndpoint>(site_a_->host(), endpoint_config_for(relay_->url()));
    ep_b_ = std::make_unique<HostEndpoint>(site_b_->host(), endpoint_config_for(relay_->url()));
    ASSERT_TRUE(eventually([&] { return ep_a_->has_home_relay() && ep_b_->has_home_relay(); }))
        << "no home relay\n" << relay_->output();
  }

  // The server's key and relay, nothing else: the only way in is through the relay.
  net::EndpointAddr relay_only(const net::PublicKey& key) {
    net::EndpointAddr t(key);
    t.add(relay_->url());
    return t;
  }

  void connect_relay_only() {
    auto [c, s] = connect_pair(*ep_a_, *ep_b_, relay_only(ep_b_->endpoint->id()));
    conn_a_.emplace(std::move(c));
    conn_b_.emplace(std::move(s));
  }

  bool both_direct() const { return on_direct(*conn_a_) && on_direct(*conn_b_); }

  void TearDown() override {
    conn_a_.reset();
    conn_b_.reset();
    ep_a_.reset();
    ep_b_.reset();
    relay_.reset();
    world_.reset();
  }

  std::unique_ptr<netsim::World> world_;
  std::unique_ptr<RelayServer> relay_;
  netsim::Site* site_a_ = nullptr;
  netsim::Site* site_b_ = nullptr;
  std::unique_ptr<HostEndpoint> ep_a_;
  std::unique_ptr<HostEndpoint> ep_b_;
  std::optional<net::Connection> conn_a_;
  std::optional<net::Connection> conn_b_;
};

bool is_terminal(const std::optional<core::TransferSnapshot>& s) { return s && s->status.is_terminal(); }

std::string describe(const std::optional<core::TransferSnapshot>& s) {
  if (!s) return "no transfer";
  return fmt::format("{} {}/{} bytes, path {}", core::debug_text(s->status), s->bytes_done, s->total_bytes,
                     core::to_string(s->path));
}

}  // namespace

namespace {

// A plain UDP socket on a host, for looking at what the routers do to packets.
class Udp {
 public:
  Udp(netsim::Host& host, std::uint16_t port) {
    fd_ = host.run_in([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (fd_ < 0) throw std::runtime_error("udp socket");
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  // 0, or the errno of the send.
  int send_to(const net::IpAddr& to, const std::string& text) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    sa.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? errno : 0;
  }

  // The next datagram and where it came from, waiting at most `seconds`.
  std::optional<std::pair<std::string, net::IpAddr>> receive(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      char buf[256];
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n >= 0)
        return std::pair{std::string(buf, static_cast<std::size_t>(n)),
                         net::IpAddr(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port))};
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// The routers themselves: a LAN host reaches the internet from the router's address, through
// one port for every destination or a port per destination as the kind says; the internet can
// answer through a mapping only from where the mapping was made, and cannot address the LAN.
TEST_F(NatTest, RoutersMapAndFilterByKind) {
  for (auto kind : {netsim::NatKind::port_keeping, netsim::NatKind::port_per_destination}) {
    SCOPED_TRACE(kind == netsim::NatKind::port_keeping ? "port keeping" : "port per destination");
    auto w = netsim::World::create();
    ASSERT_TRUE(w) << w.error().chain();
    auto p1 = (*w)->add_public_host();
    auto p2 = (*w)->add_public_host();
    auto p3 = (*w)->add_public_host();
    auto site = (*w)->add_nat(kind);
    ASSERT_TRUE(p1 && p2 && p3 && site);
    auto& lan_host = (*site)->host();
    Udp home(lan_host, 5000), one(**p1, 4000), two(**p2, 4000), three(**p3, 4000);

    ASSERT_EQ(home.send_to(net::IpAddr((*p1)->v4, 4000), "to one"), 0);
    ASSERT_EQ(home.send_to(net::IpAddr((*p2)->v4, 4000), "to two"), 0);
    auto at_one = one.receive(5);
    auto at_two = two.receive(5);
    ASSERT_TRUE(at_one && at_two);
    EXPECT_EQ(at_one->first, "to one");
    for (const auto* seen : {&at_one->second, &at_two->second})
      EXPECT_EQ(seen->address(), asio::ip::address((*site)->wan));
    if (kind == netsim::NatKind::port_keeping) {
      EXPECT_EQ(at_one->second.port(), 5000);
      EXPECT_EQ(at_two->second.port(), 5000);
    } else {
      EXPECT_NE(at_one->second.port(), at_two->second.port());
    }

    // A host the LAN never wrote to tries the mapping made for host one; then host one answers
    // through it.
    ASSERT_EQ(three.send_to(at_one->second, "from three"), 0);
    ASSERT_EQ(one.send_to(at_one->second, "from one"), 0);
    auto back = home.receive(5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, "from one");
    EXPECT_EQ(back->second, net::IpAddr((*p1)->v4, 4000));

    EXPECT_EQ(one.send_to(net::IpAddr(lan_host.v4, 5000), "to the lan"), ENETUNREACH);

    // Hole punching as it happens: the peer's punch reaches the router before the LAN host has
    // written to that peer. It is dropped, and leaves nothing behind that would move the LAN
    // host's own mapping to that peer off its port.
    if (kind == netsim::NatKind::port_keeping) {
      Udp puncher(lan_host, 5001);
      ASSERT_EQ(two.send_to(net::IpAddr((*site)->wan, 5001), "early punch"), 0);
      EXPECT_FALSE(puncher.receive(1));
      ASSERT_EQ(puncher.send_to(net::IpAddr((*p2)->v4, 4000), "punch"), 0);
      auto seen = two.receive(5);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->first, "punch");
      EXPECT_EQ(seen->second, net::IpAddr((*site)->wan, 5001));
    }
  }
}

// Two hosts on one switch reach each other directly, and the transfer reports its path as the
// local network whichever of the receiver's addresses carried it.
TEST_F(NatTest, HostsOnOneSwitchTransferOverTheLan) {
  auto net = netsim::Network::create("10.61.0");
  ASSERT_TRUE(net) << net.error().chain();
  auto ha = (*net)->add_host();
  auto hb = (*net)->add_host();
  ASSERT_TRUE(ha && hb);
  ScratchDir dir;
  fs::create_directories(dir.path() / "inbox");
  HostNode a(**ha, {}, dir.path() / "unused");
  HostNode b(**hb, {}, dir.path() / "inbox");
  const auto port4 = b.node->endpoint().port_v4();
  const auto port6 = b.node->endpoint().port_v6();
  ASSERT_TRUE(port6);

  struct Case {
    const char* name;
    net::EndpointAddr target;
  } cases[] = {
      {"every address the receiver reports", b.node->addr()},
      {"IPv4 only", net::EndpointAddr(b.node->endpoint().id())},
      {"IPv6 only", net::EndpointAddr(b.node->endpoint().id())},
  };
  cases[1].target.add(net::IpAddr((*hb)->v4, port4));
  cases[2].target.add(net::IpAddr((*hb)->v6, *port6));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / fmt::format("lan-{}.bin", i);
    write_random_file(file, 3 * 1024 * 1024 + 17, i + 1);
    auto target = c.target;
    std::vector<fs::path> paths{file};
    auto id = block(*a.rt, a.node->send(std::move(target), std::move(paths)));
    ASSERT_TRUE(id) << id.error().chain();
    const auto id_text = core::id_str(*id);
    auto find = [&](const HostNode& n) -> std::optional<core::TransferSnapshot> {
      for (auto& t : n.node->transfers())
        if (t.id == id_text) return t;
      return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return is_terminal(find(a)) && is_terminal(find(b)); }))
        << "sender: " << describe(find(a)) << "; receiver: " << describe(find(b));
    for (const auto& s : {find(a), find(b)}) {
      EXPECT_EQ(s->status, TransferStatus(TransferStatus::Completed{})) << describe(s);
      EXPECT_EQ(s->path, PathKind::lan) << describe(s);
      EXPECT_EQ(s->relayed_bytes, 0u);
    }
    EXPECT_EQ(hash_file(dir.path() / "inbox" / file.filename()), hash_file(file));
  }
}

// How the sender knows the receiver at first: by key and relay alone, or with its LAN address
// too, which the sender cannot reach from behind its own NAT.
enum class TargetForm { relay_only, lan_address_and_relay };

void PrintTo(TargetForm f, std::ostream* os) {
  *os << (f == TargetForm::relay_only ? "key and relay" : "key, LAN address and relay");
}

class NatPunchTransfer : public NatTest, public ::testing::WithParamInterface<TargetForm> {};

// Behind two NATs that keep ports, a 200 MiB transfer starts on the relay and moves to a hole
// punched between the routers' public addresses while it runs, then completes intact. The
// direct route is held shut on the internet switch until the transfer is seen moving over the
// relay, so the move always happens in the middle of it.
TEST_P(NatPunchTransfer, MovesFromRelayToDirectMidTransfer) {
  ASSERT_NO_FATAL_FAILURE(build_world(netsim::NatKind::port_keeping, netsim::NatKind::port_keeping));
  ASSERT_TRUE(world_->internet().cut_udp(site_a_->wan, site_b_->wan));
  constexpr std::uint64_t kSize = 200ull * 1024 * 1024;
  ScratchDir dir;
  fs::create_directories(dir.path() / "inbox");
  const auto file = dir.path() / "payload.bin";
  write_random_file(file, kSize, 42);

  HostNode a(site_a_->host(), {relay_->url()}, dir.path() / "unused");
  HostNode b(site_b_->host(), {relay_->url()}, dir.path() / "inbox");
  ASSERT_TRUE(eventually([&] { return a.has_home_relay() && b.has_home_relay(); }))
      << "no home relay\n" << relay_->output();

  net::EndpointAddr target = relay_only(b.node->endpoint().id());
  if (GetParam() == TargetForm::lan_address_and_relay)
    target.add(net::IpAddr(site_b_->host().v4, b.node->endpoint().port_v4()));
  std::vector<fs::path> paths{file};
  auto id = block(*a.rt, a.node->send(std::move(target), std::move(paths)));
  ASSERT_TRUE(id) << id.error().chain();

  // Progress is read on the receiving side: the sender counts what it has handed to QUIC, which
  // runs far ahead of what has arrived.
  std::optional<Clock::time_point> relay_from;
  std::uint64_t relay_from_bytes = 0;
  ASSERT_TRUE(eventually([&] {
    auto s = b.transfer();
    if (!relay_from && s && s->bytes_done > 0) {
      relay_from = Clock::now();
      relay_from_bytes = s->bytes_done;
    }
    return is_terminal(s) || (s && s->path == PathKind::relay && s->bytes_done >= 8 * 1024 * 1024);
  }, 60s)) << "sender: " << describe(a.transfer()) << "; receiver: " << describe(b.transfer());
  ASSERT_FALSE(is_terminal(b.transfer())) << describe(b.transfer());
  const auto relay_bytes = b.transfer()->bytes_done - relay_from_bytes;
  const double relay_secs = seconds_since(*relay_from);

  ASSERT_TRUE(world_->internet().restore_udp(site_a_->wan, site_b_->wan));
  const auto restored = Clock::now();
  std::optional<Clock::time_point> direct_at;
  std::uint64_t direct_from_bytes = 0;
  ASSERT_TRUE(eventually([&] {
    auto s = b.transfer();
    if (!direct_at && s && !s->status.is_terminal() && s->path == PathKind::direct &&
        s->bytes_done < s->total_bytes) {
      direct_at = Clock::now();
      direct_from_bytes = s->bytes_done;
    }
    return is_terminal(s) && is_terminal(a.transfer());
  }, 180s)) << "sender: " << describe(a.transfer()) << "; receiver: " << describe(b.transfer());

  auto sent = a.transfer();
  auto got = b.transfer();
  EXPECT_EQ(sent->status, TransferStatus(TransferStatus::Completed{})) << describe(sent);
  EXPECT_EQ(got->status, TransferStatus(TransferStatus::Completed{})) << describe(got);
  // Both routes carried part of this one transfer, and it ended on the direct one. (Sampling
  // the snapshots for a direct path before the end is not reliable: the direct route can finish
  // the rest between two samples.)
  EXPECT_EQ(sent->path, PathKind::direct);
  EXPECT_EQ(got->path, PathKind::direct);
  EXPECT_GT(got->relayed_bytes, 0u);
  EXPECT_LT(got->relayed_bytes, kSize) << "the transfer never ran on a direct path";
  EXPECT_EQ(hash_file(dir.path() / "inbox" / "payload.bin"), hash_file(file));

  if (!direct_at) {
    direct_at = restored;
    direct_from_bytes = got->relayed_bytes;
  }
  const double direct_secs = seconds_since(*direct_at);
  std::cout << fmt::format(
      "[observed] relay: {} MiB in {:.2f} s ({:.1f} MiB/s); hole punched {:.2f} s after the route "
      "opened; direct: {} MiB in {:.2f} s ({:.1f} MiB/s)\n",
      relay_bytes >> 20, relay_secs, mib_per_s(relay_bytes, relay_secs),
      std::chrono::duration<double>(*direct_at - restored).count(), (kSize - direct_from_bytes) >> 20,
      direct_secs, mib_per_s(kSize - direct_from_bytes, direct_secs));
}

INSTANTIATE_TEST_SUITE_P(Targets, NatPunchTransfer,
                         ::testing::Values(TargetForm::relay_only, TargetForm::lan_address_and_relay),
                         [](const auto& p) {
                           return p.param == TargetForm::relay_only ? "RelayOnly" : "LanAddressAndRelay";
                         });

struct NatPair {
  const char* name;
  netsim::NatKind a;
  netsim::NatKind b;
};

void PrintTo(const NatPair& p, std::ostream* os) { *os << p.name; }

class NatPerDestination : public NatTest, public ::testing::WithParamInterface<NatPair> {};

// A NAT that gives every destination its own port leaves nothing to punch: the connection stays
// on the relay through many rounds of candidate exchange and carries its stream intact.
TEST_P(NatPerDestination, StaysOnRelayAndWorks) {
  ASSERT_NO_FATAL_FAILURE(build_world(GetParam().a, GetParam().b));
  ASSERT_NO_FATAL_FAILURE(bind_endpoints());
  connect_relay_only();
  CheckedStream stream(*conn_a_, *conn_b_, *ep_a_->rt);
  bool went_direct = false;
  const auto from = Clock::now();
  // Long enough for several call-me-maybe rounds and ping intervals on both sides.
  EXPECT_TRUE(stream.phase([&] {
    went_direct = went_direct || on_direct(*conn_a_) || on_direct(*conn_b_);
    return relay_bytes_received(*conn_b_) > 6 * 1024 * 1024 && seconds_since(from) > 4;
  }));
  EXPECT_EQ(stream.finish(), "");
  EXPECT_FALSE(went_direct) << to_string(selected_path(*conn_a_)->remote);
  EXPECT_TRUE(on_relay(*conn_a_));
  EXPECT_TRUE(on_relay(*conn_b_));
  EXPECT_FALSE(conn_a_->close_reason());
}

INSTANTIATE_TEST_SUITE_P(
    Nats, NatPerDestination,
    ::testing::Values(
        NatPair{"BothSides", netsim::NatKind::port_per_destination, netsim::NatKind::port_per_destination},
        NatPair{"ClientSide", netsim::NatKind::port_per_destination, netsim::NatKind::port_keeping},
        NatPair{"ServerSide", netsim::NatKind::port_keeping, netsim::NatKind::port_per_destination}),
    [](const auto& p) { return std::string(p.param.name); });

// Started on the relay, the connection punches through both port-keeping NATs to the routers'
// public addresses; when the internet drops UDP between them mid-stream it falls back to the
// relay, and when the route opens again it goes direct again, the stream never noticing.
TEST_F(NatTest, CutDirectPathFallsBackToRelayAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(build_world(netsim::NatKind::port_keeping, netsim::NatKind::port_keeping));
  ASSERT_NO_FATAL_FAILURE(bind_endpoints());
  const auto connected = Clock::now();
  connect_relay_only();
  CheckedStream stream(*conn_a_, *conn_b_, *ep_a_->rt);
  ASSERT_TRUE(stream.phase([&] { return both_direct(); })) << stream.finish();
  std::cout << fmt::format("[observed] hole punched {:.2f} s after connecting through the relay\n",
                           seconds_since(connected));
  EXPECT_EQ(std::get<net::IpAddr>(selected_path(*conn_a_)->remote).address(), asio::ip::address(site_b_->wan));
  EXPECT_EQ(std::get<net::IpAddr>(selected_path(*conn_b_)->remote).address(), asio::ip::address(site_a_->wan));

  ASSERT_TRUE(world_->internet().cut_udp(site_a_->wan, site_b_->wan));
  const auto relayed_before = relay_bytes_received(*conn_b_);
  EXPECT_TRUE(stream.phase([&] {
    return on_relay(*conn_a_) && relay_bytes_received(*conn_b_) > relayed_before + 1024 * 1024;
  }));

  ASSERT_TRUE(world_->internet().restore_udp(site_a_->wan, site_b_->wan));
  EXPECT_TRUE(stream.phase([&] { return both_direct(); }));
  EXPECT_EQ(stream.finish(), "");
  EXPECT_FALSE(conn_a_->close_reason());
  EXPECT_FALSE(conn_b_->close_reason());
}

class NatRelayStopped : public NatTest, public ::testing::WithParamInterface<int> {};

// With a hole punched, the relay going away (shut down or killed) leaves the connection and
// its stream running on the direct path.
TEST_P(NatRelayStopped, DirectConnectionCarriesOn) {
  ASSERT_NO_FATAL_FAILURE(build_world(netsim::NatKind::port_keeping, netsim::NatKind::port_keeping));
  ASSERT_NO_FATAL_FAILURE(bind_endpoints());
  connect_relay_only();
  CheckedStream stream(*conn_a_, *conn_b_, *ep_a_->rt);
  ASSERT_TRUE(stream.phase([&] { return both_direct(); })) << stream.finish();

  const bool clean = relay_->stop(GetParam());
  if (GetParam() == SIGTERM) {
    EXPECT_TRUE(clean) << relay_->output();
  }
  const auto after = stream.received();
  const auto from = Clock::now();
  // Several trust windows and relay reconnection attempts without the relay.
  EXPECT_TRUE(stream.phase([&] { return stream.received() > after + 16 * 1024 * 1024 && seconds_since(from) > 4; }));
  EXPECT_EQ(stream.finish(), "");
  EXPECT_TRUE(both_direct());
  EXPECT_FALSE(conn_a_->close_reason());
  EXPECT_FALSE(conn_b_->close_reason());
}

INSTANTIATE_TEST_SUITE_P(Signals, NatRelayStopped, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& p) { return p.param == SIGTERM ? "Terminated" : "Killed"; });
