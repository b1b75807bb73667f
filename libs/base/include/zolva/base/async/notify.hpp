// Notify: wakes one waiting task. A wake given while nobody waits is kept (one permit, not a
// count) and lets the next `notified()` through at once. Copies share the same signal.
#pragma once

#include <memory>

#include "zolva/base/detail/waiter.hpp"

namespace zolva::base {

class Notify {
 public:
  Notify();

  // Wakes the longest-waiting task, or stores the wake when nobody waits.
  void notify_one() const;
  // Completes on a wake. A cancelled wait throws boost::system::system_error with
  // asio::error::operation_aborted; a wake it had already been given then goes to the next waiter
  // (or is stored) rather than being lost.
  boost::asio::awaitable<void> notified() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolva::base
