// A one-value channel: one side sends once, the other receives it once.
//
//   auto [tx, rx] = make_oneshot<Decision>();
//   tx.send(d);                         // false when the receiver is gone
//   auto d = co_await rx.receive();     // nullopt when the sender was dropped unsent
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zolva/base/detail/waiter.hpp"

namespace zolva::base {

namespace detail {

template <class T>
struct OneShotState {
  using RecvWaiter = Waiter<std::optional<T>>;

  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;
  std::shared_ptr<RecvWaiter> waiter;

  static typename RecvWaiter::GiveBack give_back(const std::shared_ptr<OneShotState>& self) {
    return [weak = std::weak_ptr<OneShotState>(self)](std::optional<T>& v) {
      auto s = weak.lock();
      if (!s || !v) return false;
      std::lock_guard lock(s->mu);
      s->value = std::move(v);
      return true;
    };
  }
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands over the value. False (value dropped) when the receiver is gone or a value was already
  // sent through this sender.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::shared_ptr<typename detail::OneShotState<T>::RecvWaiter> w;
    {
      std::lock_guard lock(state->mu);
      state->sender_done = true;
      if (state->receiver_gone) return false;
      if (state->waiter) {
        w = std::move(state->waiter);
        w->claim();
      } else {
        state->value = std::move(value);
      }
    }
    if (w) {
      w->complete({}, std::optional<T>(std::move(value)), detail::OneShotState<T>::give_back(state));
    }
    return true;
  }

  // True once the receiver is gone: a value sent now would be dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::shared_ptr<typename detail::OneShotState<T>::RecvWaiter> w;
    {
      std::lock_guard lock(state->mu);
      state->sender_done = true;
      if (state->waiter) {
        w = std::move(state->waiter);
        w->claim();
      }
    }
    if (w) w->complete({}, std::nullopt);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // The value, or nullopt when the sender was dropped without sending (or the value was already
  // received). A cancelled wait throws boost::system::system_error with
  // asio::error::operation_aborted; a value it had already been handed stays receivable.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_impl(state_); }

  // The value if it has arrived.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

  // Gives up on the value: the sender's send() returns false from now on.
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->receiver_gone = true;
    state->value.reset();
  }

 private:
  static boost::asio::awaitable<std::optional<T>> receive_impl(std::shared_ptr<detail::OneShotState<T>> state) {
    if (!state) co_return std::nullopt;
    // A ready value too goes through a posted completion, so a losing race can give it back.
    using RecvWaiter = typename detail::OneShotState<T>::RecvWaiter;
    std::weak_ptr<detail::OneShotState<T>> weak = state;
    // Bound to a local first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto op = detail::async_wait<std::optional<T>>(
        [state](std::shared_ptr<RecvWaiter> w) {
          std::optional<T> v;
          bool finished = false;
          {
            std::lock_guard lock(state->mu);
            if (w->claimed()) return;
            if (state->value) {
              v = std::move(state->value);
              state->value.reset();
              finished = w->claim();
            } else if (state->sender_done) {
              finished = w->claim();
            } else {
              state->waiter = w;  // one receiver, so at most one waiter
            }
          }
          if (finished) {
            if (v) {
              w->complete({}, std::move(v), detail::OneShotState<T>::give_back(state));
            } else {
              w->complete({}, std::nullopt);
            }
          }
        },
        [weak](const std::shared_ptr<RecvWaiter>& w) {
          detail::withdraw(weak, w, [&](auto& s) {
            if (s.waiter == w) s.waiter.reset();
          });
        });
    co_return co_await std::move(op);
  }

  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zolva::base
