#include "zolva/base/async/time.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zolva::base {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(Duration period)
    : period_(period.count() > 0 ? period : Duration(1)), start_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> Interval::tick() {
  const auto deadline = start_ + period_ * static_cast<Duration::rep>(next_);
  if (deadline > std::chrono::steady_clock::now()) {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    timer_->expires_at(deadline);
    // Only a tick that really completed is counted, so a cancelled one is waited for again.
    co_await timer_->async_wait(asio::use_awaitable);
  }
  ++next_;
}

}  // namespace zolva::base
