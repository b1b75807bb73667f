// The relay's limiters on their own, with the clock passed in: what a source address is, the
// connection gate, the notice limiter and the log limiter.
#include <gtest/gtest.h>

#include "log_limiter.hpp"
#include "notice_limiter.hpp"
#include "source_limits.hpp"

using namespace zolva::relay_server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

namespace {

TEST(RelaySource, Ipv4MappedIsIpv4AndIpv6CountsByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "2001:db8::c000:201", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(source_of(ip::make_address(c.a)) == source_of(ip::make_address(c.b)), c.same);
  }
}

TEST(RelayConnectionGate, CapsHandshakesInAllAndPerSourceAndRatesNewOnes) {
  const auto t0 = Clock::now();
  const auto a = source_of(ip::make_address("192.0.2.1"));
  const auto b = source_of(ip::make_address("192.0.2.2"));
  using V = ConnectionGate::Verdict;

  ConnectionGate per_source(100, 2, 0);
  EXPECT_EQ(per_source.admit(a, t0), V::admitted);
  EXPECT_EQ(per_source.admit(a, t0), V::admitted);
  EXPECT_EQ(per_source.admit(a, t0), V::source_handshakes_full);
  EXPECT_EQ(per_source.admit(b, t0), V::admitted);
  per_source.done(a);
  EXPECT_EQ(per_source.admit(a, t0), V::admitted);
  EXPECT_EQ(per_source.handshakes(), 3u);

  ConnectionGate in_all(2, 10, 0);
  EXPECT_EQ(in_all.admit(a, t0), V::admitted);
  EXPECT_EQ(in_all.admit(b, t0), V::admitted);
  EXPECT_EQ(in_all.admit(source_of(ip::make_address("192.0.2.3")), t0), V::handshakes_full);
  in_all.done(b);
  in_all.done(b);  // a second done for one place gives nothing more back
  EXPECT_EQ(in_all.handshakes(), 1u);

  // 1 per second, 2 at once.
  ConnectionGate rate(100, 100, 1);
  EXPECT_EQ(rate.admit(a, t0), V::admitted);
  EXPECT_EQ(rate.admit(a, t0), V::admitted);
  EXPECT_EQ(rate.admit(a, t0), V::source_too_fast);
  EXPECT_EQ(rate.admit(b, t0), V::admitted);
  EXPECT_EQ(rate.admit(a, t0 + 1s), V::admitted);
  // A source whose handshakes are over and whose rate has recovered is forgotten, and starts
  // again with its full burst.
  for (int i = 0; i < 3; ++i) rate.done(a);
  rate.done(b);
  rate.sweep(t0 + 10s);
  EXPECT_EQ(rate.admit(a, t0 + 10s), V::admitted);
  EXPECT_EQ(rate.admit(a, t0 + 10s), V::admitted);
}

TEST(RelayAnswerBudget, AnswersEachSourceAtItsRate) {
  const auto t0 = Clock::now();
  AnswerBudget budget(5);
  const auto a = source_of(ip::make_address("192.0.2.1"));
  int answered = 0;
  for (int i = 0; i < 100; ++i) answered += budget.allow(a, t0) ? 1 : 0;
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(budget.allow(source_of(ip::make_address("192.0.2.2")), t0));
  EXPECT_TRUE(budget.allow(a, t0 + 1s));
  EXPECT_TRUE(AnswerBudget(0).allow(a, t0));
}

TEST(RelayNoticeLimiter, OncePerDestinationPerIntervalAndABudgetInAll) {
  const auto t0 = Clock::now();
  zolva::net::relay::KeyBytes k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  NoticeLimiter n(1000ms, t0);
  EXPECT_TRUE(n.allow(k1, t0));
  EXPECT_FALSE(n.allow(k1, t0 + 10ms));
  EXPECT_TRUE(n.allow(k2, t0 + 10ms));
  EXPECT_FALSE(n.allow(k1, t0 + 999ms));
  // Told again once the interval has passed for it (at most two intervals later).
  EXPECT_TRUE(n.allow(k1, t0 + 2000ms));

  // Fresh keys without end: the budget lets out its burst, then its rate; what is remembered
  // stays bounded.
  NoticeLimiter fresh(1h, t0);
  int told = 0;
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    zolva::net::relay::KeyBytes k{};
    std::memcpy(k.data(), &i, sizeof i);
    told += fresh.allow(k, t0 + std::chrono::milliseconds(i / 10)) ? 1 : 0;  // 10 s in all
  }
  EXPECT_LE(told, static_cast<int>(NoticeLimiter::kPerSecond * 11));
  EXPECT_GE(told, static_cast<int>(NoticeLimiter::kPerSecond * 9));
  EXPECT_LE(fresh.remembered(), 2 * NoticeLimiter::kGeneration);

  // Without an interval every destination may be told each time, within the budget.
  NoticeLimiter always(0ms, t0);
  EXPECT_TRUE(always.allow(k1, t0));
  EXPECT_TRUE(always.allow(k1, t0));
}

TEST(RelayLogLimiter, OneLinePerKindPerIntervalThenTheCount) {
  const auto t0 = Clock::now();
  LogLimiter l(10s);
  EXPECT_TRUE(l.admit("refused", t0));
  EXPECT_TRUE(l.admit("over a cap", t0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.admit("refused", t0 + 1s));
  EXPECT_TRUE(l.take_due(t0 + 5s).empty());
  const auto due = l.take_due(t0 + 10s);
  ASSERT_EQ(due.size(), 1u);  // "over a cap" held nothing back
  EXPECT_EQ(due[0].first, "refused");
  EXPECT_EQ(due[0].second, 5u);
  EXPECT_TRUE(l.admit("refused", t0 + 10s));

  LogLimiter every(0ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(every.admit("refused", t0));
  EXPECT_TRUE(every.take_due(t0 + 1h).empty());
}

}  // namespace
