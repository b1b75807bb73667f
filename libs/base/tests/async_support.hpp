// Shared set-up of the async tests: a real multi-threaded run time, and ways to park a task
// deterministically so that races can be arranged rather than hoped for.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "zolva/base/async.hpp"

namespace zolva::base::testing {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
 protected:
  Runtime rt{4, 2};

  template <class T>
  T run(asio::awaitable<T> task) {
    return block_on(rt, std::move(task));
  }
};

// Occupies a strand until released, so completions posted to it queue up behind.
class StrandBlocker {
 public:
  explicit StrandBlocker(const asio::any_io_executor& strand) {
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_f = entered->get_future();
    auto release = release_.get_future().share();
    asio::post(strand, [entered, release] {
      entered->set_value();
      release.wait();
    });
    entered_f.wait();
  }
  ~StrandBlocker() { release(); }
  void release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The outcome of a task spawned with spawn_observed: its value, or that it ended cancelled.
template <class T>
struct Observed {
  std::future<T> result;
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();

  // Waits for the task; true when it ended with operation_aborted.
  bool ended_cancelled() {
    try {
      (void)result.get();
      return false;
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    }
  }
};

// Spawns `task` on `strand` with a cancellation signal bound to it.
template <class T>
Observed<T> spawn_observed(const asio::any_io_executor& strand, asio::awaitable<T> task) {
  Observed<T> o;
  auto promise = std::make_shared<std::promise<T>>();
  o.result = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(o.signal->slot(), [promise](std::exception_ptr e) {
                     if (e) promise->set_exception(e); else promise->set_value();
                   }));
  } else {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(o.signal->slot(), [promise](std::exception_ptr e, T v) {
                     if (e) promise->set_exception(e); else promise->set_value(std::move(v));
                   }));
  }
  return o;
}

// Lets work already queued on `strand` run, then returns.
inline void drain(const asio::any_io_executor& strand) {
  std::promise<void> p;
  asio::post(strand, [&p] { p.set_value(); });
  p.get_future().wait();
}

}  // namespace zolva::base::testing
