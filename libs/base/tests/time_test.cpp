// sleep and Interval. No durations are asserted: a single-threaded context shows whether a tick
// waited for time (a chain of queued work ran to its end meanwhile) or completed at once (it
// went through the queue only, like every wait).
#include <thread>

#include "async_support.hpp"

namespace zolva::base::testing {
namespace {

using namespace awaitable_operators;

// A probe of twenty hops through the queue of a one-thread context, each posting the next:
// `probe_ran` tells, afterwards, whether something waited long enough for the whole chain.
struct SingleThread {
  asio::io_context io;
  bool probe_ran = false;
  int hops_left = 0;

  void post_probe() {
    probe_ran = false;
    hops_left = 20;
    hop();
  }
  void hop() {
    asio::post(io, [this] {
      if (--hops_left == 0) {
        probe_ran = true;
      } else {
        hop();
      }
    });
  }
};

TEST(IntervalTicks, FirstTickIsImmediate) {
  SingleThread ctx;
  bool probe_ran_before_tick = true;
  block_on(ctx.io, [](SingleThread& st, bool& out) -> asio::awaitable<void> {
    Interval iv(std::chrono::hours(1));
    st.post_probe();
    co_await iv.tick();
    out = st.probe_ran;
  }(ctx, probe_ran_before_tick));
  EXPECT_FALSE(probe_ran_before_tick) << "the first tick waited";
}

TEST(IntervalTicks, LateConsumerGetsEveryMissedTickAtOnce) {
  SingleThread ctx;
  std::vector<bool> waited_per_tick;
  block_on(ctx.io, [](SingleThread& st, std::vector<bool>& waited) -> asio::awaitable<void> {
    Interval iv(10ms);
    co_await iv.tick();
    // The consumer is busy for more than five periods: ticks 1..5 are overdue.
    std::this_thread::sleep_for(60ms);
    for (int k = 1; k <= 5; ++k) {
      st.post_probe();
      co_await iv.tick();
      waited.push_back(st.probe_ran);
    }
  }(ctx, waited_per_tick));
  EXPECT_EQ(waited_per_tick, std::vector<bool>(5, false)) << "an overdue tick was waited for";
}

TEST(IntervalTicks, TickBeforeItsTimeWaits) {
  Runtime rt(4, 1);
  auto index = block_on(rt, []() -> asio::awaitable<std::size_t> {
    Interval iv(std::chrono::hours(1));
    co_await iv.tick();
    auto r = co_await (iv.tick() || sleep(1ms));
    co_return r.index();
  }());
  EXPECT_EQ(index, 1u);
}

TEST(IntervalTicks, CancelledTickIsNotConsumed) {
  SingleThread ctx;
  std::uint64_t ticks_before = 0, ticks_after = 0;
  bool burst_waited = true;
  block_on(ctx.io, [](SingleThread& st, std::uint64_t& before, std::uint64_t& after,
                     bool& waited) -> asio::awaitable<void> {
    // A long period, so that the race below is lost by the tick even on a loaded machine.
    Interval iv(200ms);
    co_await iv.tick();
    // Cancelled while waiting for tick 1: the tick is still owed.
    (void)co_await (iv.tick() || sleep(1ms));
    before = iv.ticks();
    std::this_thread::sleep_for(450ms);  // tick 1 and 2 are overdue now
    st.post_probe();
    co_await iv.tick();
    co_await iv.tick();
    waited = st.probe_ran;
    after = iv.ticks();
  }(ctx, ticks_before, ticks_after, burst_waited));
  EXPECT_EQ(ticks_before, 1u);
  EXPECT_EQ(ticks_after, 3u);
  EXPECT_FALSE(burst_waited);
}

TEST(Sleep, CancelledSleepEndsWithOperationAborted) {
  Runtime rt(4, 1);
  auto strand = rt.executor();
  auto sleeping = spawn_observed(strand, sleep(std::chrono::hours(1)));
  drain(strand);
  sleeping.signal->emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(sleeping.ended_cancelled());
}

}  // namespace
}  // namespace zolva::base::testing
