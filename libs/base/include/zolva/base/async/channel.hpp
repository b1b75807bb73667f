// A bounded many-to-one channel.
//
//   auto [tx, rx] = make_channel<Event>(512);
//   tx.try_send(ev);            // dropped (false) when full or closed
//   co_await tx.send(ev);       // waits for room; false when the channel is closed
//   while (auto ev = co_await rx.receive()) { ... }   // nullopt: closed and drained
//
// The channel closes when every Sender is gone or the Receiver closes or goes; items already in
// it can still be received after that. Waiting senders get room in the order they started waiting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zolva/base/detail/waiter.hpp"

namespace zolva::base {

namespace detail {

template <class T>
struct ChannelState {
  using RecvWaiter = Waiter<std::optional<T>>;
  using SendWaiter = Waiter<bool>;
  struct PendingSend {
    std::shared_ptr<SendWaiter> waiter;
    T value;
  };

  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> items;
  std::deque<std::shared_ptr<RecvWaiter>> receivers;
  std::deque<PendingSend> senders_waiting;
  std::size_t sender_count = 0;
  bool closed = false;

  // A value handed to a receive that was cancelled before it resumed goes back to the front.
  static typename RecvWaiter::GiveBack give_back(const std::shared_ptr<ChannelState>& self) {
    return [weak = std::weak_ptr<ChannelState>(self)](std::optional<T>& v) {
      auto s = weak.lock();
      if (!s || !v) return false;
      std::lock_guard lock(s->mu);
      s->items.push_front(std::move(*v));
      return true;
    };
  }

  // Under `mu`: delivers `value` to a waiting receive or the buffer; false when there is no room.
  // Ready completions are appended to `wake` and run after the lock is released.
  struct Wake {
    std::vector<std::pair<std::shared_ptr<RecvWaiter>, T>> receivers;
    std::vector<std::shared_ptr<SendWaiter>> senders_done;
    std::vector<std::shared_ptr<SendWaiter>> senders_refused;
    std::vector<std::shared_ptr<RecvWaiter>> closed_receivers;
  };

  bool deliver_locked(T& value, Wake& wake) {
    if (!receivers.empty()) {
      auto w = std::move(receivers.front());
      receivers.pop_front();
      w->claim();
      wake.receivers.emplace_back(std::move(w), std::move(value));
      return true;
    }
    if (items.size() < capacity) {
      items.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // Under `mu`: moves waiting senders' values into freed room, in order.
  void admit_senders_locked(Wake& wake) {
    while (!senders_waiting.empty() && items.size() < capacity) {
      auto p = std::move(senders_waiting.front());
      senders_waiting.pop_front();
      items.push_back(std::move(p.value));
      p.waiter->claim();
      wake.senders_done.push_back(std::move(p.waiter));
    }
  }

  void close_locked(Wake& wake) {
    closed = true;
    for (auto& p : senders_waiting) {
      p.waiter->claim();
      wake.senders_refused.push_back(std::move(p.waiter));
    }
    senders_waiting.clear();
    if (items.empty()) {
      for (auto& w : receivers) {
        w->claim();
        wake.closed_receivers.push_back(std::move(w));
      }
      receivers.clear();
    }
  }

  static void run(const std::shared_ptr<ChannelState>& self, Wake& wake) {
    for (auto& [w, v] : wake.receivers) w->complete({}, std::optional<T>(std::move(v)), give_back(self));
    for (auto& w : wake.senders_done) w->complete({}, true);
    for (auto& w : wake.senders_refused) w->complete({}, false);
    for (auto& w : wake.closed_receivers) w->complete({}, std::optional<T>{});
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { acquire(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` if there is room; when the channel is full or closed the value is dropped and
  // the result is false.
  bool try_send(T value) const {
    if (!state_) return false;
    auto& s = *state_;
    typename detail::ChannelState<T>::Wake wake;
    bool sent = false;
    {
      std::lock_guard lock(s.mu);
      if (!s.closed && s.senders_waiting.empty()) sent = s.deliver_locked(value, wake);
    }
    detail::ChannelState<T>::run(state_, wake);
    return sent;
  }

  // Queues `value`, waiting for room when the channel is full. False when the channel is closed
  // (receiver closed or gone), also while waiting. A cancelled wait throws
  // boost::system::system_error with asio::error::operation_aborted and the value is dropped; once
  // the value has been queued the send reports true even if cancellation comes later.
  // The state is taken now, not when the task first runs, so the returned awaitable does not
  // depend on this Sender staying alive.
  boost::asio::awaitable<bool> send(T value) const { return send_impl(state_, std::move(value)); }

  // Whether the channel is closed: nothing sent from now on will be received.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  static boost::asio::awaitable<bool> send_impl(std::shared_ptr<detail::ChannelState<T>> state, T value) {
    if (!state) co_return false;
    {
      typename detail::ChannelState<T>::Wake wake;
      bool sent = false;
      bool closed = false;
      {
        std::lock_guard lock(state->mu);
        closed = state->closed;
        if (!closed && state->senders_waiting.empty()) sent = state->deliver_locked(value, wake);
      }
      detail::ChannelState<T>::run(state, wake);
      if (closed) co_return false;
      if (sent) co_return true;
    }
    using SendWaiter = typename detail::ChannelState<T>::SendWaiter;
    std::weak_ptr<detail::ChannelState<T>> weak = state;
    // Bound to a local first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto op = detail::async_wait<bool>(
        [state, value = std::move(value)](std::shared_ptr<SendWaiter> w) mutable {
          typename detail::ChannelState<T>::Wake wake;
          bool closed = false;
          bool sent = false;
          {
            std::lock_guard lock(state->mu);
            if (w->claimed()) return;  // cancelled before it was parked
            if (state->closed) {
              closed = true;
              w->claim();
            } else if (state->senders_waiting.empty() && state->deliver_locked(value, wake)) {
              sent = true;  // room appeared meanwhile
              w->claim();
            } else {
              state->senders_waiting.push_back({w, std::move(value)});
            }
          }
          detail::ChannelState<T>::run(state, wake);
          if (closed) w->complete({}, false);
          if (sent) w->complete({}, true);
        },
        [weak](const std::shared_ptr<SendWaiter>& w) {
          detail::withdraw(weak, w, [&](auto& s) {
            std::erase_if(s.senders_waiting, [&](const auto& p) { return p.waiter == w; });
          });
        });
    co_return co_await std::move(op);
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    acquire();
  }

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->sender_count;
  }

  void release() {
    if (!state_) return;
    typename detail::ChannelState<T>::Wake wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->sender_count == 0 && !state_->closed) state_->close_locked(wake);
    }
    detail::ChannelState<T>::run(state_, wake);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Closes the channel and drops what is still queued (nobody can receive it any more).
  ~Receiver() {
    close();
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      dropped.swap(state_->items);
    }
  }

  // The next item; nullopt once the channel is closed and every item has been received. A
  // cancelled wait throws boost::system::system_error with asio::error::operation_aborted; an item
  // it had already been handed stays in the channel.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_impl(state_); }

  // An item if one is queued right now.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    typename detail::ChannelState<T>::Wake wake;
    std::optional<T> got;
    {
      std::lock_guard lock(state_->mu);
      if (state_->items.empty()) return std::nullopt;
      got.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->admit_senders_locked(wake);
    }
    detail::ChannelState<T>::run(state_, wake);
    return got;
  }

  // Stops the channel: senders get false from now on, waiting ones at once; queued items can
  // still be received.
  void close() {
    if (!state_) return;
    typename detail::ChannelState<T>::Wake wake;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->closed) state_->close_locked(wake);
    }
    detail::ChannelState<T>::run(state_, wake);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  static boost::asio::awaitable<std::optional<T>> receive_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    if (!state) co_return std::nullopt;
    // Even a ready item is handed over through a posted completion: a receive that loses a race
    // must see the cancellation before it resumes, so that it can put the item back.
    using RecvWaiter = typename detail::ChannelState<T>::RecvWaiter;
    std::weak_ptr<detail::ChannelState<T>> weak = state;
    // Bound to a local first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto op = detail::async_wait<std::optional<T>>(
        [state](std::shared_ptr<RecvWaiter> w) {
          typename detail::ChannelState<T>::Wake wake;
          std::optional<T> got;
          bool finished = false;
          {
            std::lock_guard lock(state->mu);
            if (w->claimed()) return;
            if (!state->items.empty()) {
              got.emplace(std::move(state->items.front()));
              state->items.pop_front();
              state->admit_senders_locked(wake);
              finished = w->claim();
            } else if (state->closed) {
              finished = w->claim();
            } else {
              state->receivers.push_back(w);
            }
          }
          detail::ChannelState<T>::run(state, wake);
          if (finished) {
            if (got) {
              w->complete({}, std::move(got), detail::ChannelState<T>::give_back(state));
            } else {
              w->complete({}, std::nullopt);
            }
          }
        },
        [weak](const std::shared_ptr<RecvWaiter>& w) {
          detail::withdraw(weak, w, [&](auto& s) { std::erase(s.receivers, w); });
        });
    co_return co_await std::move(op);
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace zolva::base
