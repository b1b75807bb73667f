// Endpoints over loopback: handshakes and key checks, protocol routing, streams, closing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fixture.hpp"
#include "support/raw_udp.hpp"
#include "zolva/net/router.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::testing;
using namespace zolva::base::awaitable_operators;

namespace {

// Returns a view into the string's own storage, so the string must stay alive while the view is
// used. Callers keep it in a named local across the co_await rather than passing a temporary.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads a stream to its end.
asio::awaitable<base::Result<std::vector<std::uint8_t>>> read_all(RecvStream& r) {
  // The buffer is reused for every read, and only its first `*n` bytes are fresh. They are
  // appended to `out`, so how the data was split on the way does not matter.
  std::vector<std::uint8_t> out, buf(64 * 1024);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return base::fail(std::move(n.error()));
    // A read of zero bytes marks the end of the stream, so this returns only once the sender has
    // finished. An error instead drops what was gathered so far.
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// A peer address that stays silent.
using SilentSocket = RawSocket;

// make_address_v4 throws on malformed text, so pass only well-formed literals.
IpAddr v4(const char* ip, std::uint16_t port) { return IpAddr(asio::ip::make_address_v4(ip), port); }

// One byte from `from` to `to` on a new stream.
asio::awaitable<bool> one_byte(Connection from, Connection to) {
  // Opening and writing come before the accept on purpose. In QUIC a peer learns of a stream from
  // the first frame that names it, so accepting first in this single coroutine would wait for a
  // stream that nothing had announced.
  auto st = co_await from.open_bi();
  if (!st) co_return false;
  std::array<std::uint8_t, 1> b{42};
  if (!co_await st->send.write(b) || !co_await st->send.finish()) co_return false;
  auto in = co_await to.accept_bi();
  if (!in) co_return false;
  std::array<std::uint8_t, 1> got{};
  // `got` starts at zero, so 42 can only have come over the wire. The `&&` looks at it only after
  // the read has succeeded.
  co_return co_await in->recv.read_exact(got) && got[0] == 42;
}

// Sends `data` on a new stream and checks that the same comes back.
asio::awaitable<bool> round_trip(Connection c, std::vector<std::uint8_t> data) {
  // Needs a peer that echoes, since nothing here plays the other side. The finish before reading
  // matters: an echo that collects the whole stream before it answers would otherwise wait for
  // more data while this side waits for the reply.
  auto st = co_await c.open_bi();
  if (!st) co_return false;
  if (!co_await st->send.write(data)) co_return false;
  if (!co_await st->send.finish()) co_return false;
  auto back = co_await read_all(st->recv);
  co_return back && *back == data;
}

}  // namespace

TEST_F(NetTest, HandshakeWithTheRightKeyLearnsBothKeys) {
  auto server = bind(test_config());
  auto client = bind(test_config());
  auto [c, s] = connect_pair(client, server);
  EXPECT_EQ(c.remote_key(), server.id());
  EXPECT_EQ(s.remote_key(), client.id());
  EXPECT_EQ(c.alpn(), "test/1");
  EXPECT_EQ(s.alpn(), "test/1");

  // The lambda is called on the spot and its coroutine reaches `c` and `s` through the closure.
  // That temporary lives to the end of the full expression, which is after run has returned the
  // result.
  auto reply = run([&]() -> asio::awaitable<std::string> {
    auto st = co_await c.open_bi();
    EXPECT_TRUE(st);
    std::string msg = "ping";
    EXPECT_TRUE(co_await st->send.write(bytes(msg)));
    EXPECT_TRUE(co_await st->send.finish());
    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in);
    std::array<std::uint8_t, 4> got{};
    EXPECT_TRUE(co_await in->recv.read_exact(got));
    auto n = co_await in->recv.read_some(got);
    EXPECT_TRUE(n && *n == 0) << "the stream ends after its four bytes";
    // The read at the end of the stream delivered no bytes, so `got` still holds the four received
    // before and can be sent back as it is.
    EXPECT_TRUE(co_await in->send.write(got));
    EXPECT_TRUE(co_await in->send.finish());
    auto back = co_await read_all(st->recv);
    EXPECT_TRUE(back);
    co_return back ? std::string(back->begin(), back->end()) : std::string();
  }());
  EXPECT_EQ(reply, "ping");
}

// An application may tear its run time down as soon as its endpoint has closed, while the
// endpoint's own thread is still winding down: what ends last on that thread must not reach
// back into the run time (the sanitizer build reports it if it does).
TEST(EndpointLifetime, ClosedEndpointMayOutliveItsRunTime) {
  // Whether the endpoint's thread is still busy when the run time goes is a matter of timing, so
  // the sequence is repeated to give the race many chances.
  for (int i = 0; i < 50; ++i) {
    std::optional<Endpoint> ep;
    {
      // Declared before `bound`, and therefore destroyed after it: locals go in reverse order. The
      // run time's end at the closing brace is the moment under test.
      base::Runtime rt(1, 1);
      auto bound = Endpoint::bind(rt.executor(), test_config());
      ASSERT_TRUE(bound) << bound.error().chain();
      ep = *bound;
      ep->close();
      // Blocks until the endpoint reports itself closed, which is the point from which an
      // application may drop its run time.
      base::block_on(rt, ep->wait_closed());
      ep.reset();
    }
  }
}

TEST_F(NetTest, HandshakeFailuresSayWhy) {
  auto server = bind(test_config({"test/1"}));
  auto client = bind(test_config());
  // The public half of a fresh key that no endpoint here uses, so the server at the dialled
  // address cannot prove it.
  auto stranger = SecretKey::generate().public_key();
  struct Case {
    const char* name;
    PublicKey key;
    std::string alpn;
    std::string want;
  } cases[] = {
      {"wrong key", stranger, "test/1",
       fmt::format("peer key mismatch: expected {}, got {}", stranger.to_hex(), server.id().to_hex())},
      {"unknown protocol", server.id(), "other/1", "peer does not accept protocol other/1"},
  };
  for (const auto& c : cases) {
    // Both cases dial the real server's port. In the first the address is right and the expected
    // key wrong; in the second the key is right, but `other/1` is not in the list the server was
    // bound with.
    EndpointAddr target(c.key);
    target.add(v4("127.0.0.1", server.port_v4()));
    auto r = run(client.connect(target, c.alpn));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Neither attempt reached the server's accept queue; a good one still does.
  auto [cc, sc] = connect_pair(client, server);
  EXPECT_EQ(sc.remote_key(), client.id());
}

TEST_F(NetTest, SilentAddressTimesOut) {
  auto cfg = test_config();
  cfg.transport.handshake_timeout = 300ms;
  auto client = bind(cfg);
  // Holding a bound socket matters: a closed port could draw an ICMP port-unreachable from the
  // kernel, whereas here the packets are taken in and nothing comes back.
  SilentSocket silent("127.0.0.1");
  EndpointAddr target(SecretKey::generate().public_key());
  target.add(v4("127.0.0.1", silent.port));
  auto r = run(client.connect(target, "test/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "handshake timed out");

  // A target with a key but no address fails for a different reason. Only part of the message is
  // compared, so its other wording may change freely.
  EndpointAddr nowhere(SecretKey::generate().public_key());
  auto r2 = run(client.connect(nowhere, "test/1"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("no address"), std::string::npos);
}

TEST_F(NetTest, ConnectRacesPastFailedAndSilentAddresses) {
  auto server = bind(test_config());
  auto impostor = bind(test_config());  // answers, but with another key
  auto client = bind(test_config());
  SilentSocket silent("127.0.0.1");
  // Addresses are tried in order; 127.0.0.1 sorts before 127.0.0.2, where the server also
  // listens (it is bound to every address).
  struct Case {
    const char* name;
    IpAddr first;
  } cases[] = {
      {"silent first", v4("127.0.0.1", silent.port)},
      {"wrong key first", v4("127.0.0.1", impostor.port_v4())},
  };
  for (const auto& c : cases) {
    // The target carries the server's key with both addresses, so an answer from the first one
    // does not count unless it proves that key.
    EndpointAddr target(server.id());
    target.add(c.first);
    target.add(v4("127.0.0.2", server.port_v4()));
    std::string alpn = "test/1";
    auto conn = run([&]() -> asio::awaitable<base::Result<Connection>> {
      // Accepting alongside the connect takes this round's connection off the server's queue, so
      // it is not left there for the next round. Only the client's result is returned for
      // checking.
      auto [r, s] = co_await (client.connect(target, alpn) && server.accept());
      co_return r;
    }());
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().chain();
    // In the wrong-key row a connection to the first address would show the impostor's key here,
    // so a match means the attempt went on to 127.0.0.2.
    EXPECT_EQ(conn->remote_key(), server.id()) << c.name;
  }
}

TEST_F(NetTest, RouterHandsConnectionsToTheirProtocolsHandler) {
  struct Recorder : ProtocolHandler {
    base::Sender<std::pair<std::string, PublicKey>> out;
    explicit Recorder(base::Sender<std::pair<std::string, PublicKey>> o) : out(std::move(o)) {}
    asio::awaitable<base::Result<void>> accept(Connection c) override {
      // The report goes out before the wait for the close, so the test can receive it while the
      // connection is still open. Keeping `c` in this coroutine holds the handle until then.
      co_await out.send({c.alpn(), c.remote_key()});
      (void)co_await c.closed();
      co_return base::ok();
    }
  };
  // Each of the two connections below sends one report, well under the capacity of 8, so a handler
  // does not wait for room in the channel.
  auto [tx, rx] = base::make_channel<std::pair<std::string, PublicKey>>(8);
  auto server = bind(test_config({"a/1", "b/1"}));
  auto router = Router::builder(server)
                    .accept("a/1", std::make_shared<Recorder>(tx))
                    .accept("b/1", std::make_shared<Recorder>(tx))
                    .spawn();
  auto client = bind(test_config());
  for (std::string alpn : {"b/1", "a/1"}) {
    auto target = loopback_addr(server);
    auto got = run([&]() -> asio::awaitable<std::optional<std::pair<std::string, PublicKey>>> {
      auto c = co_await client.connect(target, alpn);
      EXPECT_TRUE(c) << (c ? "" : c.error().chain());
      // `c` is a local of this coroutine, so the client keeps its handle until the handler's
      // report has come through the channel.
      co_return co_await rx.receive();
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, alpn);
    EXPECT_EQ(got->second, client.id());
  }
  run(router.shutdown());
}

TEST_F(NetTest, TwoHundredConcurrentStreams) {
  auto cfg = test_config();
  // Above the 200 streams opened below, so the limit on concurrent streams does not hold any of
  // them back.
  cfg.transport.max_concurrent_bidi_streams = 256;
  auto server = bind(cfg);
  auto client = bind(cfg);
  auto [c, s] = connect_pair(client, server);
  constexpr int kStreams = 200;
  // With 200 streams this makes 9,830,400 bytes in each direction.
  constexpr std::size_t kBytes = 48 * 1024;

  // The server echoes every stream back.
  asio::co_spawn(rt.executor(), [s = s]() mutable -> asio::awaitable<void> {
    // Runs detached and ends when accept_bi fails, as it does once the connection is gone. The
    // closure owns its own copy of `s`, so it does not lean on the test's local.
    for (;;) {
      auto st = co_await s.accept_bi();
      if (!st) co_return;
      auto ex = co_await asio::this_coro::executor;  // not inside the co_spawn call: see below
      // Each stream gets its own coroutine, so a slow one does not delay accepting the next.
      // Moving the stream into the closure keeps it alive until the echo is done.
      asio::co_spawn(ex, [st = std::move(*st)]() mutable -> asio::awaitable<void> {
        // The echo starts only after the client has finished its side, which round_trip does
        // before it reads.
        auto data = co_await read_all(st.recv);
        if (!data) co_return;
        (void)co_await st.send.write(*data);
        (void)co_await st.send.finish();
      }, asio::detached);
    }
  }, asio::detached);

  auto ok = run([&]() -> asio::awaitable<int> {
    base::TaskGroup<bool> group(co_await asio::this_coro::executor);
    // round_trip takes the connection and the data by value, so each task owns its bytes after the
    // temporary from this iteration is gone.
    for (int i = 0; i < kStreams; ++i) group.spawn(round_trip(c, pattern(kBytes, static_cast<std::uint32_t>(i))));
    // The loop below takes results in whatever order the tasks finish and stops when the group has
    // none left. A stream that failed or came back altered adds nothing to the count.
    int good = 0;
    while (auto r = co_await group.next()) good += (*r ? 1 : 0);
    co_return good;
  }());
  EXPECT_EQ(ok, kStreams);
}

TEST_F(NetTest, CloseCodeAndReasonReachTheOtherSide) {
  auto a = bind(test_config());
  auto b = bind(test_config());
  struct Case {
    bool client_closes;
    std::uint64_t code;
    std::string reason;
  } cases[] = {{true, 0, "done"}, {true, 3, "retry"}, {false, 1, "cancelled"}, {false, 2, ""}};
  // Every row needs a new connection because a close is final; the two endpoints are shared by all
  // rows.
  for (const auto& c : cases) {
    auto [client, server] = connect_pair(a, b);
    // The references assign the roles. For `{false, 1, "cancelled"}` the server side closes and
    // the client side is the one that must learn code 1.
    Connection& closer = c.client_closes ? client : server;
    Connection& other = c.client_closes ? server : client;
    closer.close(c.code, c.reason);
    auto seen = run(other.closed());
    EXPECT_EQ(seen.kind, CloseReason::Kind::application);
    EXPECT_TRUE(seen.by_peer);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.reason, c.reason);
    // The closing side reports the same kind and code, and only `by_peer` tells the two views
    // apart.
    auto own = run(closer.closed());
    EXPECT_EQ(own.kind, CloseReason::Kind::application);
    EXPECT_FALSE(own.by_peer);
    EXPECT_EQ(own.code, c.code);
    // Work on a closed connection fails and says why.
    auto st = run(other.open_bi());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connection lost: " + seen.to_string());
  }
}

TEST_F(NetTest, StreamErrorsSayWhatHappened) {
  auto a = bind(test_config());
  auto b = bind(test_config());
  auto [c, s] = connect_pair(a, b);
  run([&]() -> asio::awaitable<void> {
    // A reset reaches the reader.
    auto st = co_await c.open_bi();
    std::string hello = "hello";
    EXPECT_TRUE(co_await st->send.write(bytes(hello)));
    // The server takes the stream before the reset is sent, so the reset meets a reader that
    // already holds it.
    auto in = co_await s.accept_bi();
    EXPECT_TRUE(in);
    st->send.reset(7);
    std::array<std::uint8_t, 16> buf;
    // Starts at a non-zero count so that the loop below is entered. Some or all of `hello` may
    // still be delivered before the reset, so reads go on until one fails or reports the end.
    base::Result<std::size_t> r = std::size_t{1};
    while (r && *r > 0) r = co_await in->recv.read_some(buf);
    EXPECT_FALSE(r);
    // ASSERT macros contain a plain `return`, which a coroutine may not use. Hence EXPECT followed
    // by a test of the result before its error is touched.
    if (!r) {
      EXPECT_EQ(r.error().message(), "stream reset by peer (code 7)");
    }

    // A reader that stops makes the writer fail.
    auto st3 = co_await c.open_bi();
    EXPECT_TRUE(co_await st3->send.write(bytes(hello)));
    auto in3 = co_await s.accept_bi();
    EXPECT_TRUE(in3);
    in3->recv.stop(9);
    auto big = pattern(256 * 1024, 1);
    base::Result<void> w = base::ok();
    // The stop needs time to reach the writer, so the first writes may well succeed. The loop ends
    // at the first failure, or after 64 writes of 256 KiB, 16 MiB in total.
    for (int i = 0; i < 64 && w; ++i) w = co_await st3->send.write(big);
    EXPECT_FALSE(w);
    if (!w) {
      // The code comes with the stream's end, which may come after the first failed write.
      EXPECT_EQ(w.error().message().rfind("stream stopped by peer", 0), 0u) << w.error().message();
    }
    // Writing after finishing is refused.
    auto st2 = co_await c.open_bi();
    // Finishing without having written anything is allowed and yields an empty stream; it is the
    // write after it that must fail.
    EXPECT_TRUE(co_await st2->send.finish());
    auto w2 = co_await st2->send.write(bytes(hello));
    EXPECT_FALSE(w2);
  }());
}

TEST_F(NetTest, ClosingLosesNoDataThatWasRead) {
  // What arrived before the peer closed stays readable.
  auto a = bind(test_config());
  auto b = bind(test_config());
  auto [c, s] = connect_pair(a, b);
  auto data = pattern(100 * 1000, 5);
  run([&]() -> asio::awaitable<void> {
    auto st = co_await c.open_bi();
    EXPECT_TRUE(co_await st->send.write(data));
    EXPECT_TRUE(co_await st->send.finish());
    auto in = co_await s.accept_bi();
    std::array<std::uint8_t, 1> one;
    // Takes one byte out of the receive buffer, which is why the counts further down are off by
    // one.
    EXPECT_TRUE(co_await in->recv.read_exact(one));
    std::array<std::uint8_t, 1> ack{1};
    EXPECT_TRUE(co_await in->send.write(ack));
    EXPECT_TRUE(co_await st->recv.read_exact(one));  // the server has seen the first byte
    // Wait until everything arrived, then close from the sending side.
    while (s.stats().recv_buffered + 1 < data.size()) co_await base::sleep(5ms);
    // One byte was read, so the wait above ends when 99,999 are buffered, as 99,999 + 1 is no
    // longer less than 100,000. Closing sooner could cut off data still in flight, and the test
    // would then fail for another reason.
    c.close(0, "done");
    (void)co_await s.closed();
    // Read only after the server has seen the close, so these bytes must come from what it had
    // already buffered.
    auto rest = co_await read_all(in->recv);
    EXPECT_TRUE(rest);
    if (rest) {
      EXPECT_EQ(rest->size() + 1, data.size());
      EXPECT_TRUE(std::equal(rest->begin(), rest->end(), data.begin() + 1));
    }
  }());
}

TEST_F(NetTest, IdleTimeoutAndKeepAlive) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool survives;
  } cases[] = {{"no keep-alive", 0ms, false}, {"keep-alive", 60ms, true}};
  for (const auto& c : cases) {
    auto cfg = test_config();
    cfg.transport.max_idle_timeout = 300ms;
    auto server = bind(cfg);
    // Set after the server was bound, so only the client sends keep-alives. At 60 ms several fit
    // into the 300 ms time-out, and traffic from one side has to keep both ends alive.
    cfg.transport.keep_alive_interval = c.keep_alive;
    // The configuration is reused for the client, so it gets a fresh key to give the two endpoints
    // separate identities.
    cfg.secret_key = SecretKey::generate();
    auto client = bind(cfg);
    auto [cc, sc] = connect_pair(client, server);
    auto outcome = run([&]() -> asio::awaitable<std::optional<CloseReason>> {
      // Idle for three times the time-out.
      auto r = co_await (sc.closed() || base::sleep(900ms));
      // The index tells which wait won: 0 is the close, 1 the sleep. An empty result therefore
      // means the connection was still open after 900 ms.
      if (r.index() == 0) co_return std::get<0>(r);
      co_return std::nullopt;
    }());
    if (c.survives) {
      EXPECT_FALSE(outcome) << c.name << ": " << outcome->to_string();
      // Staying open is not enough: the connection must still carry data after the idle time.
      EXPECT_TRUE(run(one_byte(cc, sc))) << c.name;
    } else {
      ASSERT_TRUE(outcome) << c.name;
      EXPECT_EQ(outcome->kind, CloseReason::Kind::timed_out) << c.name;
      // QUIC ends an idle connection silently, so the client has to reach the same verdict by its
      // own timer.
      EXPECT_EQ(run(cc.closed()).kind, CloseReason::Kind::timed_out) << c.name;
    }
  }
}

TEST_F(NetTest, KilledPeerIsDetectedWithinTheIdleTimeout) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child only rearranges descriptors and then replaces itself, since after a fork just the
  // calling thread exists in it. If the exec fails, `_exit` leaves without running the test
  // program's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(ZOLVA_NET_TEST_PEER, ZOLVA_NET_TEST_PEER, "test/1", "400", "100", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so read reports the end of the pipe if the child dies
  // early. The line is then left without its space and the check below fails instead of hanging.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "peer said: " << line;
  // The peer's line is its key, one space and its port: the text before the space is parsed as the
  // key, the text after it as the number.
  auto key = PublicKey::parse(line.substr(0, space));
  ASSERT_TRUE(key);
  EndpointAddr target(*key);
  target.add(v4("127.0.0.1", static_cast<std::uint16_t>(std::stoi(line.substr(space + 1)))));

  auto cfg = test_config();
  cfg.transport.max_idle_timeout = 400ms;
  cfg.transport.keep_alive_interval = 100ms;
  auto client = bind(cfg);
  std::string alpn = "test/1";
  auto conn = run(client.connect(target, alpn));
  ASSERT_TRUE(conn) << conn.error().chain();
  // Shows that the peer was alive and echoing before it is killed, so the close that follows
  // cannot stem from a connection that had never worked.
  EXPECT_TRUE(run(round_trip(*conn, pattern(5000, 2))));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL leaves the peer no chance to send a close, so silence is the only sign. The client's
  // own keep-alives go unanswered and must not keep the connection open.
  auto why = run(conn->closed());
  EXPECT_EQ(why.kind, CloseReason::Kind::timed_out) << why.to_string();
}

TEST_F(NetTest, SlowReaderKeepsBothSidesBounded) {
  auto cfg = test_config();
  cfg.transport.stream_receive_window = 256 * 1024;
  cfg.transport.receive_window = 512 * 1024;
  cfg.transport.send_window = 1024 * 1024;
  auto server = bind(cfg);
  auto client = bind(cfg);
  auto [c, s] = connect_pair(client, server);
  const auto data = pattern(16 * 1024 * 1024, 9);
  // Atomic because the writer adds to it on the run time while the test thread reads it.
  std::atomic<std::size_t> written{0};

  auto st = run(c.open_bi());
  ASSERT_TRUE(st);
  // The writer pushes everything as fast as it is let.
  auto writer = std::make_shared<base::TaskGroup<bool>>(rt.executor());
  // The lambda captures nothing and takes references as parameters, so its coroutine does not
  // depend on the closure's lifetime. The stream, data and counter are declared before the group
  // and so outlive it.
  writer->spawn([](SendStream& out, const std::vector<std::uint8_t>& d,
                   std::atomic<std::size_t>& n) -> asio::awaitable<bool> {
    for (std::size_t off = 0; off < d.size(); off += 64 * 1024) {
      auto chunk = std::span(d).subspan(off, std::min<std::size_t>(64 * 1024, d.size() - off));
      if (!co_await out.write(chunk)) co_return false;
      // Counted only once a whole chunk has been accepted, so a write that is stalled halfway is
      // not yet included.
      n += chunk.size();
    }
    co_return static_cast<bool>(co_await out.finish());
  }(st->send, data, written));

  // Nobody reads for a while; the writer stalls at the windows.
  auto in = run(s.accept_bi());
  ASSERT_TRUE(in);
  run(base::sleep(500ms));
  // Unread data can sit in the sender's buffer or the receiver's stream window, and one chunk is
  // allowed as slack: 1024 + 256 + 64 = 1344 KiB, far below the 16 MiB on offer.
  const std::size_t bound = cfg.transport.send_window + cfg.transport.stream_receive_window + 64 * 1024;
  EXPECT_LE(written.load(), bound);
  // With a single stream in use, its 256 KiB window is reached before the connection's 512 KiB
  // one.
  EXPECT_LE(s.stats().recv_buffered, cfg.transport.stream_receive_window);
  EXPECT_LE(c.stats().send_buffered, cfg.transport.send_window);

  // Reading everything lets the writer finish, with nothing lost on the way.
  auto got = run(read_all(in->recv));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  // The task yields true only if every write and the final finish succeeded.
  auto done = run(writer->next());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST_F(NetTest, PathsOfALoopbackConnection) {
  auto server = bind(test_config());
  auto client = bind(test_config());
  auto [c, s] = connect_pair(client, server);
  auto cp = c.paths();
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_TRUE(cp[0].selected);
  EXPECT_EQ(std::get<IpAddr>(cp[0].remote), v4("127.0.0.1", server.port_v4()));
  auto sp = s.paths();
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_TRUE(sp[0].selected);
  // The server must see the client's bound port, which shows that the client sends from that
  // socket and not from another one.
  EXPECT_EQ(std::get<IpAddr>(sp[0].remote), v4("127.0.0.1", client.port_v4()));
}

TEST_F(NetTest, BindRefusesBadSettings) {
  struct Case {
    const char* name;
    std::function<void(EndpointConfig&)> change;
    std::string want;
  } cases[] = {
      {"negative idle time-out", [](EndpointConfig& c) { c.transport.max_idle_timeout = -1ms; },
       "idle timeout out of range"},
      {"idle time-out beyond QUIC",
       [](EndpointConfig& c) { c.transport.max_idle_timeout = std::chrono::milliseconds(1LL << 62); },
       "idle timeout out of range"},
  };
  // QUIC's variable-length integers end at 2^62 - 1, so the second row's 2^62 is the first value
  // that cannot be encoded.
  for (const auto& c : cases) {
    auto cfg = test_config();
    c.change(cfg);
    auto ep = Endpoint::bind(rt.executor(), std::move(cfg));
    ASSERT_FALSE(ep) << c.name;
    EXPECT_EQ(ep.error().message(), c.want) << c.name;
  }
  // A port already taken.
  auto first = bind(test_config());
  auto cfg = test_config();
  cfg.bind_port = first.port_v4();
  auto second = Endpoint::bind(rt.executor(), std::move(cfg));
  ASSERT_FALSE(second);
  // Only the start of the message is compared; what follows the colon is left open.
  EXPECT_EQ(second.error().message().rfind("invalid bind port: ", 0), 0u) << second.error().message();
  // A free fixed port is used as asked.
  auto cfg2 = test_config();
  auto probe = bind(test_config());
  auto port = probe.port_v4();
  probe.close();
  // The port can be bound again only after the probe has let go of it, so the wait has to come
  // before the next bind.
  run(probe.wait_closed());
  cfg2.bind_port = port;
  auto third = bind(std::move(cfg2));
  EXPECT_EQ(third.port_v4(), port);
}

TEST_F(NetTest, ClosedEndpointEndsAcceptAndConnections) {
  auto server = bind(test_config());
  auto client = bind(test_config());
  auto [c, s] = connect_pair(client, server);
  server.close();
  run(server.wait_closed());
  // Called after the close has completed, accept must return a failure rather than wait for a
  // connection that cannot come.
  auto r = run(server.accept());
  EXPECT_FALSE(r);
  auto why = run(c.closed());
  // Closing the endpoint reaches the peer as a transport close with a fixed reason, unlike
  // Connection::close, which arrives as an application close with the caller's code.
  EXPECT_EQ(why.kind, CloseReason::Kind::transport);
  EXPECT_TRUE(why.by_peer);
  EXPECT_EQ(why.reason, "endpoint closed");
}
