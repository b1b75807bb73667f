// The engine's policy and records with a recording shell and a known cache: the state record's
// JSON byte for byte, size and tray texts, the approval guard, calls back into the engine from
// inside an emission, the event pump's notifications, reports and emissions.
#include <gtest/gtest.h>

#include "support/offline.hpp"
#include "zolva/base/log.hpp"
#include "zolva/core/util.hpp"
#include "zolva/desktop/tray.hpp"

namespace zolva::desktop::test {
namespace {

using core::TransferSnapshot;
using core::TransferStatus;
using nlohmann::ordered_json;

// The letters must be hex digits, because start_decide turns these strings into peer keys with
// from_hex_into.
const std::string kBob(64, 'b');
const std::string kCarol(64, 'c');
const std::string kOwn(64, 'd');

TEST(SizeText, UnitsOf1024WithTwoDecimalsOnlyForFractions) {
  // The unit is picked before rounding, so 1048575 bytes, one short of 1 MiB, is 1023.999 KiB and
  // prints as 1024.00 KiB instead of moving up a unit. Whole values lose their decimals:
  // UINT64_MAX as a double rounds to 2^64, which is exactly 16 EiB.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1 KiB"},
               {1536, "1.50 KiB"},   {2048, "2 KiB"},           {1572864, "1.50 MiB"},
               {1048575, "1024.00 KiB"}, {1ull << 40, "1 TiB"}, {UINT64_MAX, "16 EiB"}};
  // The streamed byte count names the failing row, since the texts alone do not show which input
  // produced them.
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// Sets just the three fields the tray text depends on here; the status defaults to Active, so a
// call without one gives a transfer that counts as running.
TransferSnapshot snap(core::Direction dir, std::uint64_t speed, TransferStatus st = TransferStatus::Active{}) {
  TransferSnapshot s;
  s.direction = dir;
  s.speed_bps = speed;
  s.status = std::move(st);
  return s;
}

TEST(TrayText, CountsUnfinishedTransfersAndSumsSpeedsPerDirection) {
  using core::Direction;
  EXPECT_EQ(tray_text({}).text, "Zolva \u00b7 idle");
  // A finished transfer is left out even when its last measured speed is not zero: neither the
  // count nor the 5 B/s shows up.
  EXPECT_EQ(tray_text({snap(Direction::send, 5, TransferStatus::Completed{})}).text, "Zolva \u00b7 idle");
  // The two directions are summed separately: 1572864 / 1048576 gives 1.50 MiB/s up, and 524288 /
  // 1024 gives 512 KiB/s down.
  auto two = tray_text({snap(Direction::send, 1572864), snap(Direction::receive, 524288)});
  EXPECT_EQ(two.text, "Zolva \u00b7 2 active \u00b7 \u2191 1.50 MiB/s  \u2193 512 KiB/s");
  EXPECT_TRUE(two.active);
  // Waiting for the peer still counts as active. With no speed in either direction there is
  // nothing to print after the count, so the text falls back to the number of transfers.
  EXPECT_EQ(tray_text({snap(Direction::receive, 0, TransferStatus::WaitingForPeer{"x"})}).text,
            "Zolva \u00b7 1 active \u00b7 1 transfer");
  // A direction whose sum is zero is dropped together with its arrow: sending is 1536 + 0,
  // receiving is 0, so just the up arrow remains while all three transfers are counted.
  EXPECT_EQ(tray_text({snap(Direction::send, 1536), snap(Direction::send, 0), snap(Direction::receive, 0)}).text,
            "Zolva \u00b7 3 active \u00b7 \u2191 1.50 KiB/s");
}

TEST(TrayIcons, AreRgbaPngsOf44By44) {
  for (auto png : {tray_icon_idle_png(), tray_icon_active_png()}) {
    // 33 bytes are the 8-byte PNG signature plus the whole IHDR chunk (4 length, 4 type, 13 data,
    // 4 checksum). Checking this first keeps the fixed offsets below within the buffer.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // PNG stores integers with the high byte first. The IHDR data starts at offset 16, with the
    // width there and the height at 20.
    auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
    EXPECT_EQ(be32(16), 44);
    EXPECT_EQ(be32(20), 44);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
  }
  // The tray test recognises an icon by its byte count alone, so the two images must differ in
  // size for that to tell them apart.
  EXPECT_NE(tray_icon_idle_png().size(), tray_icon_active_png().size());
}

// The front end reads this record by key, and the comparison is on text, so a renamed, added or
// reordered key fails here.
TEST(UiTransferJson, SnapshotKeysInOrderThenTheNames) {
  UiTransfer t;
  t.snapshot.id = std::string(32, 'a');
  t.snapshot.direction = core::Direction::receive;
  t.snapshot.peer = kBob;
  t.snapshot.root_name = "photos";
  t.snapshot.total_bytes = 10;
  t.snapshot.total_files = 2;
  t.snapshot.bytes_done = 4;
  t.snapshot.files_done = 1;
  t.snapshot.relayed_bytes = 3;
  t.snapshot.path = core::PathKind::relay;
  t.snapshot.speed_bps = 7;
  // The quotes in the reason check that free text is escaped; in the output the status becomes an
  // object with the state name and, for a failure, the reason beside it.
  t.snapshot.status = TransferStatus::Failed{"disk \"full\""};
  t.snapshot.started_at = 1700000000;
  t.snapshot.dest_dir = "/d";
  t.peer_name = "Bob";
  t.peer_device = "laptop";
  // The two names follow the snapshot's keys in the same flat object rather than wrapping the
  // snapshot in one of its own.
  EXPECT_EQ(to_json_string(std::vector<UiTransfer>{t}),
            "[{\"id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"direction\":\"receive\",\"peer\":\"" + kBob +
                "\",\"root_name\":\"photos\",\"total_bytes\":10,\"total_files\":2,\"bytes_done\":4,"
                "\"files_done\":1,\"relayed_bytes\":3,\"path\":\"relay\",\"speed_bps\":7,"
                "\"status\":{\"state\":\"failed\",\"reason\":\"disk \\\"full\\\"\"},\"started_at\":1700000000,"
                "\"dest_dir\":\"/d\",\"peer_name\":\"Bob\",\"peer_device\":\"laptop\"}]");
}

TEST(UiStateJson, FixedInputGivesTheRecordByteForByte) {
  // Settings and cache both feed the record: the folder and auto_accept values of Bob come from
  // here by his user id u2, while his name and devices come from the cache filled below.
  ordered_json settings = {{"api_base", "http://dir.test"},
                           {"token", "secret-token"},
                           {"user", {{"id", "u1"}, {"email", "ann@example.org"}, {"name", "Ann"}, {"is_admin", false}}},
                           {"device_id", kOwn},
                           {"device_name", "desk"},
                           {"download_dir", "/home/ann/Zolva"},
                           {"contact_folders", {{"u2", "/data/bob"}}},
                           {"auto_accept", {"u2"}},
                           {"relays", {"https://r1.test/"}}};
  Offline o(settings);
  o.engine->update_cache([](Cache& c) {
    core::directory::MeResponse me;
    me.user = {"u1", "ann@example.org", "Ann", false};
    me.device_id = kOwn;
    // This id equals device_id in the settings, which is what makes the first device is_current.
    // The laptop keeps an unset last_seen, so the record shows null for it.
    auto own = device(kOwn, "desk", true);
    own.last_seen = 1700000001;
    me.devices = {own, device(std::string(64, 'e'), "laptop")};
    me.limits.max_devices = 5;
    me.usage.month = "2026-12";
    c.me = me;
    // Contacts are sorted into lists by their exact status text. Dan's "Accepted" with a capital
    // letter matches none of them, so he must be absent from the expected record. Bob has a device
    // online, which makes the contact itself online.
    c.contacts = {contact("u2", "Bob", "accepted", {device(kBob, "bob-pc", true)}),
                  contact("u3", "Carol", "pending_in"), contact("u4", "Dan", "Accepted"),
                  contact("u5", "Eve", "blocked", {device(kCarol, "eve-pc")})};
    // Index 1 is Carol, so her request carries a note while the other contacts show null.
    c.contacts[1].note = "hi";
    c.relay_blocked = true;
    c.directory_online = true;
  });
  // The endpoint id is not fixed by the test's input, so it is read from the engine and spliced
  // into the expected text.
  const std::string endpoint = o.engine->endpoint_id();
  // The token from the settings appears nowhere in this text: the record goes to the user
  // interface and tells it no more than logged_in. Lists without entries are written as [] and
  // missing single values as null, so no key is ever left out.
  const std::string expected =
      "{\"version\":\"0.2.6\",\"platform\":\"linux\",\"node_ready\":false,\"endpoint_id\":\"" + endpoint +
      "\",\"logged_in\":true,\"user\":{\"id\":\"u1\",\"email\":\"ann@example.org\",\"name\":\"Ann\",\"is_admin\":false},"
      "\"device_id\":\"" + kOwn + "\",\"device_name\":\"desk\",\"download_dir\":\"/home/ann/Zolva\","
      "\"api_base\":\"http://dir.test\",\"autostart\":false,\"notifications\":true,"
      "\"own_devices\":[{\"id\":\"" + kOwn + "\",\"name\":\"desk\",\"platform\":\"linux\",\"online\":true,"
      "\"is_current\":true,\"last_seen\":1700000001},{\"id\":\"" + std::string(64, 'e') +
      "\",\"name\":\"laptop\",\"platform\":\"linux\",\"online\":false,\"is_current\":false,\"last_seen\":null}],"
      "\"contacts\":[{\"user\":{\"id\":\"u2\",\"email\":\"Bob@example.org\",\"name\":\"Bob\",\"is_admin\":false},"
      "\"status\":\"accepted\",\"note\":null,\"devices\":[{\"id\":\"" + kBob + "\",\"name\":\"bob-pc\","
      "\"platform\":\"linux\",\"online\":true,\"is_current\":false,\"last_seen\":null}],\"folder\":\"/data/bob\","
      "\"online\":true,\"auto_accept\":true}],"
      "\"requests_in\":[{\"user\":{\"id\":\"u3\",\"email\":\"Carol@example.org\",\"name\":\"Carol\",\"is_admin\":false},"
      "\"status\":\"pending_in\",\"note\":\"hi\",\"devices\":[],\"folder\":null,\"online\":false,\"auto_accept\":false}],"
      "\"requests_out\":[],"
      "\"blocked\":[{\"user\":{\"id\":\"u5\",\"email\":\"Eve@example.org\",\"name\":\"Eve\",\"is_admin\":false},"
      "\"status\":\"blocked\",\"note\":null,\"devices\":[{\"id\":\"" + kCarol + "\",\"name\":\"eve-pc\","
      "\"platform\":\"linux\",\"online\":false,\"is_current\":false,\"last_seen\":null}],\"folder\":null,"
      "\"online\":false,\"auto_accept\":false}],"
      "\"limits\":{\"relay_bytes_month\":0,\"max_devices\":5,\"invites\":0,\"max_concurrent_transfers\":0,"
      "\"max_transfer_bytes\":0},\"usage\":{\"month\":\"2026-12\",\"relay_bytes_used\":0,\"transfers\":0,"
      "\"bytes_total\":0},\"relay_blocked\":true,\"relays\":[\"https://r1.test/\"],\"directory_online\":true,"
      "\"transfers\":[],\"approvals\":[],\"update_ready\":null,\"update_checking\":false,\"update_error\":null}";
  EXPECT_EQ(to_json_string(o.engine->ui_state()), expected);
}

// With no device_id in the settings, the engine's own endpoint id decides which listed device is
// this one.
TEST(UiState, WithoutDeviceIdTheEndpointIdIsTheCurrentDevice) {
  Offline o;
  auto me_id = o.engine->endpoint_id();
  o.engine->update_cache([&](Cache& c) {
    core::directory::MeResponse me;
    me.devices = {device(me_id, "this"), device(kOwn, "other")};
    c.me = me;
  });
  auto st = o.engine->ui_state();
  ASSERT_EQ(st.own_devices.size(), 2u);
  EXPECT_TRUE(st.own_devices[0].is_current);
  EXPECT_FALSE(st.own_devices[1].is_current);
  // A cached account record alone does not count as being signed in, yet its limits are still
  // passed on.
  EXPECT_FALSE(st.logged_in);
  EXPECT_TRUE(st.limits);
}

TEST(PeerNames, OwnContactAndUnknown) {
  Offline o;
  o.engine->update_cache([](Cache& c) {
    c.peers[kOwn] = PeerEntry{"u1", "Ann", "laptop", true};
    c.peers[kBob] = PeerEntry{"u2", "Bob", "bob-pc", false};
  });
  // A peer marked as one of the user's own devices is called "You" whatever user name is stored
  // with it; the device name tells those devices apart.
  EXPECT_EQ(o.engine->peer_names(kOwn), std::make_pair(std::string("You"), std::string("laptop")));
  EXPECT_EQ(o.engine->peer_names(kBob), std::make_pair(std::string("Bob"), std::string("bob-pc")));
  // An unknown peer is shown by the first eight characters of its id and an empty device name. An
  // id shorter than that, such as "abc", is used whole and still gets the ellipsis.
  EXPECT_EQ(o.engine->peer_names(kCarol), std::make_pair(std::string("cccccccc\u2026"), std::string()));
  EXPECT_EQ(o.engine->peer_names("abc").first, "abc\u2026");
  // Own devices are addressed one by one, contacts by user, so a contact's devices share a single
  // target. An unknown peer has no target at all, and callers must test for that before using the
  // result.
  EXPECT_EQ(o.engine->target_for_peer(kOwn)->first, "device:" + kOwn);
  EXPECT_EQ(o.engine->target_for_peer(kBob)->first, "contact:u2");
  EXPECT_EQ(o.engine->target_for_peer(kBob)->second, "Bob");
  EXPECT_FALSE(o.engine->target_for_peer(kCarol));
}

// A contact offer that waits for the user, run on the engine's run time.
struct PendingDecision {
  // Both members are shared pointers because the coroutine may outlive the caller's copy of this
  // struct. The optional stays empty until the decision is in.
  std::shared_ptr<std::optional<core::Decision>> result = std::make_shared<std::optional<core::Decision>>();
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Starts the decision and returns at once, so a test can look at the engine while the offer is
// pending. The size is fixed at 1572864 bytes, 1.50 MiB, which the notification text and the limit
// tests rely on.
PendingDecision start_decide(Offline& o, const std::string& sender_hex, core::TransferId id) {
  PendingDecision p;
  core::OfferSummary summary;
  summary.root_name = "photos";
  summary.id = id;
  summary.total_bytes = 1572864;
  summary.total_files = 3;
  core::PeerKey key{};
  EXPECT_TRUE(base::from_hex_into(sender_hex, key));
  summary.peer = key;
  auto engine = o.engine;
  // The lambda captures nothing and takes everything by value: parameters are copied into the
  // coroutine's frame, whereas captures would live in the lambda object, which is gone once this
  // function returns.
  auto task = [](std::shared_ptr<Engine> e, core::PeerKey k, core::OfferSummary s,
                 PendingDecision out) -> boost::asio::awaitable<void> {
    // The result is stored before the flag is set, so a test that has seen the flag can read the
    // result from its own thread.
    auto d = co_await e->decide(k, std::move(s));
    *out.result = std::move(d);
    *out.done = true;
  };
  boost::asio::co_spawn(o.rt.executor(), task(engine, key, std::move(summary), p), boost::asio::detached);
  return p;
}

// Polls for at most 500 x 10 ms, about five seconds, and returns false on timeout, so a decision
// that never arrives fails the test instead of hanging it.
bool wait_done(const PendingDecision& p) {
  for (int i = 0; i < 500 && !*p.done; ++i) std::this_thread::sleep_for(10ms);
  return *p.done;
}

// Makes kBob a device of the accepted contact Kim. The peer entry lets the engine name the sender
// and the contact entry gives the user's status; no folder or auto-accept is set, so an offer has
// to be asked about.
void contact_scene(Offline& o) {
  o.engine->update_cache([](Cache& c) {
    c.peers[kBob] = PeerEntry{"u2", "Kim", "kim-pc", false};
    c.contacts = {contact("u2", "Kim", "accepted", {device(kBob, "kim-pc")})};
  });
}

TEST(Approvals, ASecondOfferWithTheSameIdReplacesTheFirstAndSurvivesItsGuard) {
  Offline o;
  contact_scene(o);
  core::TransferId id{};
  id[0] = 7;
  auto first = start_decide(o, kBob, id);
  // Waiting for the window and then reading the notifications holds only as long as the engine
  // notifies before it opens the window.
  ASSERT_TRUE(o.fake->wait_until([&] { return o.fake->windows().size() == 1; }));
  auto notes = o.fake->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Incoming files");
  EXPECT_EQ(notes[0].body, "Kim wants to send you photos (1.50 MiB)");
  auto windows = o.fake->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].key, "contact:u2");
  EXPECT_EQ(windows[0].title, "Kim");
  EXPECT_TRUE(windows[0].focus);

  // The same id takes over the pending entry, which must finish the first decision as declined;
  // otherwise its coroutine would wait for an answer that can no longer reach it.
  auto second = start_decide(o, kBob, id);
  ASSERT_TRUE(wait_done(first));
  ASSERT_TRUE(std::holds_alternative<core::Decision::Reject>(**first.result));
  EXPECT_TRUE(std::holds_alternative<core::RejectReason::Declined>(std::get<core::Decision::Reject>(**first.result).reason));
  // The first guard has run; the replacement is still pending.
  std::this_thread::sleep_for(50ms);
  // If the first decision's cleanup removed the entry by id alone, it would take the second offer
  // with it and this list would be empty.
  auto approvals = o.engine->ui_state().approvals;
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].id, core::hex16(id));
  EXPECT_FALSE(*second.done);
  EXPECT_TRUE(o.engine->approve_transfer(core::hex16(id), true));
  ASSERT_TRUE(wait_done(second));
  ASSERT_TRUE(std::holds_alternative<core::Decision::Accept>(**second.result));
  EXPECT_TRUE(o.engine->ui_state().approvals.empty());
}

TEST(Approvals, CallsBackIntoTheEngineFromInsideAnEmissionDoNotDeadlock) {
  Offline o;
  contact_scene(o);
  std::atomic<int> inside{0};
  // The hook runs inside the emission, so an engine that still held a lock its own methods need
  // would block here and the waits below would time out.
  o.fake->on_emit([&](const Emission& e) {
    if (e.event != "zolva://state") return;
    // The calls below may emit state again on this same thread; the flag stops that from recursing
    // without end. It is per thread so that an emission on another thread still runs the whole
    // set.
    thread_local bool nested = false;
    if (nested) return;
    nested = true;
    (void)o.engine->ui_state();
    (void)o.engine->ui_transfers();
    (void)o.engine->approve_transfer("not-pending", true);
    // Flipping the value makes each pass a real change of the settings.
    o.engine->update_settings([](Settings& s) { s.autostart = !s.autostart; });
    o.engine->set_auto_accept("someone", false);
    ++inside;
    nested = false;
  });
  core::TransferId id{};
  auto p = start_decide(o, kBob, id);
  ASSERT_TRUE(o.fake->wait_until([&] { return o.engine->ui_state().approvals.size() == 1; }));
  EXPECT_TRUE(o.engine->approve_transfer(core::hex16(id), false));
  ASSERT_TRUE(wait_done(p));
  // The hook was set after the scene was built, so these passes come from the offer appearing and
  // being answered.
  EXPECT_GE(inside.load(), 2);
}

TEST(Approvals, AcceptWritesAutoAcceptOnceAndDeclineLeavesItAlone) {
  Offline o;
  contact_scene(o);
  core::TransferId id{};
  auto p = start_decide(o, kBob, id);
  ASSERT_TRUE(o.fake->wait_until([&] { return o.engine->ui_state().approvals.size() == 1; }));
  const auto path = o.engine->settings_path();
  // The settings file may not exist yet; if it does, it must not mention the user before the
  // approval.
  EXPECT_FALSE(fs::exists(path) && read_file(path).find("u2") != std::string::npos);
  EXPECT_TRUE(o.engine->approve_transfer(core::hex16(id), true));
  ASSERT_TRUE(wait_done(p));
  EXPECT_TRUE(std::holds_alternative<core::Decision::Accept>(**p.result));
  EXPECT_NE(read_file(path).find("\"u2\""), std::string::npos);
  // Later offers from the same user are accepted at once.
  id[0] = 1;
  // The new id shows that acceptance now follows from the stored user and not from the earlier
  // approval.
  auto again = start_decide(o, kBob, id);
  ASSERT_TRUE(wait_done(again));
  EXPECT_TRUE(std::holds_alternative<core::Decision::Accept>(**again.result));
  // The count is still the one from the first offer, so the second was accepted without asking,
  // and approving it afterwards finds nothing pending and returns false.
  EXPECT_EQ(o.fake->notifications().size(), 1u);
  EXPECT_FALSE(o.engine->approve_transfer(core::hex16(id), true));
}

TEST(Decide, SignedOutRefusesUnknownSendersWithoutAskingAndLimitsApplyToKnownOnes) {
  Offline o;
  core::TransferId id{};
  auto p = start_decide(o, kCarol, id);
  ASSERT_TRUE(wait_done(p));
  ASSERT_TRUE(std::holds_alternative<core::Decision::Reject>(**p.result));
  EXPECT_TRUE(std::holds_alternative<core::RejectReason::NotAuthorized>(
      std::get<core::Decision::Reject>(**p.result).reason));
  EXPECT_TRUE(o.engine->cache_snapshot().denied_peers.empty());  // the directory was not asked

  o.engine->update_cache([](Cache& c) {
    c.peers[kOwn] = PeerEntry{"u1", "Ann", "laptop", true};
    core::directory::MeResponse me;
    // One byte below the offer's 1572864. The limit is raised to exactly that size further down,
    // where the offer passes, so only a size above the limit is refused.
    me.limits.max_transfer_bytes = 1572863;
    c.me = me;
  });
  auto big = start_decide(o, kOwn, id);
  ASSERT_TRUE(wait_done(big));
  EXPECT_TRUE(std::holds_alternative<core::RejectReason::TooLarge>(
      std::get<core::Decision::Reject>(**big.result).reason));
  o.engine->update_cache([](Cache& c) { c.me->limits.max_transfer_bytes = 1572864; });
  auto fits = start_decide(o, kOwn, id);
  ASSERT_TRUE(wait_done(fits));
  ASSERT_TRUE(std::holds_alternative<core::Decision::Accept>(**fits.result));
  // An own device is accepted without a prompt, and with no folder configured for it the files go
  // to the general download directory.
  EXPECT_EQ(std::get<core::Decision::Accept>(**fits.result).dest_dir, download_dir(o.engine->settings()));
}

TEST(Decide, ContactFolderAndAutoAcceptAcceptAtOnceWithoutAsking) {
  // Both settings are keyed by user id, while the offer carries a device key; the peer entry from
  // contact_scene links the two.
  Offline o(ordered_json{{"contact_folders", {{"u2", "/data/kim"}}}, {"auto_accept", {"u2"}}});
  contact_scene(o);
  core::TransferId id{};
  auto p = start_decide(o, kBob, id);
  ASSERT_TRUE(wait_done(p));
  ASSERT_TRUE(std::holds_alternative<core::Decision::Accept>(**p.result));
  EXPECT_EQ(std::get<core::Decision::Accept>(**p.result).dest_dir, fs::path("/data/kim"));
  EXPECT_TRUE(o.fake->notifications().empty());
  EXPECT_TRUE(o.fake->windows().empty());
}

// --- event pump -----------------------------------------------------------------------------

core::Event failed(std::string id, TransferStatus st) {
  TransferSnapshot s;
  s.id = std::move(id);
  s.peer = kBob;
  s.root_name = "photos";
  s.status = std::move(st);
  return core::Event::TransferFailed{s};
}

core::Event completed(std::string id, core::Direction dir = core::Direction::receive) {
  TransferSnapshot s;
  s.id = std::move(id);
  s.direction = dir;
  s.peer = kBob;
  s.root_name = "photos";
  s.status = TransferStatus::Completed{};
  return core::Event::TransferCompleted{s};
}

// Runs the handler to its end before returning, so the recorded notifications and emissions can be
// counted right after the call.
void handle(Offline& o, core::Event ev) { base::block_on(o.rt, o.engine->handle_event(std::move(ev))); }

TEST(EventPump, NotificationsPerKindAndEveryEventReemittedWithStateOrTransfers) {
  Offline o;
  contact_scene(o);
  handle(o, completed("t1"));
  handle(o, completed("t2", core::Direction::send));
  handle(o, failed("t3", TransferStatus::Failed{"declined"}));
  handle(o, failed("t4", TransferStatus::Cancelled{}));
  handle(o, core::Event::Log{"info", "hello"});
  handle(o, core::Event::TransferProgress{});
  auto notes = o.fake->notifications();
  // Six events give three notifications: both completions and the real failure. The cancelled
  // transfer, the log line and the progress event stay silent.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].title, "Received");
  EXPECT_EQ(notes[0].body, "photos from Kim");
  EXPECT_EQ(notes[1].title, "Sent");
  EXPECT_EQ(notes[1].body, "photos to Kim");
  EXPECT_EQ(notes[2].title, "Transfer failed");
  EXPECT_EQ(notes[2].body, "photos: declined");
  EXPECT_EQ(o.fake->emissions("zolva://event").size(), 6u);
  // Progress is the one event of the six that sends the transfer list instead of the full state,
  // which keeps frequent updates small.
  EXPECT_EQ(o.fake->emissions("zolva://state").size(), 5u);
  auto transfers = o.fake->emissions("zolva://transfers");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].payload, "[]");

  // Notifications off: none, while the rest goes on.
  o.engine->update_settings([](Settings& s) { s.notifications = false; });
  handle(o, completed("t5"));
  EXPECT_EQ(o.fake->notifications().size(), 3u);
  // One more than before, from the completion alone; changing the setting through update_settings
  // adds no state emission itself.
  EXPECT_EQ(o.fake->emissions("zolva://state").size(), 6u);
}

TEST(EventPump, AcceptedOfferOpensTheDropWindowWithoutFocusUnknownPeerOpensNone) {
  Offline o;
  o.engine->update_cache([](Cache& c) { c.peers[kOwn] = PeerEntry{"u1", "Ann", "laptop", true}; });
  // The offer is reused three times: accepted from an own device, accepted from an unknown peer,
  // then not accepted. The last adds neither a notification nor a window, since asking about an
  // open offer is the work of decide.
  core::Event::IncomingOffer offer{std::string(32, '0'), kOwn, "photos", 2048, 1, true, std::nullopt};
  handle(o, offer);
  offer.peer = kCarol;
  handle(o, offer);
  offer.accepted = false;
  handle(o, offer);
  auto notes = o.fake->notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].body, "You is sending photos (2 KiB)");
  EXPECT_EQ(notes[1].body, "cccccccc\u2026 is sending photos (2 KiB)");
  auto windows = o.fake->windows();
  // The unknown peer has no target, so its offer is announced but there is no window to open for
  // it.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].key, "device:" + kOwn);
  // Windows for own devices are titled with the device name, where a contact's window carries the
  // user's name.
  EXPECT_EQ(windows[0].title, "laptop");
  EXPECT_FALSE(windows[0].focus);
}

TEST(EventPump, OneReportPerDistinctFinalStatusAndNoneWhileSignedOut) {
  Offline o;
  base::log::CaptureSink sink;
  // The report lines are logged at debug level and need this filter. It is global, so the previous
  // one is put back at the end for the tests that follow.
  auto previous = base::log::set_filter(*base::log::Filter::parse("zolva_desktop_lib=debug,warn"));
  handle(o, completed("t1"));
  EXPECT_FALSE(sink.contains("report: "));  // signed out: nothing asked, nothing recorded
  o.engine->update_settings([](Settings& s) { s.token = "t"; });
  // This is the same transfer that completed while signed out. It is reported now because nothing
  // was recorded then; the repeat after it is dropped, and the failure counts again since its
  // status differs, giving two reports.
  handle(o, completed("t1"));
  handle(o, completed("t1"));
  handle(o, failed("t1", TransferStatus::Failed{"x"}));
  int reports = 0;
  for (const auto& l : sink.lines()) {
    if (l.message.starts_with("report: calling /api/transfers/report")) ++reports;
    // The session token is "t", and no log line may contain it in quotes. The transfer id "t1"
    // does not match this search.
    EXPECT_EQ(l.message.find("\"t\""), std::string::npos);
  }
  EXPECT_EQ(reports, 2);
  base::log::set_filter(previous);
}

TEST(Tray, SkipRuleWithinOneSecondAndStatusItemMirrorsTheText) {
  // A hand-driven clock lets the one-second rule be tested at its exact edge without sleeping.
  auto clock = std::make_shared<core::ManualClock>();
  EngineOptions opts;
  opts.clock = clock;
  Offline o(ordered_json::object(), opts);
  auto item = std::make_shared<FakeMenuItem>();
  o.engine->set_status_item(item);
  o.engine->update_tray();
  // Nothing has changed and no time has passed, so this call writes nothing and each list below
  // holds one entry.
  o.engine->update_tray();
  EXPECT_EQ(o.fake->tooltips(), std::vector<std::string>{"Zolva \u00b7 idle"});
  EXPECT_EQ(o.fake->icon_sizes(), std::vector<std::size_t>{tray_icon_idle_png().size()});
  EXPECT_EQ(item->all(), std::vector<std::string>{"Zolva \u00b7 idle"});
  clock->advance(999ms);
  o.engine->update_tray();
  EXPECT_EQ(o.fake->tooltips().size(), 1u);
  // Now exactly 1000 ms have gone by since the last write, and the same text is written again: the
  // skip covers less than one second, not one second itself.
  clock->advance(1ms);
  o.engine->update_tray();
  EXPECT_EQ(o.fake->tooltips().size(), 2u);
  EXPECT_EQ(item->all().size(), 2u);
  // No tray icon: the status item is still rewritten.
  o.fake->set_has_tray(false);
  clock->advance(2s);
  o.engine->update_tray();
  EXPECT_EQ(o.fake->tooltips().size(), 2u);
  EXPECT_EQ(item->all().size(), 3u);
}

TEST(Sending, EngineNotReadyBeforeTheNodeRuns) {
  Offline o;
  // A valid and a malformed id give the same error, so readiness is checked before the id is
  // parsed.
  for (auto id : {std::string(64, 'a'), std::string("bad")}) {
    auto r = base::block_on(o.rt, Engine::send_files(o.engine, {"/tmp"}, id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "engine not ready");
  }
  EXPECT_EQ(o.engine->addr_for("xyz").error().message(), "bad device id");
  // Of the three entries, the unparsable one is skipped and the repeated one merged, which leaves
  // one relay in the address.
  o.engine->update_settings([](Settings& s) { s.relays = {"http://r.test/", "not a url", "http://r.test/"}; });
  auto addr = o.engine->addr_for(o.engine->endpoint_id());
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->relay_urls().size(), 1u);
  EXPECT_TRUE(addr->ip_addrs().empty());
}

}  // namespace
}  // namespace zolva::desktop::test
