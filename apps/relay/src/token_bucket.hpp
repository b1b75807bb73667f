// A byte-rate limiter for one client: tokens refill at `rate` per second up to `burst`. A take
// is always granted, possibly into debt, and tells how long the client must then pause so that
// over time it never exceeds its rate. The clock is passed in, so tests need no waiting.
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
    if (now > last_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      last_ = now;
    }
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / rate_ * 1e9));
  }

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zolva::relay_server
