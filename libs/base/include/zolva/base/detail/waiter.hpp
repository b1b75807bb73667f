// The suspended-waiter machinery shared by every waiting primitive of async.hpp.
//
// A wait is an Asio asynchronous operation whose completion handler is parked in a primitive's
// list. Whoever wakes it (a notifier, or the cancellation slot of the waiting coroutine) first
// claims it, so it completes exactly once; the completion is always posted to the waiter's own
// executor, never run inline, so a notifier may hold its own locks while it wakes someone.
//
// A waiter that was chosen (given a value) and then cancelled before it resumed offers the value
// back to its primitive, which takes it when it can (a channel item, a stored wake); the wait then
// ends as cancelled and nothing is lost when `||` drops the losing branch.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zolva::base::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

template <class T>
using WaitValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct WaitSignature {
  using type = void(error_code, T);
};
template <>
struct WaitSignature<void> {
  using type = void(error_code);
};

template <class T>
class Waiter : public std::enable_shared_from_this<Waiter<T>> {
 public:
  using Value = WaitValue<T>;
  // Asked, on the waiter's executor, to take back a value whose waiter was cancelled after it was
  // chosen; returns true when it did (the wait then ends as cancelled).
  using GiveBack = std::function<bool(Value&)>;

  virtual ~Waiter() = default;

  // Only one caller ever gets true: the one that completes the waiter.
  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const { return claimed_.load(std::memory_order_acquire); }
  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }
  void request_cancel() { cancel_requested_.store(true, std::memory_order_release); }

  // Call once, after a successful claim().
  virtual void complete(error_code ec, Value value = Value{}, GiveBack give_back = {}) = 0;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> cancel_requested_{false};
};

template <class Handler>
auto tracked_executor(const Handler& handler) {
  return asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
}

template <class T, class Handler>
class WaiterImpl final : public Waiter<T> {
 public:
  using typename Waiter<T>::Value;
  using typename Waiter<T>::GiveBack;

  explicit WaiterImpl(Handler handler)
      : work_(tracked_executor(handler)), handler_(std::move(handler)) {}

  void complete(error_code ec, Value value, GiveBack give_back) override {
    auto self = std::static_pointer_cast<WaiterImpl>(this->shared_from_this());
    auto work = work_;
    asio::post(work, [self = std::move(self), ec, value = std::move(value),
                      give_back = std::move(give_back)]() mutable {
      if (!ec && give_back && self->cancel_requested() && give_back(value)) {
        ec = asio::error::operation_aborted;
        value = Value{};
      }
      Handler handler = std::move(self->handler_);
      self.reset();
      if constexpr (std::is_void_v<T>) {
        std::move(handler)(ec);
      } else {
        std::move(handler)(ec, std::move(value));
      }
    });
  }

 private:
  decltype(tracked_executor(std::declval<const Handler&>())) work_;
  Handler handler_;
};

// Installed in the waiting coroutine's cancellation slot.
template <class T, class OnCancel>
class CancelHandler {
 public:
  CancelHandler(std::shared_ptr<Waiter<T>> waiter, OnCancel on_cancel)
      : waiter_(std::move(waiter)), on_cancel_(std::move(on_cancel)) {}

  void operator()(asio::cancellation_type_t type) {
    constexpr auto wanted = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                            asio::cancellation_type::total;
    if ((type & wanted) == asio::cancellation_type::none) return;
    waiter_->request_cancel();
    on_cancel_(waiter_);
  }

 private:
  std::shared_ptr<Waiter<T>> waiter_;
  OnCancel on_cancel_;
};

// Starts a wait. `start(waiter)` either completes the waiter at once (claim + complete) or parks
// it; `on_cancel(waiter)` runs when cancellation is requested and must, if it can claim the
// waiter, remove it from wherever it is parked and complete it with operation_aborted.
// Both run under no lock of ours; they take the primitive's own.
template <class T, class Start, class OnCancel>
asio::awaitable<T> async_wait(Start start, OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename WaitSignature<T>::type>(
      [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<WaiterImpl<T, H>>(std::move(handler));
        // The slot handler goes in before the waiter becomes visible to notifiers, so a wake
        // never races with installing it.
        if (slot.is_connected()) {
          slot.template emplace<CancelHandler<T, OnCancel>>(waiter, on_cancel);
        }
        start(std::shared_ptr<Waiter<T>>(std::move(waiter)));
      },
      asio::use_awaitable);
}

// Withdraws a waiter whose wait was cancelled: `unlink` takes it out of its state's queue under
// the state's mutex (when the state still exists), and whoever claims the waiter first — this
// cancellation or a concurrent completion — completes it.
template <class State, class W, class Unlink>
void withdraw(const std::weak_ptr<State>& weak, const std::shared_ptr<W>& w, Unlink unlink) {
  bool mine = false;
  if (auto s = weak.lock()) {
    std::lock_guard lock(s->mu);
    unlink(*s);
    mine = w->claim();
  } else {
    mine = w->claim();
  }
  if (mine) w->complete(asio::error::operation_aborted);
}

}  // namespace zolva::base::detail
