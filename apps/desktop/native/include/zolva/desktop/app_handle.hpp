// The engine's one window onto the desktop: everything it asks of the web-view application
// shell (events to windows, notifications, the tray, the status menu item, drop windows, the
// application data folder, the updater and the restart) goes through this interface. The
// program implements it on top of the shell; tests use a recording fake.
//
//   app->emit_all("zolva://state", ui_state_json);
//   if (auto tray = app->tray_by_id("main")) (void)tray->set_tooltip("Zolva · idle");
//
// Every operation may be called from any thread (the engine calls them from tasks of its run
// time and from the main thread) and may fail; the engine decides per call whether a failure
// matters. An implementation carries window, tray and menu work over to the main thread itself.
// Operations marked "may block" are only called from the run time's pool for blocking work.
//
// The engine never holds one of its own locks while it calls into this interface, so an
// implementation may call back into the engine (get_state from inside an emission, say).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zolva/base/error.hpp"

namespace zolva::desktop {

// The tray icon, as the shell keeps it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual base::Result<void> set_tooltip(std::string text) = 0;
  // `png` is a whole PNG file (8-bit RGBA); the shell decodes it into the icon's pixels.
  virtual base::Result<void> set_icon_png(std::span<const std::uint8_t> png) = 0;
};

// A tray-menu item whose label the engine rewrites (the status line).
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual base::Result<void> set_text(std::string text) = 0;
};

// An update the feed offers, as the updater found it.
class UpdateHandle {
 public:
  virtual ~UpdateHandle() = default;
  // The version the feed names ("0.2.7").
  virtual std::string version() const = 0;
  // Fetches this platform's package and verifies its signature against the build's public
  // key; gives the verified package bytes. May block.
  virtual base::Result<std::vector<std::uint8_t>> download_and_verify() = 0;
  // Installs verified package bytes as the new version of the program. May block.
  virtual base::Result<void> install(std::span<const std::uint8_t> package) = 0;
};

// The updater built from the build-time configuration (feed address and public key).
class Updater {
 public:
  virtual ~Updater() = default;
  // Reads the feed and compares its version with the running one: the update when the feed
  // names a newer version, nullptr when the program is up to date. May block.
  virtual base::Result<std::shared_ptr<UpdateHandle>> check() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emits `event` ("zolva://state", ...) to every window; `json_payload` is one JSON text
  // (compact), or empty for an event without payload.
  virtual base::Result<void> emit_all(std::string_view event, std::string json_payload) = 0;
  // The same to the one window with this label ("popover", "settings", "drop-...").
  virtual base::Result<void> emit_to(std::string_view label, std::string_view event,
                                     std::string json_payload) = 0;

  // Shows a desktop notification.
  virtual base::Result<void> notify(std::string title, std::string body) = 0;

  // The tray icon with this id ("main"); nullptr while there is none.
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

  // Shows the drop window of a target ("device:<endpoint id>" or "contact:<user id>") with
  // this title, creating it when it does not exist; `focus` also gives it the keyboard focus.
  virtual base::Result<void> open_drop_window_opts(std::string key, std::string title,
                                                   bool focus) = 0;

  // The application data folder: "com.kestrovane.zolva" inside XDG_DATA_HOME, else inside
  // ".local/share" of the home folder. Not created here. Fails when no home folder is known.
  virtual base::Result<std::filesystem::path> app_data_dir() = 0;

  // An updater built from the build-time configuration; fails when it cannot be built (no
  // configuration, bad key).
  virtual base::Result<std::shared_ptr<Updater>> updater() = 0;

  // Ends the process and starts the (newly installed) program in its place. Returns only when
  // that could not be done, with the reason.
  virtual base::Error restart() = 0;
};

}  // namespace zolva::desktop
