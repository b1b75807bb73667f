/*
 * Checks how a TransferState counts bytes, smooths its speed and appears in snapshots, how
 * connection paths are sorted into kinds, and how the progress ticker reports and ends. The state
 * tests set or advance a ManualClock by hand, so expected speeds and start times are exact
 * numbers. The ticker tests instead run an io_context in real time from the test's own thread.
 * There the ticker is left holding the only sender, so a receive that yields no event shows that
 * the ticker has ended.
 */
#include "zolva/core/transfer/state.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace zolva::core::transfer {
namespace {

using namespace std::chrono_literals;

constexpr TransferId kId = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Byte i holds i * 8, so the 32 bytes run from 0x00 to 31 * 8 = 0xf8. No two are equal, and a
// swapped or dropped byte changes the hex text expected below.
PeerKey peer_key() {
  PeerKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 8);
  return k;
}

struct Fixture {
  // Must stay declared before `state`: members are initialised in declaration order, and the
  // initialiser of `state` passes this clock on.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TransferState> state =
      TransferState::create(kId, Direction::send, peer_key(), "photos", std::nullopt, clock);
};

TEST(TransferState, StartsPreparingWithEverythingAtZero) {
  // The 999 ms are there to show that the start time is cut to whole seconds: 1700000123.999 must
  // give 1700000123, not 1700000124.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1700000123s + 999ms));
  auto state = TransferState::create(kId, Direction::receive, peer_key(), "Fotos März",
                                     std::filesystem::path("/home/u/Downloads"), clock);
  EXPECT_EQ(state->status(), TransferStatus(TransferStatus::Preparing{}));
  EXPECT_FALSE(state->is_terminal());
  EXPECT_EQ(state->path(), PathKind::unknown);
  EXPECT_FALSE(state->cancel.is_cancelled());

  const TransferSnapshot s = state->snapshot();
  // Two lower-case digits per byte with leading zeros kept, so the byte 11 reads "0b".
  EXPECT_EQ(s.id, "deadbeef000102030405060708090a0b");
  EXPECT_EQ(s.direction, Direction::receive);
  EXPECT_EQ(s.peer, "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  EXPECT_EQ(s.root_name, "Fotos März");
  EXPECT_EQ(s.total_bytes, 0u);
  EXPECT_EQ(s.total_files, 0u);
  EXPECT_EQ(s.bytes_done, 0u);
  EXPECT_EQ(s.files_done, 0u);
  EXPECT_EQ(s.relayed_bytes, 0u);
  EXPECT_EQ(s.path, PathKind::unknown);
  // The clock has not moved since create(), so this also covers a snapshot with no time elapsed.
  EXPECT_EQ(s.speed_bps, 0u);
  EXPECT_EQ(s.started_at, 1700000123u);
  EXPECT_EQ(s.dest_dir, std::optional<std::string>("/home/u/Downloads"));
}

TEST(TransferState, StartedAtIsZeroBeforeNineteenSeventy) {
  struct Case {
    std::chrono::system_clock::time_point now;
    std::uint64_t started_at;
  };
  using tp = std::chrono::system_clock::time_point;
  // Converting a negative count straight to an unsigned 64-bit number would wrap, turning -1 into
  // 2^64 - 1, so times before the epoch must be clamped to 0. The last case shows that the clamp
  // leaves the first second after the epoch alone.
  const std::vector<Case> cases = {
      {tp(0s), 0},
      {tp(-1s), 0},
      {tp(-500ms), 0},
      {tp(-86400s * 365), 0},
      {tp(1s), 1},
  };
  for (const auto& c : cases) {
    // Traced in milliseconds because -500 ms cut to seconds would read 0, the same as the first
    // case.
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.now.time_since_epoch()).count());
    auto state = TransferState::create(kId, Direction::send, peer_key(), "x", std::nullopt,
                                       std::make_shared<ManualClock>(c.now));
    EXPECT_EQ(state->started_at, c.started_at);
    EXPECT_EQ(state->snapshot().started_at, c.started_at);
  }
}

TEST(TransferState, SnapshotCopiesCountersTotalsAndSettableTexts) {
  Fixture f;
  // The four numbers all differ, so a snapshot that mixes up two fields fails.
  f.state->total_bytes = 5000;
  f.state->total_files = 4;
  f.state->files_done = 2;
  f.state->bytes_done = 1200;
  f.state->set_path(PathKind::direct);
  f.state->set_status(TransferStatus::WaitingForPeer{"waiting for acceptance"});
  f.state->set_dest_dir(std::filesystem::path("/data/in"));
  f.state->set_root_name("renamed");

  const TransferSnapshot s = f.state->snapshot();
  EXPECT_EQ(s.total_bytes, 5000u);
  EXPECT_EQ(s.total_files, 4u);
  EXPECT_EQ(s.files_done, 2u);
  EXPECT_EQ(s.bytes_done, 1200u);
  EXPECT_EQ(s.path, PathKind::direct);
  EXPECT_EQ(s.status, TransferStatus(TransferStatus::WaitingForPeer{"waiting for acceptance"}));
  EXPECT_EQ(s.dest_dir, std::optional<std::string>("/data/in"));
  EXPECT_EQ(s.root_name, "renamed");

  // An empty optional must clear a folder set earlier, not leave it in place.
  f.state->set_dest_dir(std::nullopt);
  EXPECT_EQ(f.state->snapshot().dest_dir, std::nullopt);
}

TEST(TransferState, DestinationBytesThatAreNotUtf8AreReplaced) {
  Fixture f;
  // 0xe9 opens a three-byte UTF-8 sequence, but a slash follows instead of a continuation byte.
  // The snapshot text therefore gets U+FFFD, the bytes EF BF BD, in its place, while the slash
  // survives.
  f.state->set_dest_dir(std::filesystem::path("/tmp/caf\xe9/in"));
  EXPECT_EQ(f.state->snapshot().dest_dir, std::optional<std::string>("/tmp/caf\xEF\xBF\xBD/in"));
  EXPECT_EQ(f.state->dest_dir(), std::filesystem::path("/tmp/caf\xe9/in")) << "the path itself is kept";
}

// Each step advances the clock, sets bytes_done and takes a snapshot.
struct SpeedStep {
  // Time since the previous step, or since the state was created for the first one.
  std::chrono::milliseconds advance;
  std::uint64_t bytes_done;
  // The speed_bps expected from the snapshot that ends this step.
  std::uint64_t speed;
};

// The table fixes the formula: the rate is the bytes gained since the last sample divided by the
// time since then, and the new speed is (old * 6 + rate * 4) / 10. From 400,000 with a rate of
// 1,000,000 that gives (2,400,000 + 4,000,000) / 10 = 640,000. An old speed of zero is not blended
// in, so the rate 300 is shown as 300 and not as 120.
TEST(TransferState, SmoothedSpeed) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::vector<SpeedStep> steps;
  };
  // In the integer case 7 is followed by a rate of 2: (42 + 8) / 10 = 5, whereas dividing each
  // term on its own would give 4 + 0. In the last case max bytes in 250 ms would be four times max
  // per second, so the rate stays at max. The next rate is 0, and max * 6 / 10 comes out right
  // only if the product is formed in more than 64 bits or otherwise kept from wrapping.
  const std::vector<Case> cases = {
      {"one second and a million bytes from zero", {{1000ms, 1'000'000, 1'000'000}}},
      {"one second and a million bytes from 400000",
       {{1000ms, 400'000, 400'000}, {1000ms, 1'400'000, 640'000}}},
      {"snapshots under 250 ms apart leave the sample alone",
       {{1000ms, 400'000, 400'000},
        {100ms, 1'400'000, 400'000},
        {100ms, 1'400'000, 400'000},
        // 250 ms since the sample (not since the last snapshot): 1,000,000 / 0.25 s.
        {50ms, 1'400'000, (400'000 * 6 + 4'000'000 * 4) / 10}}},
      {"bytes going down give a rate of zero and become the new sample",
       {{1000ms, 1'000'000, 1'000'000},
        {1000ms, 500'000, 600'000},
        {1000ms, 1'000'000, (600'000 * 6 + 500'000 * 4) / 10}}},
      {"a zero speed takes the next rate as it is",
       {{1000ms, 0, 0}, {1000ms, 300, 300}}},
      {"the rate is truncated to whole bytes", {{3000ms, 1'000'000, 333'333}}},
      {"integer division of the smoothing", {{1000ms, 7, 7}, {1000ms, 7 + 2, 5}}},
      {"a rate beyond 64 bits saturates and smoothing does not wrap",
       {{250ms, max, max}, {1000ms, max, 11068046444225730969ull}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since the sample and the smoothed speed carry over from one
    // snapshot to the next.
    Fixture f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      f.clock->advance(c.steps[i].advance);
      // Assigned directly rather than through add_bytes(), because one case needs the count to go
      // down.
      f.state->bytes_done = c.steps[i].bytes_done;
      const TransferSnapshot s = f.state->snapshot();
      EXPECT_EQ(s.bytes_done, c.steps[i].bytes_done);
      EXPECT_EQ(s.speed_bps, c.steps[i].speed);
    }
  }
}

TEST(TransferState, SpeedIsZeroOnceTerminalAndOnlyThen) {
  struct Case {
    TransferStatus status;
    bool shows_speed;
  };
  const std::vector<Case> cases = {
      {TransferStatus::Preparing{}, true},      {TransferStatus::Connecting{}, true},
      {TransferStatus::WaitingForPeer{"w"}, true}, {TransferStatus::Active{}, true},
      {TransferStatus::Completed{}, false},     {TransferStatus::Failed{"f"}, false},
      {TransferStatus::Cancelled{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.status));
    Fixture f;
    f.clock->advance(1s);
    f.state->bytes_done = 2000;
    // Makes sure there is a speed to hide; otherwise a zero after a terminal status would prove
    // nothing.
    ASSERT_EQ(f.state->snapshot().speed_bps, 2000u);
    f.state->set_status(c.status);
    EXPECT_EQ(f.state->is_terminal(), !c.shows_speed);
    // The clock has not moved since the last snapshot, so a live status must still show the same
    // 2000.
    EXPECT_EQ(f.state->snapshot().speed_bps, c.shows_speed ? 2000u : 0u);
  }
}

TEST(TransferState, AddBytesCountsRelayedBytesOnlyOnARelayPath) {
  struct Case {
    PathKind path;
    std::uint64_t relayed;
  };
  const std::vector<Case> cases = {
      {PathKind::unknown, 0}, {PathKind::lan, 0}, {PathKind::direct, 0}, {PathKind::relay, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.path));
    Fixture f;
    f.state->set_path(c.path);
    // Two calls, so that a counter that is overwritten instead of added to would show 500 and not
    // 1500.
    f.state->add_bytes(1000);
    f.state->add_bytes(500);
    EXPECT_EQ(f.state->bytes_done.load(), 1500u);
    EXPECT_EQ(f.state->relayed_bytes.load(), c.relayed);
  }
}

// Bytes are attributed to the path in force when they are added: 300 + 5 count as relayed, the 700
// in between do not, and a later switch does not recount earlier bytes.
TEST(TransferState, PathChangesSplitRelayedBytes) {
  Fixture f;
  f.state->set_path(PathKind::relay);
  f.state->add_bytes(300);
  f.state->set_path(PathKind::direct);
  f.state->add_bytes(700);
  f.state->set_path(PathKind::relay);
  f.state->add_bytes(5);
  const TransferSnapshot s = f.state->snapshot();
  EXPECT_EQ(s.bytes_done, 1005u);
  EXPECT_EQ(s.relayed_bytes, 305u);
}

TEST(TransferState, ConcurrentWorkersLoseNoBytes) {
  Fixture f;
  // Set before the workers start, so every byte counts as relayed and both counters must reach the
  // same total.
  f.state->set_path(PathKind::relay);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) f.state->add_bytes(3);
    });
  }
  // Readers and status changes at the same time must neither deadlock nor disturb the counters.
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      (void)f.state->snapshot();
      // Alternates a status that carries text with one that does not, so a snapshot copying it
      // without synchronisation could catch the string while it is being replaced.
      f.state->set_status(i % 2 ? TransferStatus(TransferStatus::Active{})
                                : TransferStatus(TransferStatus::WaitingForPeer{"r"}));
    }
  });
  for (auto& w : workers) w.join();
  reader.join();
  // Four workers make 20,000 calls of 3 bytes each, 240,000 in all; a lost update would leave
  // less.
  EXPECT_EQ(f.state->bytes_done.load(), 4u * 20000u * 3u);
  EXPECT_EQ(f.state->relayed_bytes.load(), 4u * 20000u * 3u);
}

TEST(TransferState, CancelAndWakeAreSharedHandles) {
  Fixture f;
  // Copied before the cancel, so it can only report it if both copies share one state.
  base::CancellationToken seen_by_session = f.state->cancel;
  f.state->cancel.cancel();
  EXPECT_TRUE(seen_by_session.is_cancelled());

  // A wake given while nobody waits is kept for the next waiter.
  boost::asio::io_context io;
  f.state->wake.notify_one();
  bool woke = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await f.state->wake.notified();
        woke = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

// --- Path classification -----------------------------------------------------------------------

PathInfo ip_path(const char* addr, bool selected = false) {
  return PathInfo{PathInfo::Kind::ip,
                  boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(addr), 4433),
                  selected};
}
// Carries no address, so classification has to go by the kind alone.
PathInfo relay_path(bool selected = false) {
  return PathInfo{PathInfo::Kind::relay, std::nullopt, selected};
}
PathInfo other_path(bool selected = false) {
  return PathInfo{PathInfo::Kind::other, std::nullopt, selected};
}

TEST(PathClassification, OnePath) {
  struct Case {
    PathInfo path;
    PathKind kind;
  };
  const std::vector<Case> cases = {
      {ip_path("192.168.1.20"), PathKind::lan},
      {ip_path("192.167.255.255"), PathKind::direct},
      {ip_path("172.32.0.1"), PathKind::direct},
      {ip_path("172.15.255.255"), PathKind::direct},
      {ip_path("172.16.0.1"), PathKind::lan},
      {ip_path("172.31.255.255"), PathKind::lan},
      {ip_path("10.0.0.1"), PathKind::lan},
      {ip_path("10.255.255.254"), PathKind::lan},
      {ip_path("11.0.0.1"), PathKind::direct},
      {ip_path("127.0.0.1"), PathKind::lan},
      {ip_path("127.200.1.1"), PathKind::lan},
      {ip_path("169.254.10.10"), PathKind::lan},
      {ip_path("169.253.0.1"), PathKind::direct},
      {ip_path("8.8.8.8"), PathKind::direct},
      {ip_path("fd00::1"), PathKind::lan},
      {ip_path("fc00::1"), PathKind::lan},
      {ip_path("fe80::1"), PathKind::lan},
      {ip_path("febf::1"), PathKind::lan},
      {ip_path("fec0::1"), PathKind::direct},
      {ip_path("fe00::1"), PathKind::direct},
      {ip_path("::1"), PathKind::lan},
      {ip_path("2001:db8::1"), PathKind::direct},
      // Judged as IPv6, where none of the local ranges covers it.
      {ip_path("::ffff:192.168.1.1"), PathKind::direct},
      {ip_path("::ffff:127.0.0.1"), PathKind::direct},
      {relay_path(), PathKind::relay},
      {other_path(), PathKind::unknown},
      {PathInfo{PathInfo::Kind::ip, std::nullopt, false}, PathKind::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.ip ? c.path.ip->address().to_string() : std::string("no address"));
    EXPECT_EQ(classify_path(c.path), c.kind);
    // A connection with only this path reads the same.
    const std::vector<PathInfo> only{c.path};
    EXPECT_EQ(current_path_kind(only), c.kind);
  }
}

TEST(PathClassification, WholeConnection) {
  struct Case {
    std::string name;
    std::vector<PathInfo> paths;
    PathKind kind;
  };
  // A selected path decides alone, even when its kind is unknown. Without a selection the first
  // path of a known kind counts, so list order matters and lan gets no preference over a relay
  // listed before it.
  const std::vector<Case> cases = {
      {"no paths", {}, PathKind::unknown},
      {"only unknown paths", {other_path(), other_path()}, PathKind::unknown},
      {"selected path wins over earlier ones", {relay_path(), ip_path("192.168.1.20", true)},
       PathKind::lan},
      {"selected unknown path wins even so", {relay_path(), other_path(true), ip_path("8.8.8.8")},
       PathKind::unknown},
      {"no selection: first known kind in list order",
       {other_path(), ip_path("2001:db8::1"), relay_path()}, PathKind::direct},
      {"no selection: relay listed first", {relay_path(), ip_path("10.1.2.3")}, PathKind::relay},
      {"selected relay", {ip_path("10.1.2.3"), relay_path(true)}, PathKind::relay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(current_path_kind(c.paths), c.kind);
  }
}

// --- Progress ticker ---------------------------------------------------------------------------

const TransferSnapshot* progress_of(const Event& ev) {
  // The result points into `ev` and is valid only as long as that event lives; it is null for
  // other kinds of event.
  const auto* p = std::get_if<Event::TransferProgress>(&ev);
  return p ? &p->snapshot : nullptr;
}

TEST(ProgressTicker, ReportsAtOnceThenStopsAtTerminalAndClosesTheChannel) {
  boost::asio::io_context io;
  Fixture f;
  f.state->bytes_done = 42;
  auto [tx, rx] = base::make_channel<Event>(512);
  spawn_progress_ticker(io.get_executor(), f.state, tx, 1ms);
  tx = base::Sender<Event>();  // the ticker now holds the only sender

  std::optional<TransferSnapshot> first;
  bool closed = false;
  bool terminal_reported = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto ev = co_await rx.receive();
        // Copies the snapshot, because `ev` is gone once the coroutine ends.
        if (ev && progress_of(*ev)) first = *progress_of(*ev);
        (void)co_await rx.receive();  // at least one more tick while live
        f.state->set_status(TransferStatus::Completed{});
        while (auto more = co_await rx.receive()) {
          // An event that is not a progress report also sets the flag, so the ticker may send
          // nothing else.
          if (const auto* s = progress_of(*more); !s || s->status.is_terminal()) {
            terminal_reported = true;
          }
        }
        closed = true;
      },
      boost::asio::detached);
  // An upper limit only: the call returns as soon as the ticker and the coroutine are done.
  io.run_for(10s);

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes_done, 42u);
  EXPECT_EQ(first->status, TransferStatus(TransferStatus::Preparing{}));
  EXPECT_FALSE(terminal_reported) << "a finished transfer is not reported as progress";
  EXPECT_TRUE(closed) << "the ticker must end and drop its sender once the transfer ended";
}

TEST(ProgressTicker, NeverWaitsOnAFullChannel) {
  boost::asio::io_context io;
  Fixture f;
  auto [tx, rx] = base::make_channel<Event>(1);
  ASSERT_TRUE(tx.try_send(Event::Log{"debug", "occupies the only slot"}));
  spawn_progress_ticker(io.get_executor(), f.state, tx, 1ms);
  tx = base::Sender<Event>();

  // Let it tick against the full channel for a while, then end the transfer: a ticker stuck in a
  // waiting send would never get to see that.
  boost::asio::steady_timer timer(io, 20ms);
  // Runs on the same thread as the ticker, so it fires only if the ticker gives control back
  // between ticks.
  timer.async_wait([&](auto) { f.state->set_status(TransferStatus::Cancelled{}); });
  io.run_for(10s);

  auto only = rx.try_receive();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(*only, Event(Event::Log{"debug", "occupies the only slot"}));
  // The outer optional tells whether the receive finished at all, the inner one whether it brought
  // an event or the end of the channel.
  std::optional<std::optional<Event>> after;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { after = co_await rx.receive(); },
      boost::asio::detached);
  // A run that ended for lack of work leaves the io_context stopped, and another run would return
  // at once without this.
  io.restart();
  io.run_for(10s);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "the ticker's sender was the last one";
}

TEST(ProgressTicker, AlreadyEndedTransferGetsNoReport) {
  boost::asio::io_context io;
  Fixture f;
  // Set before the spawn, so the report normally sent at once must be held back too.
  f.state->set_status(TransferStatus::Failed{"gone"});
  auto [tx, rx] = base::make_channel<Event>(8);
  spawn_progress_ticker(io.get_executor(), f.state, std::move(tx));
  std::optional<std::optional<Event>> got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await rx.receive(); },
      boost::asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace zolva::core::transfer
