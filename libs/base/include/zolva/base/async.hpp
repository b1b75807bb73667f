// Asynchronous building blocks on Asio C++20 coroutines (asio::awaitable), all thread-safe.
//
// Every wait here honours Asio per-operation cancellation: a wait that is cancelled (the losing
// side of `||`, a task aborted by TaskGroup, a cancellation signal bound with
// asio::bind_cancellation_slot) throws boost::system::system_error with
// asio::error::operation_aborted, just as Asio's own timers do with asio::use_awaitable. A waiter
// always resumes on its own executor. Spawn each task on a strand of its own (Runtime::executor(),
// fresh_strand(), TaskGroup do so) so cancellation reaching it is serialized with it.
//
//   CancellationToken   fire once, many waiters, cheap is_cancelled()
//   Notify              wake one waiter; a wake with nobody waiting is kept for the next
//   make_channel<T>(n)  bounded channel: try_send / send / receive / close
//   make_oneshot<T>()   one value
//   TaskGroup<T>        spawn, collect results one by one, abort_all
//   sleep, Interval     steady-clock waits; Interval's first tick is immediate, missed ticks burst
//   Runtime, block_on   task pool + blocking pool; run a task to completion from a plain thread
//   awaitable_operators `||` and `&&`
//
// Two g++ 12 coroutine faults to keep clear of (both corrupt memory, both seen on this compiler):
//  - a lambda with captures written inside a co_await expression is destroyed twice:
//      co_await rt.spawn_blocking([path] { ... });            // wrong
//      auto work = [path] { ... };
//      co_await rt.spawn_blocking(std::move(work));           // right
//  - a co_await used directly as a loop condition mishandles the call's temporaries:
//      while (co_await next(state)) {}                        // wrong
//      while (auto r = co_await next(state)) {}               // right (so is a plain for (;;))
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zolva/base/async/cancellation.hpp"
#include "zolva/base/async/channel.hpp"
#include "zolva/base/async/notify.hpp"
#include "zolva/base/async/oneshot.hpp"
#include "zolva/base/async/race.hpp"
#include "zolva/base/async/runtime.hpp"
#include "zolva/base/async/strand.hpp"
#include "zolva/base/async/task_group.hpp"
#include "zolva/base/async/time.hpp"

namespace zolva::base {
namespace asio = boost::asio;
}  // namespace zolva::base
