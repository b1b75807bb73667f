// A rate limiter: tokens refill at `rate` per second up to `burst`. `take` is always granted,
// possibly into debt, and tells how long the caller must then pause so that over time it never
// exceeds its rate (a client's bytes); `try_take` grants only what is there (connections,
// answers, notices). The clock is passed in, so tests need no waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zolva::relay_server {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // rate 0: unlimited.
  TokenBucket(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
      : rate_(static_cast<double>(rate)), burst_(static_cast<double>(burst)),
        tokens_(static_cast<double>(burst)), last_(now) {}

  // Takes `bytes` and returns how long to pause before reading more from this client (zero
  // while within the rate).
  std::chrono::nanoseconds take(std::uint64_t bytes, Clock::time_point now) {
    if (rate_ <= 0) return std::chrono::nanoseconds{0};
    refill(now);
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / rate_ * 1e9));
  }

  // Takes `n` when that many are there; false (and nothing taken) otherwise.
  bool try_take(std::uint64_t n, Clock::time_point now) {
    if (rate_ <= 0) return true;
    refill(now);
    if (tokens_ < static_cast<double>(n)) return false;
    tokens_ -= static_cast<double>(n);
    return true;
  }

  // Whether the bucket has refilled to its burst: a bucket that is full again is no different
  // from a new one, and can be forgotten.
  bool full(Clock::time_point now) const {
    if (rate_ <= 0) return true;
    const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
    return tokens_ + elapsed * rate_ >= burst_;
  }

 private:
  void refill(Clock::time_point now) {
    if (now > last_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      last_ = now;
    }
  }

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zolva::relay_server
