// The desktop services against test services on the private session bus: a notification server,
// a StatusNotifierWatcher with the menu read and activated over com.canonical.dbusmenu, a file
// manager, a browser registered for https in a private data folder, and the single-instance
// handover between two processes.
#include <gio/gio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support.hpp"

namespace zolva::shell::testing {
namespace {
namespace fs = std::filesystem;

// Test services on a connection and main context of their own, in a thread of their own, so that
// the application's main thread can answer calls while a test waits for them.
class BusServices {
 public:
  // Opens a private connection instead of the process's shared one, so the services have a bus
  // name apart from the application's. The context is made the thread's default first, because
  // GDBus delivers calls to the context that was the default when an object was registered.
  BusServices() {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      GError* e = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
      // Set even when connecting failed, or the constructor would wait forever; `conn_` is null in
      // that case.
      ready_.set_value();
      if (!conn_) return;
      while (!stop_) g_main_context_iteration(ctx_, TRUE);
    });
    ready_.get_future().wait();
  }
  ~BusServices() {
    // The flag goes before the wakeup: the loop may be blocked in an iteration, and once woken it
    // must find the flag set.
    stop_ = true;
    g_main_context_wakeup(ctx_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_context_unref(ctx_);
  }

  // Serves `xml`'s first interface at `path` and owns `name`; calls land in `calls`.
  void serve(const std::string& name, const std::string& path, const std::string& xml) {
    // Runs on the service thread so that the object is tied to that thread's context. Capturing by
    // reference is fine because run_in_thread returns only when the work is done.
    run_in_thread([&] {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      // The callbacks are plain C function pointers and can capture nothing, so the object comes
      // to them through the user data given at registration.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
            auto* self = static_cast<BusServices*>(data);
            {
              std::lock_guard lock(self->mutex_);
              char* text = g_variant_print(params, FALSE);
              self->calls_.push_back(std::string(method) + " " + text);
              g_free(text);
              // The sender is the unique bus name of the tray item's connection, which the test
              // needs later to call the item back.
              if (std::string(method) == "RegisterStatusNotifierItem") self->item_sender_ = sender;
            }
            std::string m = method;
            // Each reply has to match the out arguments declared in the XML, here a single `u`.
            // Methods without out arguments fall through to the empty reply at the end.
            if (m == "Notify") g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
            else if (m == "GetServerInformation")
              g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "t", "t", "1", "1.2"));
            else if (m == "GetCapabilities") {
              const gchar* caps[] = {"body", nullptr};
              g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
            } else g_dbus_method_invocation_return_value(inv, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
             gpointer) -> GVariant* {
            std::string p = prop;
            if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (p == "ProtocolVersion") return g_variant_new_int32(0);
            // Whatever is left is answered with an empty string list, which suits
            // RegisteredStatusNotifierItems, the one `as` property the tests declare.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr, {}};
      // The object is registered before the name is requested, so a client that reacts to the name
      // appearing already finds something at `path`.
      g_dbus_connection_register_object(conn_, path.c_str(), node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // The registration holds its own reference to the interface description, so the node can go.
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    });
  }

  // Returns a copy, since the service thread may append while the caller is reading.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string item_sender() const {
    std::lock_guard lock(mutex_);
    return item_sender_;
  }
  // A call made from another thread while the caller pumps the application's loop.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* params) {
    // The object called may live in this very process and answer from the main loop, so blocking
    // here would leave the call without an answer. The reply belongs to the caller, and is null if
    // the call failed.
    auto f = std::async(std::launch::async, [=, this] {
      return g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(),
                                         method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                         5000, nullptr, nullptr);
    });
    // The bus call gives up after 5 seconds, before the 8 seconds of pumping end, so get() should
    // normally have its result at hand.
    pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 8s);
    return f.get();
  }

 private:
  // Runs `fn` on the service thread and waits for it. The job and the promise can stay on this
  // stack because the function does not return before the promise is set.
  void run_in_thread(const std::function<void()>& fn) {
    std::promise<void> done;
    struct Job { const std::function<void()>* fn; std::promise<void>* done; } job{&fn, &done};
    g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
      auto* j = static_cast<Job*>(p);
      (*j->fn)();
      j->done->set_value();
      // Makes the source run once; otherwise the context would call it again with a pointer to a
      // job that is gone.
      return G_SOURCE_REMOVE;
    }, &job);
    done.get_future().wait();
  }

  GMainContext* ctx_ = g_main_context_new();
  GDBusConnection* conn_ = nullptr;
  std::atomic<bool> stop_{false};
  std::promise<void> ready_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string item_sender_;
};

// True if any recorded call contains `text`, so a test can name just the arguments it cares about.
bool contains(const std::vector<std::string>& calls, const std::string& text) {
  for (const auto& c : calls)
    if (c.find(text) != std::string::npos) return true;
  return false;
}

using ServicesTest = ShellTest;

TEST_F(ServicesTest, NotificationsReachTheNotificationServer) {
  // No server yet: fails at once, without blocking.
  auto none = app->notify("Zolva", "nobody listens");
  EXPECT_FALSE(none);
  BusServices bus;
  bus.serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
            "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "</interface></node>");
  // From another thread, as the engine calls it.
  auto f = std::async(std::launch::async, [&] { return app->notify("Received", "3 files from Ann’s laptop"); });
  // The loop keeps running while the worker is inside notify(), so anything that needs the main
  // thread can still be served.
  pump_until([&] { return f.wait_for(0s) == std::future_status::ready; });
  auto r = f.get();
  EXPECT_TRUE(r) << (r ? "" : r.error().chain());
  auto calls = bus.calls();
  // Title and body are neighbours in the printed arguments, so one search checks both and their
  // order.
  EXPECT_TRUE(contains(calls, "'Received', '3 files from Ann’s laptop'")) << ::testing::PrintToString(calls);
}

TEST_F(ServicesTest, TrayRegistersAndItsMenuIsReadAndActivated) {
  std::vector<std::uint8_t> png;
  {
    std::ifstream in(std::string(ZOLVA_SHELL_TEST_DIR) + "/page/icon.png", std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> activated;
  // Built before any watcher runs: it waits, then registers when one appears.
  auto tray = app->create_tray({.id = "main", .icon_png = png, .tooltip = "Zolva",
                                .menu = {{"status", "Zolva · idle", false}, MenuItem::make_separator(),
                                         {"open", "Open Zolva"}, MenuItem::make_separator(),
                                         {"quit", "Quit Zolva"}},
                                .on_menu = [&](const std::string& id) { activated.push_back(id); }});
  ASSERT_TRUE(tray) << tray.error().chain();
  ASSERT_TRUE((*tray)->available()) << "libayatana-appindicator3 is not installed";
  // Three bytes that are no image must make the creation fail instead of giving a tray without an
  // icon.
  EXPECT_FALSE(app->create_tray({.id = "bad", .icon_png = {1, 2, 3}}));
  pump_for(200ms);
  BusServices bus;
  bus.serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "</interface></node>");
  // The item registers by itself once the watcher's name is on the bus; its sender is recorded by
  // the handler on the service thread.
  ASSERT_TRUE(pump_until([&] { return !bus.item_sender().empty(); }, 10s))
      << ::testing::PrintToString(bus.calls());
  std::string item_path = "/org/ayatana/NotificationItem/main";
  // An item may register with an object path or with a bus name. From "RegisterStatusNotifierItem
  // ('/a/b',)" this takes /a/b, the text between the quote before the slash and the last quote;
  // without a path the default above stays.
  for (const auto& c : bus.calls())
    if (c.find("RegisterStatusNotifierItem") == 0 && c.find("'/") != std::string::npos)
      item_path = c.substr(c.find("'/") + 1, c.rfind('\'') - c.find("'/") - 1);
  // Reads one property of the item. A failed call gives "?" and a value of another type gives an
  // empty string, so the two can be told apart in a failure message.
  auto prop = [&](const char* name) -> std::string {
    GVariant* r = bus.call(bus.item_sender(), item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "?";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // Menu is an object path and the others are strings; g_variant_get_string reads both. The text
    // is copied into `s` before the variant that owns it is released.
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return s;
  };
  EXPECT_EQ(prop("Title"), "Zolva");
  EXPECT_EQ(prop("Status"), "Active");
  std::string theme = prop("IconThemePath");
  std::string icon = prop("IconName");
  // The icon is handed over as a file: the host joins the theme folder and the name, so the PNG
  // has to be on disk there.
  EXPECT_TRUE(fs::exists(fs::path(theme) / (icon + ".png"))) << theme << " " << icon;
  std::string menu = prop("Menu");
  ASSERT_FALSE(menu.empty());

  static const gchar* const kNoProperties[] = {nullptr};
  // Fetches the whole menu anew each time, starting at the root item 0 with no depth limit. A
  // failed call gives an empty map, which lets the polling below simply try again.
  auto layout = [&] {
    std::map<std::string, int> ids;  // label → id
    GVariant* r = bus.call(bus.item_sender(), menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, kNoProperties));
    if (!r) return ids;
    // The reply holds a revision and then the root item, and an item is its id, its properties and
    // its children; hence child 1 and then child 2.
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child is wrapped in a variant of its own and must be unwrapped before its id and
      // properties can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // Separators carry no label and are left out. The label is only borrowed from `props`, so
      // the map makes its own copy before `props` is released.
      if (g_variant_lookup(props, "label", "&s", &label)) ids[label] = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return ids;
  };
  auto ids = layout();
  // Has to stop the test: `ids["Open Zolva"]` below would otherwise insert 0, and the click would
  // go to the root.
  ASSERT_TRUE(ids.count("Open Zolva")) << ::testing::PrintToString(ids);
  EXPECT_TRUE(ids.count("Zolva · idle"));
  EXPECT_TRUE(ids.count("Quit Zolva"));
  GVariant* r = bus.call(bus.item_sender(), menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", ids["Open Zolva"], "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(pump_until([&] { return !activated.empty(); }, 3s));
  // The callback gets the id given at creation, not the label, and one click calls it once.
  EXPECT_EQ(activated, std::vector<std::string>{"open"});

  // Rewritten from another thread, as the engine does.
  auto rewritten = std::async(std::launch::async, [&] {
    // The chain is true only if every step went as expected, including the refusal of the unknown
    // id "nope".
    return (*tray)->set_menu_item_text("status", "Zolva · receiving 2 files") &&
           (*tray)->set_tooltip("Zolva — 2 transfers") &&
           !(*tray)->set_menu_item_text("nope", "x") && (*tray)->set_icon(png);
  });
  pump_until([&] { return rewritten.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(rewritten.get());
  // The host's view changes some time after the setter has returned, so the menu is read again
  // until the new label shows up.
  EXPECT_TRUE(pump_until([&] { return layout().count("Zolva · receiving 2 files") == 1; }, 3s));
  EXPECT_TRUE(pump_until([&] { return prop("Title") == "Zolva — 2 transfers"; }, 3s));
  // The image is the same, yet the name must differ: a host that remembers icons by name could
  // otherwise go on showing the old one.
  EXPECT_NE(prop("IconName"), icon);
  EXPECT_EQ(app->tray("main"), *tray);
}

TEST_F(ServicesTest, ShowItemReachesTheFileManager) {
  auto dir = fs::path(std::getenv("ZOLVA_TEST_WORK") ? std::getenv("ZOLVA_TEST_WORK") : "/tmp") / "show me";
  // The space and the accent in these names make the test cover the escaping of the URI.
  fs::create_directories(dir);
  std::ofstream(dir / "é file.txt") << "x";
  BusServices bus;
  bus.serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>");
  auto f = std::async(std::launch::async, [&] { return show_item_in_folder(dir / "é file.txt"); });
  pump_until([&] { return f.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(f.get());
  // The expected URI is built from the canonical path, with the space escaped as %20; a link in
  // the work folder's path would otherwise make the two differ.
  gchar* uri = g_filename_to_uri(fs::canonical(dir / "é file.txt").c_str(), nullptr, nullptr);
  EXPECT_TRUE(contains(bus.calls(), std::string("ShowItems (['") + uri + "'], '')"))
      << ::testing::PrintToString(bus.calls());
  g_free(uri);
  // A missing file is reported as an error with the system's own text, and does not count as
  // shown.
  auto missing = show_item_in_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST_F(ServicesTest, UrlsGoToTheRegisteredHandler) {
  // A browser of our own, registered for https in the private data folder the tests run with.
  auto work = fs::path(std::getenv("ZOLVA_TEST_WORK"));
  auto apps = fs::path(g_get_user_data_dir()) / "applications";
  fs::create_directories(apps);
  auto marker = work / "opened";
  auto script = work / "browser.sh";
  // Written without a newline, so the file can be compared with the URL exactly. The stream is a
  // temporary and is closed at the end of the statement, before anything runs the script.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(apps / "zolva-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  // Makes the test browser the default for https, so that another one installed on the machine is
  // not picked.
  std::ofstream(apps / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=zolva-test-browser.desktop\n";
  ASSERT_TRUE(open_url("https://example.org/activate?code=AB-CD"));
  // The shell creates the file before printf fills it, so existence alone could lead to reading an
  // empty one.
  EXPECT_TRUE(pump_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 5s));
  std::ifstream in(marker);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "https://example.org/activate?code=AB-CD");
}

TEST(SingleInstance, SecondLaunchIsForwardedAndExitsZero) {
  if (!have_display()) GTEST_SKIP() << "no X server (Xvfb is not installed here)";
  auto work = fs::path(std::getenv("ZOLVA_TEST_WORK"));
  auto file = work / "forwarded";
  // Both launches use this same string and so share one application id, while the process id in it
  // keeps test runs at the same time apart.
  std::string app = std::string("ZOLVA_TESTAPP_ID=com.kestrovane.zolva.single") +
                    std::to_string(getpid()) + " '" + ZOLVA_SHELL_TESTAPP + "' single '" +
                    file.string() + "'";
  Child first(app + " > '" + (work / "first.out").string() + "'");
  // The second launch must wait until the first holds the id, or it could become the primary
  // itself.
  ASSERT_TRUE(pump_until([&] {
    std::ifstream in(work / "first.out");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.find("primary") != std::string::npos;
  }, 10s));
  fs::create_directories(work / "elsewhere");
  // Starts at -1 so that a status that was never filled in cannot pass for success.
  int status = -1;
  auto out = run("cd '" + (work / "elsewhere").string() + "' && " + app + " --hidden 'two words'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "forwarded\n");
  // The first instance got the arguments and the folder, and ended on its own.
  EXPECT_EQ(first.wait(10s), 0);
  // Read only after the first instance has ended, when its output is complete.
  std::ifstream in(file);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  // One argument per line, so "two words" on a single line shows that it was not split on the way.
  // The folder is the second launch's, not the one the first was started in.
  EXPECT_EQ(got, std::string(ZOLVA_SHELL_TESTAPP) + "\nsingle\n" + file.string() +
                     "\n--hidden\ntwo words\ncwd=" + fs::canonical(work / "elsewhere").string() + "\n");
}

}  // namespace
}  // namespace zolva::shell::testing
