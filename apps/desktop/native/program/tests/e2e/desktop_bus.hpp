// The desktop side of a private session bus, as a test sees it: a StatusNotifierWatcher that
// records the tray items registering with it, a notification service that records every
// notification, and the reading and clicking of a tray item's menu (com.canonical.dbusmenu).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zolva::app_test {

struct Notification {
  std::string app_name;
  std::string summary;
  std::string body;
};

struct MenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
};

struct TrayItem {
  std::string bus_name;
  std::string path;
};

class DesktopBus {
 public:
  explicit DesktopBus(std::string address);
  ~DesktopBus();
  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

  std::vector<Notification> notifications() const;
  // Waits for a notification whose summary is `summary`.
  std::optional<Notification> wait_notification(const std::string& summary, std::chrono::milliseconds limit) const;
  std::vector<TrayItem> items() const;
  std::optional<TrayItem> wait_item(std::chrono::milliseconds limit) const;

  // The item's menu, top level only.
  std::vector<MenuEntry> menu(const TrayItem& item) const;
  // Waits until the menu has an entry with this label.
  std::optional<std::vector<MenuEntry>> wait_menu_label(const TrayItem& item, const std::string& label,
                                                        std::chrono::milliseconds limit) const;
  // Activates a menu entry as a tray host does on a click.
  void click(const TrayItem& item, int id) const;
  // A string property of the item ("Title", "IconName"...).
  std::string item_property(const TrayItem& item, const char* name) const;

  // Whether a name has an owner on the bus.
  bool has_owner(const std::string& name) const;

  // Called from the bus thread's handlers.
  void add_notification(Notification n);
  void add_item(TrayItem item);

 private:
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;  // owned by the bus thread's services
  GDBusConnection* caller_ = nullptr;      // the test's own connection for calls
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Notification> notifications_;
  std::vector<TrayItem> items_;
  bool ready_ = false;
};

}  // namespace zolva::app_test
