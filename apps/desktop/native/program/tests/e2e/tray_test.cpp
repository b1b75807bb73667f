// The program as a user starts it, in a desktop of its own: the tray and its menu, the one-time
// notice, a second launch, and quitting from the menu.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_session.hpp"
#include "devdir/harness.hpp"

namespace zolva::app_test {
namespace {

// Written as escaped UTF-8 bytes, so the label comparison does not depend on how the source file
// is encoded.
const std::string kDot = "\xc2\xb7";

// GoogleTest builds a new fixture for each test, so every test starts with an empty home and its
// own bus. Processes held in a test's local variables are stopped before the fixture's desktop is
// taken down.
class zolva_app_tray : public ::testing::Test {
 protected:
  zolva_app_tray() : desk("tray"), devdir() {}

  // Launches within one test share the desktop's home and bus, which is what lets a later start
  // meet the state or the running instance of an earlier one. Separate log names keep their output
  // apart.
  std::unique_ptr<Process> launch(std::vector<std::string> args = {}, const std::string& log = "zolva.log") {
    std::vector<std::string> argv{ZOLVA_APP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = desk.env();
    env.push_back("ZOLVA_API_BASE=" + devdir.base());
    return std::make_unique<Process>(argv, env, desk.root() / "logs" / log);
  }

  std::string log_of(const std::string& name) {
    std::ifstream in(desk.root() / "logs" / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The running instance's tray item, once its menu carries the idle status line.
  TrayItem wait_tray() {
    // Failures throw instead of using ASSERT, which cannot be used in a function that returns a
    // value; GoogleTest reports the exception as a failed test.
    auto item = desk.bus().wait_item(std::chrono::seconds(30));
    if (!item) throw std::runtime_error("no tray item registered:\n" + log_of("zolva.log"));
    if (!desk.bus().wait_menu_label(*item, "Zolva " + kDot + " idle", std::chrono::seconds(20)))
      throw std::runtime_error("the tray menu has no status line:\n" + log_of("zolva.log"));
    return *item;
  }

  // Matches the whole label in a freshly read menu; -1 means that no entry has it.
  int menu_id(const TrayItem& item, const std::string& label) {
    for (const auto& e : desk.bus().menu(item))
      if (e.label == label) return e.id;
    return -1;
  }

  DesktopSession desk;
  devdir::Harness devdir;
};

TEST_F(zolva_app_tray, FirstStartShowsOnlyTheTrayAndTheNoticeOnce) {
  auto app = launch();
  const TrayItem item = wait_tray();

  std::vector<std::string> labels;
  // Separators become "-", so that one comparison covers the labels, their order and the dividers.
  for (const auto& e : desk.bus().menu(item)) labels.push_back(e.separator ? "-" : e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Zolva " + kDot + " idle", "-", "Open Zolva", "-", "Quit Zolva"}));
  for (const auto& e : desk.bus().menu(item)) {
    // The trailing space picks out the status line: "Zolva " begins that label, but neither "Open
    // Zolva" nor "Quit Zolva".
    if (e.label.starts_with("Zolva ")) EXPECT_FALSE(e.enabled);
  }

  EXPECT_TRUE(desk.bus().wait_notification("Zolva is in your menu bar", std::chrono::seconds(30)))
      << log_of("zolva.log");
  // Checked after the notice has arrived, so start-up has had time to get that far.
  EXPECT_FALSE(desk.window_visible("Zolva")) << "no window is shown at start";

  // Quit from the menu: status 0.
  desk.bus().click(item, menu_id(item, "Quit Zolva"));
  // A timeout gives nullopt, which is not equal to 0 and so fails as well. The wait also makes
  // sure the first instance is gone before the next start.
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(20)), 0) << log_of("zolva.log");

  // The next start shows no notice.
  const auto before = desk.bus().notifications().size();
  auto again = launch({}, "zolva-2.log");
  auto item2 = desk.bus().wait_item(std::chrono::seconds(30));
  ASSERT_TRUE(item2);
  // An absence cannot be waited for, so a notice gets three seconds in which to show up.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Looks at new records alone: with one notification before the restart, the loop begins at index
  // 1 and skips the first start's notice.
  for (std::size_t i = before; i < desk.bus().notifications().size(); ++i)
    EXPECT_NE(desk.bus().notifications()[i].summary, "Zolva is in your menu bar");
  again->stop();
}

TEST_F(zolva_app_tray, SecondLaunchBringsThePopoverUpAndExitsZero) {
  auto app = launch({"--hidden"});
  const TrayItem item = wait_tray();
  EXPECT_FALSE(desk.window_visible("Zolva")) << "--hidden shows only the tray";

  auto second = launch({"--hidden"}, "zolva-second.log");
  // The second process must end by itself; the first one, still running, is what the window check
  // below relies on.
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(20)), 0) << log_of("zolva-second.log");
  bool shown = false;
  // The window may appear after the second process has exited, so it is looked for up to 100 times
  // with pauses of 100 ms, about ten seconds plus the searches themselves.
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = desk.window_visible("Zolva");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << "the popover came up in the first instance\n" << log_of("zolva.log");
  EXPECT_TRUE(app->running());

  // "Open Zolva" while it is visible keeps it up (focuses it).
  desk.bus().click(item, menu_id(item, "Open Zolva"));
  // Gives the click time to take effect; an entry that toggled the window would have hidden it by
  // the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(desk.window_visible("Zolva"));

  desk.bus().click(item, menu_id(item, "Quit Zolva"));
  EXPECT_EQ(app->wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace zolva::app_test
