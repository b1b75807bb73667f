// The application: owns GTK's main loop on the main thread and everything that lives on it
// (windows with their web views, the tray icon, dialogs, the single-instance bus object).
//
//   auto app = shell::Application::create(config);          // GTK up on the X11 backend
//   auto role = (*app)->claim_single_instance(on_second);    // a second launch forwards and ends
//   (*app)->set_command_handler(dispatch);
//   return (*app)->run([&] { return setup(**app); });         // loop; `setup` runs inside it first
//
// Every member may be called from any thread unless it says "main thread only": work for the main
// thread is posted to it, and the members that give an answer wait for it. Calls made once the loop
// has ended fail with "the application has ended" instead of waiting for ever. The main thread never
// waits on another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolva/base/error.hpp"
#include "zolva/shell/bridge.hpp"
#include "zolva/shell/tray.hpp"
#include "zolva/shell/window.hpp"

namespace zolva::shell {

using base::Result;

// Everything fixed when the program is built, plus the launch's own arguments.
struct AppConfig {
  std::string app_id = "com.kestrovane.zolva";  // bus name, data folder, notification app name
  std::string product_name = "Zolva";
  std::string version;
  // GResource path under which the pages are compiled in (zolva_shell_resources' PREFIX), e.g.
  // "/com/kestrovane/zolva/web". A request for zolva://app/x is answered from PREFIX/x.
  std::string resource_prefix;
  // Served as a response header with every page resource.
  std::string content_security_policy;  // empty: default_content_security_policy()
  // Windows whose label matches one of these may call the shell's own operations (close, set
  // size, dragging, dialogs, drag-and-drop events); a trailing '*' matches any rest. The
  // program's commands are open to every window.
  std::vector<std::string> shell_labels = {"popover", "settings", "drop-*"};
  // Lets WebKitWebDriver drive the views (set only when the launch asks for it).
  bool automation = false;
  // The launch's argument list, argv[0] first: forwarded by a second launch, reused by restart().
  std::vector<std::string> args;
};

// The URL scheme and host our pages are served under: "zolva://app/index.html".
inline constexpr std::string_view kScheme = "zolva";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "zolva://app";

// Own origin only for everything; inline styles; images also from data: and our scheme;
// connections to our own origin and scheme. Never a remote script, style or image.
std::string default_content_security_policy();

// What claim_single_instance found.
enum class InstanceRole {
  primary,    // this process owns the name (or no session bus could be reached: runs alone)
  forwarded,  // another instance runs; it has been called with our arguments: exit with status 0
};

// Called in the first instance (main thread) with a second launch's arguments and working folder.
using SecondLaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

class Application {
 public:
  // Initialises GTK on the X11 backend (XWayland under a Wayland session: keep-above, sticky and
  // placement need it), the web context with our scheme, and libnotify. Call on the main thread.
  // Fails when no display can be opened.
  static Result<std::unique_ptr<Application>> create(AppConfig config);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const AppConfig& config() const;

  // ---- single instance -------------------------------------------------------------------
  // Main thread, before run(). Owns "<app_id>.SingleInstance" on the session bus and serves
  // "org.SingleInstance.DBus" / "ExecuteCallback"(as args, s cwd) at "/<app_id with . → />/
  // SingleInstance"; calls arrive in `on_second_launch` on the main thread once the loop runs.
  // When the name is taken, calls the owner with config().args and the working folder and
  // answers `forwarded`. Without a reachable session bus: logs a warning, answers `primary`.
  Result<InstanceRole> claim_single_instance(SecondLaunchHandler on_second_launch);

  // ---- main loop -----------------------------------------------------------------------------
  // Main thread only. Runs the loop until exit(); `on_started` runs inside it before anything
  // else is handled (posted work, commands). When `on_started` fails, the loop ends and run()
  // returns that error; otherwise run() answers the status given to exit().
  Result<int> run(std::function<Result<void>()> on_started = {});
  // Ends the loop with `status` (after the work already running on the main thread returns).
  void exit(int status);
  bool is_main_thread() const;

  // Runs `fn` on the main thread later (never inline). Work posted after the loop ended is
  // dropped (destroyed without running).
  void post(std::function<void()> fn);

  // Runs `fn` on the main thread and waits for its answer: inline when called on the main
  // thread. `fn` answers a T or a Result<T>; the call answers Result<T>.
  template <class F>
  auto call(F&& fn);

  // ---- windows ------------------------------------------------------------------------------
  // Builds a window holding one web view. Fails for a label that is taken ("a window labelled
  // `x` already exists"), an empty label or a page outside our own.
  Result<std::shared_ptr<Window>> create_window(WindowOptions options);
  // The window of that label, or null. Closed windows are gone from the table.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // One handler for every event of every window, on the main thread (see WindowEvent).
  void set_window_event_handler(WindowEventHandler handler);

  // ---- command bridge and events ---------------------------------------------------------
  // The program's dispatcher: called on the main thread for every invoke() of every window
  // (see bridge.hpp). Without one, or when it declines, the call is answered
  // "Command {} not found".
  void set_command_handler(CommandHandler handler);
  // Sends `event` with `payload` to every window's listeners (listen(event, handler) in the
  // page). Windows whose page is not loaded yet miss it.
  Result<void> emit(std::string_view event, const nlohmann::json& payload);
  // The same to the window of one label; fails when there is none ("no window labelled `x`").
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload);

  // ---- tray ------------------------------------------------------------------------------------
  // Builds and registers a tray icon; the application keeps it for its whole life. Without the
  // indicator library it logs one clear line and answers an inert icon whose setters succeed.
  Result<std::shared_ptr<Tray>> create_tray(TrayOptions options);
  std::shared_ptr<Tray> tray(std::string_view id) const;

  // ---- notifications ---------------------------------------------------------------------
  // Shows a desktop notification (title, body). Fails, without blocking, when no notification
  // service answers.
  Result<void> notify(std::string_view title, std::string_view body);

  // ---- folders and restart ---------------------------------------------------------------
  // The application data folder: $XDG_DATA_HOME/<app_id>, else ~/.local/share/<app_id>
  // (not created here).
  std::filesystem::path data_dir() const;
  // Ends this process and starts `program` (default: the program file this process was started
  // from, see current_program()) with config().args[1..]. Releases the single-instance name first
  // so the new process owns it. Answers only on failure.
  Result<void> restart(std::filesystem::path program = {});

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Application(std::unique_ptr<Impl> impl);
  // Queues work for the main thread (call() and the thread-safe members use it).
  void post_internal(std::function<void()> fn);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
template <class T>
struct ResultValue {
  using type = T;
  static Result<T> wrap(T v) { return Result<T>(std::move(v)); }
};
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
  static Result<T> wrap(Result<T> v) { return v; }
};
template <>
struct ResultValue<void> {
  using type = void;
};
}  // namespace detail

template <class F>
auto Application::call(F&& fn) {
  using R = std::invoke_result_t<F&>;
  using Traits = detail::ResultValue<R>;
  using T = typename Traits::type;
  if (is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Result<void>{};
    } else {
      return Traits::wrap(fn());
    }
  }
  // The promise lives in the posted function only: work dropped after the loop ended breaks it,
  // which the waiting side reads as "the application has ended".
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  post_internal([promise, f = std::forward<F>(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value(Result<void>{});
    } else {
      promise->set_value(Traits::wrap(f()));
    }
  });
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Result<T>(base::fail("the application has ended"));
  }
}

}  // namespace zolva::shell
