// The relay client on its own: URL handling, configuration checks, and its behaviour when no
// relay answers. Its exchanges with a real relay are tested beside the relay server (apps/relay).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "zolva/base/async.hpp"
#include "zolva/net/relay_client.hpp"

using namespace zolva;
using namespace zolva::net;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(RelayTarget, UrlsAreTakenApart) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"https://relay.example.com", true, "relay.example.com", "443", "relay.example.com", "/"},
      {"wss://Relay.Example.COM:443/", true, "relay.example.com", "443", "relay.example.com", "/"},
      {"http://127.0.0.1:8080/relay?x=1", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/relay?x=1"},
      {"ws://host?q", false, "host", "80", "host", "/?q"},
      {"wss://[::1]:4443/", true, "::1", "4443", "[::1]:4443", "/"},
      {"https://[2001:db8::1]/r#frag", true, "2001:db8::1", "443", "[2001:db8::1]", "/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_relay_target(c.url);
    ASSERT_TRUE(t) << t.error().chain();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->target, c.target);
  }
  // These fail for a missing or foreign scheme, an empty host, a port outside 1 to 65535 or with
  // trailing letters, broken brackets or a bad address inside them, a user name, or a space in the
  // host or path.
  for (const char* bad : {"relay.example.com", "ftp://relay.example.com/", "https://", "https://:443/",
                          "http://host:0/", "http://host:65536/", "http://host:12ab/", "http://[::1/",
                          "http://[zz::]:80/", "http://[::1]x/", "http://user@host/", "http://ho st/",
                          "http://host/pa th"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_relay_target(bad));
  }
}

class RelayClientAlone : public ::testing::Test {
 protected:
  base::Runtime rt{2, 1};
  std::vector<std::shared_ptr<RelayClient>> started;

  // Clients' tasks end before the run time goes.
  void TearDown() override {
    for (auto& c : started) {
      c->close();
      base::block_on(rt, c->wait_closed());
    }
  }

  std::shared_ptr<RelayClient> start(RelayClientConfig cfg) {
    auto c = RelayClient::start(rt.executor(), std::move(cfg));
    if (!c) return nullptr;
    started.push_back(*c);
    return *c;
  }

  // A loopback port on which nothing listens.
  static std::uint16_t closed_port() {
    asio::io_context io;
    // Port 0 makes the system pick a free port. The acceptor closes on return, so a later connect
    // to that number finds no listener.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  // Returns the client's next event, or nothing after `t`, so a client that stays silent fails the
  // test instead of hanging it.
  std::optional<RelayEvent> event(const std::shared_ptr<RelayClient>& c, std::chrono::milliseconds t = 10s) {
    // The client and the duration are parameters because a coroutine copies those into its frame,
    // while captures would stay in the lambda object.
    auto wait = [](std::shared_ptr<RelayClient> client, std::chrono::milliseconds d)
        -> asio::awaitable<std::optional<RelayEvent>> {
      using namespace base::awaitable_operators;
      auto ev = client->next_event();
      auto sl = base::sleep(d);
      // The first awaitable to finish cancels the other: index 0 means an event came, index 1 that
      // the sleep ran out first.
      auto r = co_await (std::move(ev) || std::move(sl));
      if (r.index() == 0) co_return std::get<0>(std::move(r));
      co_return std::nullopt;
    };
    return base::block_on(rt, wait(c, t));
  }
};

TEST_F(RelayClientAlone, InsecureModeIsOnlyForLoopbackHosts) {
  for (const char* url : {"wss://relay.example.com/", "https://192.0.2.1/", "wss://[2001:db8::1]/"}) {
    RelayClientConfig cfg(url, SecretKey::generate());
    cfg.insecure_for_loopback_tests = true;
    EXPECT_FALSE(RelayClient::start(rt.executor(), std::move(cfg))) << url;
  }
  for (const char* url : {"wss://localhost:1/", "wss://127.0.0.1:1/", "wss://[::1]:1/"}) {
    RelayClientConfig cfg(url, SecretKey::generate());
    cfg.insecure_for_loopback_tests = true;
    EXPECT_TRUE(start(std::move(cfg))) << url;
  }
  RelayClientConfig bad("gopher://x/", SecretKey::generate());
  EXPECT_FALSE(RelayClient::start(rt.executor(), std::move(bad)));
}

TEST_F(RelayClientAlone, KeepsRetryingAnUnreachableRelayAndDropsWhatIsSentMeanwhile) {
  RelayClientConfig cfg("ws://127.0.0.1:" + std::to_string(closed_port()) + "/", SecretKey::generate());
  cfg.backoff_initial = 10ms;
  cfg.backoff_max = 20ms;
  auto c = start(std::move(cfg));
  ASSERT_TRUE(c);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ev = event(c);
    ASSERT_TRUE(ev) << "attempt " << attempt;
    auto* d = std::get_if<RelayDisconnected>(&*ev);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->was_connected);
    EXPECT_NE(d->error.chain().find("connecting to"), std::string::npos) << d->error.chain();
  }
  const std::vector<std::uint8_t> payload(10, 1);
  EXPECT_FALSE(c->send(SecretKey::generate().public_key(), payload));
  EXPECT_FALSE(c->latency());
  c->close();
  base::block_on(rt, c->wait_closed());
  EXPECT_TRUE(c->is_closed());
  EXPECT_EQ(c->state(), RelayState::closed);
  EXPECT_FALSE(base::block_on(rt, c->receive()).has_value());
}

TEST_F(RelayClientAlone, RefusesPayloadsItCannotSend) {
  RelayClientConfig cfg("ws://127.0.0.1:" + std::to_string(closed_port()) + "/", SecretKey::generate());
  cfg.max_datagram = 100;
  auto c = start(std::move(cfg));
  ASSERT_TRUE(c);
  const auto to = SecretKey::generate().public_key();
  EXPECT_FALSE(c->send(to, std::vector<std::uint8_t>{}));
  EXPECT_FALSE(c->send(to, std::vector<std::uint8_t>(101, 0)));
}

// A server that accepts the TCP connection and then says nothing: the attempt must give up
// after the connect time-out rather than hang.
TEST_F(RelayClientAlone, SilentServerTimesOutTheAttempt) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  std::thread server([&] {
    for (int i = 0; i < 1; ++i) {
      boost::system::error_code ec;
      auto s = acceptor.accept(ec);
      if (ec) return;
      held.push_back(std::move(s));
    }
  });
  RelayClientConfig cfg("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/",
                        SecretKey::generate());
  cfg.connect_timeout = 100ms;
  cfg.backoff_initial = 1h;
  auto c = start(std::move(cfg));
  ASSERT_TRUE(c);
  auto ev = event(c);
  ASSERT_TRUE(ev);
  auto* d = std::get_if<RelayDisconnected>(&*ev);
  ASSERT_TRUE(d);
  EXPECT_NE(d->error.chain().find("timed out"), std::string::npos) << d->error.chain();
  c->close();
  base::block_on(rt, c->wait_closed());
  boost::system::error_code ignored;
  acceptor.close(ignored);
  server.join();
}

}  // namespace
