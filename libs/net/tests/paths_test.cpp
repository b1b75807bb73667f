// Disco on the endpoint's socket, and the rule that picks a peer's direct address.
#include <gtest/gtest.h>
#include <poll.h>

#include "../src/paths.hpp"
#include "support/fixture.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::testing;
using zolva::net::detail::PathManager;

namespace {

constexpr ngtcp2_duration kMs = NGTCP2_MILLISECONDS;

IpAddr v4(const char* a, std::uint16_t port) { return IpAddr(asio::ip::make_address(a), port); }

struct ChooseCase {
  const char* name;
  std::optional<int> current;  // index into the candidates of the address in use
  // (pong age in ms or -1 for never, latency in ms) per candidate
  std::vector<std::pair<int, int>> cands;
  std::optional<int> want;
};

}  // namespace

TEST(PathChoice, KeepsOrSwitchesOnlyForAClearGain) {
  const std::vector<ChooseCase> cases = {
      {"nothing answered", std::nullopt, {{-1, 0}, {-1, 0}}, std::nullopt},
      {"first answer wins", std::nullopt, {{-1, 0}, {100, 20}}, 1},
      {"fastest of fresh ones", std::nullopt, {{100, 30}, {100, 10}}, 1},
      {"near-equal does not replace", 0, {{100, 10}, {100, 9}}, 0},
      {"clearly faster replaces", 0, {{100, 10}, {100, 5}}, 1},
      {"stale current gives way", 0, {{3000, 1}, {100, 40}}, 1},
      {"stale everything: none", 0, {{3000, 1}, {2500, 1}}, std::nullopt},
      {"stale faster one is not taken", 0, {{100, 10}, {3000, 1}}, 0},
  };
  const ngtcp2_duration now = 100'000 * kMs;
  const ngtcp2_duration trust = 2000 * kMs;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PathManager::Peer p(SecretKey::generate().public_key());
    for (std::size_t i = 0; i < tc.cands.size(); ++i) {
      PathManager::Candidate c{v4("10.0.0.1", static_cast<std::uint16_t>(1000 + i))};
      if (tc.cands[i].first >= 0) c.last_pong = now - static_cast<ngtcp2_duration>(tc.cands[i].first) * kMs;
      c.latency = static_cast<ngtcp2_duration>(tc.cands[i].second) * kMs;
      p.cands.push_back(c);
    }
    if (tc.current) p.best = p.cands[static_cast<std::size_t>(*tc.current)].addr;
    PathManager::choose_best(p, now, trust, 0.7);
    if (tc.want) {
      ASSERT_TRUE(p.best);
      EXPECT_EQ(*p.best, p.cands[static_cast<std::size_t>(*tc.want)].addr);
    } else {
      EXPECT_FALSE(p.best);
    }
  }
}

namespace {

class DiscoSocketTest : public NetTest {
 protected:
  // Sends `pkt` to the endpoint from a socket of our own and returns what comes back (empty
  // when nothing does within `wait_ms`: short where nothing may come, long where an answer must,
  // so that a loaded machine cannot turn a late answer into a missing one).
  std::vector<std::uint8_t> exchange(asio::ip::udp::socket& s, const Endpoint& ep,
                                     std::span<const std::uint8_t> pkt, int wait_ms = 1000) {
    s.send_to(asio::buffer(pkt.data(), pkt.size()), IpAddr(asio::ip::address_v4::loopback(), ep.port_v4()));
    pollfd pfd{s.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) return {};
    std::vector<std::uint8_t> buf(2048);
    IpAddr from;
    auto n = s.receive_from(asio::buffer(buf), from);
    buf.resize(n);
    return buf;
  }
};

}  // namespace

// A sealed ping gets a pong that tells where it came from; anything forged, misdirected or
// malformed gets nothing and does not upset the endpoint.
TEST_F(DiscoSocketTest, AnswersOnlyGenuinePings) {
  auto ep = bind(test_config());
  auto me = SecretKey::generate();
  asio::io_context io;
  asio::ip::udp::socket s(io, IpAddr(asio::ip::address_v4::loopback(), 0));
  const auto self_addr = s.local_endpoint();

  disco::Ping ping{disco::new_tx_id()};
  auto good = disco::seal(me, ep.id(), ping);
  ASSERT_TRUE(good);
  auto other = SecretKey::generate();
  auto misdirected = disco::seal(me, other.public_key(), ping);
  ASSERT_TRUE(misdirected);
  auto altered = *good;
  altered.back() ^= 1;
  auto claimed = *good;  // someone else's key put in as the sender
  const auto ok = other.public_key().bytes();
  std::copy(ok.begin(), ok.end(), claimed.begin() + static_cast<std::ptrdiff_t>(disco::kMagic.size()));
  std::vector<std::uint8_t> magic_only(disco::kMagic.begin(), disco::kMagic.end());
  magic_only.resize(disco::kHeaderSize + disco::kMacSize + 3, 0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> pkt;
  };
  const std::vector<Case> refused = {
      {"sealed for another node", *misdirected},
      {"altered box", altered},
      {"sender key swapped", claimed},
      {"magic and zeros", magic_only},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(exchange(s, ep, c.pkt).empty());
  }

  auto reply = exchange(s, ep, *good, 20'000);
  ASSERT_FALSE(reply.empty());
  auto opened = disco::open(me, reply);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->from, ep.id());
  auto* pong = std::get_if<disco::Pong>(&opened->message);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->tx_id, ping.tx_id);
  EXPECT_EQ(pong->observed, self_addr);
}
