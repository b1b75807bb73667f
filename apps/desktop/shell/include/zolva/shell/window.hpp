// Windows: one GTK window holding one WebKit web view, known by its label.
//
// A Window is shared: any thread may hold one and call it; every operation is carried to the main
// thread (inline when already there) and answers there. Once the window is destroyed every
// operation fails with "window `x` is closed".
//
// Units: sizes given in WindowOptions and set_size() are logical pixels (what the page calls
// CSS pixels at zoom 1); positions, outer sizes and drag-and-drop positions are physical pixels
// (logical × scale_factor()), which is what placement against the tray and the screen needs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolva/base/error.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace zolva::shell {

using base::Result;
class Application;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct WindowOptions {
  std::string label;  // unique among the open windows
  // A page of ours, relative ("index.html?window=popover") or absolute ("zolva://app/...").
  std::string url;
  std::string title;
  Size size{800, 600};        // inner size
  std::optional<Size> min_size;  // inner; unset: the size for a fixed window, none otherwise
  bool resizable = true;
  bool decorations = true;
  // RGBA visual with an app-paintable window and a clear web-view background: the page's own
  // transparent areas show what is behind the window where a compositor runs (black without one).
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;  // sticky
  bool skip_taskbar = false;    // also kept off pagers
  bool focused = true;          // takes the focus when first shown (window and web view)
  bool visible = true;          // shown at once; false: built hidden
  bool center = false;          // centred on its monitor when built
};

enum class WindowEventKind {
  close_requested,  // window manager or page asked to close; prevent_default() keeps it open
  focus_lost,
  destroyed,        // the window is gone; it has left the label table
  drag_enter,       // files dragged over the window: position (physical pixels)
  drag_over,
  drag_leave,
  drag_drop,        // position and the dropped paths
};

struct WindowEvent {
  WindowEventKind kind;
  Position position;               // drag events only
  std::vector<std::string> paths;  // drag_drop only: local file paths, as the file system has them
  // Only close_requested can be prevented.
  void prevent_default() { prevented = true; }
  bool prevented = false;
};

class Window;
// Runs on the main thread for every event of every window.
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

class Window : public std::enable_shared_from_this<Window> {
 public:
  const std::string& label() const { return label_; }
  // Whether the window has been destroyed (any thread, never waits).
  bool is_closed() const;

  Result<void> show();
  Result<void> hide();
  // Brings it forward and gives it (and its web view) the keyboard focus; shows it if hidden.
  Result<void> focus();
  // Centres it on the monitor it is on (the primary monitor while it is not mapped yet).
  Result<void> center();
  Result<bool> is_visible();
  // Moves its outer top-left corner to `position` (physical pixels).
  Result<void> set_position(Position position);
  Result<Position> position();
  // With decorations (physical pixels).
  Result<Size> outer_size();
  Result<Size> inner_size();
  // Sets the inner size in logical pixels (also for a window that is not resizable).
  Result<void> set_size(Size size);
  Result<int> scale_factor();
  // Asks to close it as the window manager would: the event handler's close_requested runs and
  // may prevent it; otherwise the window is destroyed.
  Result<void> close();
  // Destroys it without asking the handler.
  Result<void> destroy();
  // Starts a window-manager move drag from the pointer's current position (the page calls it on a
  // mouse press over its title area).
  Result<void> start_dragging();
  // Sends an event with a JSON payload to this window's page listeners.
  Result<void> emit(std::string_view event, const nlohmann::json& payload);
  // The X11 window id once realised (tests read its properties from the X server).
  Result<unsigned long> x11_id();

  // Main thread only: the native objects, for what this layer does not cover.
  GtkWidget* gtk_window() const;
  WebKitWebView* web_view() const;

  struct Impl;
  Window(Application& app, std::string label);
  ~Window();
  Impl& impl() { return *impl_; }

 private:
  Application& app_;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolva::shell
