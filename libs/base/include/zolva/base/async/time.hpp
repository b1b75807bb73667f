// Waiting for time to pass, on the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zolva::base {

using Duration = std::chrono::steady_clock::duration;

// Completes after `d`. A cancelled wait throws boost::system::system_error with
// asio::error::operation_aborted.
boost::asio::awaitable<void> sleep(Duration d);

// Periodic ticks at start + k·period (start = construction). The first tick completes at once
// (without waiting for time, through the executor's queue); a consumer that falls behind gets
// every missed tick, each at once, until it has caught up: ticks are never skipped or merged. A
// cancelled tick throws boost::system::system_error with asio::error::operation_aborted and is
// not consumed (the next call waits for the same tick), so a tick that loses a race is kept.
// One consumer at a time.
class Interval {
 public:
  explicit Interval(Duration period);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  boost::asio::awaitable<void> tick();

  Duration period() const { return period_; }
  // How many ticks have completed.
  std::uint64_t ticks() const { return next_; }

 private:
  Duration period_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t next_ = 0;
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace zolva::base
