// Engines signed in at a real devdir, with real nodes on loopback and a real relay: own devices,
// contacts with approvals, refusals, limits, the refusal memory, presence wake-ups, knocks,
// reports and the expired session.
#include <gtest/gtest.h>

#include "support/scene.hpp"
#include "zolva/core/util.hpp"

namespace zolva::desktop::test {
namespace {

using nlohmann::json;

// Runs several engines in one process against a shared relay and directory service, and checks
// what sender and receiver each see. A test normally creates its apps with started(), links
// accounts with make_contacts() and offers files with send(). It then polls the sender through
// final_status(), or the fake app through wait_until(), because transfers and events finish on
// other threads. Changes made directly at the service reach an engine by a refresh or by its
// presence link, so many tests refresh before they go on.
class EngineScene : public ::testing::Test {
 protected:
  // The relay has to run first, because its URL is one of the arguments the directory service
  // starts with.
  void SetUp() override {
    relay.emplace(std::vector<std::string>{"--plain"}, "zolva_relay=info");
    dd.emplace(std::vector<std::string>{"--relay", relay->url("http"), "--poll-interval", "1"});
  }
  // The apps are stopped here, while the runtime, the relay and the service are still alive.
  void TearDown() override {
    for (auto& a : apps) a->stop(rt);
  }

  // Apps are held by pointer, so a returned reference stays valid when a later add() makes the
  // vector grow.
  App& add(const std::string& name, EngineOptions options = {}) {
    apps.push_back(std::make_unique<App>(rt, tmp.path(), name, dd->base(), std::move(options)));
    return *apps.back();
  }
  // Starts the node before signing in. The wake-up test needs the opposite order and therefore
  // calls add() and the two steps itself.
  App& started(const std::string& name, const std::string& email, const std::string& user,
               EngineOptions options = {}) {
    App& a = add(name, std::move(options));
    a.start(rt);
    a.sign_in(rt, *dd, email, user);
    return a;
  }

  // from asks and to accepts, so the accept path carries from's user id but to's token. Both
  // engines refresh at the end because the requests went to the service past them. The ASSERT
  // checks require a void function and leave just this helper when they fail.
  void make_contacts(App& from, App& to) {
    auto r = dd->http("POST", "/api/contacts/request",
                      json{{"email", to.engine->settings().user->email}, {"note", nullptr}}.dump(),
                      "application/json", from.token());
    ASSERT_EQ(r.status, 200) << r.body;
    r = dd->http("POST", "/api/contacts/" + from.user_id() + "/accept", "", "application/json", to.token());
    ASSERT_EQ(r.status, 200) << r.body;
    base::block_on(rt, Engine::refresh(from.engine));
    base::block_on(rt, Engine::refresh(to.engine));
  }

  std::string send(App& from, App& to, std::vector<std::string> paths) {
    auto id = base::block_on(rt, Engine::send_files(from.engine, std::move(paths), to.id()));
    // Throws on failure, since ASSERT cannot be used in a function that returns a value. The
    // exception ends the calling test.
    if (!id) throw std::runtime_error("send_files: " + id.error().chain());
    return *id;
  }

  // The sender's final status of a transfer, once it has one.
  std::optional<core::TransferStatus> final_status(App& app, const std::string& id,
                                                   std::chrono::milliseconds limit = 20s) {
    // Polls every 20 ms and skips statuses that are not terminal, such as waiting for the peer.
    // Running out of time gives nullopt, so callers assert that there is a value before they read
    // it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& t : app.engine->node()->transfers()) {
        if (t.id == id && t.status.is_terminal()) return t.status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  int count_requests(const std::string& target) {
    int n = 0;
    for (const auto& r : dd->requests()) {
      // The whole target has to match; a path with something appended is not counted.
      if (r.value("target", "") == target) ++n;
    }
    return n;
  }

  fs::path file(const std::string& name, const std::string& content) {
    fs::path p = tmp.path() / "outbox" / name;
    write_file(p, content);
    return p;
  }

  // Members are destroyed in reverse order, so the apps go first and the runtime they use goes
  // last. The relay and the service are optional because they are created in SetUp.
  base::Runtime rt{4, 4};
  TempDir tmp;
  std::optional<relay_test::RelayProcess> relay;
  std::optional<devdir::Harness> dd;
  std::vector<std::unique_ptr<App>> apps;
};

TEST_F(EngineScene, OwnDevicesAreAcceptedAtOnceIntoTheDownloadFolderAndReportedOnce) {
  App& desk = started("desk", "ann@example.org", "Ann");
  App& laptop = started("laptop", "ann@example.org", "Ann");
  // Desk signed in before laptop did, so it fetches its device list again to learn about laptop.
  base::block_on(rt, Engine::refresh(desk.engine));
  auto src = file("notes.txt", "hello from the desk");
  auto id = send(desk, laptop, {src.string()});
  auto st = final_status(desk, id);
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::holds_alternative<core::TransferStatus::Completed>(*st)) << core::debug_text(*st);
  EXPECT_EQ(read_file(laptop.downloads / "notes.txt"), "hello from the desk");

  // The receiver notified and opened the own device's drop window without focus.
  ASSERT_TRUE(laptop.fake->wait_until([&] {
    for (const auto& n : laptop.fake->notifications()) {
      if (n.title == "Received") return true;
    }
    return false;
  }));
  bool incoming = false;
  for (const auto& n : laptop.fake->notifications()) {
    if (n.title == "Incoming files") {
      // The sender is an own device, so its user name is "You". The text "hello from the desk" has
      // 19 bytes.
      EXPECT_EQ(n.body, "You is sending notes.txt (19 B)");
      incoming = true;
    }
  }
  EXPECT_TRUE(incoming);
  auto windows = laptop.fake->windows();
  ASSERT_EQ(windows.size(), 1u);
  // Windows for own devices are keyed by device id, while windows for contacts are keyed by user
  // id, as the next test shows.
  EXPECT_EQ(windows[0].key, "device:" + desk.id());
  EXPECT_EQ(windows[0].title, "desk");
  EXPECT_FALSE(windows[0].focus);

  // One report per side for the one final status.
  ASSERT_TRUE(desk.fake->wait_until([&] { return dd->control("GET", "/_control/reports").size() >= 2; }));
  // Two reports have arrived by now; the pause gives a surplus one time to show up before the
  // exact count.
  std::this_thread::sleep_for(300ms);
  auto reports = dd->control("GET", "/_control/reports");
  int for_id = 0;
  for (const auto& r : reports) {
    // A record may hold the report under "report" or be the report itself, so both shapes are
    // read.
    const auto& body = r.contains("report") ? r["report"] : r;
    if (body.value("transfer_id", "") == id) {
      ++for_id;
      EXPECT_EQ(body.value("status", ""), "completed");
    }
  }
  EXPECT_EQ(for_id, 2) << reports.dump();
}

TEST_F(EngineScene, ContactOfferWaitsForApprovalAndAcceptingAddsAutoAccept) {
  App& ann = started("ann-desk", "ann@example.org", "Ann");
  App& bob = started("bob-desk", "bob@example.org", "Bob");
  make_contacts(bob, ann);

  // The file has 1536 bytes, which is 1.5 times 1024, hence "1.50 KiB" in the notification.
  auto id = send(bob, ann, {file("photos.bin", std::string(1536, 'x')).string()});
  // The drop window opens after the state and the notification.
  ASSERT_TRUE(ann.fake->wait_until([&] { return !ann.fake->windows().empty(); }));
  auto approval = ann.fake->last_state()["approvals"][0];
  EXPECT_EQ(approval["id"], id);
  EXPECT_EQ(approval["peer_user_id"], bob.user_id());
  EXPECT_EQ(approval["peer_name"], "Bob");
  EXPECT_EQ(approval["peer_device"], "bob-desk");
  std::vector<Notification> incoming;
  for (const auto& n : ann.fake->notifications()) {
    if (n.title == "Incoming files") incoming.push_back(n);
  }
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].body, "Bob wants to send you photos.bin (1.50 KiB)");
  auto windows = ann.fake->windows();
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.back().key, "contact:" + bob.user_id());
  // An offer that needs an answer brings its window to the front, unlike one from an own device.
  EXPECT_TRUE(windows.back().focus);

  // Kept to show that accepting rewrites the settings file and does not just change memory.
  auto before = read_file(ann.engine->settings_path());
  EXPECT_TRUE(ann.engine->approve_transfer(id, true));
  // The first answer used up the approval, so the same id is no longer found and the call returns
  // false.
  EXPECT_FALSE(ann.engine->approve_transfer(id, true));  // answered already
  auto st = final_status(bob, id);
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::holds_alternative<core::TransferStatus::Completed>(*st)) << core::debug_text(*st);
  EXPECT_EQ(read_file(ann.downloads / "photos.bin"), std::string(1536, 'x'));
  EXPECT_TRUE(ann.engine->settings().auto_accept.contains(bob.user_id()));
  auto saved = json::parse(read_file(ann.engine->settings_path()));
  EXPECT_EQ(saved["auto_accept"], json::array({bob.user_id()}));
  EXPECT_NE(before, read_file(ann.engine->settings_path()));

  // The next offer from Bob starts without asking.
  ann.fake->clear();
  auto id2 = send(bob, ann, {file("more.txt", "more").string()});
  auto st2 = final_status(bob, id2);
  ASSERT_TRUE(st2);
  EXPECT_TRUE(std::holds_alternative<core::TransferStatus::Completed>(*st2));
  // Every state is checked and not just the last, because an approval that appeared briefly and
  // vanished would also mean Ann had been asked.
  for (const auto& e : ann.fake->emissions("zolva://state")) {
    EXPECT_EQ(json::parse(e.payload)["approvals"].size(), 0u);
  }
}

TEST_F(EngineScene, DeclineRefusesAndClosingTheSenderWithdrawsTheApproval) {
  App& ann = started("ann-desk", "ann@example.org", "Ann");
  App& bob = started("bob-desk", "bob@example.org", "Bob");
  make_contacts(bob, ann);

  auto id = send(bob, ann, {file("a.txt", "a").string()});
  // The approval has to be listed before it can be answered, and send() returns without waiting
  // for that.
  ASSERT_TRUE(ann.fake->wait_until([&] { return ann.fake->last_state()["approvals"].size() == 1; }));
  EXPECT_TRUE(ann.engine->approve_transfer(id, false));
  auto st = final_status(bob, id);
  ASSERT_TRUE(st);
  ASSERT_TRUE(std::holds_alternative<core::TransferStatus::Failed>(*st)) << core::debug_text(*st);
  EXPECT_NE(st->reason()->find("declined"), std::string::npos) << *st->reason();
  // Declining leaves the contact as it was, so Bob's next offer asks again.
  EXPECT_FALSE(ann.engine->settings().auto_accept.contains(bob.user_id()));

  // A second offer waits; the sender cancels; the approval goes and the state says so.
  auto id2 = send(bob, ann, {file("b.txt", "b").string()});
  ASSERT_TRUE(ann.fake->wait_until([&] { return ann.fake->last_state()["approvals"].size() == 1; }));
  // send() returns the id as hex text, while the node takes it in parsed form.
  bob.engine->node()->cancel(*core::parse_hex16(id2));
  EXPECT_TRUE(ann.fake->wait_until([&] { return ann.fake->last_state()["approvals"].empty(); }));
  // The approval was withdrawn with the transfer, so a late acceptance finds nothing to answer.
  EXPECT_FALSE(ann.engine->approve_transfer(id2, true));
}

TEST_F(EngineScene, PendingAndBlockedContactsAreRefused) {
  App& ann = started("ann-desk", "ann@example.org", "Ann");
  App& carol = started("carol-desk", "carol@example.org", "Carol");
  // Carol asks; Ann has not answered: Carol's device is in Ann's peer table as pending_in.
  auto r = dd->http("POST", "/api/contacts/request", json{{"email", "ann@example.org"}, {"note", "hi"}}.dump(),
                    "application/json", carol.token());
  ASSERT_EQ(r.status, 200);
  base::block_on(rt, Engine::refresh(ann.engine));
  ann.engine->set_auto_accept(carol.user_id(), true);  // does not let a pending contact in
  // Carol's own engine does not hold the offer back; the refusal comes from Ann's side and reaches
  // Carol as the reason of the failure.
  auto id = send(carol, ann, {file("c.txt", "c").string()});
  auto st = final_status(carol, id);
  ASSERT_TRUE(st);
  ASSERT_TRUE(std::holds_alternative<core::TransferStatus::Failed>(*st));
  EXPECT_NE(st->reason()->find("not authorized"), std::string::npos) << *st->reason();

  // Blocked: the same.
  r = dd->http("POST", "/api/contacts/" + carol.user_id() + "/block", "", "application/json", ann.token());
  ASSERT_EQ(r.status, 200);
  // The block was set at the service, so Ann's engine learns of it by this refresh.
  base::block_on(rt, Engine::refresh(ann.engine));
  auto id2 = send(carol, ann, {file("d.txt", "d").string()});
  auto st2 = final_status(carol, id2);
  ASSERT_TRUE(st2);
  ASSERT_TRUE(std::holds_alternative<core::TransferStatus::Failed>(*st2));
  EXPECT_NE(st2->reason()->find("not authorized"), std::string::npos) << *st2->reason();
  // Covers both attempts: each was refused before Ann was asked. The titles are compared because
  // other notifications, such as one for the contact request, may be in the list.
  for (const auto& n : ann.fake->notifications()) EXPECT_NE(n.title, "Incoming files");
}

TEST_F(EngineScene, LimitsRefuseTooLargeAndBusy) {
  App& desk = started("desk", "ann@example.org", "Ann");
  App& laptop = started("laptop", "ann@example.org", "Ann");
  base::block_on(rt, Engine::refresh(desk.engine));
  // The limit is changed at the service and counts for laptop once refresh_me has fetched it.
  dd->control("POST", "/_control/limits",
              {{"email", "ann@example.org"}, {"limits", {{"max_transfer_bytes", 10}}}});
  base::block_on(rt, Engine::refresh_me(laptop.engine));
  // The content has 11 bytes against a limit of 10 and is refused. The next file has exactly 10
  // and passes, so the limit itself is still allowed.
  auto id = send(desk, laptop, {file("big.txt", "eleven byte").string()});
  auto st = final_status(desk, id);
  ASSERT_TRUE(st);
  ASSERT_TRUE(std::holds_alternative<core::TransferStatus::Failed>(*st));
  EXPECT_NE(st->reason()->find("transfer too large"), std::string::npos) << *st->reason();
  auto ok = send(desk, laptop, {file("ten.txt", "ten bytes!").string()});
  auto st_ok = final_status(desk, ok);
  ASSERT_TRUE(st_ok);
  EXPECT_TRUE(std::holds_alternative<core::TransferStatus::Completed>(*st_ok)) << core::debug_text(*st_ok);

  // One connecting transfer on the receiver and a limit of 1: busy.
  dd->control("POST", "/_control/limits",
              {{"email", "ann@example.org"}, {"limits", {{"max_transfer_bytes", 0}, {"max_concurrent_transfers", 1}}}});
  base::block_on(rt, Engine::refresh_me(laptop.engine));
  auto node = laptop.engine->node();
  // The address belongs to no running node, so this transfer stays in connecting and takes up the
  // single slot laptop has.
  auto blocker = base::block_on(rt, node->send(net::EndpointAddr(*net::PublicKey::parse(std::string(64, 'a'))),
                                               {file("x.txt", "x")}));
  ASSERT_TRUE(blocker);
  bool connecting = false;
  // The slot must be seen as taken before desk sends; otherwise the offer could arrive first and
  // be accepted.
  for (int i = 0; i < 100 && !connecting; ++i) {
    for (const auto& t : node->transfers()) {
      connecting = connecting || (t.id == core::hex16(*blocker) &&
                                  (std::holds_alternative<core::TransferStatus::Connecting>(t.status)));
    }
    if (!connecting) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(connecting) << "the blocking transfer never showed as connecting";
  auto busy = send(desk, laptop, {file("later.txt", "later").string()});
  bool saw_busy = false;
  for (int i = 0; i < 200 && !saw_busy; ++i) {
    for (const auto& t : desk.engine->node()->transfers()) {
      if (t.id != busy) continue;
      // The reason is read from whatever status the transfer is in, where final_status would look
      // at terminal ones only. The loop gives up after about two seconds, 200 times 10 ms.
      if (const auto* reason = t.status.reason()) saw_busy = reason->find("peer busy") != std::string::npos;
    }
    if (!saw_busy) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(saw_busy);
}

// Dave is no contact of Ann's, so her engine asks the service who owns his device, and the number
// of those requests shows whether it remembered the refusal. The manual clock moves just when told
// to, so the real time the transfers take does not count.
TEST_F(EngineScene, RefusedSenderIsRememberedForSixtySecondsWithoutAsking) {
  auto clock = std::make_shared<core::ManualClock>();
  EngineOptions opts;
  opts.clock = clock;
  App& ann = started("ann-desk", "ann@example.org", "Ann", std::move(opts));
  App& dave = started("dave-desk", "dave@example.org", "Dave");
  const std::string resolve = "/api/devices/" + dave.id() + "/resolve";

  auto first = send(dave, ann, {file("1.txt", "1").string()});
  ASSERT_TRUE(final_status(dave, first));
  EXPECT_EQ(count_requests(resolve), 1);
  clock->advance(59s);
  auto second = send(dave, ann, {file("2.txt", "2").string()});
  auto st = final_status(dave, second);
  ASSERT_TRUE(st);
  EXPECT_NE(st->reason()->find("not authorized"), std::string::npos);
  // At 59 seconds the refusal still holds and Dave is turned away without a new request.
  EXPECT_EQ(count_requests(resolve), 1);
  // This makes exactly 60 seconds, and the count goes to 2, so the memory has ended at 60 and not
  // after it.
  clock->advance(1s);
  auto third = send(dave, ann, {file("3.txt", "3").string()});
  ASSERT_TRUE(final_status(dave, third));
  EXPECT_EQ(count_requests(resolve), 2);
}

TEST_F(EngineScene, PresenceOnlineWakesATransferWaitingForItsPeer) {
  // Desk's sessions back off for a minute, so only a wake-up brings the transfer through soon.
  EngineOptions slow;
  slow.adjust_node_config = [](core::NodeConfig& c) {
    c.local_discovery = false;
    c.idle_timeout = std::chrono::seconds(3);
    c.keep_alive = std::chrono::seconds(1);
    // Each retry waits 60 seconds, well beyond the 15 seconds allowed at the end, so a transfer
    // that completes in time was woken and did not just retry.
    c.timings.backoff = {60s, 60s, 60s, 60s};
    c.timings.close_grace = 1s;
  };
  App& desk = started("desk", "ann@example.org", "Ann", std::move(slow));
  App& laptop = add("laptop");
  laptop.sign_in(rt, *dd, "ann@example.org", "Ann");  // signed in, node not started yet
  EXPECT_FALSE(laptop.engine->ui_state().node_ready);
  // The path does not exist, yet the error is about the engine, so readiness is checked before the
  // files are.
  auto early = base::block_on(rt, Engine::send_files(laptop.engine, {"/nonexistent"}, desk.id()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "engine not ready");

  base::block_on(rt, Engine::refresh(desk.engine));
  // The presence message below is pushed through desk's socket, so that link has to be up.
  ASSERT_TRUE(desk.fake->wait_until([&] { return desk.fake->last_state()["directory_online"] == true; }));
  auto node = desk.engine->node();
  auto id = send(desk, laptop, {file("wake.txt", "wake up").string()});
  bool waiting = false;
  // Laptop may start only after desk has been seen waiting; otherwise the first attempt could
  // connect and no wake-up would be tested. The loop allows about 15 seconds, 1500 times 10 ms.
  for (int i = 0; i < 1500 && !waiting; ++i) {
    for (const auto& t : node->transfers()) {
      waiting = waiting || (t.id == id && std::holds_alternative<core::TransferStatus::WaitingForPeer>(t.status));
    }
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting);
  laptop.start(rt);
  // The service tells desk that laptop is online (its socket has been open since the sign-in,
  // so the service's own announcement came before the node ran).
  dd->control("POST", "/_control/ws/send",
              {{"device_id", desk.id()},
               {"text", json{{"type", "presence"}, {"user_id", laptop.user_id()}, {"device_id", laptop.id()},
                             {"online", true}}.dump()}});
  auto st = final_status(desk, id, 15s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(std::holds_alternative<core::TransferStatus::Completed>(*st)) << core::debug_text(*st);
}

TEST_F(EngineScene, KnockIsForwardedWithExactlyItsThreeMembers) {
  App& ann = started("ann-desk", "ann@example.org", "Ann");
  App& bob = started("bob-desk", "bob@example.org", "Bob");
  make_contacts(bob, ann);
  // The knock arrives over Ann's presence link, so Bob must not send before it is up.
  ASSERT_TRUE(ann.fake->wait_until([&] { return ann.fake->last_state()["directory_online"] == true; }));
  auto src = file("knock.txt", "twelve bytes");
  send(bob, ann, {src.string()});
  ASSERT_TRUE(ann.fake->wait_until([&] { return !ann.fake->emissions("zolva://knock").empty(); }));
  auto knocks = ann.fake->emissions("zolva://knock");
  ASSERT_EQ(knocks.size(), 1u);
  // Comparing the raw text fixes the order of the members as well as their number. The content
  // "twelve bytes" has 12 bytes.
  EXPECT_EQ(knocks[0].payload, R"({"from":"Bob","root_name":"knock.txt","total_bytes":12})");
}

TEST_F(EngineScene, ExpiredSessionSignsOutOnRefresh) {
  App& ann = started("ann-desk", "ann@example.org", "Ann");
  // Ends the session at the service while the engine still holds the token, so the following
  // refresh is made with a token that is no longer valid.
  auto r = dd->http("POST", "/api/auth/logout", "", "application/json", ann.token());
  ASSERT_EQ(r.status, 200);
  base::block_on(rt, Engine::refresh(ann.engine));
  EXPECT_FALSE(ann.engine->signed_in());
  // The directory client keeps its own copy of the token, and that has to go as well.
  EXPECT_FALSE(ann.engine->dir()->token());
  auto state = ann.fake->last_state();
  EXPECT_EQ(state["logged_in"], false);
  EXPECT_TRUE(state["user"].is_null());
  EXPECT_TRUE(state["own_devices"].empty());
  // The sign-out is saved too, so the token and the user are null in the settings file.
  auto saved = json::parse(read_file(ann.engine->settings_path()));
  EXPECT_TRUE(saved["token"].is_null());
  EXPECT_TRUE(saved["user"].is_null());
  // The contacts request still went out, without a token.
  EXPECT_GE(count_requests("/api/contacts"), 1);
}

}  // namespace
}  // namespace zolva::desktop::test
