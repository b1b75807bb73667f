// Racing and joining tasks.
//
//   using namespace zolva::base::awaitable_operators;
//   auto r = co_await (rx.receive() || token.cancelled());   // std::variant of the two results
//   auto s = co_await (a || b || c);                         // one flat race of three
//   co_await (a() && b());                                   // both, std::tuple of results
//
// `a || b || …` builds one race of all operands (never a race nested in a race). Once awaited,
// every operand runs as a child task on the current executor; the first to succeed wins and the
// others are cancelled through their cancellation slots at once, from inside the winner's own
// resumption; the expression completes once every loser has ended. An operand that throws does
// not win: the race waits for the others, and when every operand threw it throws
// `multiple_exceptions` holding the first exception. When several are ready at the very start,
// the leftmost wins: put the operand that must take precedence (a cancellation, a shutdown) first.
//
// A loser never swallows an item of this library's primitives, whatever its place in the chain:
// their waits complete through a posted completion, and a value handed to a wait whose
// cancellation arrived before that completion ran goes back where it came from. Because the
// winner cancels the others before anything else runs, that always holds for a primitive's wait
// given directly as an operand. An operand that is a coroutine of its own doing several waits
// can still lose a value it already took: race such a coroutine only against signals.
//
// The result is `std::variant` of the operands' results in order (`std::monostate` for void).
// `a && b` waits for both and cancels the other when one throws.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zolva/base/async/strand.hpp"

namespace zolva::base {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
class RaceState {
 public:
  static constexpr std::size_t kSize = sizeof...(Ts);
  using Result = std::variant<RaceValue<Ts>...>;

  explicit RaceState(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  const boost::asio::any_io_executor& executor() const { return ex_; }
  boost::asio::cancellation_slot slot(std::size_t i) { return signals_[i].slot(); }

  // Runs on the race's executor, inside the winner's resumption: nothing else can have run
  // between the value leaving its primitive and the others being told to stop.
  template <std::size_t I, class V>
  void succeeded(V&& value) {
    if (result_) return;  // a late success of an operand that is not a primitive's own wait
    result_.emplace(std::in_place_index<I>, std::forward<V>(value));
    for (std::size_t j = 0; j < kSize; ++j)
      if (j != I && !ended_[j]) signals_[j].emit(boost::asio::cancellation_type::all);
  }
  void failed(std::exception_ptr e) {
    if (!first_error_) first_error_ = std::move(e);
  }
  void cancel_all(boost::asio::cancellation_type_t type) {
    for (std::size_t j = 0; j < kSize; ++j)
      if (!ended_[j]) signals_[j].emit(type);
  }

  // True while the operands are being started: one that completes then did so without waiting.
  bool starting() const { return starting_; }
  void set_starting(bool on) { starting_ = on; }

  void ended(std::size_t i) {
    ended_[i] = true;
    if (--running_ == 0 && done_) {
      auto resume = std::move(done_);
      done_ = nullptr;
      resume();
    }
  }
  bool all_ended() const { return running_ == 0; }
  void on_all_ended(std::function<void()> resume) { done_ = std::move(resume); }

  Result take() {
    if (result_) return std::move(*result_);
    throw boost::asio::multiple_exceptions(first_error_);
  }

 private:
  boost::asio::any_io_executor ex_;
  std::array<boost::asio::cancellation_signal, kSize> signals_;
  std::array<bool, kSize> ended_{};
  std::size_t running_ = kSize;
  bool starting_ = false;
  std::optional<Result> result_;
  std::exception_ptr first_error_;
  std::function<void()> done_;
};

// An operand that completed without waiting lets the completions already queued by operands to
// its left run first, so that of several ready at the start the leftmost still wins.
template <class State>
boost::asio::awaitable<void> after_queued(const std::shared_ptr<State>& st) {
  if (!st->starting()) co_return;
  auto ex = st->executor();
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

template <std::size_t I, class T, class State>
boost::asio::awaitable<void> race_operand(std::shared_ptr<State> st, boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_await after_queued(st);
      st->template succeeded<I>(std::monostate{});
    } else {
      T value = co_await std::move(op);
      co_await after_queued(st);
      st->template succeeded<I>(std::move(value));
    }
  } catch (...) {
    st->failed(std::current_exception());
  }
}

}  // namespace detail

// The not yet awaited race of `a || b || …`; see the top of this file. It is the awaitable of
// the whole race, and keeps its operands reachable so that a further `||` can join them into one.
template <class... Ts>
class Race : public boost::asio::awaitable<std::variant<detail::RaceValue<Ts>...>> {
 public:
  using Result = std::variant<detail::RaceValue<Ts>...>;
  using Operands = std::tuple<boost::asio::awaitable<Ts>...>;

  explicit Race(Operands ops) : Race(std::make_shared<Operands>(std::move(ops))) {}
  Race(Race&&) noexcept = default;
  Race& operator=(Race&&) noexcept = default;

  // Takes the operands out, for a larger race; this one is then never to be awaited.
  Operands operands() && { return std::move(*ops_); }

 private:
  using State = detail::RaceState<Ts...>;

  explicit Race(std::shared_ptr<Operands> ops) : boost::asio::awaitable<Result>(run(ops)), ops_(std::move(ops)) {}

  static boost::asio::awaitable<Result> run(std::shared_ptr<Operands> shared) {
    namespace asio = boost::asio;
    Operands ops = std::move(*shared);
    shared.reset();
    // The children must be waited for even when this race is cancelled: cancellation is passed
    // on to them instead of ending this wait early.
    // The setting belongs to the whole coroutine chain: it is put back before returning.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cs = co_await asio::this_coro::cancellation_state;
    // Operands run on one strand, so that the state below needs no lock.
    // (Named steps: g++ 12 mishandles temporaries in an expression that contains co_await.)
    auto outer = co_await asio::this_coro::executor;
    auto serial = serial_executor(outer);
    auto st = std::make_shared<State>(std::move(serial));
    // Every operand is started in one go on the race's strand, left to right.
    auto starting = [st, ops = std::move(ops)]() mutable {
      st->set_starting(true);
      start(st, std::move(ops), std::index_sequence_for<Ts...>{});
      st->set_starting(false);
    };
    asio::dispatch(st->executor(), std::move(starting));
    // Named first: g++ 12 destroys the captures of a lambda written inside a co_await twice.
    auto wait_all = [st, cs](auto handler) mutable {
      // Read inside the awaiting coroutine, where a later cancellation cannot interleave.
      const auto already = cs.cancelled();
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([st](asio::cancellation_type_t type) {
          asio::dispatch(st->executor(), [st, type] { st->cancel_all(type); });
        });
      }
      // The waiting coroutine resumes on its own executor.
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [h] {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h] { std::move(*h)(); });
      };
      asio::dispatch(st->executor(), [st, already, resume = std::move(resume)]() mutable {
        if (st->all_ended()) {
          resume();
          return;
        }
        st->on_all_ended(std::move(resume));
        if (already != asio::cancellation_type::none) st->cancel_all(already);
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait_all), asio::use_awaitable);
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return st->take();
  }

  template <std::size_t... I>
  static void start(const std::shared_ptr<State>& st, std::tuple<boost::asio::awaitable<Ts>...> ops,
                    std::index_sequence<I...>) {
    (spawn_one<I>(st, std::move(std::get<I>(ops))), ...);
  }

  template <std::size_t I, class T>
  static void spawn_one(const std::shared_ptr<State>& st, boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto child = detail::race_operand<I, T>(st, std::move(op));
    auto finished = [keep = std::shared_ptr<State>(st)](std::exception_ptr) { keep->ended(I); };
    asio::co_spawn(st->executor(), std::move(child),
                   asio::bind_cancellation_slot(st->slot(I), std::move(finished)));
  }

  std::shared_ptr<Operands> ops_;
};

namespace awaitable_operators {

using boost::asio::experimental::awaitable_operators::operator&&;

template <class T, class U>
Race<T, U> operator||(boost::asio::awaitable<T> a, boost::asio::awaitable<U> b) {
  return Race<T, U>(std::tuple<boost::asio::awaitable<T>, boost::asio::awaitable<U>>(std::move(a), std::move(b)));
}

template <class... T, class U>
Race<T..., U> operator||(Race<T...> a, boost::asio::awaitable<U> b) {
  return Race<T..., U>(std::tuple_cat(std::move(a).operands(), std::tuple<boost::asio::awaitable<U>>(std::move(b))));
}

template <class T, class... U>
Race<T, U...> operator||(boost::asio::awaitable<T> a, Race<U...> b) {
  return Race<T, U...>(std::tuple_cat(std::tuple<boost::asio::awaitable<T>>(std::move(a)), std::move(b).operands()));
}

template <class... T, class... U>
Race<T..., U...> operator||(Race<T...> a, Race<U...> b) {
  return Race<T..., U...>(std::tuple_cat(std::move(a).operands(), std::move(b).operands()));
}

}  // namespace awaitable_operators

}  // namespace zolva::base
