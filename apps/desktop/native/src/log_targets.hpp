// The engine's log targets.
#pragma once

namespace zolva::desktop {
inline constexpr const char* kEngineTarget = "zolva_desktop_lib::engine";
}  // namespace zolva::desktop
