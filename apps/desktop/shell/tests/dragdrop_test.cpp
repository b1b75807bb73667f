// A real drop of files over X (XDND) from another process, driven with xdotool: the page and the
// window-event handler receive enter, over and drop with the paths as the file system has them.
#include <filesystem>
#include <fstream>

#include "support.hpp"

namespace zolva::shell::testing {
namespace {
namespace fs = std::filesystem;

using DragDropTest = ShellTest;

TEST_F(DragDropTest, FilesDroppedFromAnotherProgramArriveWithTheirNames) {
  if (!have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  auto work = fs::path(std::getenv("ZOLVA_TEST_WORK"));
  auto a = work / "with space é.txt";
  auto b = work / "日本語 folder";
  std::ofstream(a) << "a";
  fs::create_directories(b);
  std::vector<std::string> native;
  std::vector<WindowEventKind> kinds;
  app->set_window_event_handler([&](Window&, WindowEvent& e) {
    kinds.push_back(e.kind);
    if (e.kind == WindowEventKind::drag_drop) native = e.paths;
  });
  auto w = open({.label = "drop-device-x", .url = "index.html", .size = {300, 300}});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->set_position({400, 100}));
  pump_for(200ms);

  auto out = work / "source.out";
  Child source("exec '" + std::string(ZOLVA_SHELL_TESTAPP) + "' dragsource '" + a.string() + "' '" +
               b.string() + "' > '" + out.string() + "'");
  ASSERT_TRUE(pump_until([&] {
    std::ifstream in(out);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.find("ready") != std::string::npos;
  }, 10s));
  pump_for(300ms);
  Child pointer("xdotool mousemove 50 50 sleep 0.3 mousedown 1 sleep 0.2 mousemove 60 60 sleep 0.2 "
                "mousemove 200 150 sleep 0.2 mousemove 500 200 sleep 0.3 mousemove 520 220 sleep 0.3 "
                "mousemove 530 230 sleep 0.3 mouseup 1");
  EXPECT_TRUE(pump_until([&] { return !native.empty(); }, 15s));
  EXPECT_EQ(native, (std::vector<std::string>{a.string(), b.string()}));
  auto drags = page_eval(*w, "return window.drags;");
  ASSERT_TRUE(drags.is_array() && drags.size() >= 2) << drags;
  EXPECT_EQ(drags.front()["type"], "enter");
  auto drop = drags.back();
  EXPECT_EQ(drop["type"], "drop");
  EXPECT_EQ(drop["paths"], nlohmann::json({a.string(), b.string()}));
  // Positions are inside the window, in its own coordinates.
  EXPECT_EQ(drop["x"], 130);
  EXPECT_EQ(drop["y"], 130);
  for (auto& d : drags) EXPECT_NE(d["type"], "leave") << drags;
  EXPECT_EQ(kinds.back(), WindowEventKind::drag_drop);
}

}  // namespace
}  // namespace zolva::shell::testing
