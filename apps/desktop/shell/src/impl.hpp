// What the shell's sources share: the main-thread queue and the private state of the application,
// its windows and tray icons. Main-thread-only fields say so.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "zolva/shell/app.hpp"

namespace zolva::shell {

inline constexpr const char* kLogTarget = "zolva_shell";

// Work for the main thread, in the order posted. Shared, so that answers held by other threads
// (a Reply) can still be posted, and harmlessly dropped, once the loop has gone.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> fn);
  // Drops everything queued and everything posted later (their waiters see the end).
  void end();
  bool ended() const;

 private:
  static gboolean drain(gpointer data);
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool ended_ = false;
};

struct Application::Impl {
  AppConfig config;
  std::thread::id main_thread;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();

  // Main thread only.
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  WindowEventHandler window_handler;
  CommandHandler command_handler;
  SecondLaunchHandler second_launch;
  GDBusConnection* bus = nullptr;
  guint instance_registration = 0;
  bool owns_instance_name = false;
  int automation_views = 0;

  std::atomic<int> exit_status{0};

  mutable std::mutex tables;  // guards the two tables below
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays;

  Application* self = nullptr;

  bool shell_allowed(std::string_view label) const;
  // Main thread: builds a window (create_window carries the call here).
  Result<std::shared_ptr<Window>> build_window(WindowOptions options);
  // Main thread: the handler for one window event.
  void dispatch_window_event(Window& window, WindowEvent& event);
};

struct Window::Impl {
  // Main thread only, except `closed`.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> closed{false};
  bool resizable = true;
  bool focus_on_show = true;
  guint32 last_press_time = 0;
  // Drag and drop: GTK leaves before it drops, so the paths of the current drag are kept from the
  // first motion until the drop, and a leave is reported only when no drop follows it.
  bool drag_inside = false;
  bool drop_pending = false;
  Position drop_position;
  std::optional<std::vector<std::string>> drag_paths;
  guint pending_leave = 0;
};

// Runs a page function in one window with string arguments (main thread).
void call_page(WebKitWebView* view, const char* body, std::initializer_list<std::pair<const char*, std::string>> args);
// JSON text that is always valid UTF-8 (file names need not be).
std::string json_text(const nlohmann::json& value);
// The script injected before any page script: window.__zolva.
extern const char* const kBridgeScript;

}  // namespace zolva::shell
