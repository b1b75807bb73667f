// Reception of single file streams over the in-memory pipe: what lands on disk, what is
// acknowledged and recorded, and what is refused.
#include <optional>

#include "transfer_fixture.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core::transfer {
namespace {

using namespace base::awaitable_operators;
using test::pattern;
using test::read_file;
using test::ScratchDir;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The two ids differ only in their last byte, so the foreign id case below fails unless the whole
// id is compared.
constexpr TransferId kId = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
constexpr TransferId kOtherId = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2};

// Both fields can be set at once: a refused header gives an error and also a FileAck with ok
// false, while a stream that breaks off gives an error and no acknowledgement.
struct Outcome {
  std::optional<base::Error> error;  // recv_file's own failure
  std::optional<FileAck> ack;        // what the sender read back
};

class RecvFileTest : public test::RuntimeTest {
 protected:
  // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only work in functions
  // that return void. The exception still fails the test and carries the whole error chain.
  std::shared_ptr<Plan> plan_for(const Manifest& m) {
    auto plan = run(prepare_plan(rt, dir.path(), kId, m));
    if (!plan) throw std::runtime_error(plan.error().chain());
    return *plan;
  }

  std::shared_ptr<TransferState> new_state() {
    return TransferState::create(kId, Direction::receive, PeerKey{}, "root", dir.path());
  }

  // Plays the sender: the header, `body`, then `digest` (unless `cut` ends the stream after the
  // body), and reads the acknowledgement while the receiver runs recv_file.
  Outcome exchange(std::shared_ptr<Plan> plan, std::shared_ptr<TransferState> state, FileHeader header,
                   std::vector<std::uint8_t> body, std::optional<blake3::Digest> digest) {
    // Bounded on purpose. The 700 KiB body does not fit, so the sender waits until recv_file reads
    // and the two must run together. The 50,000 byte bodies of the refusal cases do fit, so a
    // sender whose header is refused can finish writing and still read the answer.
    auto [sender, receiver] = test::make_memory_pipe(64 * 1024);
    auto send = [&]() -> asio::awaitable<std::optional<FileAck>> {
      if (!co_await write_frame(sender, header)) co_return std::nullopt;
      if (!body.empty() && !co_await sender.write(body)) co_return std::nullopt;
      if (digest && !co_await sender.write(*digest)) co_return std::nullopt;
      // Ends the outgoing direction only, so the acknowledgement can still come back. In the cut
      // cases this is what lets recv_file see the end of the stream instead of waiting for more
      // bytes.
      sender.finish();
      auto ack = co_await read_frame<FileAck>(sender);
      if (!ack) co_return std::nullopt;
      co_return *ack;
    };
    auto receive = [&]() -> asio::awaitable<std::optional<base::Error>> {
      test::PipeSink sink(receiver);
      auto r = co_await recv_file(sink, receiver, plan, state);
      // Without this the sender's read_frame would wait for good when no acknowledgement was sent,
      // and the joined task would never complete.
      receiver.finish();  // a receiver that gave up without an answer ends its side
      if (r) co_return std::nullopt;
      co_return r.error();
    };
    auto both = [&]() -> asio::awaitable<Outcome> {
      auto s = send();
      auto r = receive();
      // The && runs both coroutines at once and waits for both. Failures are returned as values,
      // not thrown, so neither side cancels the other and both results are kept. They arrive in
      // operand order, acknowledgement first, the reverse of Outcome's fields.
      auto [ack, error] = co_await (std::move(s) && std::move(r));
      co_return Outcome{std::move(error), ack};
    };
    // Blocks until both sides are done. That keeps the lambdas and the locals they capture by
    // reference alive for as long as the coroutines use them.
    return run(both());
  }

  ScratchDir dir;
};

TEST_F(RecvFileTest, FilesAreStoredVerifiedRecordedAndAcknowledged) {
  const auto data = pattern(700 * 1024 + 13, 1);  // several chunks and a short last one
  struct Case {
    std::string name;
    std::optional<std::uint64_t> mtime;
    std::vector<std::uint8_t> on_disk;  // what the receiver already has
    std::uint64_t offset;
  } cases[] = {
      {"fresh", 1'600'000'000, {}, 0},
      {"resumed", std::nullopt, std::vector<std::uint8_t>(data.begin(), data.begin() + 300'000), 300'000},
      {"longer", std::nullopt, pattern(data.size() + 500, 7), 0},  // cut back to what is offered
      {"whole", std::nullopt, data, data.size()},                  // only the digest travels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.root_name = c.name;
    // Index 0 is never sent, so the plan stays unfinished: incomplete() must still list 0
    // afterwards, and the sidecar must name index 1 alone.
    m.files = {{"other", 1, std::nullopt}, {"t/" + c.name, data.size(), c.mtime}};
    auto plan = plan_for(m);
    // Written after the plan is prepared, so recv_file has to work from what is on disk when the
    // stream arrives.
    if (!c.on_disk.empty()) write_file(dir / ("t/" + c.name), c.on_disk);
    auto state = new_state();
    // The receiver adds only what arrives, so the kept prefix is counted beforehand. In the
    // resumed case the counter starts at 300,000, 416,813 bytes travel, and it must end at
    // 716,813.
    state->bytes_done = c.offset;

    std::vector<std::uint8_t> rest(data.begin() + static_cast<std::ptrdiff_t>(c.offset), data.end());
    // The digest covers the whole file even when only the rest is sent, so recv_file must hash the
    // kept prefix as well. In the whole case the body is empty and exchange skips its write.
    auto out = exchange(plan, state, FileHeader{kId, 1, c.offset}, rest, test::digest_of(data));
    ASSERT_FALSE(out.error) << out.error->chain();
    ASSERT_TRUE(out.ack);
    EXPECT_EQ(*out.ack, (FileAck{1, true}));
    EXPECT_EQ(read_file(dir / ("t/" + c.name)), data);
    EXPECT_EQ(state->bytes_done.load(), data.size());
    EXPECT_EQ(state->files_done.load(), 1u);
    // Recorded once its data is durable, with the next batch, which a flush waits for.
    ASSERT_TRUE(run(plan->flush()));
    EXPECT_EQ(plan->incomplete(), std::vector<std::uint32_t>{0});
    auto record = parse_sidecar(test::read_text(plan->sidecar_path));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->complete, std::set<std::uint32_t>{1});
    if (c.mtime) {
      EXPECT_EQ(test::mtime_of(dir / ("t/" + c.name)), static_cast<std::int64_t>(*c.mtime));
    } else {
      EXPECT_GT(test::mtime_of(dir / ("t/" + c.name)), 1'600'000'000);  // left at the time of writing
    }
  }
}

TEST_F(RecvFileTest, ADigestMismatchEmptiesTheFileAndCountsItsBytesAgain) {
  const auto data = pattern(100'000, 2);
  Manifest m;
  m.files = {{"f.bin", data.size(), std::nullopt}};
  auto plan = plan_for(m);
  auto state = new_state();
  base::log::CaptureSink logs;
  auto wrong = test::digest_of(data);
  // One flipped bit is enough; the bytes themselves arrive intact.
  wrong[0] ^= 1;
  auto out = exchange(plan, state, FileHeader{kId, 0, 0}, data, wrong);
  // A mismatch is not a failure of recv_file. It returns normally and the bad news travels in the
  // acknowledgement, whose ok is false.
  ASSERT_FALSE(out.error) << out.error->chain();
  ASSERT_TRUE(out.ack);
  EXPECT_EQ(*out.ack, (FileAck{0, false}));
  // The file stays in place but empty, so a later attempt has no bad prefix to resume from, and
  // the 100,000 bytes received no longer count as done.
  EXPECT_EQ(fs::file_size(dir / "f.bin"), 0u);
  EXPECT_EQ(state->bytes_done.load(), 0u);
  EXPECT_EQ(state->files_done.load(), 0u);
  EXPECT_EQ(plan->incomplete(), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(logs.contains(base::log::Level::warn, "hash mismatch for f.bin"));

  // A kept prefix that is not the sender's fails the same way, without trusting the prefix.
  write_file(dir / "f.bin", std::vector<std::uint8_t>(1000, 0xAA));
  std::vector<std::uint8_t> rest(data.begin() + 1000, data.end());
  // The digest is right this time and the 99,000 bytes sent are genuine, so the mismatch can only
  // be found by hashing the 1000 bytes already on disk.
  out = exchange(plan, state, FileHeader{kId, 0, 1000}, rest, test::digest_of(data));
  ASSERT_TRUE(out.ack);
  EXPECT_FALSE(out.ack->ok);
  EXPECT_EQ(fs::file_size(dir / "f.bin"), 0u);
}

TEST_F(RecvFileTest, RefusedHeadersAndBrokenStreamsLeaveNoFileTakenForWhole) {
  const auto data = pattern(50'000, 3);
  struct Case {
    std::string name;
    // The acknowledgement of a refused header repeats the header's own index, even 5, which the
    // one-file plan does not have.
    FileHeader header;
    std::vector<std::uint8_t> on_disk;
    std::size_t body_bytes;  // how much of the rest is sent
    bool digest;
    std::string error;
    std::optional<FileAck> ack;
  } cases[] = {
      {"foreign id", {kOtherId, 0, 0}, {}, data.size(), true, "bad file header", FileAck{0, false}},
      {"index beyond the files", {kId, 5, 0}, {}, data.size(), true, "bad file header", FileAck{5, false}},
      {"offset beyond what is on disk", {kId, 0, 10}, {1, 2, 3}, 0, false, "sender resumed beyond what we have",
       FileAck{0, false}},
      {"offset beyond the size", {kId, 0, data.size() + 1}, data, 0, false,
       "sender resumed beyond what we have", FileAck{0, false}},
      {"stream ends inside the bytes", {kId, 0, 0}, {}, 20'000, false, "stream ended early", std::nullopt},
      {"stream ends before the digest", {kId, 0, 0}, {}, data.size(), false, "unexpected end of stream",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder because they all use the name "f": bytes left by one case
    // would change which offsets the next one may resume from.
    ScratchDir local;
    Manifest m;
    m.files = {{"f", data.size(), std::nullopt}};
    auto plan_r = run(prepare_plan(rt, local.path(), kId, m));
    ASSERT_TRUE(plan_r);
    auto plan = *plan_r;
    if (!c.on_disk.empty()) write_file(local / "f", c.on_disk);
    auto state = new_state();
    // Clamped so that the iterators below stay within data. For the offset of 50,001 start becomes
    // 50,000 and the body is empty, while the header still carries the offset that is too large.
    const auto start = std::min<std::uint64_t>(c.header.offset, data.size());
    std::vector<std::uint8_t> body(data.begin() + static_cast<std::ptrdiff_t>(start),
                                   data.begin() + static_cast<std::ptrdiff_t>(std::min(start + c.body_bytes, data.size())));
    auto out = exchange(plan, state, c.header, body,
                        c.digest ? std::optional(test::digest_of(data)) : std::nullopt);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.error);
    EXPECT_EQ(out.ack, c.ack);
    // Whatever arrived, the file must still be listed as missing, so that it is fetched again.
    EXPECT_EQ(plan->incomplete(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(state->files_done.load(), 0u);
  }
}

TEST_F(RecvFileTest, ALinkPlantedAtTheFinalNameIsNotFollowed) {
  ScratchDir elsewhere;
  write_file(elsewhere / "victim", "precious");
  const auto data = pattern(1000, 4);
  Manifest m;
  m.files = {{"t/f", data.size(), std::nullopt}};
  auto plan = plan_for(m);
  fs::create_directories(dir / "t");
  // Planted after the plan is prepared, so it is the open inside recv_file that has to refuse the
  // link. If it were followed, the 1000 bytes would land in the victim file.
  fs::create_symlink(elsewhere / "victim", dir / "t/f");
  auto out = exchange(plan, new_state(), FileHeader{kId, 0, 0}, data, test::digest_of(data));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "opening " + (dir / "t/f").string());
  EXPECT_EQ(test::read_text(elsewhere / "victim"), "precious");
  // The failed open is not acknowledged; the sender's read ends because exchange finishes the
  // receiver's side.
  EXPECT_FALSE(out.ack);
}

}  // namespace
}  // namespace zolva::core::transfer
