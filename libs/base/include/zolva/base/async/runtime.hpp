// The process's run time: a thread pool for tasks and a separate pool for blocking work (file
// system walks, HTTP calls, settings writes), so blocking never holds up the tasks.
//
//   Runtime rt;
//   asio::co_spawn(rt.executor(), run_engine(), asio::detached);
//   auto walk_dir = [dir] { return walk(dir); };   // named: see async.hpp on g++ 12 and lambdas
//   auto entries = co_await rt.spawn_blocking(std::move(walk_dir));
//   int v = block_on(rt, compute());     // from a plain thread (tests, main)
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zolva/base/async/strand.hpp"
#include "zolva/base/detail/waiter.hpp"

namespace zolva::base {

namespace detail {

// Runs `fn` on `pool` and resumes the awaiting task on its own executor with fn's result (or
// exception). Not cancellable: a blocking call cannot be interrupted, and resuming the caller
// before `fn` ends would leave `fn` using what the caller owns.
template <class F>
auto run_blocking(asio::thread_pool::executor_type pool, F fn)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  // Bound to a local first: g++ 12 destroys some temporaries of a co_await expression twice.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, Box)>(
      [pool](auto handler, F f) {
        auto work = tracked_executor(handler);
        asio::post(pool, [handler = std::move(handler), work, f = std::move(f)]() mutable {
          std::exception_ptr error;
          Box box{};
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              box.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(work, [handler = std::move(handler), error, box = std::move(box)]() mutable {
            std::move(handler)(error, std::move(box));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
  Box result = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Destroy the Runtime after everything that may still hold a waiting task (channels, tokens,
// groups): a task parked in one of them keeps a reference to the pools.
class Runtime {
 public:
  // `threads` task threads (0: one per core, at least 4) and `blocking_threads` blocking ones
  // (0: the same default).
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();  // stop() and join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand of the task pool: spawn each independent task on its own executor() (see
  // strand.hpp for why).
  boost::asio::any_io_executor executor();
  // The task pool itself (to build strands or a TaskGroup from).
  boost::asio::thread_pool& pool() { return tasks_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t threads() const { return threads_; }

  // Runs `fn` on the blocking pool; the awaiting task resumes on its own executor with fn's
  // result, or fn's exception rethrown. Not cancellable (see run_blocking).
  template <class F>
  auto spawn_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return detail::run_blocking(blocking_.get_executor(), std::move(fn));
  }

  // Stops both pools: queued work is abandoned and the threads end as soon as they can.
  void stop();
  // Waits for the threads of both pools to end (after stop(), or once no work is left).
  void join();

 private:
  std::size_t threads_;
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
};

// Runs `task` to completion from a plain thread and returns its result (rethrowing its
// exception). Never call it from a task of the same pool: it blocks the calling thread.
template <class T>
T block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(fresh_strand(ex), std::move(task), [&promise](std::exception_ptr e) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value();
      }
    });
  } else {
    asio::co_spawn(fresh_strand(ex), std::move(task), [&promise](std::exception_ptr e, T v) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(v));
      }
    });
  }
  return future.get();
}

template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> task) {
  return block_on(rt.executor(), std::move(task));
}

// Runs `io` on the calling thread until `task` has completed (other work of `io` runs meanwhile).
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      result.emplace();
      done = true;
    });
  } else {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      result.emplace(std::move(v));
      done = true;
    });
  }
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("block_on: the I/O context ran out of work before the task ended");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace zolva::base
