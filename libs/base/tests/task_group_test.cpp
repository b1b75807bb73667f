// TaskGroup, races, and aborting tasks blocked in each primitive.
#include <functional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "async_support.hpp"
#include "zolva/base/error.hpp"

namespace zolva::base::testing {
namespace {

using namespace awaitable_operators;

class Tasks : public AsyncTest {};

TEST_F(Tasks, ResultsComeInTheOrderTasksFinish) {
  auto [tx_a, rx_a] = make_oneshot<int>();
  auto [tx_b, rx_b] = make_oneshot<int>();
  auto [tx_c, rx_c] = make_oneshot<int>();
  TaskGroup<Result<int>> group(rt.executor());
  // receive() yields an empty value when the sender is dropped unsent, which the relay turns into
  // a failed Result.
  auto relay = [](OneShotReceiver<int> rx) -> asio::awaitable<Result<int>> {
    auto v = co_await rx.receive();
    if (!v) co_return fail("no value");
    co_return *v;
  };
  group.spawn(relay(std::move(rx_a)));
  group.spawn(relay(std::move(rx_b)));
  group.spawn(relay(std::move(rx_c)));
  EXPECT_EQ(group.size(), 3u);

  std::vector<int> order;
  // next() wraps a Result in an optional: the outer layer tells whether a task was yielded, the
  // inner one whether it succeeded, hence the double dereference.
  auto take = [&] {
    auto r = run(group.next());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    order.push_back(**r);
  };
  // Each result is taken before the next sender is used, so the finishing order is fixed as b, c,
  // a, unlike the spawning order.
  tx_b.send(2);
  take();
  tx_c.send(3);
  take();
  tx_a = OneShotSender<int>();  // dropped unsent: that task fails
  auto failed = run(group.next());
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().message(), "no value");
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_FALSE(run(group.next()).has_value());
  EXPECT_TRUE(group.empty());
}

TEST_F(Tasks, ExceptionOfATaskIsRethrownAtNext) {
  TaskGroup<int> group(rt.executor());
  group.spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("worker broke");
    co_return 0;
  }());
  EXPECT_THROW(
      {
        try {
          (void)run(group.next());
        } catch (const std::runtime_error& e) {
          // The inner catch checks the text and throws again, so that EXPECT_THROW can check the
          // type.
          EXPECT_STREQ(e.what(), "worker broke");
          throw;
        }
      },
      std::runtime_error);
  // The throwing next() also used up the task, so nothing is left to yield.
  EXPECT_EQ(run(group.next()), std::nullopt);
}

TEST_F(Tasks, VoidTasks) {
  TaskGroup<void> group(rt.executor());
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([](std::atomic<int>& counter) -> asio::awaitable<void> {
      ++counter;
      co_return;
    }(ran));
  }
  // A void task has no value, but next() still reports its end, so three tasks give three rounds
  // and then a false result that stops the loop.
  int yielded = 0;
  while (run(group.next())) ++yielded;
  EXPECT_EQ(yielded, 3);
  EXPECT_EQ(ran.load(), 3);
}

// One way for a task to wait forever, in one primitive or another.
struct BlockingCase {
  const char* name;
  // Called inside the task under test, so the awaitable is made and awaited there.
  std::function<asio::awaitable<void>()> wait;
};

// The channel and oneshot cases keep the opposite end alive in their lambdas; without it the wait
// could end because the other side was gone, and would no longer block. Shared pointers keep the
// lambdas copyable, as std::function requires.
std::vector<BlockingCase> blocking_cases() {
  // With capacity 1 and one item inside, a further send has to wait.
  auto [full_tx, full_rx] = make_channel<int>(1);
  (void)full_tx.try_send(0);
  auto full_rx_held = std::make_shared<Receiver<int>>(std::move(full_rx));
  auto [empty_tx, empty_rx] = make_channel<int>(1);
  auto empty_rx_held = std::make_shared<Receiver<int>>(std::move(empty_rx));
  auto empty_tx_held = std::make_shared<Sender<int>>(std::move(empty_tx));
  auto [os_tx, os_rx] = make_oneshot<int>();
  auto os_tx_held = std::make_shared<OneShotSender<int>>(std::move(os_tx));
  auto os_rx_held = std::make_shared<OneShotReceiver<int>>(std::move(os_rx));
  // In the token and notify cases the object is a temporary that is gone before the wait starts,
  // so the awaitable has to keep the state it needs alive.
  return {
      {"token", [] { return CancellationToken().cancelled(); }},
      {"notify", [] { return Notify().notified(); }},
      {"channel receive",
       [empty_rx_held, empty_tx_held]() -> asio::awaitable<void> {
         (void)co_await empty_rx_held->receive();
       }},
      {"channel send",
       [full_tx, full_rx_held]() -> asio::awaitable<void> { (void)co_await full_tx.send(1); }},
      {"oneshot receive",
       [os_rx_held, os_tx_held]() -> asio::awaitable<void> { (void)co_await os_rx_held->receive(); }},
      {"sleep", [] { return sleep(std::chrono::hours(1)); }},
      {"interval tick",
       []() -> asio::awaitable<void> {
         Interval iv(std::chrono::hours(1));
         // The first tick completes at once, so the second is the one that blocks.
         co_await iv.tick();
         co_await iv.tick();
       }},
      {"race",
       []() -> asio::awaitable<void> {
         (void)co_await (Notify().notified() || sleep(std::chrono::hours(1)));
       }},
      {"nested group",
       []() -> asio::awaitable<void> {
         // Aborting the outer task must also end the inner group, whose own task waits for a wake
         // that never comes.
         TaskGroup<void> inner(co_await asio::this_coro::executor);
         inner.spawn(Notify().notified());
         (void)co_await inner.next();
       }},
  };
}

TEST_F(Tasks, AbortAllEndsTasksBlockedInEachPrimitive) {
  for (auto& c : blocking_cases()) {
    SCOPED_TRACE(c.name);
    TaskGroup<int> group(rt.executor());
    auto [started_tx, started_rx] = make_channel<int>(4);
    // The function is passed by value into the coroutine frame. Some of the wait lambdas are
    // coroutines that reach their captures through the function object, so this copy has to live
    // until the wait ends.
    group.spawn([](Sender<int> started, std::function<asio::awaitable<void>()> wait) -> asio::awaitable<int> {
      started.try_send(1);
      co_await wait();
      co_return 1;  // only reached if the wait ended without cancellation
    }(started_tx, c.wait));
    // The task has begun but may not be waiting yet; the abort has to end it in either case.
    EXPECT_EQ(run(started_rx.receive()), 1);
    group.abort_all();
    // next() ends only once the task has ended; an aborted task yields nothing.
    EXPECT_EQ(run(group.next()), std::nullopt);
  }
}

TEST_F(Tasks, DestroyingTheGroupAbortsItsTasks) {
  for (auto& c : blocking_cases()) {
    SCOPED_TRACE(c.name);
    auto [alive_tx, alive_rx] = make_channel<int>(4);
    {
      TaskGroup<void> group(rt.executor());
      group.spawn([](Sender<int> alive, std::function<asio::awaitable<void>()> wait) -> asio::awaitable<void> {
        alive.try_send(1);
        co_await wait();
      }(alive_tx, c.wait));
      // Without this the test's own sender would keep the channel open and the last receive would
      // never end.
      alive_tx = {};
      EXPECT_EQ(run(alive_rx.receive()), 1);
    }
    // The task held the last sender: the channel closes when the task has ended.
    EXPECT_EQ(run(alive_rx.receive()), std::nullopt);
  }
}

TEST_F(Tasks, AbortRacingWithSpawnMissesNoTask) {
  // An abort that lands while a task is being spawned must still reach it; otherwise the final
  // next() below never ends.
  TaskGroup<int> group(rt.executor());
  std::atomic<bool> spawning{true};
  std::thread aborter([&] {
    while (spawning.load()) group.abort_all();
  });
  for (int i = 0; i < 300; ++i) {
    group.spawn([]() -> asio::awaitable<int> {
      co_await Notify().notified();
      co_return 0;
    }());
  }
  // The aborter is stopped and joined first, then one more abort follows: it reaches tasks spawned
  // after the aborter's last pass.
  spawning = false;
  aborter.join();
  group.abort_all();
  while (true) {
    auto r = run(group.next());
    if (!r) break;
  }
  EXPECT_TRUE(group.empty());
}

TEST_F(Tasks, AbortedTaskThatStillReturnsIsYielded) {
  TaskGroup<std::string> group(rt.executor());
  auto [started_tx, started_rx] = make_channel<int>(1);
  group.spawn([](Sender<int> started) -> asio::awaitable<std::string> {
    started.try_send(1);
    try {
      co_await Notify().notified();
    } catch (const boost::system::system_error&) {
      // Catching the abort and returning makes this a normal end, so the value is yielded, unlike
      // a task that lets the exception out.
      co_return "cleaned up";
    }
    co_return "woken";
  }(started_tx));
  EXPECT_EQ(run(started_rx.receive()), 1);
  group.abort_all();
  EXPECT_EQ(run(group.next()), "cleaned up");
  EXPECT_EQ(run(group.next()), std::nullopt);
}

TEST_F(Tasks, ShutdownWaitsForEveryTask) {
  TaskGroup<int> group(rt.executor());
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    group.spawn([](std::atomic<int>& counter) -> asio::awaitable<int> {
      // The destructor counts the end of the task even though cancellation leaves the code after
      // the sleep unreached.
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{counter};
      co_await sleep(std::chrono::hours(1));
      co_return 0;
    }(ended));
  }
  run(group.shutdown());
  EXPECT_EQ(ended.load(), 8);
  EXPECT_TRUE(group.empty());
}

TEST_F(Tasks, RaceCancelsTheLoser) {
  // The loser is a task that records how it ended.
  CancellationToken token;
  auto [ended_tx, ended_rx] = make_oneshot<std::string>();
  auto loser = [](OneShotSender<std::string> ended) -> asio::awaitable<void> {
    try {
      co_await sleep(std::chrono::hours(1));
      ended.send("finished");
    } catch (const boost::system::system_error& e) {
      ended.send(e.code() == asio::error::operation_aborted ? "cancelled" : "other error");
      // Thrown on so that the race sees a cancelled operand instead of one that completed.
      throw;
    }
  };
  auto winner = run([](CancellationToken t, asio::awaitable<void> other) -> asio::awaitable<std::size_t> {
    t.cancel();
    // The token has fired already, so index 0 wins. The race completes after the loser has ended,
    // so the loser's report is there to read.
    auto r = co_await (t.cancelled() || std::move(other));
    co_return r.index();
  }(token, loser(std::move(ended_tx))));
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(run(ended_rx.receive()), "cancelled");
}

TEST_F(Tasks, LeftmostReadyOperandWinsAndTheOtherKeepsItsItem) {
  auto [tx, rx] = make_channel<int>(8);
  auto [tx2, rx2] = make_channel<int>(8);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  ASSERT_TRUE(tx2.try_send(10));
  CancellationToken token;
  token.cancel();

  struct Case {
    const char* name;
    std::function<asio::awaitable<std::size_t>()> race;
    std::size_t winner;
  };
  // The cases share the channels and run in this order: the first takes nothing from them, the
  // second takes 1 and gives 10 back, the third takes 2.
  const Case cases[] = {
      {"cancellation first",
       [&]() -> asio::awaitable<std::size_t> {
         auto r = co_await (token.cancelled() || rx.receive());
         co_return r.index();
       },
       0},
      {"two ready receives",
       [&]() -> asio::awaitable<std::size_t> {
         auto r = co_await (rx.receive() || rx2.receive());
         co_return r.index();
       },
       0},
      {"receive before cancellation",
       [&]() -> asio::awaitable<std::size_t> {
         auto r = co_await (rx.receive() || token.cancelled());
         co_return r.index();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.race()), c.winner);
  }
  // Two receives won, taking 1 and 2; the losing receive on the second channel gave 10 back.
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(rx2.try_receive(), 10) << "a losing receive swallowed an item";
}

}  // namespace
}  // namespace zolva::base::testing
