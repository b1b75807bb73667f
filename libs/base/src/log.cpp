/*
 * Keeps one process-wide logger with two separate locks: a shared mutex for the filter, which each
 * event reads, and a plain mutex for standard output and the list of capture sinks. An event is
 * checked against the filter, formatted into a whole line while neither lock is held, then
 * written, flushed and copied to the live sinks under the output mutex. A sink's own mutex is
 * taken inside the output mutex, and that order must stay.
 */
#include "zolva/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace zolva::base::log {

namespace {

// Indexed by the numeric value of Level, so the order here must match the enum.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error", "off"};

// Narrows the view without copying. The casts matter because std::isspace is undefined for
// negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
  for (int i = 0; i < 6; ++i) {
    const auto name = kLevelNames[i];
    // The size check comes first because std::equal reads as many characters of the name as the
    // text has.
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<Level>(i);
    }
  }
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    // Empty entries (a trailing comma) carry nothing and are passed over.
    if (!entry.empty()) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(entry);
        if (!level) return std::nullopt;
        // A later bare level replaces an earlier one: "warn,debug" leaves debug.
        f.fallback_ = *level;
      } else {
        const auto target = trim(entry.substr(0, eq));
        // Only the first '=' splits the entry, so "a=b=info" looks up "b=info" as a level and the
        // whole directive is refused.
        auto level = parse_level(trim(entry.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // Keeping one entry per target means two entries of equal length can never both match in
        // level_for.
        auto same = std::find_if(f.entries_.begin(), f.entries_.end(),
                                 [&](const auto& e) { return e.first == target; });
        if (same != f.entries_.end()) {
          same->second = *level;  // the later entry for a target wins
        } else {
          f.entries_.emplace_back(std::string(target), *level);
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::default_filter() {
  // Parsed once and copied for each caller. The dereference relies on kDefaultDirective being
  // valid, so a change to that text must still parse.
  static const Filter f = *parse(kDefaultDirective);
  return f;
}

Filter Filter::from_env() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value == nullptr) return default_filter();
  if (auto f = parse(value)) return *f;
  return default_filter();
}

Level Filter::level_for(std::string_view target) const {
  Level level = fallback_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, l] : entries_) {
    // With "a=warn,a::b=debug", the target "a::b::c" matches both entries and gets debug, because
    // 4 characters beat 1. The order of the entries does not matter.
    if (target.starts_with(prefix) && (!matched || prefix.size() > best)) {
      level = l;
      best = prefix.size();
      matched = true;
    }
  }
  return level;
}

bool Filter::enabled(std::string_view target, Level level) const {
  // Off is the highest value, so without this test an event of that level would pass every
  // threshold.
  if (level == Level::off) return false;
  const Level threshold = level_for(target);
  // Levels grow with severity: at threshold info (2), warn (3) passes and debug (1) does not.
  return threshold != Level::off && level >= threshold;
}

struct CaptureSink::State {
  std::mutex mu;
  std::vector<CapturedLine> lines;
};

namespace {

struct Logger {
  std::shared_mutex filter_mu;
  Filter filter = Filter::default_filter();

  std::mutex out_mu;  // one line at a time on standard output, and the sink list
  std::vector<std::shared_ptr<CaptureSink::State>> sinks;

  std::atomic<bool> installed{false};
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: threads may log during exit
  return *l;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part within the current second: 5000042 microseconds leave 42, printed as
  // ".000042".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads logging at once do not share a buffer.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view upper_name(Level level) {
  // Padded to five characters so that the targets line up in the output.
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "  OFF"};
  return names[static_cast<int>(level)];
}

}  // namespace

Result<void> init() {
  auto& l = logger();
  // The atomic exchange lets exactly one caller through even when several race.
  if (l.installed.exchange(true)) return fail("Unable to install global subscriber");
  (void)set_filter(Filter::from_env());
  return ok();
}

Filter set_filter(Filter filter) {
  auto& l = logger();
  std::unique_lock lock(l.filter_mu);
  // After the swap the parameter holds the previous filter, which is what gets returned.
  std::swap(l.filter, filter);
  return filter;
}

bool enabled(std::string_view target, Level level) {
  auto& l = logger();
  std::shared_lock lock(l.filter_mu);
  return l.filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message) {
  // The log template has already asked this to avoid needless formatting; asking again covers
  // direct callers.
  if (!enabled(target, level)) return;
  auto& l = logger();
  const std::string line = fmt::format("{} {} {}: {}\n", timestamp(), upper_name(level), target, message);
  // Held through the sink loop too, so sinks record events in the order they were printed.
  std::lock_guard lock(l.out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  for (const auto& sink : l.sinks) {
    std::lock_guard sink_lock(sink->mu);
    sink->lines.push_back(CapturedLine{level, std::string(target), std::string(message)});
  }
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  auto& l = logger();
  std::lock_guard lock(l.out_mu);
  l.sinks.push_back(state_);
}

CaptureSink::~CaptureSink() {
  auto& l = logger();
  std::lock_guard lock(l.out_mu);
  // Taking the output mutex waits for a write in progress, so no event is added to this sink after
  // the destructor ends.
  std::erase(l.sinks, state_);
}

std::vector<CapturedLine> CaptureSink::lines() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, since other threads may append as soon as the lock is released.
  return state_->lines;
}

bool CaptureSink::contains(std::string_view text) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const CapturedLine& l) { return l.message.find(text) != std::string::npos; });
}

bool CaptureSink::contains(Level level, std::string_view text) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const CapturedLine& l) {
    return l.level == level && l.message.find(text) != std::string::npos;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace zolva::base::log
