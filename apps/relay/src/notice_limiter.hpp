// Which "peer not connected" notices one client gets: at most one per destination per interval,
// and at most a fixed number per second in all, whatever it sends to.
//
// The destinations already told are kept in two generations of one interval each: a key found
// in either is not told again, the older generation is dropped whole when a new one starts. So
// insertion and expiry cost O(1) each, however many absent keys a client sends to, and the
// memory is bounded by the notices the budget lets out (and by a cap per generation).
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_set>

#include "token_bucket.hpp"
#include "zolva/net/relay_protocol.hpp"

namespace zolva::relay_server {

class NoticeLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Notices one client may be sent per second, and at once.
  static constexpr std::uint64_t kPerSecond = 64;
  // Keys one generation remembers; past this a new generation starts early.
  static constexpr std::size_t kGeneration = 2048;

  NoticeLimiter(std::chrono::milliseconds interval, Clock::time_point now)
      : interval_(interval), started_(now), budget_(kPerSecond, kPerSecond, now) {}

  // Whether a notice about `key` may go out now; when it may, it is counted as sent.
  bool allow(const net::relay::KeyBytes& key, Clock::time_point now) {
    const bool remember = interval_.count() > 0;
    if (remember) {
      if (now - started_ >= interval_) rotate(now);
      if (current_.contains(key) || previous_.contains(key)) return false;
    }
    if (!budget_.try_take(1, now)) return false;
    if (remember) {
      if (current_.size() >= kGeneration) rotate(now);
      current_.insert(key);
    }
    return true;
  }

  std::size_t remembered() const { return current_.size() + previous_.size(); }

 private:
  void rotate(Clock::time_point now) {
    if (now - started_ >= 2 * interval_) {
      previous_.clear();
    } else {
      previous_.swap(current_);
    }
    current_.clear();
    started_ = now;
  }

  using Keys = std::unordered_set<net::relay::KeyBytes, net::relay::KeyBytesHash>;
  std::chrono::milliseconds interval_;
  Clock::time_point started_;
  TokenBucket budget_;
  Keys current_;
  Keys previous_;
};

}  // namespace zolva::relay_server
