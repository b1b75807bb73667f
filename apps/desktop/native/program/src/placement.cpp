/*
 * Computes window positions, drop window labels and page addresses, and whether a hide was recent,
 * from the arguments alone, so calls share no state and need no order.
 */
#include "placement.hpp"

#include <algorithm>

#include "zolva/core/directory/client.hpp"

namespace zolva::app {

Point position_under_tray(const TrayRect& tray, Size window) {
  const int x = static_cast<int>(tray.x);
  const int y = static_cast<int>(tray.y);
  const int width = static_cast<int>(tray.width);
  // An icon 25 wide at x 1000 and a window 300 wide give 1000 + 12 - 150 = 862.
  return {x + width / 2 - window.width / 2, y};
}

Point position_in_top_right(const Rect& work_area, Size window, int margin) {
  const int x = std::max(work_area.x, work_area.x + work_area.width - window.width - margin);
  // For an area 600 high at y 0, a window 800 high and margin 8, the inner max gives 0, which wins
  // over 8.
  const int y = std::min(work_area.y + margin, std::max(work_area.y, work_area.y + work_area.height - window.height));
  return {x, y};
}

// The same percent-encoding as a request path segment of the directory client.
std::string urlencoding(std::string_view text) { return core::directory::encode_path_segment(text); }

std::string drop_window_label(std::string_view key) {
  std::string label = "drop-";
  label.reserve(label.size() + key.size());
  for (const char c : key) label.push_back(c == ':' || c == '/' ? '-' : c);
  return label;
}

std::string drop_window_page(std::string_view key) {
  return "index.html?window=drop&target=" + urlencoding(key);
}

bool recently_hidden(std::optional<std::chrono::steady_clock::time_point> last_hidden,
                     std::chrono::steady_clock::time_point now) {
  // Exactly 350 ms no longer counts as recent.
  return last_hidden.has_value() && now - *last_hidden < kReopenGuard;
}

}  // namespace zolva::app
