// Real windows on a real X server: flags and sizes read back from X, hiding instead of closing,
// the page security policy, refused navigation, transparency with a compositor.
#include "http_server.hpp"
#include "support.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// X11 last: its macros (None, Bool, Status) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace zolva::shell::testing {
namespace {

using WindowTest = ShellTest;

std::string xprop(unsigned long id, const char* property) {
  return run("xprop -id " + std::to_string(id) + " " + property + " 2>&1");
}

int xwininfo_field(unsigned long id, const std::string& field) {
  auto out = run("xwininfo -id " + std::to_string(id) + " 2>&1");
  auto pos = out.find(field + ":");
  if (pos == std::string::npos) return -1;
  return std::atoi(out.c_str() + pos + field.size() + 1);
}

TEST_F(WindowTest, FlagsAndSizesAsTheXServerSeesThem) {
  auto w = open({.label = "popover", .url = "index.html", .title = "Zolva", .size = {300, 500},
                 .resizable = false, .decorations = false, .always_on_top = true,
                 .all_workspaces = true, .skip_taskbar = true});
  ASSERT_TRUE(w);
  auto id = w->x11_id();
  ASSERT_TRUE(id);
  auto state = xprop(*id, "_NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_STICKY"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
  EXPECT_NE(xprop(*id, "_NET_WM_NAME").find("\"Zolva\""), std::string::npos);
  EXPECT_EQ(xwininfo_field(*id, "Width"), 300);
  EXPECT_EQ(xwininfo_field(*id, "Height"), 500);
  ASSERT_TRUE(w->set_position({123, 45}));
  EXPECT_TRUE(pump_until([&] { return xwininfo_field(*id, "Absolute upper-left X") == 123; }, 3s));
  EXPECT_EQ(xwininfo_field(*id, "Absolute upper-left Y"), 45);
  EXPECT_EQ(*w->outer_size(), (Size{300, 500}));
  // The page sees the size it was built with.
  EXPECT_EQ(page_eval(*w, "return [innerWidth, innerHeight];"), nlohmann::json({300, 500}));
  // A settings-like window: ordinary flags, a minimum size the X server is told about.
  auto s = open({.label = "settings", .url = "index.html", .size = {460, 640}, .min_size = Size{380, 480}});
  ASSERT_TRUE(s);
  auto sid = *s->x11_id();
  auto sstate = xprop(sid, "_NET_WM_STATE");
  EXPECT_EQ(sstate.find("_NET_WM_STATE_ABOVE"), std::string::npos) << sstate;
  EXPECT_NE(xprop(sid, "WM_NORMAL_HINTS").find("minimum size: 380 by 480"), std::string::npos)
      << xprop(sid, "WM_NORMAL_HINTS");
  ASSERT_TRUE(s->set_size({500, 600}));
  EXPECT_TRUE(pump_until([&] { return xwininfo_field(sid, "Width") == 500; }, 3s));
  ASSERT_TRUE(s->center());
  EXPECT_TRUE(pump_until([&] { return xwininfo_field(sid, "Absolute upper-left X") == (1280 - 500) / 2; }, 3s))
      << xwininfo_field(sid, "Absolute upper-left X") << " " << xwininfo_field(sid, "Absolute upper-left Y");
  EXPECT_FALSE(app->create_window({.label = "settings", .url = "index.html"}));
  EXPECT_EQ(app->create_window({.label = "settings", .url = "index.html"}).error().message(),
            "a window labelled `settings` already exists");
  EXPECT_FALSE(app->create_window({.label = "x", .url = "https://example.org/"}));
}

TEST_F(WindowTest, CloseRequestsCanBeTurnedIntoHides) {
  std::vector<std::string> events;
  app->set_window_event_handler([&](Window& w, WindowEvent& e) {
    if (e.kind == WindowEventKind::close_requested) {
      events.push_back("close:" + w.label());
      if (w.label() == "popover") {
        e.prevent_default();
        (void)w.hide();
      }
    } else if (e.kind == WindowEventKind::destroyed) {
      events.push_back("destroyed:" + w.label());
    }
  });
  auto pop = open({.label = "popover", .url = "index.html"});
  auto drop = open({.label = "drop-x", .url = "index.html"});
  ASSERT_TRUE(pop && drop);
  // The page's own close, as the desktop's close would come.
  page_eval(*pop, "window.__zolva.window.close(); return null;");
  EXPECT_TRUE(pump_until([&] { return !pop->is_visible().value_or(true); }, 3s));
  EXPECT_FALSE(pop->is_closed());
  EXPECT_EQ(app->window("popover"), pop);
  // A close from the window manager's side.
  ASSERT_TRUE(drop->close());
  EXPECT_TRUE(pump_until([&] { return drop->is_closed(); }, 3s));
  EXPECT_EQ(app->window("drop-x"), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"close:popover", "close:drop-x", "destroyed:drop-x"}));
  EXPECT_EQ(drop->show().error().message(), "window `drop-x` is closed");
  // The label is free again.
  EXPECT_TRUE(app->create_window({.label = "drop-x", .url = "index.html", .visible = false}));
}

TEST_F(WindowTest, PagesLoadNothingRemoteAndNavigateNowhereElse) {
  HttpServer outside;
  outside.route("/x.js", {200, "window.remoteRan = true;"});
  outside.route("/", {200, "<p>outside</p>"});
  auto w = open({.label = "popover", .url = "index.html?x=1", .visible = false});
  ASSERT_TRUE(w);
  // The module script and style sheet were served with crossorigin and the right types.
  EXPECT_EQ(page_eval(*w, "return getComputedStyle(document.body).backgroundColor;"),
            "rgb(32, 64, 128)") << page_eval(*w, "return [...document.styleSheets].map(s => { try { return [s.href, s.cssRules.length, s.disabled, s.media.mediaText]; } catch (e) { return String(e); } }).concat([getComputedStyle(document.body).marginTop, document.readyState]);");
  std::string remote = outside.base() + "/x.js";
  page_eval(*w, "const s = document.createElement('script'); s.src = '" + remote +
                    "'; document.head.appendChild(s);"
                    "const i = document.createElement('script'); i.textContent = 'window.inlineRan = true';"
                    "document.head.appendChild(i); return null;");
  EXPECT_TRUE(pump_until([&] { return page_eval(*w, "return window.violations.length;") == 2; }, 5s));
  EXPECT_EQ(page_eval(*w, "return [window.remoteRan === true, window.inlineRan === true];"),
            nlohmann::json({false, false}));
  auto violations = page_eval(*w, "return window.violations.map(v => v.directive);");
  EXPECT_EQ(violations, nlohmann::json({"script-src-elem", "script-src-elem"})) << violations;
  // fetch to the outside is refused too.
  EXPECT_TRUE(page_eval(*w, "await fetch('" + outside.base() + "/');").contains("error"));
  // Navigation away, by script and by a link, is refused: the page stays ours.
  page_eval(*w, "location.href = '" + outside.base() + "/'; return null;");
  page_eval(*w, "const a = document.createElement('a'); a.href = 'https://example.org/';"
                "document.body.appendChild(a); a.click(); return null;");
  pump_for(500ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(w->web_view())), "zolva://app/index.html?x=1");
  EXPECT_EQ(page_eval(*w, "return window.testReady;"), true);
  EXPECT_EQ(outside.requests(), 0);
  // Our own pages are reachable; a file we do not have is not.
  EXPECT_EQ(page_eval(*w, "const r = await fetch('zolva://app/style.css'); "
                         "return [r.status, r.headers.get('content-security-policy') !== null];"),
            nlohmann::json({200, true}));
  EXPECT_TRUE(page_eval(*w, "await fetch('zolva://app/missing.js');").contains("error"));
}

unsigned long root_pixel(int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xdeadbeef;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

// Off for now: run alone it fails about one time in three (without a compositor the transparent
// half sometimes shows the page's opaque colour instead of black, and then keeps it once the
// compositor runs), so it cannot gate the suite until the cause is found.
TEST_F(WindowTest, DISABLED_TransparentAreasShowTheDesktopWithACompositor) {
  if (!have_program("xcompmgr")) GTEST_SKIP() << "xcompmgr is not installed";
  auto w = open({.label = "popover", .url = "index.html?transparent=1", .size = {200, 100},
                 .resizable = false, .decorations = false, .transparent = true});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->set_position({100, 100}));
  // Left half: an opaque red block; right half: nothing at all.
  EXPECT_TRUE(pump_until([&] { return root_pixel(150, 150) == 0xff0000; }, 5s))
      << std::hex << root_pixel(150, 150);
  // Without a compositor nothing blends: the transparent half is black.
  EXPECT_EQ(root_pixel(250, 150), 0u) << std::hex << root_pixel(250, 150);
  Child compositor("exec xcompmgr");
  ASSERT_TRUE(pump_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 5s));
  // With one, the desktop behind the window shows through its transparent half.
  unsigned long backdrop = 0;
  EXPECT_TRUE(pump_until([&] {
    backdrop = root_pixel(50, 50);
    return backdrop != 0xffffff && root_pixel(250, 150) == backdrop && root_pixel(150, 150) == 0xff0000;
  }, 5s)) << std::hex << root_pixel(250, 150) << " " << backdrop << " " << root_pixel(150, 150);
}

}  // namespace
}  // namespace zolva::shell::testing
