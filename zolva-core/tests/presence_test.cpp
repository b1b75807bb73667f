// The presence link against a running devdir. Waits go through an injected hook that records
// what the link asked for and sleeps a hundredth of it, so back-off sequences are checked as
// values, never as measured times.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <devdir/certificates.hpp>
#include <devdir/harness.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/log.hpp"
#include "zolva/core/directory/presence.hpp"
#include "zolva/net/key.hpp"

namespace asio = boost::asio;
namespace base = zolva::base;
namespace dir = zolva::core::directory;
using dir::DirectoryEvent;
using dir::PresenceWait;
using namespace std::chrono_literals;

namespace {

// What the link waited for, in order.
class WaitLog {
 public:
  // The wait hook calls this from the thread running the link while the test thread reads the log,
  // so access goes through the mutex. Waiters are woken on every addition and recount for
  // themselves, because each may want a different kind or number.
  void add(PresenceWait kind, std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    waits_.emplace_back(kind, d.count());
    cv_.notify_all();
  }
  // Returns a copy, so a test can inspect it while the link keeps adding waits. The values are the
  // milliseconds asked for, not the hundredth really slept.
  std::vector<long> of(PresenceWait kind) const {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    for (auto [k, d] : waits_) {
      if (k == kind) out.push_back(d);
    }
    return out;
  }
  // Blocks until `n` waits of `kind` have been asked for (or a generous safety limit passes).
  bool await_count(PresenceWait kind, std::size_t n) {
    std::unique_lock lock(mu_);
    // The count covers the whole log, not just waits added after the call. Waits left by an
    // earlier link in the same test therefore count towards `n`.
    return cv_.wait_for(lock, 30s, [&] {
      std::size_t c = 0;
      for (auto [k, d] : waits_) c += (k == kind);
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<PresenceWait, long>> waits_;
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug output of the directory code is switched on because some tests look for its "presence
    // socket: " lines. The old filter is kept so that TearDown can restore it for other tests in
    // the process.
    previous_filter_ = base::log::set_filter(*base::log::Filter::parse("zolva_core::directory=debug,warn"));
    device_ = zolva::net::SecretKey::generate().public_key().to_hex();
    token_ = dd_.sign_in("ann@example.org", "Ann", device_);
    client_ = dir::DirectoryClient::create(dd_.base(), token_);
  }
  void TearDown() override {
    // The link runs until told to stop, so the cancel has to come before the wait. The valid()
    // check covers a test that never called start(), since waiting on an empty future is
    // undefined.
    stop_.cancel();
    if (done_.valid()) done_.wait_for(30s);
    base::log::set_filter(previous_filter_);
  }

  dir::PresenceTimers timers(std::chrono::milliseconds ping = 1h) {
    dir::PresenceTimers t = base_timers_;
    t.ping_period = ping;
    auto log = log_;
    auto block = block_backoff_;
    t.wait = [log, block](PresenceWait kind, std::chrono::milliseconds d) -> asio::awaitable<void> {
      log->add(kind, d);
      if (kind == PresenceWait::backoff && *block) {
        co_await base::sleep(1h);
      } else {
        co_await base::sleep(d / 100);
      }
    };
    return t;
  }

  // Starts the link with a channel of the given room; its end is observable through done_.
  void start(std::size_t room = dir::presence_channel_capacity, std::chrono::milliseconds ping = 1h) {
    auto [tx, rx] = base::make_channel<DirectoryEvent>(room);
    rx_ = std::move(rx);
    done_ = asio::co_spawn(rt_.executor(), dir::PresenceLink::run(client_, std::move(tx), stop_, timers(ping)),
                           asio::use_future);
  }

  // The next event, or nothing when the channel closed (or a safety limit passed).
  std::optional<DirectoryEvent> next() {
    using namespace base::awaitable_operators;
    auto r = base::block_on(rt_, [](base::Receiver<DirectoryEvent>& rx) -> asio::awaitable<std::optional<DirectoryEvent>> {
      auto receiving = rx.receive();
      auto limit = base::sleep(30s);
      // Whichever finishes first wins, and the index follows the operand order: 0 is the receive,
      // which may itself hold nothing if the channel closed, and 1 is the limit.
      auto got = co_await (std::move(receiving) || std::move(limit));
      if (got.index() == 0) co_return std::get<0>(std::move(got));
      co_return std::nullopt;
    }(rx_));
    return r;
  }

  // Running into the 30 second limit also reads as "(closed)", so tests that expect the end of the
  // channel check link_ended() first.
  std::string next_tag() {
    auto ev = next();
    return ev ? std::string(dir::event_tag(*ev)) : "(closed)";
  }

  bool link_ended() { return done_.wait_for(30s) == std::future_status::ready; }

  // Counts upgrade requests the service saw since the last clear_requests(), including refused
  // ones, so it measures attempts and not connections.
  std::size_t socket_requests() {
    std::size_t n = 0;
    for (const auto& r : dd_.requests()) n += (r["target"] == "/api/ws");
    return n;
  }

  // Polls the service until `pred` holds (the service is another process).
  template <class Pred>
  bool eventually(Pred pred) {
    // 3000 rounds of 10 ms give about 30 seconds, plus whatever time `pred` itself takes.
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Returns every text the service received over the socket, without filtering by type. Comparing
  // the full list therefore also shows that nothing but pings was sent.
  std::vector<std::string> pings() {
    std::vector<std::string> out;
    for (const auto& r : dd_.control("GET", "/_control/ws/received")) out.push_back(r["text"]);
    return out;
  }

  base::log::Filter previous_filter_ = base::log::Filter::default_filter();
  devdir::Harness dd_{{"--ws-ping-ms", "100"}};
  dir::PresenceTimers base_timers_;
  base::Runtime rt_{2, 1};
  std::string device_;
  std::string token_;
  std::shared_ptr<dir::DirectoryClient> client_;
  base::CancellationToken stop_;
  base::Receiver<DirectoryEvent> rx_;
  std::future<void> done_;
  std::shared_ptr<WaitLog> log_ = std::make_shared<WaitLog>();
  std::shared_ptr<bool> block_backoff_ = std::make_shared<bool>(false);
};

}  // namespace

TEST(PresenceUrl, SchemeAndPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://dir.example.org", "wss://dir.example.org/api/ws"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/api/ws"},
      {"https://dir.example.org:8443/base", "wss://dir.example.org:8443/base/api/ws"},
      {"http://h/http-api", "ws://h/http-api/api/ws"},
      {"ftp://h", "ftp://h/api/ws"},
      {"", "/api/ws"},
  };
  for (const auto& [base_addr, url] : cases) EXPECT_EQ(dir::presence_url(base_addr), url) << base_addr;
}

TEST_F(PresenceTest, RefusedUpgradesBackOffOneToThirtySecondsAndDeliverNothing) {
  base::log::CaptureSink logs;
  dd_.fail({{"path", "/api/ws"}, {"status", 401}, {"body", R"({"error":"expired"})"}});
  start();
  // The eighth wait is asked for after seven have passed, 91 seconds as requested and therefore
  // about 0.9 seconds of real sleeping.
  ASSERT_TRUE(log_->await_count(PresenceWait::backoff, 8));
  stop_.cancel();
  ASSERT_TRUE(link_ended());
  auto waits = log_->of(PresenceWait::backoff);
  // The link may have asked for further waits before the cancel took effect, so only the first
  // eight are compared. After 16000, doubling would give 32000, which the limit cuts to 30000.
  waits.resize(8);
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_FALSE(rx_.try_receive());
  EXPECT_GE(socket_requests(), 8u);
  EXPECT_TRUE(logs.contains(base::log::Level::debug, "presence socket: "));
  // The failure is logged on every attempt, so this guards against the sign-in token ending up in
  // that text.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find(token_), std::string::npos);
}

TEST_F(PresenceTest, ServiceThatClosesAtOnceGivesConnectedThenDisconnected) {
  dd_.fail({{"path", "/api/ws"}, {"accept_then_close", true}});
  start();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(next_tag(), "connected");
    EXPECT_EQ(next_tag(), "disconnected");
  }
  stop_.cancel();
  ASSERT_TRUE(link_ended());
  // A completed upgrade starts the back-off over, even when the connection closes at once. Without
  // that, the second round would ask for 2000.
  for (long w : log_->of(PresenceWait::backoff)) EXPECT_EQ(w, 1000);
}

TEST_F(PresenceTest, WithoutTokenPollsAndUsesATokenStoredLater) {
  client_->set_token(std::nullopt);
  start();
  ASSERT_TRUE(log_->await_count(PresenceWait::token, 3));
  EXPECT_EQ(socket_requests(), 0u);
  for (long w : log_->of(PresenceWait::token)) EXPECT_EQ(w, 2000);
  // The link looks at the client's token again after each wait, so storing one is enough and no
  // restart is needed.
  client_->set_token(token_);
  EXPECT_EQ(next_tag(), "connected");
  // Having no token is not a failed attempt, so it must not lengthen the back-off.
  EXPECT_TRUE(log_->of(PresenceWait::backoff).empty());
}

TEST_F(PresenceTest, TokenWithLineFeedFailsEveryAttemptAndKeepsRunning) {
  base::log::CaptureSink logs;
  // A line feed inside a header value would start a new header line. The attempt has to fail on
  // this side, which is why the service must see no request at all.
  client_->set_token(token_ + "\nX: y");
  start();
  ASSERT_TRUE(log_->await_count(PresenceWait::backoff, 3));
  EXPECT_EQ(socket_requests(), 0u);
  EXPECT_TRUE(logs.contains(base::log::Level::debug, "presence socket: "));
  EXPECT_FALSE(done_.wait_for(0s) == std::future_status::ready);
}

TEST_F(PresenceTest, FirstPingGoesOutAtOnceThenOnEveryTick) {
  start(dir::presence_channel_capacity, 1h);
  ASSERT_EQ(next_tag(), "connected");
  ASSERT_TRUE(eventually([&] { return !pings().empty(); }));
  // The period is an hour, so the single ping seen here can only be the one sent right after
  // connecting.
  EXPECT_EQ(pings(), std::vector<std::string>{R"({"type":"ping"})"});
  stop_.cancel();
  ASSERT_TRUE(link_ended());

  // With a short period the pings keep coming.
  dd_.clear_requests();
  // The old token is already cancelled and would stop the new link too. The received texts were
  // cleared after the first link ended, so its ping cannot count towards the three below.
  stop_ = base::CancellationToken();
  start(dir::presence_channel_capacity, 20ms);
  ASSERT_EQ(next_tag(), "connected");
  ASSERT_TRUE(eventually([&] { return pings().size() >= 3; }));
  for (const auto& p : pings()) EXPECT_EQ(p, R"({"type":"ping"})");
}

TEST_F(PresenceTest, MessagesThatDoNotReadAreDroppedAndTheConnectionStays) {
  start();
  ASSERT_EQ(next_tag(), "connected");
  // The client can report "connected" before the service, a separate process, lists the
  // connection. Sending earlier might reach nobody.
  ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));
  const char* junk[] = {"not json", R"({"type":"ping"})", R"({"type":"weather","text":"rain"})",
                        R"({"type":"notice","text":"early"} trailing)"};
  for (const char* text : junk) dd_.control("POST", "/_control/ws/send", {{"text", text}});
  dd_.control("POST", "/_control/ws/send", {{"text", R"({"type":"notice","text":"binary"})"}, {"binary", true}});
  // Messages arrive in order, so getting this notice as the very next event proves that everything
  // sent before it was dropped, including the well-formed notice in a binary message.
  dd_.control("POST", "/_control/ws/send", {{"text", R"({"type":"notice","text":"marker"})"}});
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, DirectoryEvent(DirectoryEvent::Notice{"marker"}));
  EXPECT_EQ(socket_requests(), 1u);
}

TEST_F(PresenceTest, ServiceEventsReachTheRightAccount) {
  start();
  ASSERT_EQ(next_tag(), "connected");
  ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));

  // A contact request from another account.
  auto bob_device = zolva::net::SecretKey::generate().public_key().to_hex();
  auto bob_token = dd_.sign_in("bob@example.org", "Bob", bob_device);
  auto bob = dir::DirectoryClient::create(dd_.base(), bob_token);
  ASSERT_TRUE(base::block_on(rt_, bob->request_contact("ann@example.org", "hi")));
  auto ev = next();
  ASSERT_TRUE(ev);
  auto* request = std::get_if<DirectoryEvent::ContactRequest>(&*ev);
  ASSERT_TRUE(request) << dir::event_tag(*ev);
  EXPECT_EQ(request->from.email, "bob@example.org");
  EXPECT_EQ(request->note, "hi");

  // Accepting tells both sides; then bob can knock on ann's device.
  auto contacts = base::block_on(rt_, client_->list_contacts());
  ASSERT_TRUE(contacts && contacts->size() == 1);
  ASSERT_TRUE(base::block_on(rt_, client_->contact_action((*contacts)[0].user.id, "accept")));
  ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, DirectoryEvent(DirectoryEvent::ContactUpdated{(*contacts)[0].user.id, "accepted"}));
  ASSERT_TRUE(base::block_on(rt_, bob->knock(device_, "photos", 42)));
  ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, DirectoryEvent(DirectoryEvent::Knock{bob_device, "Bob", "photos", 42}));

  dd_.control("POST", "/_control/notice", {{"email", "ann@example.org"}, {"text", "maintenance"}});
  ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, DirectoryEvent(DirectoryEvent::Notice{"maintenance"}));
  dd_.control("POST", "/_control/limits", {{"email", "ann@example.org"}, {"limits", {{"max_devices", 3}}}});
  EXPECT_EQ(next_tag(), "limits_changed");
  ASSERT_TRUE(base::block_on(rt_, client_->rename_device("laptop")));
  EXPECT_EQ(next_tag(), "devices_changed");

  // A status update carries a contact status; a relation that ends has none and is told as a
  // change of the reachable devices.
  ASSERT_TRUE(base::block_on(rt_, client_->contact_action((*contacts)[0].user.id, "block")));
  ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, DirectoryEvent(DirectoryEvent::ContactUpdated{(*contacts)[0].user.id, "blocked"}));
  ASSERT_TRUE(base::block_on(rt_, client_->contact_action((*contacts)[0].user.id, "remove")));
  EXPECT_EQ(next_tag(), "devices_changed");
}

TEST_F(PresenceTest, DroppedConnectionReconnectsAfterOneSecond) {
  for (bool close_frame : {true, false}) {
    start();
    ASSERT_EQ(next_tag(), "connected");
    ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));
    dd_.control("POST", "/_control/ws/drop", {{"close_frame", close_frame}});
    EXPECT_EQ(next_tag(), "disconnected");
    EXPECT_EQ(next_tag(), "connected");
    // The log is shared by both rounds, so the last entry belongs to the current one. It is
    // already recorded, because the wait comes before the second "connected".
    EXPECT_EQ(log_->of(PresenceWait::backoff).back(), 1000);
    stop_.cancel();
    ASSERT_TRUE(link_ended());
    stop_ = base::CancellationToken();
  }
}

TEST_F(PresenceTest, StopInEachState) {
  // Connected: a close frame goes out, nothing more reaches the channel, the task ends.
  start();
  ASSERT_EQ(next_tag(), "connected");
  ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));
  stop_.cancel();
  ASSERT_TRUE(link_ended());
  // The channel closes straight after "connected": a requested stop does not report
  // "disconnected", unlike a lost connection.
  EXPECT_EQ(next_tag(), "(closed)");
  EXPECT_TRUE(eventually([&] { return dd_.control("GET", "/_control/ws/connections").empty(); }));

  // Backing off: the wait is cut short.
  stop_ = base::CancellationToken();
  *block_backoff_ = true;
  dd_.fail({{"path", "/api/ws"}, {"status", 503}});
  start();
  ASSERT_TRUE(log_->await_count(PresenceWait::backoff, 1));
  stop_.cancel();
  ASSERT_TRUE(link_ended());
  EXPECT_EQ(next_tag(), "(closed)");

  // Connecting: the attempt is abandoned without any event.
  dd_.clear_failures();
  // The reply is held back for ten minutes, so the link is certainly still connecting when the
  // stop arrives. The 503 rule is removed first so that it cannot answer instead.
  dd_.fail({{"path", "/api/ws"}, {"delay_ms", 600000}});
  stop_ = base::CancellationToken();
  // Resetting the count makes the single request below this link's own attempt, not one from the
  // earlier parts of the test.
  dd_.clear_requests();
  start();
  ASSERT_TRUE(eventually([&] { return socket_requests() == 1; }));
  stop_.cancel();
  ASSERT_TRUE(link_ended());
  EXPECT_EQ(next_tag(), "(closed)");

  // Waiting for a token: the stop takes effect when the wait is over.
  client_->set_token(std::nullopt);
  stop_ = base::CancellationToken();
  start();
  ASSERT_TRUE(log_->await_count(PresenceWait::token, 1));
  stop_.cancel();
  ASSERT_TRUE(link_ended());
  EXPECT_EQ(next_tag(), "(closed)");
}

TEST_F(PresenceTest, ReceiverGoneEndsTheLinkWhenAnEventIsForwarded) {
  start();
  ASSERT_EQ(next_tag(), "connected");
  ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));
  // Closing the receiver does not end the link by itself. It finds out when it tries to forward
  // the event sent next, and must then finish without reconnecting.
  rx_.close();
  dd_.control("POST", "/_control/ws/send", {{"text", R"({"type":"devices_changed"})"}});
  ASSERT_TRUE(link_ended());
  EXPECT_TRUE(eventually([&] { return dd_.control("GET", "/_control/ws/connections").empty(); }));
  EXPECT_EQ(socket_requests(), 1u);
}

// While the channel is full no pings go out; once there is room, the ticks missed meanwhile give
// one ping, not one each.
TEST_F(PresenceTest, FullChannelHoldsPingsUntilThereIsRoom) {
  start(2, 300ms);
  ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));
  // Connected plus one notice fill the channel; the next notice makes the link wait.
  dd_.control("POST", "/_control/ws/send", {{"text", R"({"type":"notice","text":"n"})"}, {"repeat", 4}});
  std::this_thread::sleep_for(300ms);  // let the link reach the full channel
  dd_.clear_requests();
  std::this_thread::sleep_for(2100ms);  // seven ping periods with the link held
  EXPECT_TRUE(pings().empty());
  EXPECT_EQ(next_tag(), "connected");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next_tag(), "notice");
  EXPECT_TRUE(eventually([&] { return !pings().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(pings().size(), 2u);
}

// A service that accepts the connection and then never speaks, in TLS or in the upgrade, costs
// one attempt of the connect limit, not the link.
TEST_F(PresenceTest, SilentServiceIsGivenUpAfterTheConnectLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  std::thread server([&] { io.run(); });
  base_timers_.connect_limit = 300ms;
  for (const char* scheme : {"https", "http"}) {
    base::log::CaptureSink logs;
    client_ = dir::DirectoryClient::create(fmt::format("{}://127.0.0.1:{}", scheme, silent.local_endpoint().port()), token_);
    stop_ = base::CancellationToken();
    start();
    ASSERT_TRUE(log_->await_count(PresenceWait::backoff, 2)) << scheme;
    EXPECT_TRUE(logs.contains(base::log::Level::debug, "presence socket: no connection within 300 ms")) << scheme;
    stop_.cancel();
    ASSERT_TRUE(link_ended());
    EXPECT_FALSE(rx_.try_receive());
    log_ = std::make_shared<WaitLog>();
  }
  asio::post(io, [&] { silent.close(); held.clear(); });
  server.join();
}

// A stop while connected waits a short while for the service's answer to the close frame.
TEST_F(PresenceTest, StopDoesNotWaitLongForAnUnansweredClose) {
  dd_.fail({{"path", "/api/ws"}, {"mute", true}});
  start();
  ASSERT_EQ(next_tag(), "connected");
  stop_.cancel();
  EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
}

// A connection over which nothing arrives, not even a pong, is taken as lost; a healthy one
// carries WebSocket pings both ways.
TEST_F(PresenceTest, SilentConnectionIsTakenAsLostAndPingsFlowBothWays) {
  base_timers_.silence_limit = 500ms;
  dd_.fail({{"path", "/api/ws"}, {"mute", true}, {"times", 1}});
  start(dir::presence_channel_capacity, 100ms);
  EXPECT_EQ(next_tag(), "connected");
  EXPECT_EQ(next_tag(), "disconnected");
  EXPECT_EQ(next_tag(), "connected");
  // The service answers the link's pings and pings it; the link stays.
  ASSERT_TRUE(eventually([&] {
    auto conns = dd_.control("GET", "/_control/ws/connections");
    return !conns.empty() && conns[0]["pings"].get<int>() >= 3 && conns[0]["pongs"].get<int>() >= 3;
  }));
  EXPECT_FALSE(rx_.try_receive());
}

// A message far larger than any presence message ends the connection instead of being read.
TEST_F(PresenceTest, OversizedMessageEndsTheConnection) {
  start();
  ASSERT_EQ(next_tag(), "connected");
  ASSERT_TRUE(eventually([&] { return !dd_.control("GET", "/_control/ws/connections").empty(); }));
  std::string big = R"({"type":"notice","text":")" + std::string(dir::presence_message_max, 'x') + R"("})";
  dd_.control("POST", "/_control/ws/send", {{"text", big}});
  EXPECT_EQ(next_tag(), "disconnected");
  EXPECT_EQ(next_tag(), "connected");
}

// Over WSS the link trusts the authority its client was given, and a certificate for another
// name or an expired one fails the attempt.
TEST(PresenceTls, TrustsTheGivenAuthorityAndRefusesBadCertificates) {
  auto previous = base::log::set_filter(*base::log::Filter::parse("zolva_core::directory=debug,warn"));
  devdir::TestCertificates certs;
  base::Runtime rt{2, 1};
  struct Case {
    const devdir::TestCertificates::Pair* pair;
    bool connects;
  };
  for (const Case& c : {Case{&certs.valid, true}, Case{&certs.other_name, false}, Case{&certs.expired, false}}) {
    base::log::CaptureSink logs;
    devdir::Harness dd(devdir::TestCertificates::serve(*c.pair), certs.ca());
    // Sign in over a trusted connection to the valid service; the token is only for the upgrade.
    std::string token = "no-token";
    if (c.connects) token = dd.sign_in("ann@example.org", "Ann", zolva::net::SecretKey::generate().public_key().to_hex());
    dir::DirectoryClientOptions options;
    options.ca_file = certs.ca();
    auto client = dir::DirectoryClient::create(dd.base(), token, options);
    auto [tx, rx] = base::make_channel<DirectoryEvent>(dir::presence_channel_capacity);
    base::CancellationToken stop;
    auto failures = std::make_shared<std::atomic<int>>(0);
    dir::PresenceTimers timers;
    timers.wait = [failures](PresenceWait kind, std::chrono::milliseconds) -> asio::awaitable<void> {
      if (kind == PresenceWait::backoff) ++*failures;
      co_await base::sleep(10ms);
    };
    auto done = asio::co_spawn(rt.executor(), dir::PresenceLink::run(client, std::move(tx), stop, timers), asio::use_future);
    if (c.connects) {
      auto first = base::block_on(rt, [](base::Receiver<DirectoryEvent>& r) -> asio::awaitable<std::optional<DirectoryEvent>> {
        using namespace base::awaitable_operators;
        auto got = co_await (r.receive() || base::sleep(30s));
        if (got.index() == 0) co_return std::get<0>(std::move(got));
        co_return std::nullopt;
      }(rx));
      ASSERT_TRUE(first);
      EXPECT_EQ(dir::event_tag(*first), "connected");
    } else {
      for (int i = 0; i < 3000 && *failures < 2; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GE(*failures, 2) << c.pair->cert;
      EXPECT_TRUE(logs.contains(base::log::Level::debug, "presence socket: TLS handshake")) << c.pair->cert;
      EXPECT_FALSE(rx.try_receive());
    }
    stop.cancel();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  base::log::set_filter(previous);
}
