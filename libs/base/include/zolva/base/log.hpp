// Process-wide logging: one line per event (time, level, target, message) on standard output,
// filtered per target.
//
//   log::info("zolva_core::transfer::recv", "file {} done", name);
//
// Targets are plain strings; a filter entry covers every target that begins with its text and the
// longest matching entry decides. Until `init()` runs, the default directive applies, so libraries
// and tests can log without any set-up. Every function here may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zolva/base/error.hpp"

namespace zolva::base::log {

enum class Level { trace, debug, info, warn, error, off };

// Lower-case name of a level ("trace" ... "off").
std::string_view level_name(Level level);
// Case-insensitive; nullopt for anything that is not a level name.
std::optional<Level> parse_level(std::string_view text);

// The directive used when the environment gives none, or gives one that does not parse.
inline constexpr std::string_view kDefaultDirective = "zolva_core=info,zolva_desktop=info,warn";
// The environment variable `init()` reads the directive from.
inline constexpr const char* kFilterEnvVar = "ZOLVA_LOG";

// A parsed directive: comma-separated entries, each `target=level` or a bare `level` (the level of
// every target no entry covers). Without a bare level, uncovered targets log errors only.
class Filter {
 public:
  // nullopt for an unknown level, an empty or malformed target, or a text with no entry at all.
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();
  // The directive of ZOLVA_LOG, or the default one when it is unset or does not parse.
  static Filter from_env();

  // The most verbose level that passes for `target`.
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;

 private:
  Level fallback_ = Level::error;
  std::vector<std::pair<std::string, Level>> entries_;  // target prefix → level
};

// Installs the process-wide logger with the filter of ZOLVA_LOG. Only the first call succeeds; a
// later one fails with "Unable to install global subscriber" and changes nothing.
Result<void> init();

// Replaces the active filter (tests, and `init`); returns the previous one.
Filter set_filter(Filter filter);

// Whether an event of `level` for `target` would be written.
bool enabled(std::string_view target, Level level);

// Writes one already formatted event if the filter lets it through.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(target, level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}

struct CapturedLine {
  Level level;
  std::string target;
  std::string message;
};

// While alive, every event that passes the filter is also recorded here (as well as written).
// Several may be alive at once; each sees every event written during its life.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedLine> lines() const;
  // Whether any recorded message contains `text`.
  bool contains(std::string_view text) const;
  // Whether any recorded message of exactly `level` contains `text`.
  bool contains(Level level, std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolva::base::log
