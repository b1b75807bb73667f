// Local-network discovery: nodes on one link find each other through multicast DNS with nothing
// but the peer's key, and a node without an Avahi daemon (or whose daemon goes away) carries on.
// Each namespace gets a private message bus and an Avahi daemon started here; the nodes run as
// processes of their own, since the Avahi client finds its bus through the environment.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "../../../libs/net/src/discovery.hpp"
#include "../../../libs/net/tests/support/fixture.hpp"
#include "support/avahi_env.hpp"
#include "zolva/netsim/netsim.hpp"

namespace {

using namespace zolva;
using namespace zolva::netsim::testing;
using Json = nlohmann::json;

void write_random(const fs::path& p, std::size_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 15);
  for (std::size_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = std::min(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

auto end_of(const std::string& id) {
  return [id](const Json& j) {
    auto t = j.value("type", "");
    return (t == "transfer_completed" || t == "transfer_failed") && j.value("id", "") == id;
  };
}

// A node that logs what discovery does, so tests can read it.
std::vector<std::string> node_args(const fs::path& data, const std::string& policy) {
  return {"--data", data.string(), "--policy", policy, "--relay", "disabled", "--scale", "0.05",
          "--idle-ms", "5000", "--local-discovery", "on"};
}
std::vector<std::string> node_env(const std::string& bus) {
  return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus, "ZOLVA_LOG=zolva_net::discovery=debug,warn"};
}

// Sends `file` from `from` to `peer` (through `where`: "-" for the key alone, or an address) and
// waits for both ends; the file must arrive whole in `dest`.
void send_and_check(NodeChild& from, NodeChild& to, const std::string& peer, const std::string& where,
                    const fs::path& file, const fs::path& dest) {
  from.command({"send", peer, where, file.string()});
  auto sent = from.wait_type("sent");
  ASSERT_TRUE(sent) << from.output();
  const std::string id = (*sent)["id"];
  auto done = from.wait_for(end_of(id), 120s);
  ASSERT_TRUE(done) << from.output();
  EXPECT_EQ((*done)["type"], "transfer_completed") << done->dump();
  ASSERT_TRUE(to.wait_for(end_of(id), 60s)) << to.output();
  EXPECT_TRUE(file_bytes(file) == file_bytes(dest / file.filename())) << "the received file differs";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What announcements carry, checked before anything from the network is used.

TEST(LocalDiscoveryRecords, KeyFromTxt) {
  const auto key = net::SecretKey::generate().public_key();
  const auto hex = key.to_hex();
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    bool ok;
  };
  const Case cases[] = {
      {"the key alone", {"pk=" + hex}, true},
      {"beside other entries", {"v=1", "pk=" + hex, "x"}, true},
      {"as written by the announcer", {net::detail::txt_entry_for(key)}, true},
      {"no entries", {}, false},
      {"no key entry", {"v=1"}, false},
      {"the key twice", {"pk=" + hex, "pk=" + hex}, false},
      {"a key entry without value", {"pk"}, false},
      {"an empty key", {"pk="}, false},
      {"upper-case hex", {"pk=" + upper}, false},
      {"one character short", {"pk=" + hex.substr(1)}, false},
      {"one character more", {"pk=" + hex + "0"}, false},
      {"not hex", {"pk=" + std::string(63, '0') + "g"}, false},
      {"base32 text", {"pk=" + std::string(52, 'a')}, false},
      {"spaces around", {"pk= " + hex.substr(1)}, false},
      {"a point that is no key", {"pk=" + std::string(64, '0')}, false},
      {"a name that only begins like the key's", {"pkx=" + hex}, false},
  };
  for (const auto& c : cases) {
    auto r = net::detail::key_from_txt(c.entries);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().chain());
    if (r && c.ok) {
      EXPECT_EQ(*r, key) << c.what;
    }
  }
}

TEST(LocalDiscoveryRecords, ServiceType) {
  struct Case {
    const char* name;
    const char* type;  // nullptr: refused
  };
  const Case cases[] = {
      {"zolva", "_zolva._udp"},   {"a-b", "_a-b._udp"},          {"x1", "_x1._udp"},
      {"", nullptr},              {"abcdefghijklmnop", nullptr}, {"has space", nullptr},
      {"-zolva", nullptr},        {"zolva-", nullptr},           {"123", nullptr},
      {"zolva.tcp", nullptr},     {"_zolva", nullptr},
  };
  for (const auto& c : cases) {
    auto r = net::detail::service_type_for(c.name);
    if (c.type) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
      EXPECT_EQ(*r, c.type);
    } else {
      EXPECT_FALSE(r) << c.name << " gave " << *r;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Without a daemon: the node starts, works by address, and says so once at debug level.

TEST(LocalDiscoveryWithoutDaemon, NodeStartsAndWorks) {
  if (auto why = mdns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    bool bus;  // a message bus without an Avahi daemon on it, or no bus at all
  };
  for (const Case c : {Case{"no message bus", false}, Case{"a bus without the daemon", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir("discovery-nodaemon");
    std::optional<PrivateBus> bus;
    std::string address = "unix:path=" + (dir / "no-bus-here").string();
    if (c.bus) {
      bus.emplace(dir.path());
      address = bus->address();
    }
    NodeChild receiver("", node_args(dir / "rdata", "accept:" + (dir / "dest").string()), node_env(address));
    NodeChild sender("", node_args(dir / "sdata", "reject:declined"), node_env(address));
    auto rready = receiver.wait_type("ready");
    ASSERT_TRUE(rready) << receiver.output();
    ASSERT_TRUE(sender.wait_type("ready")) << sender.output();
    write_random(dir / "src/one.bin", 1 << 20, 7);
    const int port = (*rready)["port"];
    send_and_check(sender, receiver, (*rready)["id"], "127.0.0.1:" + std::to_string(port), dir / "src/one.bin",
                   dir / "dest");
    for (auto* n : {&sender, &receiver}) {
      const auto said = n->log_lines("local discovery unavailable");
      ASSERT_EQ(said.size(), 1u) << "logged once:\n" << n->output();
      EXPECT_NE(said[0].find(" DEBUG zolva_net::discovery:"), std::string::npos) << said[0];
      EXPECT_TRUE(n->log_lines(" WARN zolva_net::discovery").empty()) << n->output();
      EXPECT_TRUE(n->log_lines(" ERROR zolva_net::discovery").empty()) << n->output();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Two hosts on one switch, each with its own bus and Avahi daemon.

class LocalDiscoveryHosts : public ::testing::Test {
 protected:
  struct Side {
    netsim::Host* host = nullptr;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<AvahiDaemon> avahi;
    std::unique_ptr<NodeChild> node;
    std::string id;
    int port = 0;
  };

  void SetUp() override {
    if (auto why = netsim::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = mdns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto n = netsim::Network::create("10.83.0");
    ASSERT_TRUE(n) << n.error().chain();
    net_ = std::move(*n);
    // Flood multicast to every port whatever the switch learnt of group members.
    ASSERT_TRUE(net_->switch_ns().ip("link set br0 type bridge mcast_snooping 0"));
    for (auto* s : {&a_, &b_}) {
      auto h = net_->add_host();
      ASSERT_TRUE(h) << h.error().chain();
      s->host = *h;
      s->dir = std::make_unique<TempDir>("discovery-host");
      s->bus = std::make_unique<PrivateBus>(s->dir->path());
      s->avahi = std::make_unique<AvahiDaemon>(s->dir->path(), s->host->ns->name(), "eth0", s->bus->address());
    }
    for (auto* s : {&a_, &b_}) {
      s->node = std::make_unique<NodeChild>(
          s->host->ns->name(), node_args(*s->dir / "data", "accept:" + (*s->dir / "dest").string()),
          node_env(s->bus->address()));
      auto ready = s->node->wait_type("ready");
      ASSERT_TRUE(ready) << s->node->output();
      s->id = (*ready)["id"];
      s->port = (*ready)["port"];
    }
  }

  void TearDown() override {
    // Nodes first (they say goodbye through their daemons), then daemons, then buses.
    for (auto* s : {&a_, &b_}) s->node.reset();
    for (auto* s : {&a_, &b_}) s->avahi.reset();
    for (auto* s : {&a_, &b_}) s->bus.reset();
    net_.reset();
    for (auto* s : {&a_, &b_}) s->dir.reset();
  }

  std::unique_ptr<netsim::Network> net_;
  Side a_, b_;
};

// Given only each other's key, both ways.
TEST_F(LocalDiscoveryHosts, FindEachOtherByKeyAlone) {
  write_random(*a_.dir / "src/to-b.bin", 3 << 20, 1);
  write_random(*b_.dir / "src/to-a.bin", 2 << 20, 2);
  send_and_check(*a_.node, *b_.node, b_.id, "-", *a_.dir / "src/to-b.bin", *b_.dir / "dest");
  send_and_check(*b_.node, *a_.node, a_.id, "-", *b_.dir / "src/to-a.bin", *a_.dir / "dest");
  EXPECT_FALSE(a_.node->log_lines("found " + b_.id.substr(0, 8)).empty()) << a_.node->output();
}

// The receiver's daemon stops: the node keeps working by address; once the daemon is back, it
// is found by key again.
TEST_F(LocalDiscoveryHosts, DaemonGoingAwayAndComingBack) {
  write_random(*a_.dir / "src/first.bin", 1 << 20, 3);
  write_random(*a_.dir / "src/second.bin", 1 << 20, 4);
  write_random(*a_.dir / "src/third.bin", 1 << 20, 5);
  send_and_check(*a_.node, *b_.node, b_.id, "-", *a_.dir / "src/first.bin", *b_.dir / "dest");
  const std::string found_b = "found " + b_.id.substr(0, 10);
  while (a_.node->take_log(found_b, 0ms)) {
  }

  // Its daemon says goodbye for it on the way out, so the sender forgets where it was.
  b_.avahi->stop();
  ASSERT_TRUE(a_.node->take_log("announcement of " + b_.id.substr(0, 10) + " withdrawn", 30s))
      << a_.node->output();
  const auto b_addr = fmt::format("{}:{}", b_.host->v4.to_string(), b_.port);
  send_and_check(*a_.node, *b_.node, b_.id, b_addr, *a_.dir / "src/second.bin", *b_.dir / "dest");

  // Back again, the daemon hears from the node's client once more and announces it anew.
  b_.avahi->start();
  ASSERT_TRUE(a_.node->take_log(found_b, 30s)) << a_.node->output() << b_.node->output();
  send_and_check(*a_.node, *b_.node, b_.id, "-", *a_.dir / "src/third.bin", *b_.dir / "dest");
  EXPECT_TRUE(b_.node->log_lines(" WARN ").empty()) << b_.node->output();
}

// ---------------------------------------------------------------------------------------------
// Two endpoints of this process on one host and its daemon: connect() waits for what discovery
// finds when the address has nothing else, and close() withdraws the announcement.

namespace {

// Sets an environment variable for the life of the object (the Avahi client reads its bus
// address from there).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LocalDiscoveryEndpoints : public net::testing::NetTest {
 protected:
  void SetUp() override {
    if (auto why = netsim::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = mdns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    auto n = netsim::Network::create("10.84.0");
    ASSERT_TRUE(n) << n.error().chain();
    net_ = std::move(*n);
    auto h = net_->add_host();
    ASSERT_TRUE(h) << h.error().chain();
    host_ = *h;
    dir_ = std::make_unique<TempDir>("discovery-endpoints");
    bus_ = std::make_unique<PrivateBus>(dir_->path());
    // IPv4 only: over IPv6 this daemon never reports an announcement of its own host as gone,
    // which would leave a stale candidate behind for the check after close().
    avahi_ = std::make_unique<AvahiDaemon>(dir_->path(), host_->ns->name(), "eth0", bus_->address(),
                                           /*ipv6=*/false);
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    old_filter_ = base::log::set_filter(*base::log::Filter::parse("zolva_net::discovery=debug,warn"));
  }
  void TearDown() override {
    net::testing::NetTest::TearDown();
    if (old_filter_) base::log::set_filter(*old_filter_);
    env_.reset();
    avahi_.reset();
    bus_.reset();
    net_.reset();
    dir_.reset();
  }

  net::Endpoint bind_here(net::EndpointConfig c) {
    return host_->run_in([&] { return bind(std::move(c)); });
  }

  // Polls the captured log for `text`.
  bool logged(const base::log::CaptureSink& sink, const std::string& text, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (sink.contains(text)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<netsim::Network> net_;
  netsim::Host* host_ = nullptr;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<AvahiDaemon> avahi_;
  std::unique_ptr<ScopedEnv> env_;
  std::optional<base::log::Filter> old_filter_;
};

}  // namespace

TEST_F(LocalDiscoveryEndpoints, ConnectWaitsForDiscoveryAndCloseWithdraws) {
  using namespace base::awaitable_operators;
  base::log::CaptureSink sink;
  auto config = [] {
    auto c = net::testing::test_config();
    c.discovery.local_network = true;
    c.transport.handshake_timeout = 3s;
    return c;
  };
  auto a = bind_here(config());
  auto b = bind_here(config());

  // Connected at once, before either has had time to announce: connect waits for discovery.
  auto key_only = net::EndpointAddr(b.id());
  auto conn = run([&]() -> boost::asio::awaitable<std::optional<std::pair<net::Connection, net::Connection>>> {
    auto [c, s] = co_await (a.connect(key_only, "test/1") && b.accept());
    if (!c) throw std::runtime_error("connect: " + c.error().chain());
    if (!s) throw std::runtime_error("accept: " + s.error().chain());
    co_return std::pair<net::Connection, net::Connection>{std::move(*c), std::move(*s)};
  }());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->first.remote_key(), b.id());
  EXPECT_EQ(conn->second.remote_key(), a.id());
  bool direct = false;
  for (const auto& p : conn->first.paths())
    if (p.selected) {
      const auto* ip = std::get_if<net::IpAddr>(&p.remote);
      ASSERT_TRUE(ip) << net::to_string(p.remote);
      EXPECT_FALSE(ip->address().is_loopback()) << net::format_ip(*ip);
      direct = true;
    }
  EXPECT_TRUE(direct);

  // Closing b withdraws its announcement; a then has nothing to try and says so, once its
  // wait for discovery is over. (An announcement b renewed just before may still be on its
  // way, hence a few tries.)
  const auto b_id = b.id();
  conn.reset();
  sink.clear();
  b.close();
  run(b.wait_closed());
  ASSERT_TRUE(logged(sink, "announcement of " + b_id.short_hex() + " withdrawn", 30s));
  std::string again;
  for (int i = 0; i < 5 && again.find("no address to reach peer") == std::string::npos; ++i) {
    again = *run([&]() -> boost::asio::awaitable<std::optional<std::string>> {
      auto target = net::EndpointAddr(b_id);
      auto c = co_await a.connect(target, "test/1");
      co_return c ? std::string("connected") : c.error().chain();
    }());
  }
  EXPECT_NE(again.find("no address to reach peer"), std::string::npos) << again;
  for (const auto& l : sink.lines())
    EXPECT_LT(static_cast<int>(l.level), static_cast<int>(base::log::Level::warn))
        << l.target << ": " << l.message;
}
