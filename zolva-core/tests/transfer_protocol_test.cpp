// Both sides of the protocol against a peer that speaks the frames directly: offers of each
// version, hostile manifests and headers, an early Done, and a receiver that reports digest
// mismatches or a source that changes under the sender.
#include <optional>

#include "transfer_nodes.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core {
namespace {

using namespace std::chrono_literals;
using test::ended;
using test::one_file;
using test::pattern;
using test::put;
using test::RawPeer;
using test::ScratchDir;
using test::snapshot_of;
using test::TestNode;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Plays the sender by hand against a real receiving node. A test opens a session, makes an offer
// with offer_of, sends it with offer, and then uses the id kept from that offer in its file
// headers.
class ProtocolTest : public test::RuntimeTest {
 protected:
  // The body runs after all members are constructed, so dest is ready here although it is declared
  // after the node that receives into it.
  ProtocolTest() : receiver(rt, test::fast_timings()), raw(rt) { receiver.auth->accept_into(dest.path()); }

  // A connection from the raw peer to the receiving node with its control stream.
  using Session = test::RawSession;
  // Makes a new connection on each call and gives nothing if connecting or opening the control
  // stream fails.
  std::optional<Session> open() { return run(test::open_session(raw, receiver.addr())); }

  // Writes the offer and reads replies until a deciding one; the replies seen.
  std::vector<ControlReply> offer(Session& s, ControlMsg::Offer o) { return run(test::offer_and_read(s, o)); }

  // An offer under the id its manifest gives; `id` keeps it for the file headers.
  ControlMsg::Offer offer_of(std::uint16_t version, Manifest m) {
    // The id comes from both peers and the manifest but not from the version. It has to be worked
    // out before the manifest is moved into the offer, and the next call overwrites it.
    id = test::offer_id(*raw.endpoint, receiver.key(), m);
    return ControlMsg::Offer{version, id, std::move(m), std::nullopt};
  }

  TestNode receiver;
  RawPeer raw;
  ScratchDir dest;
  TransferId id{};
};

// Reading stops at the first reply that is not Pending, so two replies mean exactly one Pending
// and then the decision, and one reply means the decision came straight away.
TEST_F(ProtocolTest, VersionOneIsDecidedWithoutPendingAndVersionTwoGetsPendingFirst) {
  for (std::uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    auto s = open();
    ASSERT_TRUE(s);
    // The version goes into the file name, so the second offer has a different manifest and id and
    // is not taken for a return of the first transfer.
    auto o = offer_of(version, one_file("v" + std::to_string(version), 0));
    auto replies = offer(*s, o);
    ASSERT_FALSE(replies.empty());
    if (version == 2) {
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<ControlReply::Pending>(replies[0]));
    } else {
      ASSERT_EQ(replies.size(), 1u);
    }
    auto* accept = std::get_if<ControlReply::Accept>(&replies.back());
    ASSERT_TRUE(accept);
    // Even a file of 0 bytes starts out incomplete, since it counts as received only after its own
    // stream has been checked.
    EXPECT_EQ(accept->resume, (std::vector<ResumeEntry>{{0, 0, false}}));
    s->conn.close(0, "done");
  }

  // A refusal is also preceded by Pending for version 2.
  receiver.auth->reject_with(RejectReason::Declined{});
  auto s = open();
  ASSERT_TRUE(s);
  auto replies = offer(*s, offer_of(2, one_file("r", 1)));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ControlReply::Pending>(replies[0]));
  EXPECT_EQ(replies[1], ControlReply{ControlReply::Reject{RejectReason::Declined{}}});
}

TEST_F(ProtocolTest, BadOffersAreRefusedBeforeAnythingTouchesTheDisk) {
  Manifest empty;
  empty.root_name = "nothing";
  Manifest twice = one_file("x.txt", 1);
  // The total is not adjusted for the second entry, yet the expected refusal is the one about the
  // conflicting path.
  twice.files.push_back({"x.txt", 1, std::nullopt});
  Manifest claims_nothing = one_file("big.iso", 4'000'000'000);
  claims_nothing.total_bytes = 0;  // to slip under a size limit of the offer decision
  Manifest folders_only;
  folders_only.root_name = "d";
  folders_only.dirs = {"d", "d/e"};
  struct Case {
    std::string name;
    std::uint16_t version;
    Manifest manifest;
    std::string refusal;
  } cases[] = {
      {"version 0", 0, one_file("a", 1), "unsupported protocol version 0"},
      {"version 3", 3, one_file("a", 1), "unsupported protocol version 3"},
      {"parent path", 2, one_file("../escape", 1), "unsafe path in manifest: ../escape"},
      {"absolute path", 2, one_file("/etc/passwd", 1), "unsafe path in manifest: /etc/passwd"},
      {"dot dot inside", 2, one_file("a/../../b", 1), "unsafe path in manifest: a/../../b"},
      {"backslash", 2, one_file("a\\..\\b", 1), "unsafe path in manifest: a\\..\\b"},
      {"empty", 2, empty, "empty transfer"},
      {"same path twice", 2, twice, "conflicting paths in manifest: x.txt"},
      {"a total that is not its files'", 2, claims_nothing, "manifest total does not match its files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    // The id is derived from the bad manifest itself, so it matches and the refusal can only be
    // about the version or the contents.
    auto replies = offer(*s, offer_of(c.version, c.manifest));
    ASSERT_EQ(replies.size(), 1u);  // no Pending before such a refusal
    EXPECT_EQ(replies[0], ControlReply{ControlReply::Reject{RejectReason::Other{c.refusal}}});
  }
  // The authorizer was never asked, so no accept setting, however generous, can let such an offer
  // through.
  EXPECT_TRUE(receiver.auth->offers().empty());
  EXPECT_TRUE(fs::is_empty(dest.path()));
  // This waits for something that must not happen, so the limit is kept short; the default of 30
  // seconds would be spent in full.
  EXPECT_FALSE(run(receiver.wait_for(test::offer_event(), 100ms)));  // no event for any of them

  // Folders alone are a transfer.
  auto s = open();
  ASSERT_TRUE(s);
  // This offer has to come after the checks above, because it is accepted and so reaches both the
  // authorizer and the destination folder.
  auto replies = offer(*s, offer_of(2, folders_only));
  ASSERT_FALSE(replies.empty());
  EXPECT_TRUE(std::holds_alternative<ControlReply::Accept>(replies.back()));
}

TEST_F(ProtocolTest, RefusedFileHeadersAreAnsweredOnTheirStream) {
  auto s = open();
  ASSERT_TRUE(s);
  auto replies = offer(*s, offer_of(2, one_file("f", 100)));
  ASSERT_TRUE(std::holds_alternative<ControlReply::Accept>(replies.back()));
  TransferId other = id;
  other[0] ^= 0xff;
  // The offer has one file and none of its bytes have arrived, so index 1 does not exist and
  // offset 50 would leave a hole of 50 bytes at the start.
  struct Case {
    std::string name;
    FileHeader header;
  } cases[] = {
      {"foreign id", {other, 0, 0}},
      {"no such file", {id, 1, 0}},
      {"beyond what the receiver has", {id, 0, 50}},
  };
  // All cases share one connection: a refused header ends only its own stream, and the next one
  // must still be answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto go = [&]() -> asio::awaitable<std::optional<FileAck>> {
      auto st = co_await s->conn.open_bi();
      if (!st) co_return std::nullopt;
      if (!co_await put(st->send, c.header)) co_return std::nullopt;
      auto ack = co_await read_frame<FileAck>(st->recv);
      if (!ack) co_return std::nullopt;
      co_return *ack;
    };
    auto ack = run(go());
    ASSERT_TRUE(ack);
    // The answer repeats the index from the header, even one that the manifest does not have.
    EXPECT_EQ(*ack, (FileAck{c.header.index, false}));
  }
  // Checks the length and not just the presence, because the accepted plan may already hold the
  // name with an empty file.
  EXPECT_FALSE(fs::exists(dest / "f") && fs::file_size(dest / "f") > 0);
}

TEST_F(ProtocolTest, DoneWithMissingFilesLeavesTheTransferWaitingWithItsRecord) {
  auto s = open();
  ASSERT_TRUE(s);
  Manifest m = one_file("a", 3);
  m.files.push_back({"b", 0, std::nullopt});
  m.files.push_back({"c", 2, std::nullopt});
  // The sizes are 3, 0 and 2. The total must be corrected to 5, or the offer would be refused
  // before the part under test.
  m.total_bytes = 5;
  auto replies = offer(*s, offer_of(2, m));
  ASSERT_TRUE(std::holds_alternative<ControlReply::Accept>(replies.back()));
  auto go = [&]() -> asio::awaitable<std::optional<ControlReply>> {
    // File b (empty) arrives whole; a and c never come.
    auto st = co_await s->conn.open_bi();
    if (!st) co_return std::nullopt;
    FileHeader h{id, 1, 0};
    if (!co_await put(st->send, h)) co_return std::nullopt;
    // A file stream carries the header, the bytes and then the digest. With no bytes to send, the
    // digest of empty input follows the header directly.
    const auto digest = blake3::hash({});
    if (!co_await st->send.write(digest)) co_return std::nullopt;
    (void)co_await st->send.finish();
    auto ack = co_await read_frame<FileAck>(st->recv);
    // Done may go out only after this answer. QUIC keeps no order between streams, so an earlier
    // Done could overtake the file and b would be listed as missing too.
    if (!ack || !ack->ok) co_return std::nullopt;
    ControlMsg done = ControlMsg::Done{};
    if (!co_await put(s->control.send, done)) co_return std::nullopt;
    auto r = co_await read_frame<ControlReply>(s->control.recv);
    if (!r) co_return std::nullopt;
    co_return *r;
  };
  auto reply = run(go());
  ASSERT_TRUE(reply);
  // The list holds the indices of a and c, the files the sender still owes.
  EXPECT_EQ(*reply, ControlReply{(ControlReply::DoneAck{false, {0, 2}})});
  auto waiting = run(receiver.wait_for([](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e);
    return p && std::holds_alternative<TransferStatus::WaitingForPeer>(p->snapshot.status);
  }));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(snapshot_of(*waiting).status,
            TransferStatus{TransferStatus::WaitingForPeer{
                "sender finished but 2 files are incomplete; waiting for sender to reconnect"}});
  // The record stays because the transfer is not over: a sender that reconnects with the same id
  // goes on from it.
  EXPECT_TRUE(fs::exists(dest / ".zolva-partial" / (util::hex16(id) + ".json")));
}

TEST_F(ProtocolTest, DoneBeforeTheOfferIsAProtocolError) {
  auto s = open();
  ASSERT_TRUE(s);
  // Gives false when the write itself fails, so that a broken connection is not mistaken for the
  // receiver's silence.
  auto go = [&]() -> asio::awaitable<bool> {
    ControlMsg done = ControlMsg::Done{};
    if (!co_await put(s->control.send, done)) co_return false;
    auto r = co_await read_frame<ControlReply>(s->control.recv);
    co_return !r.has_value();  // no answer at all
  };
  EXPECT_TRUE(run(go()));
  EXPECT_TRUE(receiver.node->transfers().empty());
}

// A receiver that accepts everything and answers every file stream with the given ok flag, after
// running `on_header` (it may change the source under the sender).
class ScriptedReceiverTest : public test::RuntimeTest {
 protected:
  // Filled by the script on the runtime and read by the test, so the headers are touched only
  // under the mutex.
  struct Seen {
    std::mutex mu;
    std::vector<FileHeader> headers;
  };

  RawPeer make_receiver(std::vector<ResumeEntry> resume, bool ok_flag, std::function<void()> on_header = {}) {
    auto seen = seen_;
    // Everything is captured by value because the script runs long after make_receiver has
    // returned. The shared pointer keeps the list alive for connections that are still open.
    auto script = [seen, resume, ok_flag, on_header](net::Connection conn) -> asio::awaitable<base::Result<void>> {
      auto control = co_await conn.accept_bi();
      if (!control) co_return base::ok();
      auto offer = co_await read_frame<ControlMsg>(control->recv);
      if (!offer) co_return base::ok();
      ControlReply accept = ControlReply::Accept{resume};
      if (!co_await test::put(control->send, accept)) co_return base::ok();
      // Takes one file stream at a time, and the next is not accepted until this one is answered.
      // The loop ends when the connection closes or a header cannot be read.
      for (;;) {
        auto st = co_await conn.accept_bi();
        if (!st) co_return base::ok();
        auto h = co_await read_frame<FileHeader>(st->recv);
        if (!h) co_return base::ok();
        {
          std::lock_guard lock(seen->mu);
          seen->headers.push_back(*h);
        }
        // Runs after the header has arrived but before any of the body is read, which places a
        // change to the source in the middle of the sending.
        if (on_header) on_header();
        std::vector<std::uint8_t> sink(1 << 16);
        for (;;) {  // the bytes and the digest, to the end of the stream
          auto n = co_await st->recv.read_some(sink);
          if (!n || *n == 0) break;
        }
        // The bytes were thrown away without checking the digest, so the answer depends on the
        // flag alone.
        FileAck ack{h->index, ok_flag};
        (void)co_await test::put(st->send, ack);
        (void)co_await st->send.finish();
      }
    };
    return RawPeer(rt, script);
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  ScratchDir src;
};

TEST_F(ScriptedReceiverTest, AFileThatFailsVerificationIsSentOnceMoreFromTheStart) {
  // Claims to hold 1000 of the 5000 bytes and then rejects whatever arrives, so the sender first
  // resumes and then has to fall back.
  auto receiver = make_receiver({{0, 1000, false}}, false);
  TestNode sender(rt, test::fast_timings());
  write_file(src / "f", pattern(5000, 1));
  auto target = receiver.addr();
  std::vector<fs::path> paths{src / "f"};
  auto id = run(sender.node->send(target, paths));
  ASSERT_TRUE(id);
  auto end = run(sender.wait_for(ended(*id)));
  ASSERT_TRUE(end);
  EXPECT_EQ(snapshot_of(*end).status, TransferStatus{TransferStatus::Failed{"file 0 failed verification twice"}});
  // The receiver is still running at this point, so the list is read under its lock.
  std::lock_guard lock(seen_->mu);
  // Two headers and no more: after the second mismatch the sender gives up instead of trying
  // again.
  ASSERT_EQ(seen_->headers.size(), 2u);
  EXPECT_EQ(seen_->headers[0].offset, 1000u);  // resumed
  EXPECT_EQ(seen_->headers[1].offset, 0u);     // then from byte 0
}

TEST_F(ScriptedReceiverTest, ASourceThatShrinksWhileSendingFailsTheTransfer) {
  const auto path = src / "changing";
  // These 64 MiB are 67108864 bytes, so the file is far from sent when it is cut to 1000 bytes at
  // the first header.
  write_file(path, pattern(64 * 1024 * 1024, 2));
  // Answers ok to everything, so the failure has to come from the sender noticing its own source
  // and not from the receiver's answer. The empty resume list makes it start at byte 0.
  auto receiver = make_receiver({}, true, [path] { fs::resize_file(path, 1000); });
  TestNode sender(rt, test::fast_timings());
  auto target = receiver.addr();
  std::vector<fs::path> paths{path};
  auto id = run(sender.node->send(target, paths));
  ASSERT_TRUE(id);
  auto end = run(sender.wait_for(ended(*id)));
  ASSERT_TRUE(end);
  EXPECT_EQ(snapshot_of(*end).status, TransferStatus{TransferStatus::Failed{path.string() + " changed while sending"}});
}

}  // namespace
}  // namespace zolva::core
