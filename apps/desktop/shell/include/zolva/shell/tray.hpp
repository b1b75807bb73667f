// The tray icon: a StatusNotifierItem (through libayatana-appindicator3, loaded at run time) with
// an icon from PNG bytes, a title that serves as its tooltip, and a menu whose items are known by
// id. Without a StatusNotifierWatcher on the bus the icon waits quietly and registers when one
// appears. Every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/shell/window.hpp"

namespace zolva::shell {

using base::Result;
class Application;

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  static MenuItem make_separator() { return MenuItem{{}, {}, false, true}; }
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A pointer event on the icon itself, where the tray host reports one. The indicator serving the
// tray here reports menu activations only, so these never arrive on this platform.
struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
  Position position;  // pointer, physical pixels
  Rect rect;          // the icon's rectangle, physical pixels
};

struct TrayOptions {
  std::string id;                      // unique among the application's tray icons
  std::vector<std::uint8_t> icon_png;  // the icon image (a PNG file's bytes)
  std::string tooltip;                 // shown as the item's title
  std::vector<MenuItem> menu;
  // Main thread: the id of an activated menu item.
  std::function<void(const std::string& item_id)> on_menu;
  // Main thread: pointer events on the icon (see TrayEvent).
  std::function<void(const TrayEvent& event)> on_event;
};

class Tray {
 public:
  const std::string& id() const { return id_; }
  // False when the indicator library could not be loaded: the icon does nothing.
  bool available() const;

  Result<void> set_tooltip(std::string_view text);
  // Replaces the icon image; bytes that are not a PNG image fail and change nothing.
  Result<void> set_icon(std::vector<std::uint8_t> png);
  // Rewrites a menu item's text; an unknown id fails ("no tray menu item `x`").
  Result<void> set_menu_item_text(std::string_view item_id, std::string_view text);
  Result<void> set_menu_item_enabled(std::string_view item_id, bool enabled);

  struct Impl;
  Tray(Application& app, std::string id);
  ~Tray();
  Impl& impl() { return *impl_; }

 private:
  Application& app_;
  std::string id_;
  std::unique_ptr<Impl> impl_;
};

// Where the tray icon last was, from the tray events fed to it, and where a window goes to sit
// under it. Thread-safe.
class TrayPlacement {
 public:
  void record(const TrayEvent& event);
  // Top-left corner for a window of `outer` size (physical pixels): horizontally centred on the
  // icon (each half by integer division), top edge level with the icon's. Fails with "Tray
  // position not set" before the first event.
  Result<Position> under_tray(Size outer) const;

 private:
  mutable std::mutex mutex_;
  std::optional<Rect> rect_;
};

}  // namespace zolva::shell
