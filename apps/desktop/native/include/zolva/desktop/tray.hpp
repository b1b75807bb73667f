// The tray's pictures and the engine's size text.
//
//   app->tray_by_id("main")->set_icon_png(tray_icon_idle_png());
//   size_text(1536);   // "1.50 KiB"
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zolva::desktop {

// 44 × 44 RGBA PNG files, black on transparent: a boat with cabin and funnel above three waves;
// the active one has a filled dot at its upper right. The idle one is also the icon the tray is
// created with.
std::span<const std::uint8_t> tray_icon_idle_png();
std::span<const std::uint8_t> tray_icon_active_png();

// A byte count in units of 1024: "0 B", "1023 B", "1 KiB", "1.50 KiB", "1024.00 KiB".
std::string size_text(std::uint64_t bytes);

}  // namespace zolva::desktop
