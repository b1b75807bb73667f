// The receiving side against hostile peers and busy users, with real nodes over loopback: offers
// under a foreign id, offers too large to hold, too many undecided offers, two connections of one
// transfer, a destination that cannot be made, cancelling a transfer that waits for its sender,
// and items of one name dropped together.
#include <optional>

#include "transfer_nodes.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core {
namespace {

using namespace std::chrono_literals;
using test::ended;
using test::one_file;
using test::pattern;
using test::RawPeer;
using test::RawSession;
using test::ScratchDir;
using test::TestNode;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Keeps the fast timings but lets a receiver wait only 300 ms for a lost sender, so a test can
// outlast that wait with a short sleep.
core::TransferTimings quick_reconnect() {
  auto t = test::fast_timings();
  t.reconnect_wait = 300ms;
  return t;
}

// Pairs a real receiving node with a raw peer that writes frames by hand, so a test can send
// offers and streams in forms and orders of its own choosing. Offers are accepted into `dest`
// unless a test changes the receiver's `auth`.
class HostileTest : public test::RuntimeTest {
 protected:
  explicit HostileTest(core::TransferTimings timings = test::fast_timings()) : receiver(rt, timings), raw(rt) {
    receiver.auth->accept_into(dest.path());
  }

  // Each call gives a new connection from the same raw peer, so several sessions in one test count
  // as one sender.
  std::optional<RawSession> open() { return run(test::open_session(raw, receiver.addr())); }
  std::vector<ControlReply> offer(RawSession& s, ControlMsg::Offer o) { return run(test::offer_and_read(s, o)); }
  // The id comes from the sender's endpoint, the receiver's key and the manifest together.
  // Changing any of the three without deriving the id again gives an offer the receiver refuses.
  ControlMsg::Offer offer_of(const Manifest& m) {
    return ControlMsg::Offer{2, test::offer_id(*raw.endpoint, receiver.key(), m), m, std::nullopt};
  }
  // Only the last reply counts, because a `Pending` may come before the decision. No reply at all
  // counts as not accepted.
  static bool accepted(const std::vector<ControlReply>& replies) {
    return !replies.empty() && std::holds_alternative<ControlReply::Accept>(replies.back());
  }
  // Tests compare the whole reply with this one, so the wording of a refusal has to match exactly.
  static ControlReply refused(std::string text) { return ControlReply::Reject{RejectReason::Other{std::move(text)}}; }

  // Sends one whole file on a new stream; whether it was acknowledged as stored.
  bool send_file(RawSession& s, const TransferId& id, std::uint32_t index, std::span<const std::uint8_t> data) {
    // The coroutine reaches its captures through the lambda object, so `go` must stay alive until
    // `run` returns. Calling a temporary lambda and running the result later would leave the
    // references dangling.
    auto go = [&]() -> asio::awaitable<bool> {
      auto st = co_await s.conn.open_bi();
      if (!st) co_return false;
      FileHeader h{id, index, 0};
      if (!co_await test::put(st->send, h)) co_return false;
      // An empty file has no data to write; its header is followed directly by the digest.
      if (!data.empty() && !co_await st->send.write(data)) co_return false;
      // The digest covers the whole content and goes after it on the same stream.
      const auto digest = blake3::hash(data);
      if (!co_await st->send.write(digest)) co_return false;
      (void)co_await st->send.finish();
      auto ack = co_await read_frame<FileAck>(st->recv);
      // False covers both an acknowledgement that could not be read and one that reports failure.
      co_return ack && ack->ok;
    };
    return run(go());
  }

  // Says on the control stream that all files are sent and reads one reply. Nothing is returned if
  // either the write or the read fails.
  std::optional<ControlReply> done(RawSession& s) {
    auto go = [&]() -> asio::awaitable<std::optional<ControlReply>> {
      ControlMsg msg = ControlMsg::Done{};
      if (!co_await test::put(s.control.send, msg)) co_return std::nullopt;
      auto r = co_await read_frame<ControlReply>(s.control.recv);
      if (!r) co_return std::nullopt;
      co_return *r;
    };
    return run(go());
  }

  // Nothing means that the node no longer lists the transfer, or never did, which differs from any
  // finished status.
  std::optional<TransferStatus> status_of(const TransferId& id) {
    for (const auto& t : receiver.node->transfers()) {
      if (t.id == test::id_text(id)) return t.status;
    }
    return std::nullopt;
  }

  // The receiver's on-disk note about an unfinished transfer. Tests use its presence to tell
  // whether a transfer could still be resumed.
  fs::path record_of(const TransferId& id) const {
    return dest.path() / std::string(transfer::partial_dir_name) / (util::hex16(id) + ".json");
  }

  // Declared before the node so that it is destroyed after it: the folder outlives whatever still
  // writes into it.
  ScratchDir dest;
  TestNode receiver;
  RawPeer raw;
};

TEST_F(HostileTest, AnOfferUnderAnIdItsManifestDoesNotGiveIsRefused) {
  // A first offer leaves a record under its id; another manifest under that id must not take it
  // over, nor may an id made for another receiver or sender.
  const Manifest first = one_file("notes.txt", 10);
  auto s = open();
  ASSERT_TRUE(s);
  const auto o = offer_of(first);
  ASSERT_TRUE(accepted(offer(*s, o)));
  s->conn.close(0, "gone");
  ASSERT_TRUE(fs::exists(record_of(o.id)));

  // The file name points at the first transfer's own record, so accepting this offer could let
  // file content overwrite it.
  Manifest other = one_file(".zolva-partial/" + util::hex16(o.id) + ".json", 20);
  struct Case {
    std::string name;
    ControlMsg::Offer offer;
  } cases[] = {
      {"another manifest under a known id", ControlMsg::Offer{2, o.id, other, std::nullopt}},
      {"an id made for another receiver",
       ControlMsg::Offer{2, derive_transfer_id(raw.endpoint->id().bytes(), PeerKey{}, encode(first)), first,
                         std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = open();
    ASSERT_TRUE(again);
    auto replies = offer(*again, c.offer);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], refused("transfer id does not match its offer"));
  }
  // Only the first offer was put to the user; the mismatched ones were refused before anyone was
  // asked.
  EXPECT_EQ(receiver.auth->offers().size(), 1u);
  // The record is unchanged to the byte: no renames, no completed file, one file expected.
  EXPECT_EQ(test::read_text(record_of(o.id)), R"({"rename":{},"complete":[],"total_files":1})");
}

TEST_F(HostileTest, AnOfferOfMoreEntriesThanAllowedIsRefusedBeforeItIsDecoded) {
  // Two million one-letter folders would cost the receiver far more than their frame; the count
  // alone is enough to refuse them.
  auto s = open();
  ASSERT_TRUE(s);
  const Manifest m = one_file("a", 0);
  auto body = encode(ControlMsg{ControlMsg::Offer{2, TransferId{}, m, std::nullopt}});
  // The encoded manifest ends with its folder count (0) and total (0), then the text's tag (0):
  // the folder count becomes 2,000,000, followed by two million "x".
  body.resize(body.size() - 3);
  // Writes the count as a varint, low seven bits first. For 2,000,000 the loop gives 0x80 and 0x89
  // and stops; the line below adds the last byte, 2,000,000 >> 14 = 122 (0x7A).
  for (std::uint64_t v = 2'000'000; v >= 0x80; v >>= 7) body.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
  body.push_back(static_cast<std::uint8_t>(2'000'000 >> 14));
  for (int i = 0; i < 2'000'000; ++i) {
    // Each folder name is its length, 1, and then its single letter, so the list takes 4,000,000
    // bytes.
    body.push_back(1);
    body.push_back('x');
  }
  // Puts back the total and the text's tag that were cut off with the old folder count.
  body.push_back(0);
  body.push_back(0);
  auto go = [&]() -> asio::awaitable<std::vector<ControlReply>> {
    std::vector<ControlReply> out;
    const auto n = static_cast<std::uint32_t>(body.size());
    // The frame length goes first, as four bytes with the highest one in front. It is written by
    // hand because the body was altered after encoding.
    const std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (!co_await s->control.send.write(len) || !co_await s->control.send.write(body)) co_return out;
    auto r = co_await read_frame<ControlReply>(s->control.recv);
    if (r) out.push_back(*r);
    co_return out;
  };
  auto replies = run(go());
  ASSERT_EQ(replies.size(), 1u);
  // 2,000,001 is the two million folders plus the manifest's one file: the limit applies to both
  // together.
  EXPECT_EQ(replies[0], refused("offer lists 2000001 entries, more than the 1000000 allowed"));
  EXPECT_TRUE(receiver.auth->offers().empty());
}

TEST_F(HostileTest, OneSenderGetsOnlySoManyOffersDecidedAtOnce) {
  receiver.auth->hold();
  std::vector<RawSession> waiting;
  for (std::size_t i = 0; i < transfer::max_deciding_offers_per_peer; ++i) {
    auto s = open();
    ASSERT_TRUE(s);
    // Reads just one reply, since no decision follows `Pending` while the user's answer is held.
    // The message is taken by value and so lives in the coroutine itself.
    auto go = [&](RawSession& session, ControlMsg msg) -> asio::awaitable<std::optional<ControlReply>> {
      core::transfer::NetStreamSink sink(session.control.send);
      if (!co_await write_frame(sink, msg)) co_return std::nullopt;
      auto r = co_await read_frame<ControlReply>(session.control.recv);
      if (!r) co_return std::nullopt;
      co_return *r;
    };
    // A different file name each time gives a different id, so these are separate offers and not
    // one transfer offered again.
    auto first = run(go(*s, offer_of(one_file("f" + std::to_string(i), 1))));
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<ControlReply::Pending>(*first));
    // Keeping the session keeps its connection open; dropping it here could end the offer and free
    // its place.
    waiting.push_back(std::move(*s));
  }
  auto extra = open();
  ASSERT_TRUE(extra);
  auto replies = offer(*extra, offer_of(one_file("one more", 1)));
  ASSERT_EQ(replies.size(), 1u);
  // `Busy` is the only reply: the extra offer is turned away without ever becoming pending.
  EXPECT_EQ(replies[0], ControlReply{ControlReply::Reject{RejectReason::Busy{}}});

  // A decision frees the place for the next offer.
  receiver.auth->decide(Decision::Reject{RejectReason::Declined{}});
  // Without this wait the next offer could arrive before the place is free and be refused as busy.
  ASSERT_TRUE(run(receiver.wait_for(test::offer_event())));
  auto later = open();
  ASSERT_TRUE(later);
  receiver.auth->accept_into(dest.path());
  EXPECT_TRUE(accepted(offer(*later, offer_of(one_file("later", 1)))));
  for (auto& w : waiting) w.conn.close(0, "done");
}

TEST_F(HostileTest, ADestinationThatCannotBeMadeRefusesTheOfferAndFailsTheTransfer) {
  write_file(dest / "plain", "a file, not a folder");
  // A folder cannot be created beneath a plain file, whatever the user's rights, so this fails the
  // same way for every account.
  receiver.auth->accept_into(dest / "plain" / "inbox");
  auto s = open();
  ASSERT_TRUE(s);
  const auto o = offer_of(one_file("x.bin", 5));
  auto replies = offer(*s, o);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back(), refused("receiver cannot store the files: Not a directory"));
  // The sender gets the refusal, while the receiver's own user learns of it through a failed
  // transfer, whose text names the folder.
  auto failed = run(receiver.wait_for(ended(o.id), 5s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(test::snapshot_of(*failed).status,
            TransferStatus{TransferStatus::Failed{"creating " + (dest / "plain" / "inbox").string()}});
  receiver.node->forget_finished();
  EXPECT_FALSE(status_of(o.id));
}

class ReconnectTest : public HostileTest {
 protected:
  ReconnectTest() : HostileTest(quick_reconnect()) {}
};

TEST_F(ReconnectTest, AnOlderConnectionThatEndsLeavesTheTransferToTheNewerOne) {
  const auto data = pattern(1000, 5);
  const auto o = offer_of(one_file("shared.bin", data.size()));
  auto older = open();
  ASSERT_TRUE(older);
  ASSERT_TRUE(accepted(offer(*older, o)));
  auto newer = open();
  ASSERT_TRUE(newer);
  // The same offer is accepted again while the older connection is still open, so both sessions
  // now belong to one transfer.
  ASSERT_TRUE(accepted(offer(*newer, o)));

  older->conn.close(0, "gone");
  std::this_thread::sleep_for(900ms);  // well past the older session's reconnect wait
  // When the older session's 300 ms run out it must not fail the transfer, because the newer
  // session still serves it.
  EXPECT_EQ(status_of(o.id), TransferStatus{TransferStatus::Active{}});

  ASSERT_TRUE(send_file(*newer, o.id, 0, data));
  auto reply = done(*newer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, ControlReply{(ControlReply::DoneAck{true, {}})});
  auto end = run(receiver.wait_for(ended(o.id), 5s));
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<Event::TransferCompleted>(*end));
  // The completed event alone would not show a failure reported earlier, so every event seen is
  // checked.
  for (const auto& e : receiver.seen) {
    EXPECT_FALSE(std::holds_alternative<Event::TransferFailed>(e)) << "the transfer was failed on the way";
  }
}

TEST_F(HostileTest, CancellingATransferThatWaitsForItsSenderEndsItAtOnce) {
  const auto o = offer_of(one_file("later.bin", 100));
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(accepted(offer(*s, o)));
  s->conn.close(0, "gone");
  // Cancelling before this status is seen could hit the session while it is still closing, and the
  // wait for the sender would go untested.
  auto waiting = run(receiver.wait_for([&](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e);
    return p && p->snapshot.id == test::id_text(o.id) &&
           std::holds_alternative<TransferStatus::WaitingForPeer>(p->snapshot.status);
  }));
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(fs::exists(record_of(o.id)));

  EXPECT_TRUE(receiver.node->cancel(o.id));
  auto end = run(receiver.wait_for(ended(o.id), 5s));  // well before the 30 s reconnect wait
  ASSERT_TRUE(end);
  EXPECT_EQ(test::snapshot_of(*end).status, TransferStatus{TransferStatus::Cancelled{}});
  // A cancelled transfer stays in the node's list, although its record is removed from disk.
  EXPECT_EQ(status_of(o.id), TransferStatus{TransferStatus::Cancelled{}});
  EXPECT_FALSE(fs::exists(record_of(o.id)));
}

// Two real nodes: items of one name dropped together reach the receiver under distinct names.
class TwoNodesTest : public test::RuntimeTest {
 protected:
  TwoNodesTest() : sender(rt, test::fast_timings()), receiver(rt, test::fast_timings()) {
    receiver.auth->accept_into(dest.path());
  }
  ScratchDir src;
  ScratchDir dest;
  TestNode sender;
  TestNode receiver;
};

// The first item dropped keeps its name. For a file the number goes before the extension, for a
// folder at the end, and files inside a renamed folder keep their own names.
TEST_F(TwoNodesTest, ItemsOfOneNameDroppedTogetherArriveUnderDistinctNames) {
  write_file(src / "a/report.pdf", "first");
  write_file(src / "b/report.pdf", "second");
  write_file(src / "c/photos/x.jpg", "x1");
  write_file(src / "d/photos/x.jpg", "x2");
  auto id = run(sender.node->send(receiver.addr(), {src / "a/report.pdf", src / "b/report.pdf",
                                                    src / "c/photos", src / "d/photos"}));
  ASSERT_TRUE(id) << id.error().chain();
  auto end = run(sender.wait_for(ended(*id)));
  ASSERT_TRUE(end);
  ASSERT_TRUE(std::holds_alternative<Event::TransferCompleted>(*end)) << debug_text(test::snapshot_of(*end).status);
  EXPECT_EQ(test::read_text(dest / "report.pdf"), "first");
  EXPECT_EQ(test::read_text(dest / "report (2).pdf"), "second");
  EXPECT_EQ(test::read_text(dest / "photos/x.jpg"), "x1");
  EXPECT_EQ(test::read_text(dest / "photos (2)/x.jpg"), "x2");
}

}  // namespace
}  // namespace zolva::core
