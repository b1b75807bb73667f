// Runtime, spawn_blocking and block_on.
#include <stdexcept>
#include <latch>
#include <thread>

#include "async_support.hpp"

namespace zolva::base::testing {
namespace {

class Runtimes : public AsyncTest {};

TEST_F(Runtimes, BlockingWorkRunsOnTheBlockingPoolAndResumesOnTheCallersStrand) {
  // Each field starts at a value that fails its check, so work that never ran cannot pass the
  // test.
  struct Seen {
    bool fn_on_blocking = false;
    bool fn_on_tasks = true;
    bool resumed_on_strand = false;
    int value = 0;
  } observed;
  auto strand = rt.executor();
  // The lambda takes references as parameters instead of captures, since parameters live in the
  // coroutine frame. block_on returns after the task has ended, so `observed` outlives it.
  block_on(strand, [](Runtime& r, Seen& seen) -> asio::awaitable<void> {
    seen.value = co_await r.spawn_blocking([&] {
      seen.fn_on_blocking = r.blocking_pool().get_executor().running_in_this_thread();
      seen.fn_on_tasks = r.pool().get_executor().running_in_this_thread();
      return 7;
    });
    auto ex = co_await asio::this_coro::executor;
    seen.resumed_on_strand = ex.target<asio::strand<asio::thread_pool::executor_type>>()->running_in_this_thread();
  }(rt, observed));
  EXPECT_TRUE(observed.fn_on_blocking);
  EXPECT_FALSE(observed.fn_on_tasks);
  EXPECT_TRUE(observed.resumed_on_strand);
  EXPECT_EQ(observed.value, 7);
}

TEST_F(Runtimes, BlockingExceptionAndVoidWork) {
  // The exception has to travel from the blocking pool into the awaiting coroutine and out through
  // run().
  EXPECT_THROW(run([](Runtime& r) -> asio::awaitable<int> {
                 co_return co_await r.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
               }(rt)),
               std::runtime_error);
  std::atomic<bool> void_ran{false};
  run([](Runtime& r, std::atomic<bool>& ran) -> asio::awaitable<void> {
    co_await r.spawn_blocking([&] { ran = true; });
  }(rt, void_ran));
  EXPECT_TRUE(void_ran.load());
}

TEST_F(Runtimes, DefaultHasAtLeastFourTaskThreads) {
  Runtime defaults;
  EXPECT_GE(defaults.threads(), 4u);
}

TEST_F(Runtimes, EachExecutorIsAStrandOfItsOwn) {
  // Tasks on two executors run at the same time: each waits for the other to arrive.
  std::latch both(2);
  // arrive_and_wait blocks its thread, so the test ends only if two threads run the tasks
  // together; on one shared strand the first would hold up the second forever.
  auto meet = [](std::latch& l) -> asio::awaitable<void> {
    l.arrive_and_wait();
    co_return;
  };
  auto a = spawn_observed(rt.executor(), meet(both));
  auto b = spawn_observed(rt.executor(), meet(both));
  a.result.get();
  b.result.get();
}

TEST(BlockOn, IoContextRunsUntilTheTaskEnds) {
  // No other thread runs this context, so block_on has to run it, and the second call has to work
  // on a context that was already run.
  asio::io_context io;
  EXPECT_EQ(block_on(io, []() -> asio::awaitable<int> {
              co_await sleep(1ms);
              co_return 5;
            }()),
            5);
  EXPECT_THROW(block_on(io, []() -> asio::awaitable<void> {
                 throw std::logic_error("x");
                 // Never reached, but it makes the lambda a coroutine, so the exception is thrown
                 // inside the task.
                 co_return;
               }()),
               std::logic_error);
}

}  // namespace
}  // namespace zolva::base::testing
