// The popover, settings and drop windows. Every request may fail (the window went, the loop
// ended); such failures are dropped, as the user can simply ask again.
#include <gtk/gtk.h>

#include "placement.hpp"
#include "program.hpp"

namespace zolva::app {
namespace {

constexpr Size kPopoverSize{300, 500};
constexpr Size kSettingsSize{460, 640};
constexpr Size kSettingsMinSize{380, 480};
constexpr Size kDropSize{300, 360};
// Distance from the work area's edges for a popover placed without a tray position.
constexpr int kPopoverMargin = 8;

// The primary monitor's work area in physical pixels; main thread only.
std::optional<Rect> primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// Under the tray icon where the tray told us where it is; the indicator protocol of Linux
// desktops never does, so there the popover goes to the top right of the primary monitor's work
// area, which is where the desktop's own tray menus open.
void place_popover(Program& program, shell::Window& popover) {
  auto outer = popover.outer_size();
  if (!outer) return;
  std::optional<Point> where;
  if (auto under = program.placement.under_tray(*outer)) {
    where = Point{under->x, under->y};
  } else {
    auto area = program.app->call([] { return primary_work_area(); });
    if (area && *area) where = position_in_top_right(**area, Size{outer->width, outer->height}, kPopoverMargin);
  }
  if (where) (void)popover.set_position({where->x, where->y});
}

}  // namespace

base::Result<void> create_popover(Program& program) {
  shell::WindowOptions o;
  o.label = kPopover;
  o.url = "index.html?window=popover";
  o.title = "Zolva";
  o.size = {kPopoverSize.width, kPopoverSize.height};
  o.resizable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.all_workspaces = true;
  o.skip_taskbar = true;
  o.visible = false;
  auto made = program.app->create_window(std::move(o));
  if (!made) return base::fail(made.error());
  return base::ok();
}

void hide_popover(Program& program) {
  auto popover = program.app->window(kPopover);
  if (!popover) return;
  (void)popover->hide();
  std::lock_guard lock(program.popover.mutex);
  program.popover.last_hidden = std::chrono::steady_clock::now();
}

void toggle_popover(Program& program) {
  auto popover = program.app->window(kPopover);
  if (!popover) return;
  bool recent = false;
  {
    std::lock_guard lock(program.popover.mutex);
    recent = recently_hidden(program.popover.last_hidden, std::chrono::steady_clock::now());
  }
  auto visible = popover->is_visible();
  if ((visible && *visible) || recent) {
    (void)popover->hide();
    return;
  }
  place_popover(program, *popover);
  (void)popover->show();
  (void)popover->focus();
  (void)program.app->emit_to(kPopover, "zolva://popover-shown", nullptr);
}

void show_main(Program& program) {
  auto popover = program.app->window(kPopover);
  if (!popover) return;
  auto visible = popover->is_visible();
  if (visible && *visible) {
    (void)popover->focus();
  } else {
    toggle_popover(program);
  }
}

base::Result<void> open_settings(Program& program) {
  if (auto existing = program.app->window(kSettings)) {
    (void)existing->show();
    (void)existing->focus();
    return base::ok();
  }
  shell::WindowOptions o;
  o.label = kSettings;
  o.url = "index.html?window=settings";
  o.title = "Zolva Settings";
  o.size = {kSettingsSize.width, kSettingsSize.height};
  o.min_size = shell::Size{kSettingsMinSize.width, kSettingsMinSize.height};
  o.resizable = true;
  o.focused = true;
  auto made = program.app->create_window(std::move(o));
  if (!made) return base::fail(made.error());
  (void)(*made)->center();
  return base::ok();
}

base::Result<void> open_drop_window_opts(Program& program, const std::string& key, const std::string& title,
                                         bool focus) {
  const std::string label = drop_window_label(key);
  if (auto existing = program.app->window(label)) {
    (void)existing->show();
    if (focus) (void)existing->focus();
    return base::ok();
  }
  shell::WindowOptions o;
  o.label = label;
  o.url = drop_window_page(key);
  o.title = title;
  o.size = {kDropSize.width, kDropSize.height};
  o.resizable = false;
  o.always_on_top = true;
  o.all_workspaces = true;
  o.skip_taskbar = true;
  o.focused = focus;
  auto made = program.app->create_window(std::move(o));
  if (!made) return base::fail(made.error());
  (void)(*made)->center();
  return base::ok();
}

void on_window_event(Program& program, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != kPopover) return;
  if (event.kind == shell::WindowEventKind::close_requested) {
    event.prevent_default();
    hide_popover(program);
  } else if (event.kind == shell::WindowEventKind::focus_lost) {
    hide_popover(program);
  }
}

}  // namespace zolva::app
