// Engine creation and start against a devdir (relay choice, saved relay list, first-launch
// notice, a second start), and the sign-in poll's outcomes.
#include <gtest/gtest.h>

#include "support/offline.hpp"

namespace zolva::desktop::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Started {
  std::unique_ptr<Offline> o;
  core::RelayChoice relay;
};

// Starts an engine whose node runs on loopback only; records the relay choice it was given.
Started start_with(const devdir::Harness& dd, ordered_json settings) {
  auto seen = std::make_shared<core::RelayChoice>();
  EngineOptions opts;
  opts.adjust_node_config = [seen](core::NodeConfig& c) {
    *seen = c.relay;
    c.relay = core::RelayChoice::Disabled{};
    c.local_discovery = false;
  };
  settings["api_base"] = dd.base();
  Started s{std::make_unique<Offline>(settings, opts), {}};
  auto r = base::block_on(s.o->rt, Engine::start(s.o->engine));
  if (!r) throw std::runtime_error(r.error().chain());
  s.relay = *seen;
  return s;
}

core::RelayChoice custom(std::vector<std::string> urls) {
  core::RelayChoice::Custom c;
  for (auto& u : urls) c.urls.push_back(*net::RelayUrl::parse(u));
  return c;
}

TEST(EngineStart, RelayChoiceFromTheServiceOrTheCachedList) {
  devdir::Harness dd;
  // The service answers an empty list: the cached one stays and nothing is saved.
  auto a = start_with(dd, {{"relays", {"http://a.test/"}}, {"hide_notice_shown", true}});
  EXPECT_EQ(a.relay, custom({"http://a.test/"}));
  EXPECT_FALSE(fs::exists(a.o->engine->settings_path()) &&
               json::parse(read_file(a.o->engine->settings_path())).contains("relays") &&
               json::parse(read_file(a.o->engine->settings_path()))["relays"] != json::array({"http://a.test/"}));
  // The service names [c, not-a-url, d]: the custom list of the valid ones, saved.
  dd.fail({{"path", "/api/relays"}, {"status", 200},
           {"body", R"({"relays":["http://c.test/","not a url","http://d.test/"]})"}});
  auto b = start_with(dd, {{"relays", {"http://a.test/"}}, {"hide_notice_shown", true}});
  EXPECT_EQ(b.relay, custom({"http://c.test/", "http://d.test/"}));
  EXPECT_EQ(json::parse(read_file(b.o->engine->settings_path()))["relays"],
            json::array({"http://c.test/", "not a url", "http://d.test/"}));
  // Unreachable service, nothing cached: the public preset or none, as the setting says.
  dd.clear_failures();
  dd.fail({{"path", "/api/relays"}, {"status", 500}, {"body", "{}"}});
  EXPECT_EQ(start_with(dd, {{"allow_public_relays", true}}).relay, core::RelayChoice(core::RelayChoice::Default{}));
  EXPECT_EQ(start_with(dd, {{"allow_public_relays", false}}).relay, core::RelayChoice(core::RelayChoice::Disabled{}));
  // Only entries that are not URLs: a custom list with none, whatever the setting says.
  EXPECT_EQ(start_with(dd, {{"relays", {"nope"}}, {"allow_public_relays", true}}).relay, custom({}));
}

TEST(EngineStart, FirstLaunchNoticeOnceEvenWithNotificationsOffAndASecondStartFails) {
  devdir::Harness dd;
  auto s = start_with(dd, {{"notifications", false}});
  auto notes = s.o->fake->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Zolva is in your menu bar");
  EXPECT_EQ(notes[0].body, "Click the boat in the system tray to send files. It keeps receiving in the background.");
  EXPECT_EQ(json::parse(read_file(s.o->engine->settings_path()))["hide_notice_shown"], true);
  EXPECT_TRUE(s.o->engine->ui_state().node_ready);
  auto first_state = s.o->fake->emissions("zolva://state");
  EXPECT_FALSE(first_state.empty());
  auto again = base::block_on(s.o->rt, Engine::start(s.o->engine));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "node already started");
  // Signed out: no refresh and no presence socket were asked for.
  for (const auto& r : dd.requests()) {
    EXPECT_NE(r.value("target", ""), "/api/me");
    EXPECT_NE(r.value("target", ""), "/api/ws");
  }
  auto endpoint = s.o->engine->node()->endpoint();
  endpoint.close();
  base::block_on(s.o->rt, endpoint.wait_closed());
}

TEST(EngineCreate, FailuresOfTheDataFolderAndTheIdentity) {
  TempDir tmp;
  auto fake = std::make_shared<FakeApp>(tmp.path() / "data");
  base::Runtime rt(2, 1);
  EngineOptions opts;
  opts.secrets = make_unavailable_secret_store();
  fake->fail("app_data_dir");
  auto r = Engine::create(rt, fake, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app data dir");
  auto bad = std::make_shared<FakeApp>(tmp.path() / "data");
  write_file(tmp.path() / "data" / "identity.key", "not hex");
  EXPECT_FALSE(Engine::create(rt, bad, opts));
  auto trailing = std::make_shared<FakeApp>(tmp.path() / "other");
  write_file(tmp.path() / "other" / "settings.json", R"({"api_base":"http://dir.test//"})");
  auto made = Engine::create(rt, trailing, opts);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first->dir()->base(), "http://dir.test");
  EXPECT_EQ(made->first->settings().api_base, "http://dir.test//");
}

TEST(SignIn, PollOutcomesAndWhatTheyStore) {
  devdir::Harness dd;
  Offline o(ordered_json{{"api_base", dd.base()}, {"device_name", "desk"}, {"device_id", "old"}});
  auto started = base::block_on(o.rt, o.engine->login_start());
  ASSERT_TRUE(started);
  auto reqs = dd.requests();
  ASSERT_FALSE(reqs.empty());
  auto body = json::parse(reqs.back()["body"].get<std::string>());
  EXPECT_EQ(body["endpoint_id"], o.engine->endpoint_id());
  EXPECT_EQ(body["device_name"], "desk");
  EXPECT_EQ(body["platform"], "linux");

  auto poll = [&](const std::string& code) { return base::block_on(o.rt, Engine::login_poll(o.engine, code)); };
  const std::string before = read_file(o.engine->settings_path());
  auto pending = poll(started->device_code);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  EXPECT_EQ(read_file(o.engine->settings_path()), before);

  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"status":"approved"})", "missing token"},
      {R"({"status":"approved","token":"t"})", "missing user"},
      {R"({"status":"denied"})", "device auth denied"},
      {R"({"status":"foo"})", "device auth foo"},
  };
  for (const auto& c : cases) {
    dd.clear_failures();
    dd.fail({{"path", "/api/auth/device/poll"}, {"status", 200}, {"body", c.reply}});
    auto r = poll("code");
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(o.engine->signed_in());
  }
  dd.clear_failures();
  // Approved without a device id, before the node runs: stored, refreshed, no address published.
  dd.fail({{"path", "/api/auth/device/poll"}, {"status", 200}, {"times", 1},
           {"body", R"({"status":"approved","token":"tok","user":{"id":"u9","email":"x@y","name":"X","is_admin":false}})"}});
  dd.clear_requests();
  auto ok = poll("code");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // The refresh that ends the sign-in carried the new token.
  bool me = false;
  for (const auto& r : dd.requests()) {
    EXPECT_NE(r.value("target", ""), "/api/devices/addr");
    if (r.value("target", "") == "/api/me") me = r.dump().find("Bearer tok") != std::string::npos;
  }
  EXPECT_TRUE(me);
  // The token is not a valid session at devdir: the refresh signed out again.
  EXPECT_FALSE(o.engine->signed_in());
  base::block_on(o.rt, Engine::do_logout(o.engine, false));
}

}  // namespace
}  // namespace zolva::desktop::test
