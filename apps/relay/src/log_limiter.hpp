// Keeps a flood from turning into a flood of log lines: of each kind of line (a refused proof, a
// connection over a cap, ...) the first in an interval is written, the others are only counted,
// and once the interval is over one line says how many were held back. An interval of zero
// writes every line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolva::relay_server {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(std::chrono::milliseconds interval) : interval_(interval) {}

  void set_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mu_);
    interval_ = interval;
    kinds_.clear();
  }
  std::chrono::milliseconds interval() const {
    std::lock_guard lock(mu_);
    return interval_;
  }

  // Whether a line of `kind` may be written now; false counts it as held back.
  bool admit(std::string_view kind, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (interval_.count() == 0) return true;
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
    Kind& k = it->second;
    if (k.written && now - k.since < interval_) {
      ++k.held;
      return false;
    }
    k.written = true;
    k.since = now;
    return true;
  }

  // The kinds whose interval is over with lines held back, and how many: each is reported once,
  // and its next line is written again.
  std::vector<std::pair<std::string, std::uint64_t>> take_due(Clock::time_point now) {
    std::vector<std::pair<std::string, std::uint64_t>> due;
    std::lock_guard lock(mu_);
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      Kind& k = it->second;
      if (now - k.since >= interval_) {
        if (k.held > 0) due.emplace_back(it->first, k.held);
        it = kinds_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

 private:
  struct Kind {
    bool written = false;
    Clock::time_point since;
    std::uint64_t held = 0;
  };
  mutable std::mutex mu_;
  std::chrono::milliseconds interval_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace zolva::relay_server
