#include "zolva/base/async/time.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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
  auto ex = co_await asio::this_coro::executor;
  if (deadline > std::chrono::steady_clock::now()) {
    if (!timer_) timer_.emplace(ex);
    timer_->expires_at(deadline);
    co_await timer_->async_wait(asio::use_awaitable);
  } else {
    // A due tick still completes through the executor's queue, like every wait of this library,
    // so that a race sees it in turn with its other operands.
    co_await asio::post(ex, asio::use_awaitable);
  }
  // Only a tick that really completed is counted, so a cancelled one is waited for again — also
  // when the cancellation came after the wait completed but before this resumed (a race that
  // another operand won meanwhile).
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "tick");
  ++next_;
}

}  // namespace zolva::base
