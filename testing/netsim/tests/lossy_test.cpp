// One QUIC stream between two hosts joined by a slow, lossy link (tap devices on user-space
// switches, a delaying wire between them, nftables dropping packets): every byte arrives, in
// order, unchanged. Skipped, with the reason, where the link cannot be built.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zolva/base/async.hpp"
#include "zolva/net/endpoint.hpp"
#include "zolva/netsim/vde.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace std::chrono_literals;
using namespace zolva::base::awaitable_operators;
namespace asio = boost::asio;

namespace {

constexpr const char* kAlpn = "lossy/1";

// The stream's content: pseudo-random, yet any byte can be recomputed from its offset, so the
// reader checks each piece as it arrives without keeping what came before.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

void fill(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t seed) {
  std::uint64_t word_index = offset / 8;
  std::uint64_t word = mix(seed ^ word_index);
  for (auto& b : out) {
    const auto in_word = offset % 8;
    b = static_cast<std::uint8_t>(word >> (8 * in_word));
    if (++offset % 8 == 0) word = mix(seed ^ ++word_index);
  }
}

// The offset of the first byte of `got` (which starts at `offset`) that is not the stream's.
std::optional<std::uint64_t> first_difference(std::span<const std::uint8_t> got, std::uint64_t offset,
                                              std::uint64_t seed, std::vector<std::uint8_t>& scratch) {
  scratch.resize(got.size());
  fill(scratch, offset, seed);
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != scratch[i]) return offset + i;
  return std::nullopt;
}

struct LinkCase {
  const char* name;
  const char* prefix;
  std::chrono::milliseconds delay;
  int loss_percent;
  std::uint64_t bytes;
  bool ipv6;
};

const LinkCase kCases[] = {
    // The link itself works: a sanity case without loss, over IPv6.
    {"DelayOnlyV6", "10.78.1", 40ms, 0, 10ull << 20, true},
    // Loss recovery and congestion control carry a long stream across a lossy, slow link.
    {"Loss5PercentDelay40ms", "10.78.2", 40ms, 5, 100ull << 20, false},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LossyLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    if (auto why = netsim::vde_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }

  void TearDown() override {
    for (auto& e : endpoints_) {
      e.close();
      base::block_on(rt_, e.wait_closed());
    }
    endpoints_.clear();
    link_.reset();  // after the endpoints, whose sockets live in its namespaces
  }

  Endpoint bind_in(netsim::Host& host) {
    EndpointConfig cfg(SecretKey::generate());
    cfg.alpns = {kAlpn};
    auto ep = host.run_in([&] { return Endpoint::bind(rt_.executor(), std::move(cfg)); });
    if (!ep) throw std::runtime_error("bind: " + ep.error().chain());
    endpoints_.push_back(*ep);
    return *ep;
  }

  base::Runtime rt_{4, 2};
  std::vector<Endpoint> endpoints_;
  std::unique_ptr<netsim::VdeLink> link_;
};

}  // namespace

TEST_P(LossyLinkTest, StreamArrivesWhole) {
  const LinkCase& c = GetParam();
  netsim::VdeLinkOptions opts;
  opts.prefix = c.prefix;
  opts.delay = c.delay;
  opts.loss_percent = c.loss_percent;
  auto link = netsim::VdeLink::create(opts);
  ASSERT_TRUE(link) << link.error().chain();
  link_ = std::move(*link);
  netsim::Host& ha = link_->a();
  netsim::Host& hb = link_->b();

  auto server = bind_in(hb);
  auto client = bind_in(ha);
  EndpointAddr target(server.id());
  if (c.ipv6) {
    ASSERT_TRUE(server.port_v6());
    target.add(IpAddr(hb.v6, *server.port_v6()));
  } else {
    target.add(IpAddr(hb.v4, server.port_v4()));
  }

  const std::uint64_t seed = mix(static_cast<std::uint64_t>(::getpid()));
  // The first fault only: what follows from it (the other side's errors once the connection is
  // closed) would hide it.
  std::mutex error_mutex;
  std::string error;
  std::optional<Connection> cconn;
  std::optional<Connection> sconn;
  auto fail = [&](std::string what) {
    std::lock_guard lock(error_mutex);
    if (!error.empty()) return;
    error = std::move(what);
    if (cconn) cconn->close(1, "failed");
    if (sconn) sconn->close(1, "failed");
  };
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> reader_done{false};
  std::chrono::steady_clock::duration took{};

  auto connect = [&]() -> asio::awaitable<bool> {
    std::string alpn = kAlpn;
    auto [cc, sc] = co_await (client.connect(target, alpn) && server.accept());
    if (!cc) fail("connect: " + cc.error().chain());
    else if (!sc) fail("accept: " + sc.error().chain());
    if (!cc || !sc) co_return false;
    cconn.emplace(std::move(*cc));
    sconn.emplace(std::move(*sc));
    co_return true;
  };
  ASSERT_TRUE(base::block_on(rt_, connect())) << error;

  auto writer = [&]() -> asio::awaitable<void> {
    auto bi = co_await cconn->open_bi();
    if (!bi) {
      fail("open: " + bi.error().chain());
      co_return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::uint64_t off = 0; off < c.bytes;) {
      const auto n = std::min<std::uint64_t>(buf.size(), c.bytes - off);
      std::span<std::uint8_t> piece(buf.data(), n);
      fill(piece, off, seed);
      auto w = co_await bi->send.write(piece);
      if (!w) {
        fail(fmt::format("write at {}: {}", off, w.error().chain()));
        co_return;
      }
      off += n;
    }
    auto f = co_await bi->send.finish();
    if (!f) fail("finish: " + f.error().chain());
  };
  auto reader = [&]() -> asio::awaitable<void> {
    auto bi = co_await sconn->accept_bi();
    if (!bi) {
      fail("accept stream: " + bi.error().chain());
      reader_done = true;
      co_return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
    std::vector<std::uint8_t> scratch;
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n) {
        fail(fmt::format("read at {}: {}", total, n.error().chain()));
        break;
      }
      if (*n == 0) break;
      std::span<const std::uint8_t> got(buf.data(), *n);
      if (auto at = first_difference(got, total, seed, scratch)) {
        fail(fmt::format("byte {} differs", *at));
        break;
      }
      total += *n;
      received = total;
      if (total > c.bytes) {
        fail(fmt::format("more than the {} bytes sent arrived", c.bytes));
        break;
      }
    }
    reader_done = true;
  };
  // Not a speed check: a stream that stops moving altogether fails here with what it got, and
  // leaves time to take the link down cleanly before the case's time limit.
  auto watchdog = [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto last_progress = start;
    std::uint64_t last = 0;
    while (!reader_done) {
      co_await base::sleep(250ms);
      const auto now = std::chrono::steady_clock::now();
      if (received != last) {
        last = received;
        last_progress = now;
      }
      const char* why = nullptr;
      if (now - last_progress > 60s) why = "no progress for a minute";
      else if (now - start > 330s) why = "the case's time is nearly up";
      if (why) {
        fail(fmt::format("{} after {} of {} bytes", why, last, c.bytes));
        co_return;
      }
    }
  };

  const auto start = std::chrono::steady_clock::now();
  auto w = writer();
  auto r = reader();
  auto x = watchdog();
  base::block_on(rt_, [&]() -> asio::awaitable<void> {
    co_await (std::move(w) && std::move(r) && std::move(x));
  }());
  took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(error, "");
  EXPECT_EQ(received.load(), c.bytes);

  // The stream took the direct route to the address dialled.
  std::optional<PathInfo> selected;
  for (const auto& p : cconn->paths())
    if (p.selected) selected = p;
  ASSERT_TRUE(selected);
  EXPECT_EQ(to_string(selected->remote), to_string(TransportAddr(target.ip_addrs().front())));

  // The link really was slow and lossy, or this case would show nothing.
  const auto rtt = cconn->stats().smoothed_rtt;
  EXPECT_GE(rtt, 2 * c.delay * 3 / 4) << "the link's delay did not apply";
  auto dropped = link_->dropped_packets();
  ASSERT_TRUE(dropped) << dropped.error().chain();
  if (c.loss_percent > 0) {
    EXPECT_GT(*dropped, 0u) << "the link's loss did not apply";
  }

  const double secs = std::chrono::duration<double>(took).count();
  const double mbps = static_cast<double>(received.load()) / 1e6 / secs;
  std::cout << fmt::format("{}: {} bytes in {:.1f} s = {:.2f} MB/s, smoothed rtt {} ms, {} packets dropped\n",
                           c.name, received.load(), secs, mbps,
                           std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count(), *dropped);
  RecordProperty("throughput_MBps", fmt::format("{:.2f}", mbps));

  cconn->close(0, "done");
  sconn->close(0, "done");
}

INSTANTIATE_TEST_SUITE_P(Links, LossyLinkTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

namespace {

class VdeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netsim::vde_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The pids of processes whose command line mentions `needle`.
std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

// Options that cannot make a link are refused with what is wrong.
TEST_F(VdeLinkTest, RefusesBadOptions) {
  struct Case {
    const char* name;
    std::function<void(netsim::VdeLinkOptions&)> change;
    const char* want;
  } cases[] = {
      {"loss below 0", [](auto& o) { o.loss_percent = -1; }, "loss must be 0 to 100 percent"},
      {"loss above 100", [](auto& o) { o.loss_percent = 101; }, "loss must be 0 to 100 percent"},
      {"negative delay", [](auto& o) { o.delay = -1ms; }, "delay must not be negative"},
      {"prefix of two parts", [](auto& o) { o.prefix = "10.78"; }, "bad address prefix"},
      {"prefix of four parts", [](auto& o) { o.prefix = "10.78.4.1"; }, "bad address prefix"},
  };
  for (const auto& c : cases) {
    netsim::VdeLinkOptions o;
    o.prefix = "10.78.4";
    c.change(o);
    auto link = netsim::VdeLink::create(o);
    ASSERT_FALSE(link) << c.name;
    EXPECT_NE(link.error().message().find(c.want), std::string::npos) << c.name << ": " << link.error().chain();
  }
}

// Taking the link down leaves nothing behind: no namespace, no switch or wire process, no socket.
TEST_F(VdeLinkTest, GoesAwayWhole) {
  netsim::VdeLinkOptions o;
  o.prefix = "10.78.5";
  o.delay = 5ms;
  o.loss_percent = 1;
  auto link = netsim::VdeLink::create(o);
  ASSERT_TRUE(link) << link.error().chain();
  const std::string ns_a = (*link)->a().ns->name();
  const std::string ns_b = (*link)->b().ns->name();
  const auto dir = (*link)->socket_dir();
  ASSERT_TRUE(std::filesystem::exists(dir));
  // Seen while the link is up, so that not seeing them afterwards means something.
  EXPECT_FALSE(processes_mentioning(dir.string()).empty());
  auto before = netsim::run("ip netns list");
  ASSERT_TRUE(before) << before.error().chain();
  EXPECT_NE(before->find(ns_a), std::string::npos);

  link->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(processes_mentioning(dir.string()), std::vector<int>{});
  auto after = netsim::run("ip netns list");
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_EQ(after->find(ns_a), std::string::npos);
  EXPECT_EQ(after->find(ns_b), std::string::npos);
}
