/*
 * Wakes one waiter per notification, oldest first, or stores a single permit when nobody waits. A
 * wait takes the permit if there is one and otherwise joins the queue.
 */
#include "zolva/base/async/notify.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace zolva::base {

struct Notify::State {
  using W = detail::Waiter<void>;
  std::mutex mu;
  // Set only while the queue is empty. It is a flag, not a count: two notifications with nobody
  // waiting let just one later wait through.
  bool permit = false;
  std::deque<std::shared_ptr<W>> waiters;

  static void notify_one(const std::shared_ptr<State>& self) {
    std::shared_ptr<W> w;
    {
      std::lock_guard lock(self->mu);
      if (self->waiters.empty()) {
        self->permit = true;
        return;
      }
      w = std::move(self->waiters.front());
      self->waiters.pop_front();
      // Claimed before the mutex is released, while completion waits until after it.
      w->claim();
    }
    w->complete({}, {}, give_back(self));
  }

  // A wake whose waiter was cancelled before it resumed is passed on, not lost.
  static W::GiveBack give_back(const std::shared_ptr<State>& self) {
    // The weak reference keeps a pending wake from extending the life of the state; once that is
    // gone, nothing can be passed on.
    return [weak = std::weak_ptr<State>(self)](std::monostate&) {
      auto s = weak.lock();
      if (!s) return false;
      notify_one(s);
      return true;
    };
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const { State::notify_one(state_); }

boost::asio::awaitable<void> Notify::notified() const {
  auto state = state_;
  std::weak_ptr<State> weak = state;
  return detail::async_wait<void>(
      [state](std::shared_ptr<State::W> w) {
        bool now = false;
        {
          std::lock_guard lock(state->mu);
          if (w->claimed()) return;
          if (state->permit) {
            state->permit = false;
            now = w->claim();
          } else {
            state->waiters.push_back(w);
          }
        }
        if (now) w->complete({}, {}, State::give_back(state));
      },
      [weak](const std::shared_ptr<State::W>& w) {
        detail::withdraw(weak, w, [&](State& s) { std::erase(s.waiters, w); });
      });
}

}  // namespace zolva::base
