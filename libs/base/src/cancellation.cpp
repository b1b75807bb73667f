/*
 * Keeps a one-way flag and a list of parked waiters under one mutex. A wait either sees the flag
 * and completes at once or parks, and the first cancel sets the flag and wakes everyone parked.
 */
#include "zolva/base/async/cancellation.hpp"

#include <algorithm>

namespace zolva::base {

struct CancellationToken::State {
  using W = detail::Waiter<void>;
  std::atomic<bool> fired{false};
  std::mutex mu;
  std::vector<std::shared_ptr<W>> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<State::W>> wake;
  {
    std::lock_guard lock(state_->mu);
    // A repeated cancel stops here; nobody parks once the flag is set, so it has no one to wake.
    if (state_->fired.exchange(true, std::memory_order_acq_rel)) return;
    wake.swap(state_->waiters);
    for (auto& w : wake) w->claim();
  }
  // Completed after the mutex is released, so whatever a completion runs never meets this lock
  // still held.
  for (auto& w : wake) w->complete({});
}

bool CancellationToken::is_cancelled() const {
  return state_->fired.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  std::weak_ptr<State> weak = state;
  return detail::async_wait<void>(
      [state](std::shared_ptr<State::W> w) {
        bool now = false;
        {
          std::lock_guard lock(state->mu);
          if (w->claimed()) return;
          if (state->fired.load(std::memory_order_acquire)) {
            now = w->claim();
          } else {
            state->waiters.push_back(w);
          }
        }
        if (now) w->complete({});
      },
      [weak](const std::shared_ptr<State::W>& w) {
        detail::withdraw(weak, w, [&](State& s) { std::erase(s.waiters, w); });
      });
}

}  // namespace zolva::base
