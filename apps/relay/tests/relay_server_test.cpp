// A real zolva-relay process on 127.0.0.1, driven by relay clients and by a raw client that
// sends what a good client never would.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/http.hpp>

#include "support/raw_client.hpp"
#include "support/relay_clients.hpp"
#include "support/relay_process.hpp"
#include "zolva/net/stun.hpp"

using namespace zolva;
using namespace zolva::relay_test;
using net::PublicKey;
using net::SecretKey;
namespace relay = zolva::net::relay;

namespace {

// Byte i is `seed + i * 7` modulo 256, so seed 1 gives 1, 8, 15 and so on. Two seeds that differ
// modulo 256 differ at every position, so a mixed-up payload cannot compare equal; `n` of 0 gives
// an empty vector.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

class RelayServerTest : public ::testing::Test {
 protected:
  // `rt` stays above `clients`: members are destroyed in reverse order, so the clients go while
  // the runtime they were built on still exists.
  base::Runtime rt{2, 1};
  Clients clients{rt};
};

// A well-behaved pair that must keep working whatever a third client does.
void expect_pair_still_works(Clients& clients, const std::shared_ptr<RelayClient>& a,
                             const std::shared_ptr<RelayClient>& b, std::uint8_t seed) {
  // 100 bytes fit under the smallest `--max-frame` used here, 4K. Callers that run this repeatedly
  // on one pair pass a new seed each time, so a datagram left from an earlier round does not
  // match. A failed ASSERT returns from this helper only; the calling test goes on.
  const auto payload = bytes_of(100, seed);
  ASSERT_TRUE(a->send(b->key(), payload));
  auto got = clients.receive_from(b, a->key());
  ASSERT_TRUE(got) << "the good pair stopped exchanging datagrams";
  EXPECT_EQ(got->payload, payload);
}

TEST_F(RelayServerTest, TwoClientsExchangeDatagramsBothWays) {
  RelayProcess relay({"--plain"});
  const auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = clients.connect(relay.url(), ka);
  auto b = clients.connect(relay.url(), kb);
  ASSERT_TRUE(a && b);
  // One byte is the smallest payload that can be relayed, since a datagram without one gets its
  // sender closed.
  for (std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{60000}}) {
    const auto ab = bytes_of(size, 1), ba = bytes_of(size, 2);
    // Both directions are sent before either side receives, so the two datagrams are under way
    // together. The seeds differ, so a datagram handed back to its own sender would fail the
    // payload check as well as the one on `from`.
    ASSERT_TRUE(a->send(kb.public_key(), ab));
    ASSERT_TRUE(b->send(ka.public_key(), ba));
    auto at_b = clients.receive(b);
    auto at_a = clients.receive(a);
    ASSERT_TRUE(at_b && at_a) << "size " << size;
    EXPECT_EQ(at_b->from, ka.public_key());
    EXPECT_EQ(at_b->payload, ab);
    EXPECT_EQ(at_a->from, kb.public_key());
    EXPECT_EQ(at_a->payload, ba);
  }
  // The first ping goes out on connecting, so a latency is known soon.
  for (int i = 0; i < 500 && !a->latency(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives the first pong up to 500 x 10 ms, that is 5 s.
  EXPECT_TRUE(a->latency().has_value());
}

// A burst sent back to back (more than any writer takes in one go, less than the queues hold)
// arrives whole and in order: the writers' batching and corking lose or reorder nothing.
TEST_F(RelayServerTest, BurstArrivesWholeAndInOrder) {
  RelayProcess relay({"--plain", "--rate", "0"});
  const auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = clients.connect(relay.url(), ka);
  auto b = clients.connect(relay.url(), kb);
  ASSERT_TRUE(a && b);
  constexpr int kCount = 200;
  // The index is written into the first two bytes, high byte first, over the seeded pattern: 199
  // gives 0, 199 and then 213 (199 + 2 * 7). The seed alone would repeat after 256 datagrams; the
  // high byte keeps them distinct if `kCount` grows, as 300 starts with 1, 44.
  auto numbered = [](int i) {
    auto p = bytes_of(1200, static_cast<std::uint8_t>(i));
    p[0] = static_cast<std::uint8_t>(i >> 8);
    p[1] = static_cast<std::uint8_t>(i);
    return p;
  };
  // Everything is sent before the first receive, so the queues have to hold what is under way, up
  // to 200 x 1200 = 240,000 payload bytes. `send` returns false when it drops, hence the check on
  // each one.
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a->send(kb.public_key(), numbered(i))) << i;
  for (int i = 0; i < kCount; ++i) {
    auto d = clients.receive_from(b, ka.public_key());
    ASSERT_TRUE(d) << "datagram " << i << " of " << kCount << " did not arrive";
    // Comparing with the datagram of the same index catches a loss, a duplicate and a swap alike,
    // at the first place where the order breaks.
    ASSERT_EQ(d->payload, numbered(i)) << "datagram " << i << " is not the one sent in that place";
  }
}

TEST_F(RelayServerTest, SenderIsToldOnceWhenTheDestinationIsNotConnected) {
  // With an interval of an hour, no second notice for the same key can fall due during the test,
  // so the 20 datagrams below must give exactly one.
  RelayProcess relay({"--plain", "--notice-interval", "1h"});
  auto a = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a);
  const auto absent = SecretKey::generate().public_key();
  // A second absent key marks the end of the sequence: without it, the test could only wait some
  // time and hope that no further notice was still on its way.
  const auto other_absent = SecretKey::generate().public_key();
  const auto payload = bytes_of(10, 3);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a->send(absent, payload));
  ASSERT_TRUE(a->send(other_absent, payload));
  // Notices keep the order of the datagrams, so by the one for `other_absent` every notice for
  // `absent` has arrived.
  int for_absent = 0;
  bool saw_other = false;
  while (!saw_other) {
    auto n = clients.wait_event<net::RelayPeerNotConnected>(a);
    // An empty result ends the test here, so the loop cannot spin when the notice for
    // `other_absent` never comes.
    ASSERT_TRUE(n) << "no notice arrived";
    if (n->peer == absent) ++for_absent;
    saw_other = n->peer == other_absent;
  }
  EXPECT_EQ(for_absent, 1) << "notices for one destination are not rate-limited";
}

// A client that cannot sign for the key it claims is refused, and nothing it sends reaches the
// key's owner.
TEST_F(RelayServerTest, ProofThatDoesNotVerifyIsRefusedAndItsDatagramsGoNowhere) {
  // Each case claims the victim's key with a well-formed proof that fails for a different reason.
  // The victim stays connected throughout, so the end of the test can show that its place was not
  // taken and that nothing was delivered to it.
  RelayProcess relay({"--plain"});
  const auto victim_key = SecretKey::generate();
  const auto mallory = SecretKey::generate();
  auto victim = clients.connect(relay.url(), victim_key);
  auto sender = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(victim && sender);

  struct Case {
    const char* name;
    // Gets the challenge that the relay sent on this very connection, so a case can sign the right
    // challenge wrongly or ignore it.
    std::function<relay::ClientProof(const relay::Challenge&)> proof;
  };
  const Case cases[] = {
      {"signed by another key",
       [&](const relay::Challenge& c) {
         // The signature is valid for this challenge, but under `mallory`; only the claimed key is
         // swapped for the victim's.
         auto p = relay::make_proof(mallory, c);
         return relay::ClientProof{victim_key.public_key(), p.signature};
       }},
      {"signature of an earlier challenge",
       [&](const relay::Challenge&) { return relay::make_proof(victim_key, relay::new_challenge()); }},
      {"signature without the label",
       [&](const relay::Challenge& c) {
         // A signature over the bare challenge, as some other protocol might ask a node for.
         std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
         std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
         // Rebuilds the victim's real signing key from its seed. Key and challenge are both right
         // in this case, so the missing label is the only thing that can make the proof fail.
         crypto_sign_seed_keypair(pk.data(), sk.data(), victim_key.seed().data());
         relay::ClientProof p{victim_key.public_key(), {}};
         // The length output may be null because an Ed25519 detached signature has a fixed size.
         crypto_sign_detached(p.signature.data(), nullptr, c.data(), c.size(), sk.data());
         return p;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient raw(relay.port());
    // The challenge has to be read before the proof can be built, and it differs per connection,
    // so each case opens its own.
    auto c = raw.challenge();
    ASSERT_TRUE(c);
    ASSERT_TRUE(raw.write(relay::Frame{tc.proof(*c)}));
    auto answer = raw.read();
    ASSERT_TRUE(answer) << answer.error().chain();
    auto* refused = std::get_if<relay::Refused>(&*answer);
    ASSERT_TRUE(refused);
    // The client is told the same thing in all three cases; the detail that the signature does not
    // verify is looked for in the relay's log below.
    EXPECT_EQ(refused->reason, "key proof failed");
    // Whatever it sends now must not reach anyone.
    (void)raw.write(relay::encode_send_datagram(victim_key.public_key().bytes(), bytes_of(50, 9)));
    (void)raw.read_until_closed();
  }
  EXPECT_TRUE(relay.has_line("does not verify"));
  // The victim's first datagram is the good sender's, and it is still connected under its key.
  const auto marker = bytes_of(20, 77);
  ASSERT_TRUE(sender->send(victim_key.public_key(), marker));
  // `receive` names no sender, unlike `receive_from`, so one of the 50-byte datagrams sent above
  // would turn up here ahead of the marker and fail the checks.
  auto got = clients.receive(victim);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, sender->key());
  EXPECT_EQ(got->payload, marker);
}

// One relay serves all the cases. After each one the good pair exchanges a datagram, which shows
// that the relay closed the offending connection and neither stopped nor dropped the others.
TEST_F(RelayServerTest, BadInputClosesOnlyThatClientWithALogLine) {
  // `--max-frame 4K` is 4096 bytes, which the 5000-byte frame below exceeds, while the 64K burst
  // has room for it, so size is the limit that it meets. Each case looks for its own log line, so
  // lines must not be folded into a count.
  RelayProcess relay({"--plain", "--max-frame", "4K", "--burst", "64K", "--log-interval", "0"});
  auto a = clients.connect(relay.url(), SecretKey::generate());
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a && b);

  struct Case {
    const char* name;
    // Returns whether the write succeeded on the client's side, which says nothing about how the
    // relay took it.
    std::function<bool(RawClient&)> misbehave;
    // Searched for in the whole output of the shared relay, so it has to be a text that no other
    // case produces.
    const char* log_text;
  };
  // Filled with 0x05, the type byte that the datagram case below also uses: it would read as type,
  // 32-byte key and 4967 bytes of payload, so its size is what is wrong with it.
  const std::vector<std::uint8_t> too_big(5000, 0x05);
  const Case cases[] = {
      {"text message", [](RawClient& r) { return r.write_text("hello"); }, "text message"},
      {"unknown frame type", [](RawClient& r) { return r.write(std::vector<std::uint8_t>{0xff, 1, 2}); },
       "unknown frame type"},
      {"datagram without payload",
       [](RawClient& r) { return r.write(std::vector<std::uint8_t>(1 + 32, 0x05)); }, "has no payload"},
      {"ping of the wrong size", [](RawClient& r) { return r.write(std::vector<std::uint8_t>{0x08, 1, 2, 3}); },
       "Ping body"},
      {"a second proof",
       [](RawClient& r) {
         // The proof is well-formed and correctly signed for its own challenge; the log text
         // expected below names the frame's type as the reason.
         return r.write(relay::Frame{relay::make_proof(SecretKey::generate(), relay::new_challenge())});
       },
       "unexpected ClientProof"},
      {"server-only frame", [](RawClient& r) { return r.write(relay::Frame{relay::Accepted{}}); },
       "unexpected Accepted"},
      {"frame over the size limit", [&](RawClient& r) { return r.write(too_big); }, "frame larger than 4096"},
  };
  std::uint8_t seed = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh key per case makes the short hex in the log line point to this connection and not to
    // an earlier one.
    const auto key = SecretKey::generate();
    RawClient raw(relay.port());
    ASSERT_TRUE(raw.authenticate(key));
    ASSERT_TRUE(tc.misbehave(raw));
    (void)raw.read_until_closed();
    // The relay is another process, so its line may be read after the socket has closed. Waiting
    // for it first lets the reason be looked up straight after.
    EXPECT_TRUE(relay.wait_for_line("closing client " + key.public_key().short_hex()));
    EXPECT_TRUE(relay.has_line(tc.log_text)) << relay.output();
    expect_pair_still_works(clients, a, b, seed++);
  }
  // Before the proof, garbage is refused just the same.
  RawClient raw(relay.port());
  // Reads the challenge without answering it, which leaves the connection in the state before the
  // proof.
  ASSERT_TRUE(raw.challenge());
  ASSERT_TRUE(raw.write(std::vector<std::uint8_t>{0x02, 0x01}));
  auto answer = raw.read();
  ASSERT_TRUE(answer);
  // Before a key is accepted the goodbye is a Refused frame; the authenticated cases above get a
  // Close instead.
  EXPECT_TRUE(std::holds_alternative<relay::Refused>(*answer));
  expect_pair_still_works(clients, a, b, seed++);
}

// The relay slows a client that sends too fast by reading less from it. The backlog then fills the
// sender's own bounded queue, where `send` starts to return false.
TEST_F(RelayServerTest, FastSenderIsThrottledWithoutHarmingOthers) {
  // A 4000-byte payload makes a frame of 1 + 32 + 4000 = 4033 bytes, just under the 4096 limit.
  // The 8K burst covers two of them (8066 of 8192 bytes), so throttling sets in almost at once.
  RelayProcess relay({"--plain", "--max-frame", "4K", "--rate", "16K", "--burst", "8K"});
  const auto kf = SecretKey::generate();
  auto flooder = clients.connect(relay.url(), kf, [](RelayClientConfig& c) { c.send_queue = 64; });
  auto a = clients.connect(relay.url(), SecretKey::generate());
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(flooder && a && b);
  const auto big = bytes_of(4000, 5);
  // The client's queue is bounded: a relay that reads slowly makes it drop, not buffer.
  bool dropped = false;
  // Stops at the first drop; the 200,000 tries only bound the loop should the queue never fill.
  for (int i = 0; i < 200000 && !dropped; ++i) dropped = !flooder->send(b->key(), big);
  EXPECT_TRUE(dropped) << "the send queue grew without bound";
  EXPECT_TRUE(relay.wait_for_line("throttling client " + kf.public_key().short_hex()));
  // The flood goes to `b` too, so the helper has to ask for the datagram from `a` by its sender;
  // the next one to arrive may well be the flooder's.
  expect_pair_still_works(clients, a, b, 1);
  // Throttled, not thrown out.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(flooder->state(), net::RelayState::connected);
  EXPECT_FALSE(relay.has_line("closing client " + kf.public_key().short_hex()));
}

TEST_F(RelayServerTest, SilentClientIsClosedAfterTheIdleTimeoutWhileAPingingOneStays) {
  // Pinging every 50 ms gives the good clients about six pings per 300 ms of idle time, so one
  // late ping does not cost them the connection.
  RelayProcess relay({"--plain", "--idle-timeout", "300ms"});
  auto pinging = clients.connect(relay.url(), SecretKey::generate(),
                                 [](RelayClientConfig& c) { c.ping_interval = 50ms; });
  auto other = clients.connect(relay.url(), SecretKey::generate(),
                               [](RelayClientConfig& c) { c.ping_interval = 50ms; });
  ASSERT_TRUE(pinging && other);
  // This one completes the handshake and then sends no datagram or ping of its own, so it is the
  // idle time-out that applies, not the handshake one.
  const auto silent_key = SecretKey::generate();
  RawClient silent(relay.port());
  ASSERT_TRUE(silent.authenticate(silent_key));
  (void)silent.read_until_closed();
  EXPECT_TRUE(relay.wait_for_line("closing client " + silent_key.public_key().short_hex()));
  EXPECT_TRUE(relay.has_line("idle for 300 ms"));
  // The pinging client never lost its connection meanwhile.
  auto ev = clients.next_event(pinging, 0ms);
  // Having no event waiting is fine as well; only a disconnect fails.
  EXPECT_FALSE(ev && std::holds_alternative<net::RelayDisconnected>(*ev));
  expect_pair_still_works(clients, pinging, other, 4);
}

TEST_F(RelayServerTest, ConnectionThatNeverCompletesTheHandshakeIsClosed) {
  RelayProcess relay({"--plain", "--handshake-timeout", "200ms"});
  // A bare TCP connection that sends nothing, not even the HTTP upgrade request, so it stalls at
  // the earliest point of the handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  boost::system::error_code ec;
  sock.read_some(boost::asio::buffer(&c, 1), ec);
  // `eof` means that the relay closed the connection in an orderly way; a reset would give another
  // error code.
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(relay.wait_for_line("handshake not completed within 200 ms"));
}

TEST_F(RelayServerTest, PlainHttpRequestGetsUpgradeRequired) {
  RelayProcess relay({"--plain"});
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  // An ordinary HTTP/1.1 GET (11 is Beast's notation for 1.1) with no Upgrade header, as a browser
  // or a health check would send.
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  EXPECT_EQ(res.result(), http::status::upgrade_required);
}

TEST_F(RelayServerTest, NewerConnectionForAKeyReplacesTheOlder) {
  RelayProcess relay({"--plain"});
  const auto key = SecretKey::generate();
  // The old connection must not come back and take the key again during the test.
  auto older = clients.connect(relay.url(), key, [](RelayClientConfig& c) { c.backoff_initial = 1h; });
  // Connected before the replacement, so the delivery below shows that datagrams follow the key
  // and not the connection that held it first.
  auto sender = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(older && sender);
  auto newer = clients.connect(relay.url(), key);
  ASSERT_TRUE(newer);
  auto gone = clients.wait_event<net::RelayDisconnected>(older);
  ASSERT_TRUE(gone);
  // The older client is told why it lost its place and does not just see the connection drop.
  EXPECT_NE(gone->error.chain().find("replaced by a newer connection"), std::string::npos) << gone->error.chain();
  const auto payload = bytes_of(30, 8);
  ASSERT_TRUE(sender->send(key.public_key(), payload));
  auto got = clients.receive(newer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, payload);
  // Checked only once the newer connection has its datagram, as proof that the relay has handled
  // it; the older one must not have got a copy.
  EXPECT_FALSE(older->try_receive().has_value());
}

TEST_F(RelayServerTest, ClientBeyondTheLimitIsRefusedButAKnownKeyMayReconnect) {
  RelayProcess relay({"--plain", "--max-clients", "2"});
  const auto ka = SecretKey::generate();
  // The long back-off matters once `again` takes this key: `a` would otherwise reconnect and push
  // it out in turn.
  auto a = clients.connect(relay.url(), ka, [](RelayClientConfig& c) { c.backoff_initial = 1h; });
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(a && b);
  // `start` and not `connect`, since this client is not expected to reach the connected state.
  auto c = clients.start(relay.url(), SecretKey::generate(), [](RelayClientConfig& cfg) { cfg.backoff_initial = 1h; });
  auto refused = clients.wait_event<net::RelayDisconnected>(c);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->error.chain().find("relay full"), std::string::npos) << refused->error.chain();
  // The refusal comes in place of the acceptance, so the client must not report that it was ever
  // connected.
  EXPECT_FALSE(refused->was_connected);
  // `a` and `b` fill both places. This connection takes over the place of `a`, so the count stays
  // at 2 and the limit is not exceeded.
  auto again = clients.connect(relay.url(), ka);
  ASSERT_TRUE(again) << "a replacement is refused when the relay is full";
  expect_pair_still_works(clients, again, b, 6);
}

TEST_F(RelayServerTest, SigtermClosesClientsAndExitsCleanly) {
  RelayProcess relay({"--plain"});
  // The back-off of an hour keeps the client from trying again and again to reach a relay that has
  // exited.
  auto a = clients.connect(relay.url(), SecretKey::generate(), [](RelayClientConfig& c) { c.backoff_initial = 1h; });
  ASSERT_TRUE(a);
  EXPECT_EQ(relay.signal_and_wait(SIGTERM), 0);
  auto gone = clients.wait_event<net::RelayDisconnected>(a);
  ASSERT_TRUE(gone);
  // The reason reaches the client only if the relay sends its goodbye before it exits.
  EXPECT_NE(gone->error.chain().find("relay shutting down"), std::string::npos) << gone->error.chain();
  EXPECT_TRUE(relay.wait_for_line("shut down"));
}

// A relay that stops answering (here: the process is stopped) is noticed by the missing pongs,
// and the client connects again once the relay is back.
TEST_F(RelayServerTest, ClientNoticesASilentRelayAndReconnects) {
  RelayProcess relay({"--plain"});
  auto a = clients.connect(relay.url(), SecretKey::generate(), [](RelayClientConfig& c) {
    // At 50 ms per ping, about six go unanswered before the 300 ms liveness time-out declares the
    // relay lost.
    c.ping_interval = 50ms;
    c.liveness_timeout = 300ms;
    // While the relay is stopped the kernel can still accept TCP connections for it, but nothing
    // answers on them. A short time-out makes such an attempt fail soon enough for a later one to
    // succeed.
    c.connect_timeout = 300ms;
  });
  ASSERT_TRUE(a);
  // A stopped process keeps its sockets open, so the client sees neither a close nor an error,
  // just silence.
  ASSERT_EQ(::kill(relay.pid(), SIGSTOP), 0);
  auto lost = clients.wait_event<net::RelayDisconnected>(a);
  ::kill(relay.pid(), SIGCONT);
  // Checked after SIGCONT and not before: a failed ASSERT returns at once and would leave the
  // relay process stopped.
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->was_connected);
  EXPECT_NE(lost->error.chain().find("silent"), std::string::npos) << lost->error.chain();
  EXPECT_TRUE(clients.wait_event<net::RelayConnected>(a)) << "no new connection after the relay came back";
  auto b = clients.connect(relay.url(), SecretKey::generate());
  ASSERT_TRUE(b);
  expect_pair_still_works(clients, a, b, 21);
}

TEST_F(RelayServerTest, StunAnswersWithTheAddressAndPortItSaw) {
  RelayProcess relay({"--plain"});
  namespace asio = boost::asio;
  using udp = asio::ip::udp;
  asio::io_context io;
  // Port 0 lets the kernel pick a free port; `local` reads it back for comparison with what the
  // relay reports.
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto local = sock.local_endpoint();
  // The STUN client owns no socket. It sends through this callback, and its answers have to be
  // handed to `handle_packet` by the loop below.
  net::stun::StunClient stun([&](const net::IpAddr& to, std::span<const std::uint8_t> p) {
    boost::system::error_code ec;
    sock.send_to(asio::buffer(p.data(), p.size()), to, 0, ec);
  });
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which must outlive it.
  auto receive_loop = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 1500> buf;
    udp::endpoint from;
    for (;;) {
      // `as_tuple` returns the error as a value, so a failed receive ends the loop quietly and
      // does not throw.
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)stun.handle_packet(from, std::span<const std::uint8_t>(buf.data(), n));
    }
  };
  // Spawned before the query, though it first runs when `block_on` drives `io`. Both then take
  // turns on this one thread and need no lock.
  asio::co_spawn(io, receive_loop(), asio::detached);
  const net::IpAddr server(asio::ip::make_address("127.0.0.1"), relay.stun_port());
  auto seen = base::block_on(io, stun.query(server));
  ASSERT_TRUE(seen) << seen.error().chain();
  EXPECT_EQ(seen->address(), asio::ip::make_address("127.0.0.1"));
  // No address translation takes place on loopback, so the port that the relay saw must be the
  // socket's own.
  EXPECT_EQ(seen->port(), local.port());
  sock.close();
}

// ---- TLS ----

class RelayTlsTest : public RelayServerTest {
 protected:
  // Runs once for the whole suite, so all its tests share one certificate. The process id in the
  // directory name keeps test runs at the same time apart.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("zolva-relay-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The certificate is self-signed, so the same file serves as the relay's certificate and as
    // the clients' CA. It names both the address and `localhost`, because clients connect under
    // either; `-nodes` leaves the key without a passphrase.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    made_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    // Skips and does not fail, so a machine without a usable `openssl` command still passes the
    // other tests.
    if (!made_) GTEST_SKIP() << "openssl could not make a test certificate";
  }
  static std::string cert() { return (dir_ / "cert.pem").string(); }
  static std::string key() { return (dir_ / "key.pem").string(); }

  static inline std::filesystem::path dir_;
  static inline bool made_ = false;
};

TEST_F(RelayTlsTest, VerifiedConnectionExchangesDatagrams) {
  RelayProcess relay({"--tls-cert", cert(), "--tls-key", key()});
  const std::string ca = cert();
  auto with_ca = [&](RelayClientConfig& c) { c.ca_file = ca; };
  auto a = clients.connect(relay.url("wss"), SecretKey::generate(), with_ca);
  // This URL uses the host name, so here the certificate's DNS entry has to match.
  const std::string by_name = "wss://localhost:" + std::to_string(relay.port()) + "/";
  auto b = clients.connect(by_name, SecretKey::generate(), with_ca);
  ASSERT_TRUE(a && b);
  expect_pair_still_works(clients, a, b, 11);
  expect_pair_still_works(clients, b, a, 12);
}

TEST_F(RelayTlsTest, UntrustedCertificateIsRejectedUnlessLoopbackTestsAllowIt) {
  RelayProcess relay({"--tls-cert", cert(), "--tls-key", key()});
  auto untrusted = clients.start(relay.url("https"), SecretKey::generate(),
                                 [](RelayClientConfig& c) { c.backoff_initial = 1h; });
  ASSERT_TRUE(untrusted);
  auto failed = clients.wait_event<net::RelayDisconnected>(untrusted);
  ASSERT_TRUE(failed);
  // The failure must come from the TLS handshake, before any relay frame is exchanged; a refusal
  // by the relay would be a different error.
  EXPECT_NE(failed->error.chain().find("TLS handshake"), std::string::npos) << failed->error.chain();
  EXPECT_NE(untrusted->state(), net::RelayState::connected);

  // Same relay and certificate, again without a CA file: the flag alone makes the difference.
  auto insecure = clients.connect(relay.url("wss"), SecretKey::generate(),
                                  [](RelayClientConfig& c) { c.insecure_for_loopback_tests = true; });
  EXPECT_TRUE(insecure);
}

// The relay takes the cheap key exchanges only: X25519 (chosen even from a client that offers
// P-384 first) or P-256; a client that offers only P-384 gets no handshake.
TEST_F(RelayTlsTest, X25519IsPreferredAndCostlierGroupsRefused) {
  RelayProcess relay({"--tls-cert", cert(), "--tls-key", key()});
  // The negotiated group's name, or "" when the handshake failed.
  auto handshake = [&](const char* groups) -> std::string {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Certificate checks are off so that the outcome depends on the key exchange groups alone.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // If the list were not taken, the handshake would offer other groups and the result would say
    // nothing about the ones named.
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, groups), 1);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
    SSL* ssl = SSL_new(ctx);
    // `SSL_set_fd` does not take over the descriptor; `sock` still closes it, after `ssl` has been
    // freed.
    SSL_set_fd(ssl, sock.native_handle());
    std::string group;
    if (SSL_connect(ssl) == 1) group = OBJ_nid2sn(SSL_get_negotiated_group(ssl));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return group;
  };
  EXPECT_EQ(handshake("P-384:X25519:P-256"), "X25519");
  // `prime256v1` is OpenSSL's short name for P-256, which `OBJ_nid2sn` returns.
  EXPECT_EQ(handshake("P-256"), "prime256v1");
  EXPECT_EQ(handshake("P-384"), "");
}

TEST(RelayProgram, HelpDocumentsEveryOption) {
  const std::string out_file = std::filesystem::temp_directory_path() / ("zolva-relay-help-" + std::to_string(::getpid()));
  const std::string cmd = std::string(ZOLVA_RELAY_BIN) + " --help > " + out_file;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out_file);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out_file);
  for (const char* opt : {"--listen", "--tls-cert", "--tls-key", "--plain", "--stun-port", "--no-stun", "--max-frame",
                          "--rate", "--burst", "--max-clients", "--idle-timeout", "--handshake-timeout",
                          "--notice-interval", "--client-queue", "--client-queue-bytes", "--queue-budget",
                          "--write-timeout", "--max-handshakes", "--max-handshakes-per-source", "--connect-rate",
                          "--stun-rate", "--log-interval", "LimitNOFILE", "--help"}) {
    EXPECT_NE(text.find(opt), std::string::npos) << opt;
  }
}

TEST(RelayProgram, BadOptionsExitWithAMessage) {
  // In turn: an unknown option, an option without its value, a value out of range, and a
  // certificate without its key. All are errors in the command line itself, which exit with 2.
  for (const char* args : {"--bogus", "--plain --rate", "--plain --max-frame 10", "--tls-cert /nonexistent"}) {
    SCOPED_TRACE(args);
    const std::string cmd = std::string(ZOLVA_RELAY_BIN) + " " + args + " > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // `std::system` returns a wait status, not an exit code, so it has to be a normal exit before
    // `WEXITSTATUS` means anything.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 2);
  }
  // Options that parse but cannot be served: an unreadable certificate.
  const std::string cmd = std::string(ZOLVA_RELAY_BIN) +
                          " --listen 127.0.0.1:0 --no-stun --tls-cert /nonexistent --tls-key /nonexistent > /dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  // Status 1 sets a failure to start apart from a bad command line. Port 0 and `--no-stun` rule
  // out a busy port as the cause.
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}

}  // namespace
