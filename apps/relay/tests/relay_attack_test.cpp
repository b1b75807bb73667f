// A real zolva-relay process under attack on loopback: clients that stop reading, datagrams to
// keys nobody holds, connections that never finish the handshake, floods of refused proofs and
// of STUN requests, frames over the limit. Each attack is bounded in count; each test checks
// that the relay holds its limit and that an honest pair alongside keeps working.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "support/raw_client.hpp"
#include "support/relay_clients.hpp"
#include "support/relay_process.hpp"
#include "zolva/net/stun.hpp"

using namespace zolva;
using namespace zolva::relay_test;
using net::SecretKey;
namespace relay = zolva::net::relay;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

relay::KeyBytes random_key(std::mt19937_64& rng) {
  relay::KeyBytes k{};
  for (std::size_t i = 0; i < k.size(); i += 8) {
    const auto r = rng();
    std::memcpy(k.data() + i, &r, 8);
  }
  return k;
}

// A TCP connection from `source` (any 127.x.y.z is this machine) that sends nothing.
class SilentConnection {
 public:
  SilentConnection(const std::string& source, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~SilentConnection() { ::close(fd_); }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

  bool connected() const { return connected_; }
  // Whether the relay has closed the connection: a read that ends (or is reset) within `t`,
  // rather than waiting for bytes that a silent connection never gets.
  bool closed_within(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const auto n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

class RelayAttackTest : public ::testing::Test {
 protected:
  base::Runtime rt{2, 1};
  Clients clients{rt};

  // The honest pair, which must keep working whatever the attack does.
  void expect_pair_works(const std::shared_ptr<RelayClient>& a, const std::shared_ptr<RelayClient>& b) {
    const std::vector<std::uint8_t> payload(200, ++seed_);
    ASSERT_TRUE(a->send(b->key(), payload));
    auto got = clients.receive_from(b, a->key());
    ASSERT_TRUE(got) << "the honest pair stopped exchanging datagrams";
    EXPECT_EQ(got->payload, payload);
  }

 private:
  std::uint8_t seed_ = 0;
};

// Clients that authenticate and then never read, while others send them 60 KB datagrams: the
// relay's memory stays within the shared queue budget (plus a small floor per client) rather
// than growing by every queue's full length, and falls back once they are gone.
TEST_F(RelayAttackTest, MemoryStaysWithinTheQueueBudgetWhileClientsStopReading) {
  RelayProcess relay({"--plain", "--rate", "0", "--queue-budget", "8M", "--client-queue-bytes", "1M",
                      "--write-timeout", "1h", "--idle-timeout", "1h", "--connect-rate", "0"});
  auto a = clients.connect(relay.url(), SecretKey::generate());
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a && b);
  constexpr int kSilent = 20;
  std::vector<std::unique_ptr<RawClient>> silent;
  std::vector<relay::KeyBytes> keys;
  for (int i = 0; i < kSilent; ++i) {
    const auto k = SecretKey::generate();
    auto c = std::make_unique<RawClient>(relay.port());
    ASSERT_TRUE(c->authenticate(k));
    keys.push_back(k.public_key().bytes());
    silent.push_back(std::move(c));
  }
  const long before = relay.status_kib("VmRSS:");
  // 300 frames of 60 KB for each: more than the kernel's socket buffers take, so that what the
  // relay queues shows.
  std::vector<std::thread> flooders;
  for (int f = 0; f < 2; ++f) {
    flooders.emplace_back([&, f] {
      RawClient c(relay.port());
      if (!c.authenticate(SecretKey::generate())) return;
      const std::vector<std::uint8_t> payload(60000, static_cast<std::uint8_t>(f));
      for (int i = 0; i < kSilent * 150; ++i) {
        if (!c.write(relay::encode_send_datagram(keys[static_cast<std::size_t>(i % kSilent)], payload))) return;
      }
    });
  }
  for (auto& t : flooders) t.join();
  expect_pair_works(a, b);
  const long peak = relay.status_kib("VmHWM:");
  ASSERT_GT(before, 0);
  // 8 MiB of budget, 16 KiB per client over it, buffers: far below the 20 x 15 MB that
  // unbounded queues of 256 frames would hold.
  EXPECT_LT(peak - before, 48 * 1024) << "peak RSS grew by " << (peak - before) / 1024 << " MiB";
  silent.clear();
  // The queue memory goes back to the system once its clients are gone.
  bool fell = false;
  for (int i = 0; i < 100 && !fell; ++i) {
    std::this_thread::sleep_for(50ms);
    fell = relay.status_kib("VmRSS:") - before < 16 * 1024;
  }
  EXPECT_TRUE(fell) << "RSS stays " << (relay.status_kib("VmRSS:") - before) / 1024 << " MiB above the start";
  expect_pair_works(b, a);
}

// A client that takes nothing from its socket is closed once a write to it has waited for the
// write time-out, however much it sends itself.
TEST_F(RelayAttackTest, ClientThatStopsReadingIsClosedAfterTheWriteTimeout) {
  RelayProcess relay({"--plain", "--rate", "0", "--write-timeout", "300ms", "--idle-timeout", "1h"});
  auto a = clients.connect(relay.url(), SecretKey::generate());
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a && b);
  const auto silent_key = SecretKey::generate();
  RawClient silent(relay.port());
  ASSERT_TRUE(silent.authenticate(silent_key));
  RawClient flooder(relay.port());
  ASSERT_TRUE(flooder.authenticate(SecretKey::generate()));
  const std::vector<std::uint8_t> payload(60000, 1);
  const std::string closing = "closing client " + silent_key.public_key().short_hex();
  for (int i = 0; i < 3000 && !relay.has_line(closing); ++i) {
    ASSERT_TRUE(flooder.write(relay::encode_send_datagram(silent_key.public_key().bytes(), payload)));
    if (i % 100 == 99) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(relay.wait_for_line(closing)) << relay.output();
  EXPECT_TRUE(relay.has_line("it does not read (a write waited 300 ms)")) << relay.output();
  expect_pair_works(a, b);
}

// Pings keep no client that does not read: the relay's own ping goes unanswered, and the idle
// time-out closes it. (A client that reads answers it and stays: see the idle test beside the
// basic ones.)
TEST_F(RelayAttackTest, PingsAloneDoNotKeepAClientThatDoesNotRead) {
  RelayProcess relay({"--plain", "--idle-timeout", "400ms", "--write-timeout", "1h"});
  const auto key = SecretKey::generate();
  RawClient pinger(relay.port());
  ASSERT_TRUE(pinger.authenticate(key));
  const std::string closing = "closing client " + key.public_key().short_hex();
  for (int i = 0; i < 100 && !relay.has_line(closing); ++i) {
    if (!pinger.write(relay::Frame{relay::Ping{}})) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(relay.wait_for_line(closing, 1s)) << relay.output();
  EXPECT_TRUE(relay.has_line("idle for 400 ms")) << relay.output();
}

// Datagrams to thousands of fresh keys: the sender gets a bounded number of notices, and the
// relay keeps serving the honest pair.
TEST_F(RelayAttackTest, NoticesToFreshKeysStayWithinTheClientsBudget) {
  // The short idle time ends the sender's connection soon after its last datagram, which ends
  // the reading below.
  RelayProcess relay({"--plain", "--rate", "0", "--idle-timeout", "1s"});
  auto a = clients.connect(relay.url(), SecretKey::generate());
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a && b);
  RawClient sender(relay.port());
  ASSERT_TRUE(sender.authenticate(SecretKey::generate()));
  std::mt19937_64 rng(7);
  const std::vector<std::uint8_t> payload(40, 3);
  const auto started = Clock::now();
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(sender.write(relay::encode_send_datagram(random_key(rng), payload)));
  int notices = 0;
  for (;;) {
    auto f = sender.read();
    if (!f) break;
    if (std::holds_alternative<relay::PeerNotConnected>(*f)) ++notices;
  }
  const double elapsed = seconds_since(started);
  // 64 at once and 64 per second after: what the relay may send in the time that passed.
  EXPECT_LE(notices, 64 + static_cast<int>(64 * elapsed) + 1) << notices << " notices in " << elapsed << " s";
  EXPECT_GT(notices, 0);
  expect_pair_works(a, b);
}

// Connections that never finish the handshake are capped, from one address and in all, and so
// is the rate of new ones from one address: past a cap a connection is closed at once, not
// held until the handshake time-out.
TEST_F(RelayAttackTest, ConnectionsPastTheHandshakeCapsAreClosedAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int connections;
    bool many_sources;  // each connection from an address of its own
    int admitted;       // at most this many stay open
  };
  const Case cases[] = {
      {"per source", {"--max-handshakes-per-source", "4", "--connect-rate", "0"}, 10, false, 4},
      {"in all", {"--max-handshakes", "6", "--connect-rate", "0"}, 10, true, 6},
      {"connect rate", {"--connect-rate", "2"}, 12, false, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> args{"--plain", "--handshake-timeout", "30s"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    RelayProcess relay(args);
    const auto started = Clock::now();
    std::vector<std::unique_ptr<SilentConnection>> conns;
    for (int i = 0; i < tc.connections; ++i) {
      const std::string source = tc.many_sources ? "127.0.2." + std::to_string(i + 1) : "127.0.2.1";
      conns.push_back(std::make_unique<SilentConnection>(source, relay.port()));
      ASSERT_TRUE(conns.back()->connected());
    }
    const double elapsed = seconds_since(started);
    int closed = 0;
    for (auto& c : conns) closed += c->closed_within(300ms) ? 1 : 0;
    // The rate lets 2 per second more through than its burst.
    const int allowed = tc.admitted + (tc.args[0] == "--connect-rate" ? static_cast<int>(2 * elapsed) : 0);
    EXPECT_GE(closed, tc.connections - allowed) << "only " << closed << " of " << tc.connections << " closed";
    EXPECT_TRUE(relay.has_line("closing connection from 127.0.2.")) << relay.output();
    if (!tc.many_sources) {
      // Another address is not held back by this one's cap.
      auto a = clients.connect(relay.url(), SecretKey::generate());
      auto b = clients.connect(relay.url(), SecretKey::generate());
      ASSERT_TRUE(a && b);
      expect_pair_works(a, b);
      clients.close(a);
      clients.close(b);
    }
  }
}

// A flood of refused proofs writes one line and, after the interval, one count: the log grows
// by a few lines however long the flood lasts.
TEST_F(RelayAttackTest, RefusedProofsWriteOneLineAndACount) {
  RelayProcess relay({"--plain", "--log-interval", "1s", "--connect-rate", "0"});
  constexpr int kAttempts = 30;
  for (int i = 0; i < kAttempts; ++i) {
    RawClient raw(relay.port());
    auto c = raw.challenge();
    ASSERT_TRUE(c);
    auto proof = relay::make_proof(SecretKey::generate(), relay::new_challenge());
    ASSERT_TRUE(raw.write(relay::Frame{proof}));
    auto answer = raw.read();
    ASSERT_TRUE(answer && std::holds_alternative<relay::Refused>(*answer));
  }
  ASSERT_TRUE(relay.wait_for_line("more lines like \"refusing {}: the key proof for {} does not verify\"", 5s))
      << relay.output();
  const auto out = relay.output();
  int lines = 0;
  for (std::size_t p = out.find("does not verify\n"); p != std::string::npos; p = out.find("does not verify\n", p + 1))
    ++lines;
  EXPECT_LE(lines, 3) << out;
}

// STUN answers to one address are budgeted (an answer is twice the request, so a forged source
// would turn the relay into a reflector); another address is still answered.
TEST_F(RelayAttackTest, StunAnswersToOneSourceAreBudgeted) {
  RelayProcess relay({"--plain", "--stun-rate", "5"});
  namespace asio = boost::asio;
  using udp = asio::ip::udp;
  asio::io_context io;
  auto count_answers = [&](const std::string& source, int requests) {
    udp::socket sock(io, udp::endpoint(asio::ip::make_address(source), 0));
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), relay.stun_port());
    const auto started = Clock::now();
    for (int i = 0; i < requests; ++i) {
      const auto req = net::stun::encode_binding_request(net::stun::new_tx_id());
      sock.send_to(asio::buffer(req), server);
    }
    timeval tv{0, 500'000};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int answers = 0;
    std::array<std::uint8_t, 1500> buf;
    for (;;) {
      const auto n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      ++answers;
    }
    return std::pair{answers, seconds_since(started)};
  };
  const auto [answers, elapsed] = count_answers("127.0.0.1", 100);
  // 10 at once and 5 per second after.
  EXPECT_LE(answers, 10 + static_cast<int>(5 * elapsed) + 1) << answers << " answers in " << elapsed << " s";
  EXPECT_GT(answers, 0);
  EXPECT_GT(count_answers("127.0.0.3", 1).first, 0) << "another address is not answered";
}

// A frame over the size limit gets the documented goodbye with its reason before the WebSocket
// close: Close once the key is accepted, Refused before.
TEST_F(RelayAttackTest, OversizedFrameIsAnsweredWithItsReasonBeforeTheClose) {
  RelayProcess relay({"--plain", "--max-frame", "4K", "--burst", "64K"});
  const std::vector<std::uint8_t> too_big(5000, 0x05);
  {
    SCOPED_TRACE("after the proof");
    RawClient raw(relay.port());
    ASSERT_TRUE(raw.authenticate(SecretKey::generate()));
    ASSERT_TRUE(raw.write(too_big));
    EXPECT_EQ(raw.read_until_closed(), "frame larger than 4096 bytes");
  }
  {
    SCOPED_TRACE("before the proof");
    RawClient raw(relay.port());
    ASSERT_TRUE(raw.challenge());
    ASSERT_TRUE(raw.write(too_big));
    auto answer = raw.read();
    ASSERT_TRUE(answer) << answer.error().chain();
    auto* refused = std::get_if<relay::Refused>(&*answer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "frame larger than 4096 bytes");
  }
  auto a = clients.connect(relay.url(), SecretKey::generate());
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a && b);
  expect_pair_works(a, b);
}

}  // namespace
