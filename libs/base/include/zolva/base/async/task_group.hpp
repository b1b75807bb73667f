// TaskGroup: a set of tasks of one result type whose results are collected one by one as they
// finish, and which can be aborted together.
//
//   TaskGroup<Result<void>> workers(co_await asio::this_coro::executor);
//   for (...) workers.spawn(send_file(...));
//   while (auto r = co_await workers.next()) {
//     if (!*r) { workers.abort_all(); co_await workers.shutdown(); co_return fail(r->error()); }
//   }
//
// Each task runs on a strand of its own over the group's pool. Exceptions: a task that throws
// hands its exception to `next()`, which rethrows it; the only exception swallowed is the
// operation_aborted that a task aborted by the group ends with (such a task yields nothing).
// Destroying the group aborts whatever still runs and does not wait for it: tasks must own what
// they use (or the owner awaits `shutdown()` first).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include "zolva/base/async/strand.hpp"
#include "zolva/base/detail/waiter.hpp"

namespace zolva::base {

namespace detail {

// Also sees through `||` whose branches were all cancelled, which reports multiple_exceptions.
inline bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (const boost::asio::multiple_exceptions& err) {
    return err.first_exception() && is_operation_aborted(err.first_exception());
  } catch (...) {
    return false;
  }
}

template <class T>
struct TaskGroupState {
  using Outcome = WaitValue<T>;
  struct Done {
    std::exception_ptr error;
    Outcome value{};
  };
  using NextWaiter = Waiter<std::optional<Done>>;
  struct Running {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::any_io_executor strand;
    bool aborted = false;
    bool starting = true;  // co_spawn has not returned yet: the slot may not be connected
  };

  std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Running> running;
  std::deque<Done> done;
  std::deque<std::shared_ptr<NextWaiter>> waiters;

  static typename NextWaiter::GiveBack give_back(const std::shared_ptr<TaskGroupState>& self) {
    return [weak = std::weak_ptr<TaskGroupState>(self)](std::optional<Done>& d) {
      auto s = weak.lock();
      if (!s || !d) return false;
      std::lock_guard lock(s->mu);
      s->done.push_front(std::move(*d));
      return true;
    };
  }

  // Runs on the task's strand once it has ended.
  static void finished(const std::shared_ptr<TaskGroupState>& self, std::uint64_t id,
                       std::exception_ptr error, Outcome value) {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::any_io_executor strand;
    std::vector<std::pair<std::shared_ptr<NextWaiter>, std::optional<Done>>> wake;
    {
      std::lock_guard lock(self->mu);
      auto it = self->running.find(id);
      bool aborted = false;
      if (it != self->running.end()) {
        aborted = it->second.aborted;
        signal = std::move(it->second.signal);
        strand = it->second.strand;
        self->running.erase(it);
      }
      if (!(error && aborted && is_operation_aborted(error))) {
        self->done.push_back(Done{error, std::move(value)});
      }
      while (!self->waiters.empty() && !self->done.empty()) {
        auto w = std::move(self->waiters.front());
        self->waiters.pop_front();
        w->claim();
        wake.emplace_back(std::move(w), std::move(self->done.front()));
        self->done.pop_front();
      }
      if (self->running.empty() && self->done.empty()) {
        for (auto& w : self->waiters) {
          w->claim();
          wake.emplace_back(std::move(w), std::nullopt);
        }
        self->waiters.clear();
      }
    }
    for (auto& [w, d] : wake) {
      if (d) {
        w->complete({}, std::move(d), give_back(self));
      } else {
        w->complete({}, std::nullopt);
      }
    }
    // A cancellation aimed at this task may still be queued on its strand and refers to the
    // signal; release the signal only after it.
    if (signal && strand) asio::post(strand, [signal = std::move(signal)] {});
  }

  void abort_all() {
    std::vector<std::pair<std::shared_ptr<asio::cancellation_signal>, asio::any_io_executor>> targets;
    {
      std::lock_guard lock(mu);
      for (auto& [id, r] : running) {
        if (r.aborted) continue;
        r.aborted = true;
        if (!r.starting) targets.emplace_back(r.signal, r.strand);  // else spawn() emits
      }
    }
    for (auto& [signal, strand] : targets) emit(std::move(signal), strand);
  }

  static void emit(std::shared_ptr<asio::cancellation_signal> signal, const asio::any_io_executor& strand) {
    signal->emit(asio::cancellation_type::all);
    // The emission reaches the task through its strand and refers to the signal until then.
    asio::post(strand, [signal = std::move(signal)] {});
  }
};

}  // namespace detail

template <class T>
class TaskGroup {
 public:
  // `void` tasks yield std::monostate.
  using Outcome = detail::WaitValue<T>;

  // Tasks run on fresh strands over the pool behind `ex`.
  explicit TaskGroup(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<detail::TaskGroupState<T>>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    if (state_) state_->abort_all();
  }

  void spawn(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto strand = fresh_strand(ex_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto state = state_;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state->mu);
      id = state->next_id++;
      state->running.emplace(id, typename State::Running{signal, strand});
    }
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(strand, std::move(task),
                     asio::bind_cancellation_slot(
                         signal->slot(), asio::bind_executor(strand, [state, id](std::exception_ptr e) {
                           State::finished(state, id, e, std::monostate{});
                         })));
    } else {
      asio::co_spawn(strand, std::move(task),
                     asio::bind_cancellation_slot(
                         signal->slot(), asio::bind_executor(strand, [state, id](std::exception_ptr e, T v) {
                           State::finished(state, id, e, std::move(v));
                         })));
    }
    // An abort_all() that came while co_spawn was connecting the slot left the emission to us.
    bool abort_now = false;
    {
      std::lock_guard lock(state->mu);
      if (auto it = state->running.find(id); it != state->running.end()) {
        it->second.starting = false;
        abort_now = it->second.aborted;
      }
    }
    if (abort_now) State::emit(std::move(signal), strand);
  }

  // The result of the next task to finish; nullopt when no task is left. Rethrows the exception
  // a task ended with. A cancelled wait throws boost::system::system_error with
  // asio::error::operation_aborted, and a result it had already been handed stays in the group.
  boost::asio::awaitable<std::optional<Outcome>> next() { return next_impl(state_); }

  // Cancels every running task; a task waiting in any primitive of this library (or any Asio
  // operation) ends promptly. Tasks spawned later are not affected.
  void abort_all() { state_->abort_all(); }

  // Aborts every task and waits until all have ended, discarding their results and exceptions.
  // Only the cancellation of this wait itself is thrown.
  boost::asio::awaitable<void> shutdown() {
    abort_all();
    return shutdown_impl(state_);
  }

  // Tasks still running or finished but not yet collected.
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->running.size() + state_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  using State = detail::TaskGroupState<T>;
  using Done = typename State::Done;

  static boost::asio::awaitable<std::optional<Outcome>> next_impl(std::shared_ptr<State> state) {
    auto op = next_done(std::move(state));
    auto got = co_await std::move(op);
    if (!got) co_return std::nullopt;
    if (got->error) std::rethrow_exception(got->error);
    co_return std::move(got->value);
  }

  static boost::asio::awaitable<void> shutdown_impl(std::shared_ptr<State> state) {
    for (;;) {
      auto op = next_done(state);
      auto d = co_await std::move(op);
      if (!d) co_return;
    }
  }

  static boost::asio::awaitable<std::optional<Done>> next_done(std::shared_ptr<State> state) {
    // A ready result too goes through a posted completion, so a losing race can give it back.
    std::weak_ptr<State> weak = state;
    // Bound to a local first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto op = detail::async_wait<std::optional<Done>>(
        [state](std::shared_ptr<typename State::NextWaiter> w) {
          std::optional<Done> d;
          bool finished = false;
          {
            std::lock_guard lock(state->mu);
            if (w->claimed()) return;
            if (!state->done.empty()) {
              d.emplace(std::move(state->done.front()));
              state->done.pop_front();
              finished = w->claim();
            } else if (state->running.empty()) {
              finished = w->claim();
            } else {
              state->waiters.push_back(w);
            }
          }
          if (finished) {
            if (d) {
              w->complete({}, std::move(d), State::give_back(state));
            } else {
              w->complete({}, std::nullopt);
            }
          }
        },
        [weak](const std::shared_ptr<typename State::NextWaiter>& w) {
          detail::withdraw(weak, w, [&](State& s) { std::erase(s.waiters, w); });
        });
    co_return co_await std::move(op);
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace zolva::base
