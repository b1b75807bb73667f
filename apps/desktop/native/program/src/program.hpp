// The running program: the shell's application, the run time, the engine and the small pieces of
// state the windows and commands share. One per process, made by `run`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zolva/base/async.hpp"
#include "zolva/base/error.hpp"
#include "zolva/desktop/engine.hpp"
#include "zolva/shell/app.hpp"
#include "zolva/shell/autostart.hpp"
#include "zolva/shell/tray.hpp"
#include "zolva/shell/updater.hpp"

namespace zolva::app {

inline constexpr const char* kLogTarget = "zolva_desktop";
inline constexpr const char* kPopover = "popover";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kStatusItem = "status";

// When the popover was last hidden, so a tray click caused by the same focus loss does not open
// it again.
struct PopoverState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_hidden;
};

// Built-in at compile time.
struct BuildConfig {
  std::string update_endpoint;
  std::string update_public_key;
};
BuildConfig build_config();

struct Program {
  explicit Program(std::unique_ptr<shell::Application> application);

  // The run time goes last: the engine's tasks run on it.
  base::Runtime rt;
  std::unique_ptr<shell::Application> app;
  // Where the tray icon was last seen, from the tray events fed to it.
  shell::TrayPlacement placement;
  shell::Autostart autostart;
  PopoverState popover;
  std::shared_ptr<desktop::Engine> engine;  // set by setup, before any command is handled
};

// The setup step: state, engine, tray and background tasks.
base::Result<void> setup(Program& program);

// The command dispatcher: false for a name it does not know.
bool dispatch(Program& program, shell::Invocation& call);

// The window handler: the popover hides instead of closing, and hides when it loses the focus.
void on_window_event(Program& program, shell::Window& window, shell::WindowEvent& event);

// The engine's view of the application, on top of the shell.
std::shared_ptr<desktop::AppHandle> make_app_handle(Program& program);

// --- windows ---------------------------------------------------------------------------------
base::Result<void> create_popover(Program& program);
void hide_popover(Program& program);
void toggle_popover(Program& program);
void show_main(Program& program);
base::Result<void> open_settings(Program& program);
base::Result<void> open_drop_window_opts(Program& program, const std::string& key, const std::string& title,
                                         bool focus);

}  // namespace zolva::app
