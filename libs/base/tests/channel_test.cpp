// Bounded channel and one-shot.
#include <atomic>
#include <string>
#include <vector>

#include "async_support.hpp"

namespace zolva::base::testing {
namespace {

using namespace awaitable_operators;

class Channels : public AsyncTest {};

TEST_F(Channels, FullChannelDropsTrySendWhileWaitingSendWaitsForRoom) {
  // Room for two, so the first two sends fill it and the third must be refused.
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(99)) << "a full channel took a try_send";

  std::atomic<bool> sent{false};
  // The lambda captures nothing, because its closure dies with this statement while the coroutine
  // runs on. What the coroutine needs is passed as parameters, and the flag it refers to outlives
  // it.
  auto waiting = spawn_observed(rt.executor(), [](Sender<int> out, std::atomic<bool>& done) -> asio::awaitable<bool> {
    bool ok = co_await out.send(3);
    done = true;
    co_return ok;
  }(tx, sent));
  // Still full: the send must be parked, however long we look.
  auto looked = run([](Sender<int> out) -> asio::awaitable<bool> {
    // The pause gives the spawned send time to run, so the flag still being false afterwards means
    // it is waiting, not just late.
    co_await sleep(30ms);
    co_return out.try_send(98);
  }(tx));
  EXPECT_FALSE(looked);
  EXPECT_FALSE(sent.load());

  EXPECT_EQ(run(rx.receive()), 1);
  // Taking 1 freed a slot, so the waiting send can now finish and 3 lines up behind 2.
  EXPECT_TRUE(waiting.result.get());
  EXPECT_EQ(run(rx.receive()), 2);
  EXPECT_EQ(run(rx.receive()), 3);
  EXPECT_FALSE(rx.try_receive()) << "a dropped value arrived after all";
}

TEST_F(Channels, ReceiveReportsEndOnlyWhenClosedAndDrained) {
  auto [tx, rx] = make_channel<std::string>(4);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(run(tx.send("b")));
  // Assigning an empty sender closes the channel with "a" and "b" still queued; both must come out
  // before the end is reported.
  tx = Sender<std::string>();  // the only sender goes
  EXPECT_EQ(run(rx.receive()), "a");
  EXPECT_EQ(run(rx.receive()), "b");
  EXPECT_EQ(run(rx.receive()), std::nullopt);
  // The end is lasting: asking again gives the same answer and does not hang.
  EXPECT_EQ(run(rx.receive()), std::nullopt);
}

TEST_F(Channels, ClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  auto receiving = spawn_observed(rt.executor(), [](Receiver<int>& in) -> asio::awaitable<std::optional<int>> {
    co_return co_await in.receive();
  }(rx));
  Sender<int> copy = tx;
  Sender<int> moved = std::move(tx);
  // Two senders were alive, the copy and the moved one. Dropping the copy must leave the channel
  // open, and the moved-from original must not count.
  copy = Sender<int>();
  EXPECT_FALSE(moved.is_closed()) << "closed while a sender was still alive";
  // The receive must still be waiting here, since a sender remains.
  EXPECT_EQ(receiving.result.wait_for(20ms), std::future_status::timeout);
  moved = Sender<int>();
  EXPECT_EQ(receiving.result.get(), std::nullopt);
}

TEST_F(Channels, ReceiverClosingOrLeavingRefusesSenders) {
  struct Case {
    const char* name;
    bool destroy;  // destroy the receiver instead of closing it
  };
  for (const Case c : {Case{"close", false}, Case{"destroy", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx_] = make_channel<int>(1);
    // Held by pointer so that one case can destroy the receiver in the middle of the test.
    auto rx = std::make_unique<Receiver<int>>(std::move(rx_));
    EXPECT_TRUE(tx.try_send(1));
    // The single slot is taken, so this send cannot succeed. Whether it has parked already or
    // starts only after the channel closes, it has to report false.
    auto parked = spawn_observed(rt.executor(), tx.send(2));
    EXPECT_FALSE(tx.is_closed());
    if (c.destroy) {
      rx.reset();
    } else {
      rx->close();
    }
    EXPECT_FALSE(parked.result.get()) << "a waiting send reported success on a closed channel";
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_FALSE(run(tx.send(4)));
    EXPECT_TRUE(tx.is_closed());
    if (!c.destroy) {
      // Closing refuses new items but keeps the queued one receivable. The destroy case has no
      // receiver left to ask.
      EXPECT_EQ(run(rx->receive()), 1) << "an item queued before close was lost";
      EXPECT_EQ(run(rx->receive()), std::nullopt);
    }
  }
}

TEST_F(Channels, WaitingSendersGetRoomInTheOrderTheyWaited) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(0));
  // All senders share one strand, which makes their starting order certain.
  auto strand = rt.executor();
  std::vector<Observed<bool>> senders;
  for (int i = 1; i <= 5; ++i) {
    senders.push_back(spawn_observed(strand, tx.send(i)));
    // The drain is queued behind the start of the send, so when it returns that send has run up to
    // its wait.
    drain(strand);  // parked before the next one starts
  }
  std::vector<int> got;
  // Six receives for the queued 0 and the five waiting sends. Each one frees the only slot, which
  // must go to the send that has waited longest.
  for (int i = 0; i <= 5; ++i) got.push_back(*run(rx.receive()));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (auto& s : senders) EXPECT_TRUE(s.result.get());
}

TEST_F(Channels, LosingReceiveKeepsTheItemInTheChannel) {
  auto [tx, rx] = make_channel<int>(4);
  // A receive that loses a race is removed: the next item is not handed to it.
  auto r = run([](Receiver<int>& in) -> asio::awaitable<std::size_t> {
    // The race cancels its loser. Nothing is sent yet, so the sleep wins and the result holds
    // alternative 1.
    auto w = co_await (in.receive() || sleep(5ms));
    co_return w.index();
  }(rx));
  EXPECT_EQ(r, 1u);
  EXPECT_TRUE(tx.try_send(5));
  // If the cancelled receive were still registered, 5 would go to it and this would find nothing.
  EXPECT_EQ(rx.try_receive(), 5);

  // An item handed over just as the receive is cancelled goes back to the channel's front.
  auto strand = rt.executor();
  auto receiving = spawn_observed(strand, [](Receiver<int>& in) -> asio::awaitable<std::optional<int>> {
    co_return co_await in.receive();
  }(rx));
  drain(strand);
  {
    // With the strand occupied, the cancellation and both sends happen before the receive can
    // resume. It is let go at the closing brace.
    StrandBlocker hold(strand);
    receiving.signal->emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(tx.try_send(6));
    EXPECT_TRUE(tx.try_send(7));
  }
  EXPECT_TRUE(receiving.ended_cancelled());
  // 6 before 7 shows that the item was put back ahead of the later one, not appended.
  EXPECT_EQ(run(rx.receive()), 6);
  EXPECT_EQ(run(rx.receive()), 7);
}

TEST_F(Channels, CancelledSendIsWithdrawn) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  auto strand = rt.executor();
  auto sending = spawn_observed(strand, tx.send(2));
  drain(strand);
  // The send has parked behind the queued 1, so cancelling must remove both its place in line and
  // its value.
  sending.signal->emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(sending.ended_cancelled());
  EXPECT_EQ(run(rx.receive()), 1);
  // Receiving 1 left the slot empty. Were the cancelled send still in line, 2 would take the slot
  // and this would be refused.
  EXPECT_TRUE(tx.try_send(3)) << "the withdrawn send still held the room";
  EXPECT_EQ(run(rx.receive()), 3);
}

TEST_F(Channels, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  // 4000 items pass through three slots, so producers have to wait for room again and again. Each
  // item is a producer's number and its running count.
  auto [tx, rx] = make_channel<std::pair<int, int>>(3);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(rt.executor(), [](Sender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        if (!co_await out.send({id, i})) co_return;
      }
    }(tx, p), asio::detached);
  }
  // The test's own sender must go, or the channel would never close and the receive loop below
  // would never end.
  tx = {};
  std::vector<int> next(kProducers, 0);
  bool in_order = true;
  run([](Receiver<std::pair<int, int>>& in, std::vector<int>& expected, bool& ordered) -> asio::awaitable<void> {
    while (auto item = co_await in.receive()) {
      // Counts from one producer must arrive as 0, 1, 2 and so on; a gap, a repeat or a swap
      // clears the flag. Different producers may interleave freely.
      if (item->second != expected[item->first]) ordered = false;
      expected[item->first] = item->second + 1;
    }
  }(rx, next, in_order));
  EXPECT_TRUE(in_order);
  // This also catches items missing at the tail, which leave no gap for the order check to see.
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

class OneShots : public AsyncTest {};

TEST_F(OneShots, DeliversTheValueOnce) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("yes"));
  EXPECT_FALSE(tx.send("again")) << "a spent sender sent twice";
  EXPECT_EQ(run(rx.receive()), "yes");
  // Once the value is taken, a further receive ends with nothing instead of waiting.
  EXPECT_EQ(run(rx.receive()), std::nullopt);
}

TEST_F(OneShots, DroppedUnsentGivesNothing) {
  // Covers both orders: a receive already waiting must be woken by the drop, and a later one must
  // see it at once.
  for (bool waiting_first : {true, false}) {
    SCOPED_TRACE(waiting_first ? "receiver waiting" : "receiver arrives later");
    auto [tx_, rx] = make_oneshot<int>();
    auto tx = std::make_unique<OneShotSender<int>>(std::move(tx_));
    std::optional<Observed<std::optional<int>>> receiving;
    auto strand = rt.executor();
    if (waiting_first) {
      receiving = spawn_observed(strand, [](OneShotReceiver<int>& in) -> asio::awaitable<std::optional<int>> {
        co_return co_await in.receive();
      }(rx));
      drain(strand);
    }
    tx.reset();
    if (waiting_first) {
      EXPECT_EQ(receiving->result.get(), std::nullopt);
    } else {
      EXPECT_EQ(run(rx.receive()), std::nullopt);
    }
  }
}

TEST_F(OneShots, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx_] = make_oneshot<int>();
  {
    // Moved into an inner scope so that the receiver is destroyed at its closing brace.
    auto rx = std::move(rx_);
  }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST_F(OneShots, ValueHandedToACancelledReceiveStaysReceivable) {
  auto [tx, rx] = make_oneshot<int>();
  auto strand = rt.executor();
  auto receiving = spawn_observed(strand, [](OneShotReceiver<int>& in) -> asio::awaitable<std::optional<int>> {
    co_return co_await in.receive();
  }(rx));
  drain(strand);
  {
    // Holding the strand lets the send happen after the cancellation but before the receive
    // resumes. The send reports success, so the value must survive for the next receive.
    StrandBlocker hold(strand);
    receiving.signal->emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(tx.send(42));
  }
  EXPECT_TRUE(receiving.ended_cancelled());
  EXPECT_EQ(run(rx.receive()), 42);
}

}  // namespace
}  // namespace zolva::base::testing
