// The directory cache: account and contact refreshes against devdir with scripted replies, and
// the presence dispatcher's handling of each event.
#include <gtest/gtest.h>

#include "support/offline.hpp"

namespace zolva::desktop::test {
namespace {

using core::directory::DirectoryEvent;
using nlohmann::json;
using nlohmann::ordered_json;

// Drives an Offline engine through refreshes, sign-out and presence events and compares its
// settings, cache and the emissions recorded by the fake app. Replies from the service are
// scripted with dd.fail, which here also delivers successful bodies with status 200. Most checks
// read copies from settings() and cache_snapshot() after block_on has returned, so they see the
// finished result. The last test uses a live link to devdir and has to poll.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// relays is spliced in as raw JSON, so it must be valid text such as "[]". extra lands just before
// the closing brace and has to bring its own leading comma. The reply carries no device_id, which
// the first test relies on.
std::string me_reply(const std::string& relays, const std::string& extra = "") {
  return R"({"user":{"id":"u1","email":"ann@example.org","name":"Ann","is_admin":false},)"
         R"("devices":[{"id":")" + kA + R"(","name":"desk","platform":"linux","online":true}],)"
         R"("limits":{"relay_bytes_month":0,"max_devices":0,"invites":0,"max_concurrent_transfers":0,"max_transfer_bytes":0},)"
         R"("usage":{"month":"2026-12","relay_bytes_used":0,"transfers":0,"bytes_total":0},"relays":)" +
         relays + extra + "}";
}

// The device kA appears both as Ann's own and under the blocked contact Bob, so the two replies
// compete for one peer entry.
TEST(Refresh, AccountReplyRelaysDeviceIdAndPeerEntries) {
  devdir::Harness dd;
  Offline o(ordered_json{{"api_base", dd.base()}, {"token", "t"}, {"relays", {"http://r1/", "http://r2/"}}});
  dd.fail({{"path", "/api/me"}, {"status", 200}, {"body", me_reply("[]")}});
  dd.fail({{"path", "/api/contacts"}, {"status", 200},
           {"body", R"({"contacts":[{"user":{"id":"u2","email":"b@x","name":"Bob","is_admin":false},)"
                    R"("status":"blocked","devices":[{"id":")" + kA + R"(","name":"shared","platform":"linux","online":false}]}]})"}});
  base::block_on(o.rt, Engine::refresh(o.engine));
  auto s = o.engine->settings();
  EXPECT_EQ(s.relays, (std::vector<std::string>{"http://r1/", "http://r2/"}));  // empty reply keeps them
  EXPECT_EQ(s.device_id, std::optional<std::string>(""));                       // absent: empty, present
  EXPECT_EQ(s.user->name, "Ann");
  auto c = o.engine->cache_snapshot();
  // The contact's entry, written after the own one, wins; blocked contacts' devices are listed.
  EXPECT_EQ(c.peers.at(kA), (PeerEntry{"u2", "Bob", "shared", false}));
  // The empty device id is written to the settings file too, as "" and not as null.
  EXPECT_EQ(json::parse(read_file(o.engine->settings_path()))["device_id"], "");

  // The earlier scripted replies are dropped so that the new account reply is the one served.
  dd.clear_failures();
  dd.fail({{"path", "/api/me"}, {"status", 200}, {"body", me_reply(R"(["http://r2/","http://r1/"])", R"(,"relay_blocked":true)")}});
  base::block_on(o.rt, Engine::refresh_me(o.engine));
  // A list that is not empty replaces the stored one and keeps the order of the reply: r2 now
  // comes before r1.
  EXPECT_EQ(o.engine->settings().relays, (std::vector<std::string>{"http://r2/", "http://r1/"}));
  EXPECT_TRUE(o.engine->cache_snapshot().relay_blocked);
  // Just the account was refreshed this time, so the own entry is written last and replaces Bob's.
  EXPECT_EQ(o.engine->cache_snapshot().peers.at(kA).own, true);

  // A failed refresh changes and emits nothing.
  dd.clear_failures();
  dd.fail({{"path", "/api/me"}, {"status", 500}, {"body", R"({"error":"down"})"}});
  dd.fail({{"path", "/api/contacts"}, {"status", 401}, {"body", R"({"error":"no"})"}});
  // Forgets the emissions of the earlier refreshes, so the check below counts just those of the
  // failed one.
  o.fake->clear();
  base::block_on(o.rt, Engine::refresh(o.engine));
  EXPECT_TRUE(o.fake->emissions("zolva://state").empty());
  EXPECT_TRUE(o.engine->signed_in());  // a 401 from the contacts does not sign out
}

// Each value checked at the end is first set to something other than its default, so a cleared
// value can be told from one that was never set.
TEST(Refresh, SignOutClearsAccountAndCacheButKeepsRefusalsAndRelayFlag) {
  Offline o(ordered_json{{"token", "t"}, {"device_id", "d"}, {"relays", {"http://r/"}}});
  o.engine->update_cache([](Cache& c) {
    c.me.emplace();
    c.peers[kA] = PeerEntry{"u", "U", "d", true};
    c.denied_peers[kB] = std::chrono::steady_clock::now();
    c.directory_online = true;
    c.relay_blocked = true;
  });
  base::block_on(o.rt, Engine::do_logout(o.engine, true));  // the service is unreachable: still signs out
  auto c = o.engine->cache_snapshot();
  EXPECT_FALSE(c.me);
  EXPECT_TRUE(c.peers.empty());
  EXPECT_FALSE(c.directory_online);
  EXPECT_TRUE(c.relay_blocked);
  EXPECT_EQ(c.denied_peers.size(), 1u);
  auto s = o.engine->settings();
  EXPECT_FALSE(s.token);
  EXPECT_FALSE(s.device_id);
  EXPECT_EQ(s.relays, std::vector<std::string>{"http://r/"});
  EXPECT_EQ(o.fake->last_state()["logged_in"], false);
}

// Blocks until the handler has finished, so a test can check the cache and the emissions on the
// next line.
void dispatch(Offline& o, DirectoryEvent ev) { base::block_on(o.rt, o.engine->handle_directory_event(std::move(ev))); }

// kA is listed under Ann's account and under Bob. The event names user u1, yet Bob's entry changes
// too, so devices are matched by device id and not by user. kB stays offline.
TEST(PresenceDispatch, OnlineAndOfflineMarkEveryListAndStampLastSeen) {
  auto clock = std::make_shared<core::ManualClock>();
  EngineOptions opts;
  opts.clock = clock;
  Offline o(ordered_json::object(), opts);
  o.engine->update_cache([](Cache& c) {
    c.me.emplace();
    c.me->devices = {device(kA, "desk")};
    c.contacts = {contact("u2", "Bob", "accepted", {device(kA, "desk-too"), device(kB, "bob")})};
    c.peers[kA] = PeerEntry{"u1", "Ann", "desk", true};
  });
  dispatch(o, DirectoryEvent::Presence{"u1", kA, true});
  auto c = o.engine->cache_snapshot();
  EXPECT_TRUE(c.me->devices[0].online);
  EXPECT_TRUE(c.contacts[0].devices[0].online);
  EXPECT_FALSE(c.contacts[0].devices[1].online);
  // last_seen is stamped when a device comes online as well as when it goes offline. It is in
  // whole seconds of the injected clock: 1700000000 at the start, and 1700000005 after advancing
  // five seconds.
  EXPECT_EQ(c.me->devices[0].last_seen, std::optional<std::uint64_t>(1700000000));
  clock->advance(5s);
  dispatch(o, DirectoryEvent::Presence{"u1", kA, false});
  c = o.engine->cache_snapshot();
  EXPECT_FALSE(c.me->devices[0].online);
  EXPECT_EQ(c.contacts[0].devices[0].last_seen, std::optional<std::uint64_t>(1700000005));
  // Each of the two events emits the state once.
  EXPECT_EQ(o.fake->emissions("zolva://state").size(), 2u);
}

TEST(PresenceDispatch, ConnectionStateNotificationsAndKnocks) {
  Offline o;
  dispatch(o, DirectoryEvent::Connected{});  // node not started: no address published
  EXPECT_TRUE(o.engine->cache_snapshot().directory_online);
  EXPECT_EQ(o.fake->last_state()["directory_online"], true);
  dispatch(o, DirectoryEvent::Disconnected{});
  EXPECT_EQ(o.fake->last_state()["directory_online"], false);
  // Drops the states emitted for the connect and the disconnect, so that the check for no state
  // below covers just the events that follow.
  o.fake->clear();
  dispatch(o, DirectoryEvent::ContactRequest{{"u3", "c@x", "Carol", false}, std::string("hi there")});
  dispatch(o, DirectoryEvent::ContactRequest{{"u3", "c@x", "Carol", false}, std::nullopt});
  dispatch(o, DirectoryEvent::Notice{""});
  dispatch(o, DirectoryEvent::Knock{kB, "Bob", "photos", 123});
  auto notes = o.fake->notifications();
  // Four events give three notifications, because the knock goes to the front end as an emission
  // instead. The notice counts although its text is empty.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].title, "Contact request");
  EXPECT_EQ(notes[0].body, "Carol wants to send you files: hi there");
  // Without a note the colon is left out as well.
  EXPECT_EQ(notes[1].body, "Carol wants to send you files");
  EXPECT_EQ(notes[2].title, "Zolva");
  EXPECT_EQ(notes[2].body, "");
  // The refreshes failed (no service), so no state; the knock has exactly its three members.
  EXPECT_TRUE(o.fake->emissions("zolva://state").empty());
  auto knocks = o.fake->emissions("zolva://knock");
  ASSERT_EQ(knocks.size(), 1u);
  EXPECT_EQ(knocks[0].payload, R"({"from":"Bob","root_name":"photos","total_bytes":123})");
}

TEST(PresenceDispatch, StartingTwiceLeavesOneLinkAtTheService) {
  devdir::Harness dd;
  Offline o(ordered_json{{"api_base", dd.base()}});
  auto token = dd.sign_in("ann@example.org", "Ann", o.engine->endpoint_id());
  o.engine->update_settings([&](Settings& s) { s.token = token; });
  // The test signs in past the engine, so the token has to be given to both the settings and the
  // directory client.
  o.engine->dir()->set_token(token);
  o.engine->start_presence();
  o.engine->start_presence();
  ASSERT_TRUE(o.fake->wait_until([&] { return o.engine->cache_snapshot().directory_online; }));
  // Leaves time for a second link to show up; counting at once could see one link merely because
  // the other was still connecting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dd.control("GET", "/_control/ws/connections").size(), 1u);
  base::block_on(o.rt, Engine::do_logout(o.engine, false));
  // The service notices the closed link a little later, so this polls for about two seconds, 100
  // times 20 ms, before the final check.
  for (int i = 0; i < 100 && !dd.control("GET", "/_control/ws/connections").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(dd.control("GET", "/_control/ws/connections").empty());
}

}  // namespace
}  // namespace zolva::desktop::test
