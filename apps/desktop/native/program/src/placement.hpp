// Window placement, labels and page addresses: pure functions, so the rules the windows follow can
// be tested without a display.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zolva::app {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// The tray icon's rectangle as a tray facility reports it: fractional physical pixels.
struct TrayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Centred horizontally on the tray icon, top edge level with the icon's top edge. Coordinates
// are truncated to whole pixels first, then each half is an integer division.
Point position_under_tray(const TrayRect& tray, Size window);

// Where a tray popover belongs when the tray's position is unknown (the indicator protocol never
// tells it): the top right corner of the work area, `margin` pixels in from both edges, and never
// beyond the work area's left or top edge when the window is larger than the area.
Point position_in_top_right(const Rect& work_area, Size window, int margin);

// Percent-encoding of every UTF-8 byte outside A-Z a-z 0-9 - . _ ~, as two upper-case digits.
std::string urlencoding(std::string_view text);

// "drop-" and the target key with every ':' and '/' replaced by '-'.
std::string drop_window_label(std::string_view key);

// The page a drop window shows for a target key.
std::string drop_window_page(std::string_view key);

// A click that arrives within this time after the popover was hidden (by the focus loss that the
// same click caused) must not open it again.
inline constexpr std::chrono::milliseconds kReopenGuard{350};

bool recently_hidden(std::optional<std::chrono::steady_clock::time_point> last_hidden,
                     std::chrono::steady_clock::time_point now);

}  // namespace zolva::app
