// What one hostile offer costs a receiving node before anyone is asked: a 64 MiB Offer frame of
// one-letter folder entries, sent over loopback to a node whose authorizer never decides.
// Prints the process's peak resident memory before the frame is sent and once the receiver has
// answered or asked its authorizer, and the difference.
//
// Usage: zolva_bench_offer_memory [MiB of frame, default 64] [name length, default 1]
// With a longer name the offer lists as many distinct folders as fit, at most the receiver's
// entry limit: the largest offer a receiver holds while it decides.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "zolva/base/async.hpp"
#include "zolva/core/node.hpp"
#include "zolva/core/transfer/send.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zolva;

std::atomic<bool> asked{false};

class NeverDecides final : public core::Authorizer {
 public:
  asio::awaitable<core::Decision> authorize(core::PeerKey, core::OfferSummary) override {
    asked = true;
    co_await base::sleep(std::chrono::hours(1));
    co_return core::Decision::Reject{core::RejectReason::Declined{}};
  }
};

long peak_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// An Offer body of `entries` folders with names of `len` bytes ("x" when 1; distinct otherwise),
// no files.
std::vector<std::uint8_t> hostile_body(std::uint64_t entries, std::size_t len) {
  std::vector<std::uint8_t> body;
  body.reserve(entries * (len + 2) + 64);
  put_varint(body, 0);  // ControlMsg::Offer
  put_varint(body, 2);  // version
  body.insert(body.end(), 16, 0x11);
  put_varint(body, 1);  // root name "a"
  body.push_back('a');
  put_varint(body, 0);  // no files
  put_varint(body, entries);
  for (std::uint64_t i = 0; i < entries; ++i) {
    put_varint(body, len);
    std::string name(len, 'x');
    for (std::size_t k = 0, v = i; k < len && len > 1; ++k, v /= 26) name[k] = static_cast<char>('a' + v % 26);
    body.insert(body.end(), name.begin(), name.end());
  }
  put_varint(body, 0);  // total
  body.push_back(0);    // no text
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const std::uint64_t limit = std::min<std::uint64_t>(mib << 20, core::max_frame_len);
  const std::size_t len = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::uint64_t entries = (limit - 40) / (len + 1 + (len > 127));
  if (len > 1) entries = std::min<std::uint64_t>(entries, 1'000'000);  // the receiver's entry limit

  base::Runtime rt(4, 2);
  auto [tx, rx] = base::make_channel<core::Event>(512);
  core::NodeConfig cfg(net::SecretKey::generate());
  cfg.relay = core::RelayChoice::Disabled{};
  cfg.local_discovery = false;
  auto node = core::Node::start(rt, cfg, std::make_shared<NeverDecides>(), tx);
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().chain().c_str());
    return 1;
  }
  net::EndpointConfig raw_cfg(net::SecretKey::generate());
  raw_cfg.alpns = {std::string(core::protocol_alpn)};
  auto raw = net::Endpoint::bind(rt.executor(), raw_cfg);
  if (!raw) return 1;
  net::EndpointAddr target(node->endpoint().id());
  target.add(net::IpAddr(asio::ip::address_v4::loopback(), node->endpoint().port_v4()));

  auto body = hostile_body(entries, len);
  // The id its manifest gives (bytes 18 to the last, the text's tag), so that the offer is one a
  // receiver would decide on.
  const std::span<const std::uint8_t> manifest(body.data() + 18, body.size() - 19);
  const auto id = core::derive_transfer_id(raw->id().bytes(), node->endpoint().id().bytes(), manifest);
  std::copy(id.begin(), id.end(), body.begin() + 2);
  const long before = peak_kib();
  auto go = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await raw->connect(target, std::string(core::protocol_alpn));
    if (!conn) co_return "connect failed";
    auto s = co_await conn->open_bi();
    if (!s) co_return "stream failed";
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (!co_await s->send.write(prefix) || !co_await s->send.write(body)) co_return "write failed";
    auto reply = co_await core::read_frame<core::ControlReply>(s->recv);
    if (!reply) co_return "no reply: " + reply.error().chain();
    std::string what = std::holds_alternative<core::ControlReply::Pending>(*reply) ? "pending" : "refused";
    if (const auto* r = std::get_if<core::ControlReply::Reject>(&*reply)) what += ": " + r->reason.display();
    for (int i = 0; i < 600 && what == "pending" && !asked; ++i) co_await base::sleep(100ms);
    if (asked) what += ", authorizer asked";
    conn->close(0, "done");
    co_return what;
  };
  const std::string outcome = base::block_on(rt, go());
  const long after = peak_kib();
  std::printf("offer of %llu folder entries (%.1f MiB frame): %s\n", static_cast<unsigned long long>(entries),
              static_cast<double>(body.size()) / (1 << 20), outcome.c_str());
  std::printf("peak resident memory: %.1f MiB before sending, %.1f MiB after; the offer cost %.1f MiB\n",
              static_cast<double>(before) / 1024, static_cast<double>(after) / 1024,
              static_cast<double>(after - before) / 1024);
  raw->close();
  auto ep = node->endpoint();
  ep.close();
  std::fflush(stdout);
  std::_Exit(0);  // the receiving session still waits on its authorizer
}
