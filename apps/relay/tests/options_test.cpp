#include <gtest/gtest.h>

#include "options.hpp"
#include "token_bucket.hpp"

using namespace zolva::relay_server;
using namespace std::chrono_literals;

namespace {

zolva::base::Result<std::variant<Options, HelpRequested>> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(RelayOptions, DefaultsAndValues) {
  auto tls = parse({"--tls-cert", "c.pem", "--tls-key", "k.pem"});
  ASSERT_TRUE(tls) << tls.error().chain();
  const auto& d = std::get<Options>(*tls);
  EXPECT_EQ(zolva::net::format_ip(d.listen), "0.0.0.0:443");
  EXPECT_EQ(d.stun_port, 3478);

  auto plain = parse({"--plain"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(zolva::net::format_ip(std::get<Options>(*plain).listen), "0.0.0.0:80");

  auto all = parse({"--plain", "--listen", "[::1]:8443", "--stun-port", "0", "--max-frame", "2K", "--rate", "1M",
                    "--burst", "4K", "--max-clients", "7", "--idle-timeout", "90s", "--handshake-timeout", "250ms",
                    "--notice-interval", "0", "--client-queue", "9"});
  ASSERT_TRUE(all) << all.error().chain();
  const auto& o = std::get<Options>(*all);
  EXPECT_EQ(zolva::net::format_ip(o.listen), "[::1]:8443");
  EXPECT_EQ(o.stun_port, 0);
  EXPECT_EQ(o.max_frame, 2048u);
  EXPECT_EQ(o.rate, 1024u * 1024u);
  EXPECT_EQ(o.burst, 4096u);
  EXPECT_EQ(o.max_clients, 7u);
  EXPECT_EQ(o.idle_timeout, 90s);
  EXPECT_EQ(o.handshake_timeout, 250ms);
  EXPECT_EQ(o.notice_interval, 0ms);
  EXPECT_EQ(o.client_queue, 9u);

  auto limits = parse({"--plain", "--client-queue-bytes", "256K", "--queue-budget", "1G", "--write-timeout", "2s",
                       "--max-handshakes", "50", "--max-handshakes-per-source", "3", "--connect-rate", "0",
                       "--stun-rate", "4", "--log-interval", "0"});
  ASSERT_TRUE(limits) << limits.error().chain();
  const auto& l = std::get<Options>(*limits);
  EXPECT_EQ(l.client_queue_bytes, 256u * 1024u);
  EXPECT_EQ(l.queue_budget, 1024u * 1024u * 1024u);
  EXPECT_EQ(l.write_timeout, 2s);
  EXPECT_EQ(l.max_handshakes, 50u);
  EXPECT_EQ(l.max_handshakes_per_source, 3u);
  EXPECT_EQ(l.connect_rate, 0u);
  EXPECT_EQ(l.stun_rate, 4u);
  EXPECT_EQ(l.log_interval, 0ms);

  auto no_stun = parse({"--plain", "--no-stun"});
  ASSERT_TRUE(no_stun);
  EXPECT_FALSE(std::get<Options>(*no_stun).stun_port.has_value());

  auto help = parse({"--plain", "--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(*help));
}

TEST(RelayOptions, InvalidCombinationsAndValuesAreRefused) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},                                                   // neither TLS nor --plain
      {"--tls-cert", "c.pem"},                              // key missing
      {"--plain", "--tls-cert", "c.pem", "--tls-key", "k"}, // both modes
      {"--plain", "--listen", "localhost:80"},              // not a numeric address
      {"--plain", "--listen", "127.0.0.1"},                 // no port
      {"--plain", "--stun-port", "70000"},
      {"--plain", "--max-frame", "100"},                    // below a QUIC packet
      {"--plain", "--max-frame", "64K", "--burst", "1K"},   // a full frame could never pass
      {"--plain", "--rate", "fast"},
      {"--plain", "--max-clients", "0"},
      {"--plain", "--idle-timeout", "0"},
      {"--plain", "--idle-timeout", "5 minutes"},
      {"--plain", "--idle-timeout"},                         // value missing
      {"--plain", "--frobnicate"},
      {"--plain", "--client-queue-bytes", "1K"},            // less than one frame
      {"--plain", "--queue-budget", "0"},
      {"--plain", "--write-timeout", "0"},
      {"--plain", "--max-handshakes", "0"},
      {"--plain", "--connect-rate", "many"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (auto a : args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto r = parse(args);
    EXPECT_FALSE(r);
  }
}

TEST(RelayOptions, SizesAndDurations) {
  struct SizeCase { const char* text; std::optional<std::uint64_t> want; };
  // The last two rows overflow in different places: the first number is already beyond 64 bits,
  // while the second is the largest 64-bit value and overflows only when multiplied by 2^30.
  for (const auto& c : std::vector<SizeCase>{{"0", 0}, {"1500", 1500}, {"64K", 65536}, {"2m", 2u << 20},
                                             {"1G", 1ull << 30}, {"", {}}, {"K", {}}, {"-1", {}}, {"1.5M", {}},
                                             {"99999999999999999999", {}}, {"18446744073709551615G", {}}}) {
    SCOPED_TRACE(c.text);
    auto r = parse_size(c.text);
    EXPECT_EQ(r ? std::optional<std::uint64_t>(*r) : std::nullopt, c.want);
  }
  struct DurCase { const char* text; std::optional<std::chrono::milliseconds> want; };
  // A number without a unit counts as seconds, so "30" and "30s" are equal.
  for (const auto& c : std::vector<DurCase>{{"250ms", 250ms}, {"30s", 30s}, {"30", 30s}, {"5m", 5min}, {"1h", 1h},
                                            {"", {}}, {"ms", {}}, {"1d", {}}, {"-5s", {}}, {"99999999999h", {}}}) {
    SCOPED_TRACE(c.text);
    auto r = parse_duration(c.text);
    EXPECT_EQ(r ? std::optional<std::chrono::milliseconds>(*r) : std::nullopt, c.want);
  }
}

TEST(RelayTokenBucket, PausesOnlyBeyondBurstAndRate) {
  using Clock = TokenBucket::Clock;
  const auto t0 = Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    std::chrono::milliseconds pause;
  };
  struct Case {
    const char* name;
    std::uint64_t rate, burst;
    std::vector<Step> steps;
  };
  // In "debt carries over", taking 3000 from a burst of 1000 leaves -2000, a pause of 2000 ms at
  // 1000 per second. One second later the debt is 1000, so even a take of 0 bytes reports 1000 ms;
  // at 3000 ms the balance is positive again.
  const std::vector<Case> cases = {
      {"within the burst", 1000, 5000, {{0ms, 2000, 0ms}, {0ms, 3000, 0ms}}},
      {"beyond the burst pays at the rate", 1000, 5000, {{0ms, 5000, 0ms}, {0ms, 500, 500ms}}},
      {"time refills", 1000, 5000, {{0ms, 5000, 0ms}, {2000ms, 2000, 0ms}, {2000ms, 1000, 1000ms}}},
      {"refill stops at the burst", 1000, 2000, {{0ms, 2000, 0ms}, {60000ms, 2000, 0ms}, {60000ms, 1000, 1000ms}}},
      {"debt carries over", 1000, 1000, {{0ms, 3000, 2000ms}, {1000ms, 0, 1000ms}, {3000ms, 0, 0ms}}},
      {"no limit", 0, 0, {{0ms, 1u << 30, 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One bucket serves all steps of a case, so each step starts from the balance the previous one
    // left.
    TokenBucket bucket(c.rate, c.burst, t0);
    for (const auto& s : c.steps) {
      const auto pause = bucket.take(s.bytes, t0 + s.at);
      using Ms = std::chrono::duration<double, std::milli>;
      const double got_ms = Ms(pause).count();
      // The pause is computed in doubles and cut to whole nanoseconds, so an exact comparison
      // could fail.
      EXPECT_NEAR(got_ms, double(s.pause.count()), 0.01)
          << "at " << s.at.count() << " ms";
    }
  }
}

}  // namespace
