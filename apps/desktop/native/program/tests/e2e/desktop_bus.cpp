/*
 * Plays the desktop's tray watcher and notification service on a bus, and acts as the client that
 * reads and clicks tray menus. Two connections keep these roles apart: connection_ serves incoming
 * calls on a thread with its own GLib main loop, while caller_ makes blocking calls from the
 * test's side. Incoming calls reach on_call, which records them through add_item and
 * add_notification; these take mutex_ and signal changed_, on which the wait functions sleep. Menu
 * contents are not recorded but fetched from the program at each request, so waiting for a label
 * means polling. The constructor returns once the serving side is set up, and the destructor stops
 * the loop before it frees what the loop uses.
 */
#include "desktop_bus.hpp"

#include <stdexcept>

namespace zolva::app_test {
namespace {

// GDBus checks a call's arguments against these signatures before it runs the handler, so the
// format strings in on_call must stay in step with them. The order of the two interfaces matters
// too: the constructor picks them by index, the watcher as 0 and notifications as 1.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Runs on the bus thread, with `user` being the DesktopBus given at registration. Each path must
// answer the invocation exactly once, since the answer also releases it and a caller without one
// would wait until its timeout.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
  auto* bus = static_cast<DesktopBus*>(user);
  const std::string iface = interface, m = method;
  if (iface == "org.kde.StatusNotifierWatcher") {
    if (m == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the text from params instead of copying it; TrayItem's strings then make the
      // copy that outlives this call.
      g_variant_get(params, "(&s)", &service);
      TrayItem item;
      // An item may register with an object path or with a bus name. From sender ":1.7",
      // "/my/item" is stored as {":1.7", "/my/item"}, because the path alone does not say whom to
      // call; "org.example.Item" is stored as {"org.example.Item", "/StatusNotifierItem"}, using
      // the default path.
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      bus->add_item(item);
    }
    // Host registrations arrive here too and get the same empty reply, without being recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter *actions, *hints;
    gint32 timeout;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    // Unlike the borrowed strings, the two iterators are allocated by g_variant_get and belong to
    // this function, even though their contents are not looked at.
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    bus->add_notification({app, summary, body});
    // The increment comes first, so ids run 1, 2, 3 and the first one is not 0. `replaces` plays
    // no part: a notification meant to replace another gets a new id and a record of its own.
    static guint32 next = 0;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next));
  } else if (m == "GetCapabilities") {
    // The null ends the array for "^as", which takes no separate length.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "zolva", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Answers property reads without looking at the DesktopBus. A registered host is reported from the
// start, so a program that asks first finds a tray to register with. Any other name gets an empty
// string list, whatever items have been recorded.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
  const std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// The setter is null because the introspection data declares its properties read-only.
const GDBusInterfaceVTable kVtable = {on_call, on_get_property, nullptr, {}};

}  // namespace

DesktopBus::DesktopBus(std::string address) : address_(std::move(address)) {
  GError* error = nullptr;
  // Opened first, so that an unreachable address throws before a context, loop or thread exists.
  // The message is copied out because the GError is freed before the throw.
  caller_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (caller_ == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot reach the test bus: " + text);
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    // GDBus dispatches an object's method calls in the context that was the thread's default when
    // the object was registered. This push must therefore come before the registrations, or the
    // handlers would be tied to a context that loop_ does not run.
    g_main_context_push_thread_default(context_);
    GError* err = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (connection_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // Index and path go together: 0 pairs the watcher interface with its path, 1 the
      // notification interface. `this` is handed over without a free function, so the DesktopBus
      // must outlive the connection; the join in the destructor sees to that.
      for (int i = 0; i < 2; ++i) {
        const char* path = i == 0 ? "/StatusNotifierWatcher" : "/org/freedesktop/Notifications";
        g_dbus_connection_register_object(connection_, path, info->interfaces[i], &kVtable, this, nullptr, nullptr);
      }
      // Registration keeps its own reference to the interface description, so the parsed tree can
      // go now.
      g_dbus_node_info_unref(info);
      // Names are requested after the objects are registered, so a program that sees a name appear
      // finds the object behind it.
      for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
        GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
      }
    } else {
      g_error_free(err);
    }
    {
      // connection_ is written before this lock is taken and read by the constructor after it has
      // seen ready_ under the same lock, which makes the plain pointer visible across the threads.
      // Calls that arrive before the loop runs wait in the context.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
  if (connection_ == nullptr) throw std::runtime_error("the test bus services could not connect");
}

DesktopBus::~DesktopBus() {
  // The bus thread has owned context_ since it pushed it, so this call queues the quit as a source
  // instead of running it here. Even if the loop has not started yet, the quit is handled inside
  // it and is not lost.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // The thread uses the loop, the context and the recorded lists until it ends, so nothing may be
  // freed before this join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_dbus_connection_close_sync(caller_, nullptr, nullptr);
  g_object_unref(caller_);
}

void DesktopBus::add_notification(Notification n) {
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::move(n));
  }
  // Notified after the lock is released, so a woken waiter does not at once block on mutex_.
  changed_.notify_all();
}

void DesktopBus::add_item(TrayItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  changed_.notify_all();
}

std::vector<Notification> DesktopBus::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<TrayItem> DesktopBus::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Runs `done` with mutex_ held, before the first sleep and after each wake-up. A condition must
// therefore read notifications_ and items_ directly: calling notifications() or items() from it
// would lock the same mutex twice. The result is false if the condition still fails at the limit.
bool DesktopBus::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, done);
}

// Searches from the oldest record on, so a notification that came before the call is found at
// once; among equal summaries the earliest wins. The copy is made under the lock, as later
// additions may move the vector's elements.
std::optional<Notification> DesktopBus::wait_notification(const std::string& summary,
                                                          std::chrono::milliseconds limit) const {
  std::optional<Notification> found;
  wait_for([&] {
    for (const auto& n : notifications_)
      if (n.summary == summary) {
        found = n;
        return true;
      }
    return false;
  }, limit);
  return found;
}

// Gives the newest recorded item, at once if there already is one.
std::optional<TrayItem> DesktopBus::wait_item(std::chrono::milliseconds limit) const {
  std::optional<TrayItem> found;
  wait_for([&] {
    if (!items_.empty()) found = items_.back();
    return found.has_value();
  }, limit);
  return found;
}

// Blocks for up to five seconds. An empty result can mean a failed call, a value of another type
// or a string that really is empty.
std::string DesktopBus::item_property(const TrayItem& item, const char* name) const {
  GVariant* r = g_dbus_connection_call_sync(caller_, item.bus_name.c_str(), item.path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  // Object paths count as text here because menu() and click() read "Menu", whose value is a path,
  // through this function.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Makes two calls, one for the menu's path and one for its layout. If either fails the list is
// empty, which a caller cannot tell from a menu without entries.
std::vector<MenuEntry> DesktopBus::menu(const TrayItem& item) const {
  const std::string menu_path = item_property(item, "Menu");
  std::vector<MenuEntry> entries;
  if (menu_path.empty()) return entries;
  const gchar* props[] = {nullptr};
  // Asks from the root, id 0, with depth -1 for all levels; the empty name list requests all
  // properties. The reply may hold submenus, but the loop below reads just the root's direct
  // children.
  GVariant* r = g_dbus_connection_call_sync(caller_, item.bus_name.c_str(), menu_path.c_str(),
                                            "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return entries;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  gint32 root_id = 0;
  GVariant* root_props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(i@a{sv}av)", &root_id, &root_props, &children);
  GVariant* child = nullptr;
  // Each child comes wrapped in a variant, and g_variant_iter_next hands over a new reference each
  // time, hence the unref at the end of every round.
  while (g_variant_iter_next(children, "v", &child)) {
    MenuEntry e;
    GVariant* cprops = nullptr;
    GVariantIter* grand = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &cprops, &grand);
    const gchar* s = nullptr;
    // A lookup that finds nothing leaves the entry's default, so a separator without a label keeps
    // an empty one. The text is borrowed from cprops and must be copied before cprops is released.
    if (g_variant_lookup(cprops, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(cprops, "type", "&s", &s)) e.separator = std::string(s) == "separator";
    // Menus may leave out properties that have their default value, so a missing "enabled" counts
    // as enabled.
    gboolean enabled = TRUE;
    if (g_variant_lookup(cprops, "enabled", "b", &enabled)) e.enabled = enabled != FALSE;
    // GTK menus exported this way carry mnemonics' underscores doubled; none of ours has one.
    entries.push_back(e);
    g_variant_iter_free(grand);
    g_variant_unref(cprops);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(root_props);
  g_variant_unref(layout);
  g_variant_unref(r);
  return entries;
}

// Polls because a menu change does not signal changed_. The menu is read at least once, even with
// a limit of zero, and the whole menu is returned, not just the match. The deadline is checked
// between reads, so a slow reply can stretch the wait beyond `limit`.
std::optional<std::vector<MenuEntry>> DesktopBus::wait_menu_label(const TrayItem& item, const std::string& label,
                                                                  std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto entries = menu(item);
    for (const auto& e : entries)
      if (e.label == label) return entries;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Waits for the program's reply, but reports neither an error nor a timeout; a test has to check
// the effect of the click.
void DesktopBus::click(const TrayItem& item, int id) const {
  const std::string menu_path = item_property(item, "Menu");
  GVariant* r = g_dbus_connection_call_sync(caller_, item.bus_name.c_str(), menu_path.c_str(),
                                            "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

// A failed call also gives false, the same as a name without an owner.
bool DesktopBus::has_owner(const std::string& name) const {
  GVariant* r = g_dbus_connection_call_sync(caller_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

}  // namespace zolva::app_test
