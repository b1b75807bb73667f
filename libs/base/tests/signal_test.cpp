// CancellationToken and Notify.
#include <atomic>
#include <vector>

#include "async_support.hpp"

namespace zolva::base::testing {
namespace {

using namespace awaitable_operators;

class Signals : public AsyncTest {};

TEST_F(Signals, TokenWakesEveryWaiterAndStaysFired) {
  CancellationToken token;
  // Has room for all 16 messages, so no try_send fails for lack of space.
  auto [started_tx, started_rx] = make_channel<int>(64);
  TaskGroup<int> waiters(rt.executor());
  constexpr int kWaiters = 16;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.spawn([](CancellationToken t, Sender<int> started, int id) -> asio::awaitable<int> {
      started.try_send(id);
      co_await t.cancelled();
      co_return id;
    }(token, started_tx, i));
  }
  run([](Receiver<int>& rx) -> asio::awaitable<void> {
    // After 16 messages each task has begun, though some may not be waiting yet; the token has to
    // let both kinds through.
    for (int i = 0; i < kWaiters; ++i) (void)co_await rx.receive();
  }(started_rx));
  EXPECT_FALSE(token.is_cancelled());

  // Copies share one state: firing the copy shows in the original and wakes the tasks, which hold
  // further copies.
  CancellationToken copy = token;
  copy.cancel();
  copy.cancel();  // firing again changes nothing
  EXPECT_TRUE(token.is_cancelled());

  std::vector<bool> woken(kWaiters, false);
  run([](TaskGroup<int>& g, std::vector<bool>& seen) -> asio::awaitable<void> {
    while (auto id = co_await g.next()) seen[*id] = true;
  }(waiters, woken));
  EXPECT_EQ(woken, std::vector<bool>(kWaiters, true));

  // Already fired: completes without anyone firing it again.
  run(token.cancelled());
}

TEST_F(Signals, StoredWakeLetsTheNextWaiterThroughOnce) {
  Notify n;
  n.notify_one();
  n.notify_one();  // a permit, not a count
  run(n.notified());
  auto second = run([](Notify sig) -> asio::awaitable<std::size_t> {
    // The index is 0 if the wake wins and 1 if the sleep does. The first notified() has used up
    // the single permit, so the sleep must win.
    auto r = co_await (sig.notified() || sleep(30ms));
    co_return r.index();
  }(n));
  EXPECT_EQ(second, 1u) << "two stored wakes let two waiters through";
}

TEST_F(Signals, NotifyWakesOneWaiterAtATimeInOrder) {
  Notify n;
  auto [order_tx, order_rx] = make_channel<int>(8);
  auto strand = rt.executor();
  // Parked one after the other on one strand, so the waiting order is known.
  auto a = spawn_observed(strand, [](Notify sig, Sender<int> out) -> asio::awaitable<void> {
    co_await sig.notified();
    out.try_send(1);
  }(n, order_tx));
  auto b = spawn_observed(strand, [](Notify sig, Sender<int> out) -> asio::awaitable<void> {
    co_await sig.notified();
    out.try_send(2);
  }(n, order_tx));
  // Lets both tasks reach their wait, so that the first wake has two waiters to choose from.
  drain(strand);
  // The tasks now hold the remaining senders, so if both ended without sending, the receive would
  // see a closed channel instead of waiting forever.
  order_tx = Sender<int>();

  n.notify_one();
  EXPECT_EQ(run(order_rx.receive()), 1);
  EXPECT_FALSE(order_rx.try_receive()) << "one wake woke two waiters";
  n.notify_one();
  EXPECT_EQ(run(order_rx.receive()), 2);
  a.result.get();
  b.result.get();
}

TEST_F(Signals, LosingWaitLeavesNoWaiterBehind) {
  // If the cancelled notified() stayed registered, the next wake would go to it and be lost.
  CancellationToken token;
  Notify n;
  // Fired before the race, so the left wait wins and the wait on the right is cancelled.
  token.cancel();
  auto winner = run([](CancellationToken t, Notify sig) -> asio::awaitable<std::size_t> {
    auto r = co_await (t.cancelled() || sig.notified());
    co_return r.index();
  }(token, n));
  EXPECT_EQ(winner, 0u);
  n.notify_one();
  auto next = run([](Notify sig) -> asio::awaitable<std::size_t> {
    // The timeout turns a lost wake into index 1 instead of a test that never ends.
    auto r = co_await (sig.notified() || sleep(10s));
    co_return r.index();
  }(n));
  EXPECT_EQ(next, 0u);
}

TEST_F(Signals, WakeGivenToACancelledWaiterIsPassedOn) {
  Notify n;
  auto strand = rt.executor();
  auto waiter = spawn_observed(strand, n.notified());
  drain(strand);
  {
    // While the strand is held the waiter cannot run, so it is both cancelled and chosen before it
    // can react to either. It ends cancelled, and the wake it was given must serve the later wait.
    StrandBlocker hold(strand);
    waiter.signal->emit(asio::cancellation_type::terminal);  // queued behind the blocker
    n.notify_one();                                          // chooses the waiter meanwhile
  }
  EXPECT_TRUE(waiter.ended_cancelled());
  auto next = run([](Notify sig) -> asio::awaitable<std::size_t> {
    auto r = co_await (sig.notified() || sleep(10s));
    co_return r.index();
  }(n));
  EXPECT_EQ(next, 0u) << "the wake was lost with the cancelled waiter";
}

TEST_F(Signals, CancelledWaitsThrowOperationAborted) {
  CancellationToken token;
  Notify n;
  auto strand = rt.executor();
  auto t = spawn_observed(strand, token.cancelled());
  auto w = spawn_observed(strand, n.notified());
  drain(strand);
  t.signal->emit(asio::cancellation_type::terminal);
  w.signal->emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(t.ended_cancelled());
  EXPECT_TRUE(w.ended_cancelled());
  // Cancelling a wait on the token is not the same as firing the token.
  EXPECT_FALSE(token.is_cancelled());
}

// The two tasks take strict turns on separate strands, so at most one wake is pending on either
// Notify and a single stored permit is enough. A lost wake would leave both waiting, and get()
// would never return.
TEST_F(Signals, PingPongAcrossThreadsLosesNoWake) {
  Notify ping, pong;
  static constexpr int kRounds = 2000;
  auto a = spawn_observed(rt.executor(), [](Notify to_b, Notify to_a) -> asio::awaitable<int> {
    for (int i = 0; i < kRounds; ++i) {
      to_b.notify_one();
      co_await to_a.notified();
    }
    co_return kRounds;
  }(ping, pong));
  auto b = spawn_observed(rt.executor(), [](Notify to_b, Notify to_a) -> asio::awaitable<int> {
    for (int i = 0; i < kRounds; ++i) {
      co_await to_b.notified();
      to_a.notify_one();
    }
    co_return kRounds;
  }(ping, pong));
  EXPECT_EQ(a.result.get(), kRounds);
  EXPECT_EQ(b.result.get(), kRounds);
}

}  // namespace
}  // namespace zolva::base::testing
