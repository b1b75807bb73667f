/*
 * Pins the exact text that ids, statuses, snapshots and events turn into, and how events pass
 * through a channel with limited room. The sample builders at the top feed most cases: one makes a
 * snapshot, another spells its JSON keys without the outer braces, so that bare snapshots,
 * extended objects and tagged events can be compared against the same text. Most JSON is compared
 * whole, which makes key order and spacing part of what is checked. The last two tests step an
 * io_context by hand: poll() shows a sender still waiting, then restart() and run() let it finish.
 */
#include "zolva/core/events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zolva::core {
namespace {

// Bytes 0x00..0x0f and 0xe0..0xff: every digit position and both cases of nibble show up.
constexpr TransferId kId = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// Spells kId by hand, two digits a byte with the leading zero kept, so 16 bytes give 32
// characters. Change both together.
constexpr const char* kIdHex = "000102030405060708090a0b0c0d0e0f";

// Counts up from 0xe0, so the 32nd byte is 0xe0 + 31 = 0xff and nothing wraps. kPeerHex spells the
// same bytes and has to follow any change here.
PeerKey peer_key() {
  PeerKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xe0 + i);
  return k;
}
constexpr const char* kPeerHex =
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// A reason carrying everything that needs escaping: a double quote, a backslash, a line feed and
// another control character.
const std::string kNastyReason = "say \"hi\" \\ ok\nnext\x01";

// The numbers all differ from one another, so two fields swapped by the writer show up in a
// comparison. sample_snapshot_keys() repeats these values as text and must be edited along with
// them.
TransferSnapshot sample_snapshot() {
  TransferSnapshot s;
  s.id = id_str(kId);
  s.direction = Direction::receive;
  s.peer = peer_str(peer_key());
  s.root_name = "Fotos März";
  // This is 2^64 - 1, the largest value the type holds. A writer that went through a signed
  // integer or a double would print something else.
  s.total_bytes = 18446744073709551615ull;
  s.total_files = 3;
  s.bytes_done = 400;
  s.files_done = 1;
  s.relayed_bytes = 100;
  s.path = PathKind::relay;
  s.speed_bps = 2500;
  s.status = TransferStatus::Active{};
  s.started_at = 1700000000;
  s.dest_dir = "/home/u/Downloads";
  return s;
}

// The braces are left to the caller, which lets a test put other keys before or after these ones,
// as the tagged events and the appended-keys test do.
std::string sample_snapshot_keys() {
  return std::string(R"("id":")") + kIdHex + R"(","direction":"receive","peer":")" + kPeerHex +
         R"(","root_name":"Fotos März","total_bytes":18446744073709551615,"total_files":3,)"
         R"("bytes_done":400,"files_done":1,"relayed_bytes":100,"path":"relay","speed_bps":2500,)"
         R"("status":{"state":"active"},"started_at":1700000000,"dest_dir":"/home/u/Downloads")";
}

// Bytes below 0x10 are the telling ones: 0x05 has to come out as "05", since a dropped zero would
// shift the rest of the text.
TEST(Ids, AreLowerCaseHexOfEveryByte) {
  EXPECT_EQ(id_str(kId), kIdHex);
  EXPECT_EQ(peer_str(peer_key()), kPeerHex);
}

TEST(Direction, JsonTexts) {
  EXPECT_EQ(to_string(Direction::send), "send");
  EXPECT_EQ(to_string(Direction::receive), "receive");
}

// Reading a stored byte has no failure result. 4 and 255 are the first and last bytes without a
// kind of their own, and both fall back to the kind that 0 has.
TEST(PathKind, StoredBytesAboveThreeReadAsUnknown) {
  struct Case {
    std::uint8_t byte;
    PathKind kind;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {0, PathKind::unknown, "unknown"}, {1, PathKind::lan, "lan"},
      {2, PathKind::direct, "direct"},   {3, PathKind::relay, "relay"},
      {4, PathKind::unknown, "unknown"}, {255, PathKind::unknown, "unknown"},
  };
  for (const auto& c : cases) {
    // Without the cast the byte would be printed as a character, and most of these values have no
    // visible one.
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(path_kind_from_byte(c.byte), c.kind);
    EXPECT_EQ(to_string(path_kind_from_byte(c.byte)), c.text);
  }
}

// Checks three views of one status side by side: the JSON, the debug text, and whether the
// transfer is over. Completed, failed and cancelled are terminal; waiting for the peer is not,
// although it carries a reason just as a failure does.
TEST(TransferStatus, JsonDebugTextAndTerminal) {
  struct Case {
    TransferStatus status;
    std::string json;
    std::string debug;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {TransferStatus::Preparing{}, R"({"state":"preparing"})", "Preparing", false},
      {TransferStatus::Connecting{}, R"({"state":"connecting"})", "Connecting", false},
      {TransferStatus::WaitingForPeer{"waiting for acceptance"},
       R"({"state":"waiting_for_peer","reason":"waiting for acceptance"})",
       R"(WaitingForPeer { reason: "waiting for acceptance" })", false},
      {TransferStatus::Active{}, R"({"state":"active"})", "Active", false},
      {TransferStatus::Completed{}, R"({"state":"completed"})", "Completed", true},
      {TransferStatus::Failed{"disk full"}, R"({"state":"failed","reason":"disk full"})",
       R"(Failed { reason: "disk full" })", true},
      {TransferStatus::Cancelled{}, R"({"state":"cancelled"})", "Cancelled", true},
      // Escaping is the same in both forms for quotes and backslashes; control characters take
      // each form's own escape.
      {TransferStatus::Failed{kNastyReason},
       R"({"state":"failed","reason":"say \"hi\" \\ ok\nnext\u0001"})",
       R"(Failed { reason: "say \"hi\" \\ ok\nnext\u{1}" })", true},
      {TransferStatus::WaitingForPeer{""}, R"({"state":"waiting_for_peer","reason":""})",
       R"(WaitingForPeer { reason: "" })", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    // The ordered flavour keeps keys as inserted. Plain nlohmann::json sorts them, which would put
    // "reason" ahead of "state" and break the expected text.
    EXPECT_EQ(to_json_string(nlohmann::ordered_json(c.status)), c.json);
    EXPECT_EQ(debug_text(c.status), c.debug);
    EXPECT_EQ(c.status.is_terminal(), c.terminal);
  }
}

TEST(TransferStatus, DefaultIsPreparing) {
  EXPECT_EQ(TransferStatus{}, TransferStatus(TransferStatus::Preparing{}));
}

TEST(TransferStatus, DebugTextEscapesEveryControlCharacter) {
  struct Case {
    std::string reason;
    std::string quoted;
  };
  // Escaping works on decoded characters, not bytes: C2 85 is the single control character U+0085
  // and gives one escape. The NUL case passes its length, 3 + 1 + 3 = 7, because a string built
  // from the bare literal would end at "nul".
  const std::vector<Case> cases = {
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"next-line\xc2\x85", R"("next-line\u{85}")"},
      // Printable non-ASCII text and single quotes pass through untouched.
      {"März 'x' — ok", R"("März 'x' — ok")"},
      // A byte that is not UTF-8 becomes U+FFFD rather than leaking into the key raw.
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_text(TransferStatus::Failed{c.reason}), "Failed { reason: " + c.quoted + " }");
  }
}

TEST(Snapshot, JsonKeysInOrderCompact) {
  EXPECT_EQ(to_json_string(sample_snapshot()), "{" + sample_snapshot_keys() + "}");
}

// A missing destination still writes its key, with null as the value, so the set of keys does not
// depend on the direction of the transfer.
TEST(Snapshot, AbsentDestinationIsNullAndReasonIsEscaped) {
  TransferSnapshot s = sample_snapshot();
  s.direction = Direction::send;
  s.path = PathKind::unknown;
  s.status = TransferStatus::Failed{kNastyReason};
  s.speed_bps = 0;
  s.dest_dir.reset();
  const std::string json = to_json_string(s);
  EXPECT_NE(json.find(R"("direction":"send")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("path":"unknown")"), std::string::npos) << json;
  // Comparing the end of the text also proves that dest_dir stays the last key and that the
  // closing brace follows it directly.
  const std::string tail =
      R"("speed_bps":0,"status":{"state":"failed","reason":"say \"hi\" \\ ok\nnext\u0001"},)"
      R"("started_at":1700000000,"dest_dir":null})";
  // This has to stop the test: with a shorter text the unsigned subtraction below would wrap, and
  // substr would throw out_of_range.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
}

// Names and reasons can hold arbitrary bytes, and the dump() of nlohmann::json throws on invalid
// UTF-8 unless told otherwise. The replacement therefore has to happen while the tree is built,
// which the final plain dump() confirms.
TEST(Snapshot, InvalidUtf8IsReplacedNotThrown) {
  TransferSnapshot s = sample_snapshot();
  // The literal is split because a hex escape takes in as many hex digits as follow, so the b
  // would become part of it. The two bad bytes are replaced one by one, giving two U+FFFD.
  s.root_name = "a\xff\xfe" "b";
  s.dest_dir = "/tmp/\xc3";
  s.status = TransferStatus::Failed{"x\x80y"};
  std::string json;
  ASSERT_NO_THROW(json = to_json_string(s));
  EXPECT_NE(json.find("\"root_name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"dest_dir\":\"/tmp/\xEF\xBF\xBD\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"reason\":\"x\xEF\xBF\xBDy\""), std::string::npos) << json;
  // The tree itself holds only valid text, so a writer that does not replace cannot throw either.
  EXPECT_NO_THROW((void)nlohmann::ordered_json(s).dump());
}

// The fields go straight into the object passed in, not into a nested one, and keys already there
// keep their place. That lets a caller add its own keys on both sides.
TEST(Snapshot, AppendedKeysFollowExistingOnes) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["first"] = 1;
  append_snapshot_fields(o, sample_snapshot());
  o["peer_name"] = "You";
  EXPECT_EQ(to_json_string(o),
            R"({"first":1,)" + sample_snapshot_keys() + R"(,"peer_name":"You"})");
}

// The "type" key comes first in each variant. Events that carry a snapshot lay its keys out beside
// "type", whereas an address change keeps its value nested under "addr".
TEST(Event, JsonOfEveryVariant) {
  nlohmann::ordered_json addr = nlohmann::ordered_json::object();
  addr["node_id"] = kPeerHex;
  addr["addrs"] = nlohmann::ordered_json::array({"relay:https://r.example/", "ip:127.0.0.1:4433"});

  TransferSnapshot failed = sample_snapshot();
  failed.status = TransferStatus::Failed{kNastyReason};
  failed.speed_bps = 0;
  // Written out in full because two values in the middle differ from the shared sample: speed_bps
  // is 0 and the status carries a reason.
  const std::string failed_keys = std::string(R"("id":")") + kIdHex +
                                  R"(","direction":"receive","peer":")" + kPeerHex +
                                  R"(","root_name":"Fotos März","total_bytes":18446744073709551615,)"
                                  R"("total_files":3,"bytes_done":400,"files_done":1,)"
                                  R"("relayed_bytes":100,"path":"relay","speed_bps":0,)"
                                  R"("status":{"state":"failed","reason":"say \"hi\" \\ ok\nnext\u0001"},)"
                                  R"("started_at":1700000000,"dest_dir":"/home/u/Downloads")";

  struct Case {
    Event event;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Event::AddrChanged{addr},
       std::string(R"({"type":"addr_changed","addr":{"node_id":")") + kPeerHex +
           R"(","addrs":["relay:https://r.example/","ip:127.0.0.1:4433"]}})"},
      {Event::IncomingOffer{id_str(kId), peer_str(peer_key()), "Fotos März", 1234, 2, true,
                            std::nullopt},
       std::string(R"({"type":"incoming_offer","id":")") + kIdHex + R"(","peer":")" + kPeerHex +
           R"(","root_name":"Fotos März","total_bytes":1234,"total_files":2,"accepted":true,)"
           R"("reject_reason":null})"},
      {Event::TransferProgress{sample_snapshot()},
       R"({"type":"transfer_progress",)" + sample_snapshot_keys() + "}"},
      {Event::TransferCompleted{sample_snapshot()},
       R"({"type":"transfer_completed",)" + sample_snapshot_keys() + "}"},
      {Event::TransferFailed{failed}, R"({"type":"transfer_failed",)" + failed_keys + "}"},
      {Event::Log{"debug", "connect attempt 3 failed: \"timed out\""},
       R"({"type":"log","level":"debug","message":"connect attempt 3 failed: \"timed out\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.type());
    EXPECT_EQ(to_json_string(c.event), c.json);
  }
}

// Plain reasons are written as a JSON string, while Other becomes an object with one key that
// holds its text. A reader has to accept both shapes, and also null, which an accepted offer
// carries.
TEST(Event, RefusedOfferCarriesTheReasonJson) {
  struct Case {
    RejectReason reason;
    std::string json;
  };
  const std::vector<Case> cases = {
      {RejectReason::NotAuthorized{}, R"("not_authorized")"},
      {RejectReason::QuotaExceeded{}, R"("quota_exceeded")"},
      {RejectReason::TooLarge{}, R"("too_large")"},
      {RejectReason::Declined{}, R"("declined")"},
      {RejectReason::Busy{}, R"("busy")"},
      {RejectReason::Other{"no \"room\"\\here"}, R"({"other":"no \"room\"\\here"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Event ev = Event::IncomingOffer{id_str(kId), peer_str(peer_key()), "a", 5, 1, false,
                                          c.reason};
    EXPECT_EQ(to_json_string(ev), std::string(R"({"type":"incoming_offer","id":")") + kIdHex +
                                      R"(","peer":")" + kPeerHex +
                                      R"(","root_name":"a","total_bytes":5,"total_files":1,)"
                                      R"("accepted":false,"reject_reason":)" +
                                      c.json + "}");
  }
}

TEST(Event, InvalidUtf8InAnyTextIsReplaced) {
  nlohmann::ordered_json addr = nlohmann::ordered_json::object();
  addr["relay"] = "https://r\xff/";  // an already-encoded address may hold anything
  // The expected text is searched for with its quotes, so stray bytes next to the replacement
  // would fail the match. In the log case E2 82 is the start of one three-byte character and gives
  // a single U+FFFD, unlike two unrelated bad bytes.
  const std::vector<std::pair<Event, std::string>> cases = {
      {Event::AddrChanged{addr}, "\"https://r\xEF\xBF\xBD/\""},
      {Event::Log{"debug", "bad \xe2\x82 end"}, "\"bad \xEF\xBF\xBD end\""},
      {Event::IncomingOffer{id_str(kId), peer_str(peer_key()), "\xc0" "x", 0, 0, true,
                            std::nullopt},
       "\"\xEF\xBF\xBDx\""},
  };
  for (const auto& [ev, expected] : cases) {
    SCOPED_TRACE(ev.type());
    std::string json;
    ASSERT_NO_THROW(json = to_json_string(ev));
    EXPECT_NE(json.find(expected), std::string::npos) << json;
  }
}

// --- Sending the two ways ---------------------------------------------------------------------

TEST(Emit, FullChannelDropsProgressAndLogButCompletionWaits) {
  boost::asio::io_context io;
  // The capacity equals the number of fillers sent below, so the channel is exactly full
  // afterwards. Change both numbers together, along with the counts checked at the end.
  auto [tx, rx] = base::make_channel<Event>(512);
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(emit_lossy(tx, Event::Log{"debug", "filler " + std::to_string(i)}));
  }

  // A lossy send does not wait: on a full channel it returns false at once and the event is gone.
  EXPECT_FALSE(emit_lossy(tx, Event::TransferProgress{sample_snapshot()}));
  EXPECT_FALSE(emit_lossy(tx, Event::Log{"debug", "lost"}));

  // Empty means that the coroutine is still suspended in emit(); once it resumes, the value is
  // what emit() returned.
  std::optional<bool> completion_sent;
  // The coroutine captures by reference, so the channel ends and the result have to stay alive for
  // as long as it can run.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Built outside the co_await expression: g++ 12 may destroy such temporaries twice.
        Event completion = Event::TransferCompleted{sample_snapshot()};
        completion_sent = co_await emit(tx, std::move(completion));
      },
      boost::asio::detached);
  // poll() runs what is ready and returns, where run() could block on the send that has no room
  // yet.
  io.poll();
  EXPECT_FALSE(completion_sent.has_value()) << "a completion must wait for room, not be dropped";

  // Taking one event makes room; the waiting completion goes in behind the fillers.
  std::optional<Event> first;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { first = co_await rx.receive(); },
      boost::asio::detached);
  // An io_context that ran out of work counts as stopped, and run() would return at once.
  // restart() clears that state.
  io.restart();
  io.run();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Event(Event::Log{"debug", "filler 0"}));
  ASSERT_TRUE(completion_sent.has_value());
  EXPECT_TRUE(*completion_sent);

  // Drain: the 511 remaining fillers, then the completion; the lost events never appear.
  std::vector<Event> rest;
  while (auto ev = rx.try_receive()) rest.push_back(std::move(*ev));
  // Filler 0 was taken above, so fillers 1 to 511 fill positions 0 to 510 and the completion sits
  // at 511.
  ASSERT_EQ(rest.size(), 512u);
  EXPECT_EQ(rest[510], Event(Event::Log{"debug", "filler 511"}));
  EXPECT_EQ(rest.back(), Event(Event::TransferCompleted{sample_snapshot()}));
}

TEST(Emit, WaitingSendReportsAClosedChannel) {
  boost::asio::io_context io;
  // With room for one event, the single lossy send below is enough to make the next sender wait.
  auto [tx, rx] = base::make_channel<Event>(1);
  ASSERT_TRUE(emit_lossy(tx, Event::Log{"info", "one"}));
  std::optional<bool> sent;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        Event failed = Event::TransferFailed{sample_snapshot()};
        sent = co_await emit(tx, std::move(failed));
      },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(sent.has_value());
  // Closing from the receiving side must wake the suspended sender with false; otherwise its
  // coroutine would wait for room that no longer comes.
  rx.close();
  io.restart();
  io.run();
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
  EXPECT_FALSE(emit_lossy(tx, Event::Log{"info", "after close"}));
}

}  // namespace
}  // namespace zolva::core
