// `||` over several operands: one flat race, no value lost by a loser in any position, failures
// and outside cancellation handled.
#include <stdexcept>
#include <string>

#include "async_support.hpp"

namespace zolva::base::testing {
namespace {

using namespace awaitable_operators;

class Races : public AsyncTest {};

// A ready receive, a ready sleep and a signal that never fires, in several orders (the receive
// before or after the sleep, next to it or not): whichever wins, the item is either what the
// race returned or still in the channel.
TEST_F(Races, ReadyReceiveInAnyPlaceOfAChainKeepsItsItem) {
  for (int order = 0; order < 4; ++order) {
    int returned = 0, kept = 0;
    for (int round = 0; round < 100; ++round) {
      auto [tx, rx] = make_channel<int>(4);
      CancellationToken never;
      auto won = run([](Sender<int> out, Receiver<int>& in, CancellationToken nv, int which, int value)
                         -> asio::awaitable<bool> {
        (void)out.try_send(value);
        auto r = in.receive();
        auto s = sleep(0ms);
        auto n = nv.cancelled();
        switch (which) {
          case 0: {
            auto v = co_await (std::move(r) || std::move(n) || std::move(s));
            co_return v.index() == 0;
          }
          case 1: {
            auto v = co_await (std::move(n) || std::move(r) || std::move(s));
            co_return v.index() == 1;
          }
          case 2: {
            auto v = co_await (std::move(r) || std::move(s) || std::move(n));
            co_return v.index() == 0;
          }
          default: {
            auto v = co_await (std::move(n) || std::move(s) || std::move(r));
            co_return v.index() == 2;
          }
        }
      }(tx, rx, never, order, round));
      if (won) {
        ++returned;
      } else {
        ASSERT_EQ(rx.try_receive(), round) << "order " << order << ": the item was lost in round " << round;
        ++kept;
      }
    }
    EXPECT_EQ(returned + kept, 100);
  }
}

// Two receives ready at once: the leftmost wins and the other's item stays where it was.
TEST_F(Races, LosingReceiveOfTwoReadyOnesLeavesItsItem) {
  for (int round = 0; round < 100; ++round) {
    auto [tx1, rx1] = make_channel<int>(2);
    auto [tx2, rx2] = make_channel<int>(2);
    ASSERT_TRUE(tx1.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    auto index = run([](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::size_t> {
      auto ra = a.receive();
      auto rb = b.receive();
      auto late = sleep(1h);
      auto v = co_await (std::move(ra) || std::move(rb) || std::move(late));
      co_return v.index();
    }(rx1, rx2));
    ASSERT_EQ(index, 0u);
    ASSERT_FALSE(rx1.try_receive());
    ASSERT_EQ(rx2.try_receive(), 2) << "round " << round;
  }
}

// A due tick and a ready item in one race, twice: both are delivered, one in each round.
TEST_F(Races, DueTickThatLosesIsKeptForTheNextRace) {
  for (int round = 0; round < 30; ++round) {
    auto [tx, rx] = make_channel<int>(2);
    auto delivered = run([](Sender<int> out, Receiver<int>& in) -> asio::awaitable<int> {
      Interval ticker(std::chrono::hours(1));
      (void)out.try_send(7);
      int events = 0;
      for (int i = 0; i < 2; ++i) {
        auto r = in.receive();
        auto t = ticker.tick();
        auto guard = sleep(5s);  // only reached when something was lost
        auto v = co_await (std::move(r) || std::move(t) || std::move(guard));
        if (v.index() != 2) ++events;
      }
      co_return events;
    }(tx, rx));
    ASSERT_EQ(delivered, 2) << "round " << round;
  }
}

TEST_F(Races, ValuesAndIndicesFollowTheOperandsInOrder) {
  auto v = run([]() -> asio::awaitable<std::variant<std::monostate, int, std::string, std::monostate>> {
    auto a = sleep(1h);
    auto b = []() -> asio::awaitable<int> {
      co_await sleep(1h);
      co_return 1;
    }();
    auto c = []() -> asio::awaitable<std::string> {
      co_await sleep(1ms);
      co_return std::string("third");
    }();
    auto d = sleep(1h);
    co_return co_await (std::move(a) || std::move(b) || std::move(c) || std::move(d));
  }());
  ASSERT_EQ(v.index(), 2u);
  EXPECT_EQ(std::get<2>(v), "third");
}

TEST_F(Races, AFailureDoesNotWinAndAllFailingThrowsTheFirst) {
  auto later_success = run([]() -> asio::awaitable<std::size_t> {
    auto failing = []() -> asio::awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("first");
    }();
    auto slow = []() -> asio::awaitable<int> {
      co_await sleep(20ms);
      co_return 7;
    }();
    auto v = co_await (std::move(failing) || std::move(slow) || sleep(1h));
    co_return v.index() == 1 && std::get<1>(v) == 7 ? 1u : 0u;
  }());
  EXPECT_EQ(later_success, 1u);

  std::string what;
  try {
    run([]() -> asio::awaitable<void> {
      auto a = []() -> asio::awaitable<void> {
        co_await sleep(1ms);
        throw std::runtime_error("first");
      }();
      auto b = []() -> asio::awaitable<void> {
        co_await sleep(10ms);
        throw std::runtime_error("second");
      }();
      (void)co_await (std::move(a) || std::move(b));
    }());
  } catch (const asio::multiple_exceptions& e) {
    try {
      std::rethrow_exception(e.first_exception());
    } catch (const std::runtime_error& inner) {
      what = inner.what();
    }
  }
  EXPECT_EQ(what, "first");
}

// A task waiting in a race is cancelled from outside: every operand is withdrawn (nothing sent
// afterwards is taken), and the task's next wait still throws as a cancelled task's must.
TEST_F(Races, CancelledTaskWithdrawsEveryOperand) {
  auto [tx1, rx1] = make_channel<int>(2);
  auto [tx2, rx2] = make_channel<int>(2);
  auto strand = rt.executor();
  auto task = spawn_observed(strand, [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<int> {
    auto ra = a.receive();
    auto rb = b.receive();
    auto never = sleep(1h);
    auto v = co_await (std::move(ra) || std::move(rb) || std::move(never));
    (void)v;
    co_await sleep(1h);  // must throw: the task was cancelled
    co_return 1;
  }(rx1, rx2));
  drain(strand);
  task.signal->emit(asio::cancellation_type::terminal);
  bool cancelled = false;
  try {
    (void)task.result.get();
  } catch (const asio::multiple_exceptions&) {
    cancelled = true;
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == asio::error::operation_aborted;
  }
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(tx1.try_send(10));
  ASSERT_TRUE(tx2.try_send(20));
  EXPECT_EQ(rx1.try_receive(), 10);
  EXPECT_EQ(rx2.try_receive(), 20);
}

}  // namespace
}  // namespace zolva::base::testing
