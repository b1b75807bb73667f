// Endpoints on separate hosts made of network namespaces (testing/netsim). Skipped, with the
// reason, where namespaces cannot be made.
#include <gtest/gtest.h>

#include "support/fixture.hpp"
#include "zolva/netsim/netsim.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::testing;
using namespace zolva::base::awaitable_operators;

namespace {

// Compares the address text only and ignores the port.
bool has_ip(const EndpointAddr& a, const std::string& ip) {
  for (const auto& x : a.ip_addrs())
    if (x.address().to_string() == ip) return true;
  return false;
}

class NetnsTest : public NetTest {
 protected:
  // An empty reason means that namespaces work here. Skipping in SetUp keeps the test body from
  // running at all.
  void SetUp() override {
    auto why = netsim::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // A socket belongs to the namespace it was created in, so only the bind has to run inside `ns`.
  // The endpoint can be used from outside afterwards.
  Endpoint bind_in(netsim::Netns& ns, EndpointConfig cfg) {
    return ns.run_in([&] { return bind(std::move(cfg)); });
  }
};

}  // namespace

TEST_F(NetnsTest, AddressFollowsInterfaces) {
  // The process id in the name keeps test runs going on at the same time from clashing.
  auto ns = netsim::Netns::create(fmt::format("zn{}-watch", ::getpid()));
  ASSERT_TRUE(ns) << ns.error().chain();
  auto ep = bind_in(**ns, test_config());
  auto watcher = ep.watch_addr();
  auto first = watcher.current();
  EXPECT_EQ(first.id, ep.id());
  EXPECT_TRUE(has_ip(first, "127.0.0.1"));
  EXPECT_FALSE(has_ip(first, "10.231.0.1"));

  ASSERT_TRUE((*ns)->ip("link add w0 type veth peer name w1"));
  ASSERT_TRUE((*ns)->ip("link set w0 up"));
  ASSERT_TRUE((*ns)->ip("addr add 10.231.0.1/24 dev w0"));
  // Changes may come one by one (link, then address): wait for the one that matters.
  auto added = run([&]() -> asio::awaitable<std::optional<EndpointAddr>> {
    for (;;) {
      auto a = co_await watcher.next();
      // An empty value means that the watch has ended; it is returned as well, so the assertion
      // below fails instead of the loop spinning.
      if (!a || has_ip(*a, "10.231.0.1")) co_return a;
    }
  }());
  ASSERT_TRUE(added);
  EXPECT_TRUE(has_ip(*added, "127.0.0.1"));
  for (const auto& x : added->ip_addrs())
    if (x.address().is_v4()) EXPECT_EQ(x.port(), ep.port_v4());
  // The endpoint's own answer must match the update that the watcher delivered.
  EXPECT_EQ(ep.addr(), *added);

  ASSERT_TRUE((*ns)->ip("addr del 10.231.0.1/24 dev w0"));
  auto removed = run([&]() -> asio::awaitable<std::optional<EndpointAddr>> {
    for (;;) {
      ep.network_changed();  // asks for a fresh look; harmless when nothing changed
      auto a = co_await watcher.next();
      if (!a || !has_ip(*a, "10.231.0.1")) co_return a;
    }
  }());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(has_ip(*removed, "127.0.0.1"));

  // Closing the endpoint ends the watch.
  ep.close();
  auto after = run(watcher.next());
  EXPECT_FALSE(after);
}

TEST_F(NetnsTest, HostsConnectOverTheSwitch) {
  auto net = netsim::Network::create("10.232.0");
  ASSERT_TRUE(net) << net.error().chain();
  auto a = (*net)->add_host();
  auto b = (*net)->add_host();
  ASSERT_TRUE(a && b);
  auto server = bind_in(*(*b)->ns, test_config());
  auto client = bind_in(*(*a)->ns, test_config());
  const auto b4 = (*b)->v4.to_string();
  const auto b6 = (*b)->v6.to_string();

  struct Case {
    const char* name;
    // A function, so the target is built when its case runs and uses the addresses the server has
    // at that moment.
    std::function<EndpointAddr()> target;
    std::string want_path;
  } cases[] = {
      {"every address the server reports", [&] { return server.addr(); }, b4},
      {"IPv6 only",
       [&] {
         EndpointAddr t(server.id());
         t.add(IpAddr((*b)->v6, *server.port_v6()));
         return t;
       },
       b6},
      {"an address with nobody behind it first",
       [&] {
         EndpointAddr t(server.id());
         t.add(IpAddr(asio::ip::make_address_v4("10.232.0.1"), 9));  // host a, nothing listening
         t.add(IpAddr((*b)->v4, server.port_v4()));
         return t;
       },
       b4},
  };
  for (const auto& c : cases) {
    auto target = c.target();
    std::string alpn = "test/1";
    auto pair = run([&]() -> asio::awaitable<std::optional<std::pair<Connection, Connection>>> {
      auto [cc, sc] = co_await (client.connect(target, alpn) && server.accept());
      EXPECT_TRUE(cc) << c.name << ": " << (cc ? "" : cc.error().chain());
      // Both ends are needed for the checks below, so a failure on either side gives an empty
      // result and the test stops there.
      if (!cc || !sc) co_return std::nullopt;
      // The connections are moved out so that they stay open after the coroutine has ended.
      co_return std::pair<Connection, Connection>{std::move(*cc), std::move(*sc)};
    }());
    ASSERT_TRUE(pair) << c.name;
    auto& [cc, sc] = *pair;
    EXPECT_EQ(cc.remote_key(), server.id());
    EXPECT_EQ(sc.remote_key(), client.id());
    auto paths = cc.paths();
    // Stays empty if no path is selected, which then fails the comparison. In the last case it has
    // to be host b's address, although the dead one was listed first.
    std::string selected;
    for (const auto& p : paths)
      if (p.selected) selected = std::get<IpAddr>(p.remote).address().to_string();
    EXPECT_EQ(selected, c.want_path) << c.name;
    // Ends this connection before the next case connects the same two endpoints again.
    cc.close(0, "done");
  }
}
