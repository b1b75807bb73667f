// Two real nodes over UDP on loopback: the node's table and operations, and whole transfers from
// offer to completion, refusal, cancellation and retries.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "transfer_nodes.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core {
namespace {

using namespace std::chrono_literals;
using test::ended;
using test::pattern;
using test::read_file;
using test::ScratchDir;
using test::snapshot_of;
using test::TestNode;
using test::write_file;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Every regular file below `root`, by relative path, with its contents.
std::map<std::string, std::vector<std::uint8_t>> tree_files(const fs::path& root) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

std::set<std::string> tree_dirs(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

class NodeTest : public test::RuntimeTest {
 protected:
  TestNode& make(core::TransferTimings t = test::fast_timings(), std::size_t workers = 4) {
    nodes_.push_back(std::make_unique<TestNode>(rt, t, workers));
    return *nodes_.back();
  }

  TransferId send(TestNode& from, const TestNode& to, std::vector<fs::path> paths) {
    auto target = to.addr();
    auto id = run(from.node->send(target, std::move(paths)));
    if (!id) throw std::runtime_error(id.error().chain());
    return *id;
  }

  // The end-of-transfer snapshot for `id` on `n`; fails the test when none comes.
  TransferSnapshot end_of(TestNode& n, const TransferId& id) {
    auto ev = run(n.wait_for(ended(id)));
    if (!ev) throw std::runtime_error("no end event for " + test::id_text(id));
    return snapshot_of(*ev);
  }

  // Polls until the authorizer holds `n` offers.
  bool held(TestNode& n, std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      if (n.auth->held() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<TransferSnapshot> listed(TestNode& n, const TransferId& id) {
    for (auto& s : n.node->transfers())
      if (s.id == test::id_text(id)) return s;
    return std::nullopt;
  }

  // Polls the table until `pred` holds for the transfer (or a generous limit passes).
  bool wait_listed(TestNode& n, const TransferId& id, std::function<bool(const TransferSnapshot&)> pred) {
    for (int i = 0; i < 3000; ++i) {
      if (auto s = listed(n, id); s && pred(*s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ScratchDir src;
  ScratchDir dest;

 private:
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(NodeTest, StartRefusesAnIdleTimeOutQuicCannotCarry) {
  NodeConfig cfg(net::SecretKey::generate());
  cfg.relay = RelayChoice::Disabled{};
  cfg.local_discovery = false;
  cfg.idle_timeout = std::chrono::milliseconds::max();
  auto [tx, rx] = base::make_channel<Event>(8);
  auto node = Node::start(rt, cfg, std::make_shared<test::TestAuthorizer>(), tx);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "idle timeout out of range");
}

TEST_F(NodeTest, ReportsItsAddressAtStart) {
  auto& a = make();
  auto ev = run(a.wait_for([](const Event& e) { return std::holds_alternative<Event::AddrChanged>(e); }));
  ASSERT_TRUE(ev);
  const auto& addr = std::get<Event::AddrChanged>(*ev).addr;
  EXPECT_EQ(addr["id"], a.node->endpoint().id().to_hex());
}

TEST_F(NodeTest, OneFileArrivesWholeWithItsTime) {
  auto& a = make();
  auto& b = make();
  b.auth->accept_into(dest.path());
  const auto data = pattern(3'000'000, 1);
  write_file(src / "photo.jpg", data);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'650'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "photo.jpg").c_str(), times, 0), 0);

  const auto id = send(a, b, {src / "photo.jpg"});
  const auto sent = end_of(a, id);
  const auto got = end_of(b, id);
  EXPECT_EQ(sent.status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(got.status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(got.bytes_done, data.size());
  EXPECT_EQ(got.files_done, 1u);
  EXPECT_EQ(sent.bytes_done, data.size());
  EXPECT_EQ(got.dest_dir, dest.path().string());
  EXPECT_EQ(got.direction, Direction::receive);
  EXPECT_EQ(got.peer, peer_str(a.key()));
  EXPECT_EQ(read_file(dest / "photo.jpg"), data);
  EXPECT_EQ(test::mtime_of(dest / "photo.jpg"), 1'650'000'000);
  EXPECT_FALSE(fs::exists(dest / ".zolva-partial"));  // the record went with the completion

  // The acceptance was reported, after it was written.
  auto offer = run(b.wait_for(test::offer_event()));
  ASSERT_TRUE(offer);
  const auto& o = std::get<Event::IncomingOffer>(*offer);
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.root_name, "photo.jpg");
  EXPECT_EQ(o.total_files, 1u);
  EXPECT_FALSE(o.reject_reason);
  const auto offers = b.auth->offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].id, id);
  EXPECT_EQ(offers[0].total_bytes, data.size());
  EXPECT_FALSE(offers[0].text);
}

TEST_F(NodeTest, FoldersWithNestedEmptyAndOddlyNamedEntries) {
  auto& a = make();
  auto& b = make();
  b.auth->accept_into(dest.path());
  const fs::path trip = src / "Trip 2024 – Åland";
  write_file(trip / "a.jpg", pattern(5000, 2));
  write_file(trip / "sub dir/b c.jpg", pattern(70000, 3));
  write_file(trip / "sub dir/deeper/日本語 ファイル.txt", "こんにちは");
  write_file(trip / "zero", "");
  write_file(trip / "sub dir/also zero", "");
  fs::create_directories(trip / "empty");
  fs::create_directories(trip / "sub dir/empty too");
  write_file(src / "loose file.bin", pattern(1, 4));
  write_file(src / "empty.txt", "");

  const auto id = send(a, b, {trip, src / "loose file.bin", src / "empty.txt"});
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(end_of(b, id).root_name, "3 items");

  auto want = tree_files(src.path());
  EXPECT_EQ(tree_files(dest.path()), want);  // every byte of every file
  EXPECT_EQ(tree_dirs(dest.path()), tree_dirs(src.path()));
}

TEST_F(NodeTest, TopLevelNamesThatExistAreStoredBesideThem) {
  auto& a = make();
  auto& b = make();
  b.auth->accept_into(dest.path());
  write_file(dest / "photos/old.jpg", "old");
  write_file(dest / "a", "old a");
  write_file(src / "photos/new.jpg", "new");
  write_file(src / "a", "new a");
  write_file(src / "a (2)", "new a2");

  const auto id = send(a, b, {src / "photos", src / "a", src / "a (2)"});
  EXPECT_EQ(end_of(b, id).status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(test::read_text(dest / "photos/old.jpg"), "old");
  EXPECT_EQ(test::read_text(dest / "photos (2)/new.jpg"), "new");
  EXPECT_EQ(test::read_text(dest / "a"), "old a");
  EXPECT_EQ(test::read_text(dest / "a (3)"), "new a");
  EXPECT_EQ(test::read_text(dest / "a (2)"), "new a2");
}

TEST_F(NodeTest, TwoThousandSmallFiles) {
  auto& a = make();
  auto& b = make();
  b.auth->accept_into(dest.path());
  for (int i = 0; i < 2000; ++i) {
    write_file(src / ("many/d" + std::to_string(i % 17) + "/f" + std::to_string(i)), pattern(i % 700, i));
  }
  const auto id = send(a, b, {src / "many"});
  const auto got = end_of(b, id);
  EXPECT_EQ(got.status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(got.files_done, 2000u);
  EXPECT_EQ(tree_files(dest.path()), tree_files(src.path()));
}

TEST_F(NodeTest, TheSameFilesGiveTheSameIdAndOneSessionAtATime) {
  auto& a = make();
  auto& b = make();
  b.auth->hold();
  write_file(src / "x", "one");
  write_file(src / "y", "two");
  const auto first = send(a, b, {src / "x", src / "y"});
  ASSERT_TRUE(held(b, 1));
  const auto second = send(a, b, {src / "x", src / "y"});
  EXPECT_EQ(first, second);
  EXPECT_EQ(a.node->transfers().size(), 1u);

  b.auth->decide(Decision::Accept{dest.path()});
  EXPECT_EQ(end_of(a, first).status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(b.auth->offers().size(), 1u);  // one session only

  // After the end the same files start a new transfer under the same id.
  b.auth->accept_into(dest.path());
  const auto third = send(a, b, {src / "x", src / "y"});
  EXPECT_EQ(third, first);
  EXPECT_EQ(end_of(a, third).status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(b.auth->offers().size(), 2u);

  // Another modification time is another transfer.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "x").c_str(), times, 0), 0);
  b.auth->reject_with(RejectReason::Declined{});
  const auto fourth = send(a, b, {src / "x", src / "y"});
  EXPECT_NE(fourth, first);
}

TEST_F(NodeTest, TableOperations) {
  auto& a = make();
  auto& b = make();
  b.auth->hold();
  write_file(src / "x", "x");
  const auto waiting = send(a, b, {src / "x"});
  ASSERT_TRUE(held(b, 1));
  b.auth->reject_with(RejectReason::Declined{});
  write_file(src / "done", "d");
  const auto finished = send(a, b, {src / "done"});
  EXPECT_EQ(end_of(a, finished).status, TransferStatus{TransferStatus::Failed{"declined"}});

  EXPECT_EQ(a.node->wake_peer(b.key()), 1u);  // the waiting one, not the failed one
  EXPECT_EQ(a.node->wake_peer_hex(peer_str(b.key())), 1u);
  EXPECT_EQ(a.node->wake_peer_hex("not a key"), 0u);
  EXPECT_FALSE(a.node->cancel(TransferId{}));

  a.node->forget_finished();
  auto left = a.node->transfers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, test::id_text(waiting));

  EXPECT_TRUE(a.node->cancel(waiting));
  EXPECT_EQ(end_of(a, waiting).status, TransferStatus{TransferStatus::Cancelled{}});
}

TEST_F(NodeTest, RefusalsEndTheTransferWithTheirReason) {
  auto& a = make();
  auto& b = make();
  write_file(src / "f", "data");
  struct Case {
    RejectReason reason;
    std::string status;
  } cases[] = {
      {RejectReason::NotAuthorized{}, "peer rejected the transfer: not authorized"},
      {RejectReason::QuotaExceeded{}, "peer rejected the transfer: quota exceeded"},
      {RejectReason::TooLarge{}, "peer rejected the transfer: transfer too large"},
      {RejectReason::Declined{}, "declined"},
      {RejectReason::Other{"x"}, "peer rejected the transfer: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    b.auth->reject_with(c.reason);
    a.node->forget_finished();
    const auto id = send(a, b, {src / "f"});
    EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Failed{c.status}});
    auto offer = run(b.wait_for(test::offer_event()));
    ASSERT_TRUE(offer);
    EXPECT_FALSE(std::get<Event::IncomingOffer>(*offer).accepted);
    EXPECT_EQ(std::get<Event::IncomingOffer>(*offer).reject_reason, c.reason);
  }
  EXPECT_TRUE(b.node->transfers().empty());  // a refused offer leaves nothing in the table
  EXPECT_FALSE(fs::exists(dest / "f"));
}

TEST_F(NodeTest, BusyRefusalsAreRetriedUntilTheLimit) {
  auto t = test::fast_timings();
  t.backoff = {1ms, 1h, 1h, 1h};  // a busy refusal always waits the first step
  auto& a = make(t);
  auto& b = make();
  write_file(src / "f", "data");

  // Three busy answers, then acceptance: the transfer gets through.
  b.auth->busy_first(3);
  b.auth->accept_into(dest.path());
  const auto id = send(a, b, {src / "f"});
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Completed{}});
  EXPECT_EQ(b.auth->offers().size(), 4u);

  // Busy for good: the 121st refusal ends it.
  b.auth->reject_with(RejectReason::Busy{});
  write_file(src / "g", "other");
  const auto busy = send(a, b, {src / "g"});
  EXPECT_EQ(end_of(a, busy).status, TransferStatus{TransferStatus::Failed{"peer stayed busy"}});
  EXPECT_EQ(b.auth->offers().size(), 4u + 121u);
}

TEST_F(NodeTest, WakePeerEndsABackOff) {
  auto t = test::fast_timings();
  t.backoff = {1h, 1h, 1h, 1h};
  auto& a = make(t);
  auto& b = make();
  b.auth->busy_first(1);
  b.auth->accept_into(dest.path());
  write_file(src / "f", "data");
  const auto id = send(a, b, {src / "f"});
  ASSERT_TRUE(wait_listed(a, id, [](const TransferSnapshot& s) {
    return s.status == TransferStatus{TransferStatus::WaitingForPeer{"peer busy; reconnecting"}};
  }));
  EXPECT_EQ(a.node->wake_peer(b.key()), 1u);
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Completed{}});
}

TEST_F(NodeTest, PendingThenAcceptAndCancelWhileTheReceiverDecides) {
  auto& a = make();
  auto& b = make();
  b.auth->hold();
  write_file(src / "f", pattern(1000, 5));
  const auto id = send(a, b, {src / "f"});
  ASSERT_TRUE(held(b, 1));
  ASSERT_TRUE(wait_listed(a, id, [](const TransferSnapshot& s) {
    return s.status == TransferStatus{TransferStatus::WaitingForPeer{"waiting for acceptance"}};
  }));
  EXPECT_TRUE(b.node->transfers().empty());  // nothing before the decision
  b.auth->decide(Decision::Accept{dest.path()});
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Completed{}});

  // Cancelled while the receiver is still deciding: at once, without its answer.
  write_file(src / "g", "g");
  const auto second = send(a, b, {src / "g"});
  ASSERT_TRUE(held(b, 1));
  ASSERT_TRUE(wait_listed(a, second, [](const TransferSnapshot& s) {
    return s.status == TransferStatus{TransferStatus::WaitingForPeer{"waiting for acceptance"}};
  }));
  ASSERT_TRUE(a.node->cancel(second));
  EXPECT_EQ(end_of(a, second).status, TransferStatus{TransferStatus::Cancelled{}});
  // The receiver drops the undecided offer quietly: no event, no state.
  for (int i = 0; i < 500 && b.auth->held() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.auth->held(), 0u);
  EXPECT_FALSE(listed(b, second));
  auto offer = run(b.wait_for(test::offer_event(), 200ms));
  ASSERT_TRUE(offer);  // the first transfer's acceptance only
  EXPECT_EQ(std::get<Event::IncomingOffer>(*offer).id, test::id_text(id));
  EXPECT_FALSE(run(b.wait_for(test::offer_event(), 200ms)));
}

TEST_F(NodeTest, CancelDuringABackOffEndsAtOnce) {
  auto t = test::fast_timings();
  t.backoff = {1h, 1h, 1h, 1h};
  auto& a = make(t);
  auto& b = make();
  b.auth->busy_first(1);
  write_file(src / "f", "x");
  const auto id = send(a, b, {src / "f"});
  ASSERT_TRUE(wait_listed(a, id, [](const TransferSnapshot& s) {
    return std::holds_alternative<TransferStatus::WaitingForPeer>(s.status);
  }));
  ASSERT_TRUE(a.node->cancel(id));
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Cancelled{}});
}

TEST_F(NodeTest, SenderCancelMidFileLeavesTheReceiverWaitingUntilItGivesUp) {
  auto t = test::fast_timings();
  t.reconnect_wait = 300ms;
  auto& a = make();
  auto& b = make(t);
  b.auth->accept_into(dest.path());
  write_file(src / "big", pattern(200 * 1024 * 1024, 6));
  const auto id = send(a, b, {src / "big"});
  ASSERT_TRUE(wait_listed(b, id, [](const TransferSnapshot& s) { return s.bytes_done > 8 * 1024 * 1024; }));
  ASSERT_TRUE(a.node->cancel(id));
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Cancelled{}});

  auto waiting = run(b.wait_for([&](const Event& e) {
    auto* p = std::get_if<Event::TransferProgress>(&e);
    return p && p->snapshot.id == test::id_text(id) &&
           std::holds_alternative<TransferStatus::WaitingForPeer>(p->snapshot.status);
  }));
  ASSERT_TRUE(waiting);
  const auto& reason = *snapshot_of(*waiting).status.reason();
  EXPECT_TRUE(reason.starts_with("connection closed: ")) << reason;
  EXPECT_TRUE(reason.ends_with("; waiting for sender to reconnect")) << reason;
  EXPECT_EQ(end_of(b, id).status, TransferStatus{TransferStatus::Failed{"sender did not come back"}});
  // What arrived stays for a later resume, with its record.
  EXPECT_GT(fs::file_size(dest / "big"), 0u);
  EXPECT_TRUE(fs::exists(dest / ".zolva-partial" / (util::hex16(id) + ".json")));
}

TEST_F(NodeTest, ReceiverCancelMidFileEndsBothSides) {
  auto& a = make();
  auto& b = make();
  b.auth->accept_into(dest.path());
  write_file(src / "big", pattern(200 * 1024 * 1024, 7));
  const auto id = send(a, b, {src / "big"});
  ASSERT_TRUE(wait_listed(b, id, [](const TransferSnapshot& s) { return s.bytes_done > 8 * 1024 * 1024; }));
  ASSERT_TRUE(b.node->cancel(id));
  EXPECT_EQ(end_of(b, id).status, TransferStatus{TransferStatus::Cancelled{}});
  // The sender does not start the transfer again behind the receiver's back.
  EXPECT_EQ(end_of(a, id).status, TransferStatus{TransferStatus::Cancelled{}});
  EXPECT_EQ(b.auth->offers().size(), 1u);
}

}  // namespace
}  // namespace zolva::core
