// The receiver's path rule: whatever it accepts, joined to a destination folder, must stay
// strictly inside that folder whichever of '/' and '\' a file system treats as a separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "zolva/core/manifest.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Stays inside when '/' and '\' both separate components: no component may climb, and the
// path may not be absolute or name a drive.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!zolva::core::is_safe_relative(path)) return 0;
  check(stays_inside(path));

  // And with the platform's own path arithmetic.
  const std::filesystem::path base("/dest/folder");
  const auto joined = (base / std::filesystem::path(std::string(path))).lexically_normal();
  const auto rel = joined.lexically_relative(base);
  check(!rel.empty() && *rel.begin() != "..");
  check(joined != base);
  return 0;
}
