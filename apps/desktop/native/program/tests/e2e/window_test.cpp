// The real windows, driven through WebKit's WebDriver against devdir and a real relay: sign-in
// from the popover, the command bridge's answers and errors, the settings window, start at login,
// and quitting through the page.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "../../../../../relay/tests/support/relay_process.hpp"
#include "desktop_session.hpp"
#include "devdir/harness.hpp"
#include "webdriver.hpp"

namespace zolva::app_test {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class zolva_app_windows_e2e : public ::testing::Test {
 protected:
  zolva_app_windows_e2e()
      : relay({"--plain"}, "zolva_relay=info"), devdir({"--relay", relay.url("http")}), desk("windows") {}

  std::unique_ptr<WebDriver> start(std::vector<std::string> args = {}) {
    auto env = desk.env();
    env.push_back("ZOLVA_API_BASE=" + devdir.base());
    return std::make_unique<WebDriver>(ZOLVA_APP_BIN, std::move(args), env, desk.root() / "logs/zolva.log");
  }

  // Screenshots are for a person to look through; one that cannot be taken fails nothing.
  void screenshot(WebDriver& wd, const std::string& name) {
    fs::path dir = fs::path(ZOLVA_APP_TEST_ROOT) / "screenshots";
    fs::create_directories(dir);
    try {
      wd.screenshot(dir / (name + ".png"));
    } catch (const std::exception& e) {
      std::cerr << "screenshot " << name << ": " << e.what() << "\n";
    }
  }

  // Opens the popover as a user does, from the tray menu.
  void open_popover() {
    auto item = desk.bus().wait_item(std::chrono::seconds(30));
    ASSERT_TRUE(item);
    auto menu = desk.bus().wait_menu_label(*item, "Open Zolva", std::chrono::seconds(20));
    ASSERT_TRUE(menu);
    for (const auto& e : *menu)
      if (e.label == "Open Zolva") desk.bus().click(*item, e.id);
    for (int i = 0; i < 100 && !desk.window_visible("Zolva"); ++i) std::this_thread::sleep_for(100ms);
  }

  std::string log() { return read_file(desk.root() / "logs/zolva.log"); }

  relay_test::RelayProcess relay;
  devdir::Harness devdir;
  DesktopSession desk;
};

TEST_F(zolva_app_windows_e2e, SignInFromThePopoverAndTheCommands) {
  auto wd = start();
  ASSERT_TRUE(wd->switch_to_page("window=popover")) << log();
  open_popover();
  ASSERT_TRUE(desk.window_visible("Zolva")) << log();

  // The popover's sign-in, once the node runs.
  ASSERT_TRUE(wd->wait_for("const b = document.querySelector('.signin button'); return !!b && !b.disabled;"))
      << log();
  screenshot(*wd, "popover-signin");
  wd->click(".signin button");
  const json code = wd->wait_for("const c = document.querySelector('.code-box'); return c && c.textContent.trim();");
  ASSERT_TRUE(code.is_string()) << log();
  ASSERT_EQ(devdir.approve(code.get<std::string>(), "ann@example.org", "Ann").status, 200);

  ASSERT_TRUE(wd->wait_for("return !document.querySelector('.signin');")) << log();
  json state;
  for (int i = 0; i < 100; ++i) {
    state = wd->invoke("get_state")["ok"];
    if (state.value("logged_in", false) && state.value("directory_online", false)) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(state.value("logged_in", false)) << state.dump();
  EXPECT_EQ(state["user"]["email"], "ann@example.org");
  EXPECT_TRUE(state.value("directory_online", false)) << "presence goes online";
  EXPECT_EQ(state["version"], "0.2.6");
  screenshot(*wd, "popover-signed-in");

  // Errors of the bridge, as the page receives them.
  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"set_notifications", json::object(),
       "invalid args `enabled` for command `set_notifications`: command set_notifications missing required key enabled"},
      {"cancel_transfer", {{"id", std::string(31, 'a')}}, "bad id"},
      {"cancel_transfer", {{"id", std::string(31, 'a') + "g"}}, "bad id"},
      {"open_url", {{"url", "HTTPS://example.org"}}, "only http(s) urls"},
      {"open_url", {{"url", "file:///etc/passwd"}}, "only http(s) urls"},
      {"set_device_name", {{"name", " \t "}}, "name required"},
  };
  for (const auto& c : cases) EXPECT_EQ(wd->invoke(c.command, c.args), json({{"error", c.error}})) << c.command;
  EXPECT_EQ(wd->invoke("cancel_transfer", {{"id", std::string(32, 'a')}}), json({{"ok", false}}));
  EXPECT_TRUE(wd->invoke("list_transfers")["ok"].is_array());

  // Settings commands change the state the page renders.
  EXPECT_EQ(wd->invoke("set_device_name", {{"name", "  Studio  "}}), json({{"ok", nullptr}}));
  EXPECT_EQ(wd->invoke("get_state")["ok"]["device_name"], "Studio");
  EXPECT_EQ(wd->invoke("set_notifications", {{"enabled", false}}), json({{"ok", nullptr}}));
  EXPECT_EQ(wd->invoke("get_state")["ok"]["notifications"], false);
  EXPECT_EQ(wd->invoke("set_download_dir", {{"path", (desk.root() / "downloads").string()}}), json({{"ok", nullptr}}));
  EXPECT_EQ(wd->invoke("get_state")["ok"]["download_dir"], (desk.root() / "downloads").string());

  // Start at login writes the entry with "--hidden" and removes it again.
  EXPECT_EQ(wd->invoke("set_autostart", {{"enabled", true}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(fs::exists(desk.autostart_entry()));
  EXPECT_NE(read_file(desk.autostart_entry()).find("--hidden"), std::string::npos);
  EXPECT_EQ(wd->invoke("get_state")["ok"]["autostart"], true);
  EXPECT_EQ(wd->invoke("set_autostart", {{"enabled", false}}), json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(desk.autostart_entry()));

  // The settings window.
  EXPECT_EQ(wd->invoke("open_settings_window"), json({{"ok", nullptr}}));
  ASSERT_TRUE(wd->switch_to_page("window=settings")) << log();
  EXPECT_TRUE(wd->wait_for("return document.readyState === 'complete' && document.body.innerText.length > 0;"));
  screenshot(*wd, "settings");

  // quit_app ends the process: its bus name goes.
  ASSERT_TRUE(desk.bus().has_owner("com.kestrovane.zolva.SingleInstance"));
  try {
    wd->invoke("quit_app");
  } catch (const std::exception&) {
    // The answer may not reach the page before the process ends.
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !desk.bus().has_owner("com.kestrovane.zolva.SingleInstance");
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << log();
}

// Signs in through the popover's own sign-in, approving the code the page shows at devdir.
void sign_in_through_popover(WebDriver& wd, devdir::Harness& dir, const std::string& email, const std::string& name) {
  ASSERT_TRUE(wd.switch_to_page("window=popover"));
  ASSERT_TRUE(wd.wait_for("const b = document.querySelector('.signin button'); return !!b && !b.disabled;", 60s));
  wd.click(".signin button");
  const json code = wd.wait_for("const c = document.querySelector('.code-box'); return c && c.textContent.trim();");
  ASSERT_TRUE(code.is_string());
  ASSERT_EQ(dir.approve(code.get<std::string>(), email, name).status, 200);
  ASSERT_TRUE(wd.wait_for("return !document.querySelector('.signin');"));
}

json wait_state(WebDriver& wd, const std::function<bool(const json&)>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  json state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = wd.invoke("get_state")["ok"];
    if (done(state)) return state;
    (void)wd.invoke("refresh");
    std::this_thread::sleep_for(300ms);
  }
  return state;
}

// Two instances as two accounts become contacts through the bridge; A sends a folder to B, B sees
// the approval and a notification, accepts, and every byte arrives.
TEST_F(zolva_app_windows_e2e, ContactsAndAnApprovedTransfer) {
  DesktopSession desk_b("windows-b");
  auto env_b = desk_b.env();
  env_b.push_back("ZOLVA_API_BASE=" + devdir.base());
  auto a = start();
  WebDriver b(ZOLVA_APP_BIN, {}, env_b, desk_b.root() / "logs/zolva.log");
  sign_in_through_popover(*a, devdir, "ann@example.org", "Ann");
  sign_in_through_popover(b, devdir, "bob@example.org", "Bob");

  EXPECT_EQ(a->invoke("contact_request", {{"email", "bob@example.org"}, {"note", "hi"}}), json({{"ok", nullptr}}));
  json sb = wait_state(b, [](const json& s) { return !s["requests_in"].empty(); });
  ASSERT_FALSE(sb["requests_in"].empty()) << sb.dump();
  const std::string ann_id = sb["requests_in"][0]["user"]["id"];
  EXPECT_EQ(b.invoke("contact_action", {{"userId", ann_id}, {"action", "accept"}}), json({{"ok", nullptr}}));
  json sa = wait_state(*a, [](const json& s) {
    return !s["contacts"].empty() && !s["contacts"][0]["devices"].empty() && s["contacts"][0]["devices"][0]["online"] == true;
  });
  ASSERT_FALSE(sa["contacts"].empty()) << sa.dump();
  const std::string bob_user = sa["contacts"][0]["user"]["id"];
  const std::string bob_device = sa["contacts"][0]["devices"][0]["id"];

  // B's files go to a folder of its own.
  const fs::path inbox = desk_b.root() / "inbox";
  fs::create_directories(inbox);
  EXPECT_EQ(b.invoke("set_download_dir", {{"path", inbox.string()}}), json({{"ok", nullptr}}));

  // A folder of a few files, one of them large enough to take several writes.
  const fs::path folder = desk.root() / "photos";
  fs::create_directories(folder / "sub");
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  std::ofstream(folder / "big.bin", std::ios::binary) << big;
  std::ofstream(folder / "sub/note.txt") << "a note\n";
  std::ofstream(folder / "empty.txt");

  // A opens B's drop window, as the popover's contact row does, and sends from it.
  EXPECT_EQ(a->invoke("open_target", {{"key", "contact:" + bob_user}, {"title", "Bob"}}), json({{"ok", nullptr}}));
  const json sent = a->invoke("send_files", {{"paths", {folder.string()}}, {"deviceId", bob_device}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  EXPECT_EQ(sent["ok"].get<std::string>().size(), 32u);

  json with_approval = wait_state(b, [](const json& s) { return !s["approvals"].empty(); });
  ASSERT_FALSE(with_approval["approvals"].empty()) << with_approval.dump();
  EXPECT_EQ(with_approval["approvals"][0]["root_name"], "photos");
  EXPECT_TRUE(desk_b.bus().wait_notification("Incoming files", 20s));
  const std::string approval = with_approval["approvals"][0]["id"];
  EXPECT_EQ(b.invoke("approve_transfer", {{"id", approval}, {"accept", true}}), json({{"ok", true}}));

  json done;
  for (int i = 0; i < 300; ++i) {
    done = b.invoke("list_transfers")["ok"];
    if (!done.empty() && done[0]["status"]["state"] == "completed") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done[0]["status"]["state"], "completed") << done.dump();
  EXPECT_EQ(read_file(inbox / "photos/big.bin"), big);
  EXPECT_EQ(read_file(inbox / "photos/sub/note.txt"), "a note\n");
  EXPECT_TRUE(fs::exists(inbox / "photos/empty.txt"));
  // The card's badge names the route the transfer ended on. Between two instances on one
  // machine that is a direct address (local or not, by which of the machine's addresses won),
  // or the relay when a transfer this small is over before the direct route is confirmed.
  const std::string path = done[0]["path"];
  EXPECT_TRUE(path == "lan" || path == "direct" || path == "relay") << path;
}

}  // namespace
}  // namespace zolva::app_test
