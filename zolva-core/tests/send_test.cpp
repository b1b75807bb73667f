// The file sender over the in-memory pipe, against the real file receiver or a scripted one,
// and the back-off waits.
#include <optional>

#include "transfer_fixture.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/transfer/send.hpp"

namespace zolva::core::transfer {
namespace {

using namespace std::chrono_literals;
using namespace base::awaitable_operators;
using test::pattern;
using test::read_file;
using test::ScratchDir;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr TransferId kId = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

class SendFileTest : public test::RuntimeTest {
 protected:
  std::shared_ptr<TransferState> state(Direction d) {
    return TransferState::create(kId, d, PeerKey{}, "root", std::nullopt);
  }

  // send_file_on against recv_file; what the sender got, what the receiver got, and how many bytes
  // crossed the pipe.
  struct RoundTrip {
    SessionResult<bool> sent;
    base::Result<void> received;
    std::uint64_t wire_bytes = 0;
  };
  RoundTrip round_trip(const fs::path& source, std::uint64_t size, std::uint64_t offset,
                       std::shared_ptr<Plan> plan, std::shared_ptr<TransferState> sender_state) {
    auto [a, b] = test::make_memory_pipe(256 * 1024);
    // The receiver counts in a state of its own, so the caller's sender_state shows only what
    // send_file_on did.
    auto receiver_state = TransferState::create(kId, Direction::receive, PeerKey{}, "root", plan->dest_dir);
    auto send = [&]() -> asio::awaitable<SessionResult<bool>> {
      test::PipeSink sink(a);
      auto r = co_await send_file_on(rt, sink, a, *sender_state, source, kId, 0, offset, size);
      // Also frees the receiver: if send_file_on gives up early, the reset makes recv_file's
      // pending read fail, so the join below can complete.
      a.reset();  // as a stream dropped by a worker that ended
      co_return r;
    };
    auto receive = [&]() -> asio::awaitable<base::Result<void>> {
      test::PipeSink sink(b);
      auto r = co_await recv_file(sink, b, plan, receiver_state);
      b.finish();
      co_return r;
    };
    auto both = [&]() -> asio::awaitable<RoundTrip> {
      auto s = send();
      auto r = receive();
      auto [sent, received] = co_await (std::move(s) && std::move(r));
      // Read only after both sides have ended, so the count is final. It covers what the receiver
      // took from the pipe, not what the sender put in.
      co_return RoundTrip{std::move(sent), std::move(received), b.total_read()};
    };
    return run(both());
  }

  // The size is what is offered, which need not be the length of the source, and the file is
  // stored as f.bin whatever the source is called.
  std::shared_ptr<Plan> plan_for(const fs::path& to, std::uint64_t size) {
    Manifest m;
    m.files = {{"f.bin", size, std::nullopt}};
    auto plan = run(prepare_plan(rt, to, kId, m));
    if (!plan) throw std::runtime_error(plan.error().chain());
    return *plan;
  }

  ScratchDir src;
  ScratchDir dest;
};

TEST_F(SendFileTest, OnlyTheMissingBytesTravelAndTheKeptPrefixIsHashed) {
  // Three full chunks and a short one. The total must not be below 300,001, the largest fixed
  // offset used below, since first() requires an offset within the data.
  const auto data = pattern(3 * file_chunk_size + 1234, 11);
  write_file(src / "f.bin", data);
  struct Case {
    std::string name;
    std::uint64_t offset;
  } cases[] = {{"from the start", 0}, {"mid-chunk", 300'001}, {"everything held", data.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir to;
    auto plan = plan_for(to.path(), data.size());
    // For offset 0 this leaves an empty file, not a missing one.
    write_file(to / "f.bin", std::span(data).first(c.offset));
    auto st = state(Direction::send);
    auto rt_ = round_trip(src / "f.bin", data.size(), c.offset, plan, st);
    ASSERT_TRUE(rt_.sent) << rt_.sent.error().text();
    EXPECT_TRUE(*rt_.sent);
    ASSERT_TRUE(rt_.received) << rt_.received.error().chain();
    EXPECT_EQ(read_file(to / "f.bin"), data);
    // Counts only the bytes sent in this session, as the state starts at zero; the kept prefix is
    // not added.
    EXPECT_EQ(st->bytes_done.load(), data.size() - c.offset);
    // Worked out for each case because the offset is part of the encoded header. Framing adds 4
    // bytes to it.
    const std::uint64_t header = encode(FileHeader{kId, 0, c.offset}).size() + 4;
    // An exact count, so a resent prefix would show. With everything held, only the header and the
    // 32 byte digest cross the pipe.
    EXPECT_EQ(rt_.wire_bytes, header + (data.size() - c.offset) + 32);
  }
}

TEST_F(SendFileTest, BytesBeyondTheOfferedSizeAreNeitherSentNorHashed) {
  const auto data = pattern(10'000, 12);
  write_file(src / "grown", data);
  auto plan = plan_for(dest.path(), 6'000);
  // The source holds 10,000 bytes but 6,000 are offered. The receiver accepts the file only if the
  // digest covers exactly those first 6,000, so hashing to the end of the source would turn the
  // answer false.
  auto r = round_trip(src / "grown", 6'000, 0, plan, state(Direction::send));
  ASSERT_TRUE(r.sent);
  EXPECT_TRUE(*r.sent);
  EXPECT_EQ(read_file(dest / "f.bin"), std::vector<std::uint8_t>(data.begin(), data.begin() + 6'000));
}

TEST_F(SendFileTest, LocalFileProblemsAreFatal) {
  write_file(src / "short", pattern(1000, 13));
  struct Case {
    std::string name;
    fs::path source;
    std::uint64_t size;
    std::uint64_t offset;
    // With 1000 bytes on disk and 5000 offered, starting at 0 runs out of data part way, while
    // starting at 2000 is already past the end. The two get different messages.
    std::string text;
  } cases[] = {
      {"shorter than offered", src / "short", 5000, 0, (src / "short").string() + " changed while sending"},
      {"shorter than the kept prefix", src / "short", 5000, 2000, (src / "short").string() + " shrank on disk"},
      {"gone", src / "gone", 10, 0, "opening " + (src / "gone").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nobody reads the other end here. The buffer is larger than anything these cases could send,
    // so no write waits, and b stays in scope so that no write fails either.
    auto [a, b] = test::make_memory_pipe(1 << 20);
    auto st = state(Direction::send);
    auto go = [&]() -> asio::awaitable<SessionResult<bool>> {
      test::PipeSink sink(a);
      co_return co_await send_file_on(rt, sink, a, *st, c.source, kId, 0, c.offset, c.size);
    };
    auto r = run(go());
    ASSERT_FALSE(r);
    // Fatal, unlike the stream failures in the next test, which ask for a retry: a new connection
    // would not mend a local file.
    EXPECT_EQ(r.error().kind, SessionErr::Kind::fatal);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(SendFileTest, StreamFailuresAreRetriedAndCancellationStopsAtTheNextChunk) {
  const auto data = pattern(4 * file_chunk_size, 14);
  write_file(src / "f", data);

  // The receiver has gone: writing fails and the session is tried again.
  {
    auto [a, b] = test::make_memory_pipe(1024);
    b.reset();
    auto st = state(Direction::send);
    auto go = [&]() -> asio::awaitable<SessionResult<bool>> {
      test::PipeSink sink(a);
      co_return co_await send_file_on(rt, sink, a, *st, src / "f", kId, 0, 0, data.size());
    };
    auto r = run(go());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionErr::Kind::retry);
  }
  // A receiver that reads the first chunk; the transfer is cancelled meanwhile.
  {
    // The small buffer keeps the sender from running ahead. When cancel is called the reader has
    // taken less than two chunks and at most 64 KiB more is waiting, so part of the four chunks is
    // still unsent.
    auto [a, b] = test::make_memory_pipe(64 * 1024);
    auto st = state(Direction::send);
    auto go = [&]() -> asio::awaitable<SessionResult<bool>> {
      test::PipeSink sink(a);
      auto r = co_await send_file_on(rt, sink, a, *st, src / "f", kId, 0, 0, data.size());
      // The reader's second loop ends only when a read fails or returns 0, so without this reset
      // the join would never complete.
      a.reset();  // the worker drops its stream
      co_return r;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(file_chunk_size);
      std::uint64_t got = 0;
      while (got < file_chunk_size) {
        auto n = co_await b.read_some(buf);
        if (!n || *n == 0) co_return;
        got += *n;
      }
      st->cancel.cancel();
      for (;;) {  // keeps reading so the sender is never stuck in a write
        auto n = co_await b.read_some(buf);
        if (!n || *n == 0) co_return;
      }
    };
    auto both = [&]() -> asio::awaitable<SessionResult<bool>> {
      auto g = go();
      auto rd = reader();
      // The reader returns void, so the joined result is the sender's alone.
      auto r = co_await (std::move(g) && std::move(rd));
      co_return r;
    };
    auto r = run(both());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SessionErr::Kind::cancelled);
    EXPECT_LT(st->bytes_done.load(), data.size());
  }
}

TEST(Backoff, WaitsGrowWithTheNumberOfInterruptions) {
  TransferTimings t;
  // The values sit on both sides of each step: 5 and 6, 20 and 21, 40 and 41. The 20,000 shows
  // that the wait stays at 30s and does not keep growing.
  struct Case {
    std::uint32_t n;
    base::Duration want;
  } cases[] = {{1, 2s}, {3, 2s}, {5, 2s}, {6, 5s}, {20, 5s}, {21, 15s}, {40, 15s}, {41, 30s}, {20000, 30s}};
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.n, t), c.want) << c.n;
}

// A separate name is needed because gtest does not allow TEST and TEST_F to share a suite.
class BackoffTest : public test::RuntimeTest {};

TEST_F(BackoffTest, AWakeOrACancelEndsTheWaitAtOnce) {
  TransferTimings t;
  t.backoff = {1h, 1h, 1h, 1h};  // would outlast the test
  // Both signals are given before the wait starts, so sleep_backoff must notice one that is
  // already there and not only one that arrives while it sleeps.
  for (bool by_cancel : {false, true}) {
    auto st = TransferState::create(kId, Direction::send, PeerKey{}, "r", std::nullopt);
    if (by_cancel) {
      st->cancel.cancel();
    } else {
      st->wake.notify_one();  // kept for the next wait
    }
    // No time is measured: a missed signal would show as a test that hangs for an hour.
    run(sleep_backoff(*st, 1, t));
    // The cancel flag tells a caller why the wait ended, so a wake must not set it and the wait
    // must not clear it.
    EXPECT_EQ(st->cancel.is_cancelled(), by_cancel);
  }
}

}  // namespace
}  // namespace zolva::core::transfer
