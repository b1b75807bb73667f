// relay_attack_bench: figures of a zolva-relay under the attacks its hardening is meant to
// survive, on loopback. Not a test: it prints numbers for a relay binary given on the command
// line, so that two builds can be measured one after the other on the same machine.
//
//   relay_attack_bench RELAY_BIN [rss|fresh|tls|all] [OPTION...]
//
// The options are added to every relay's command line (rss and fresh open all their clients
// from 127.0.0.1: a relay that limits connections per source needs "--connect-rate 0" there).
//
//   rss    peak RSS of the relay while 60 clients that stopped reading are sent 60 KB
//          datagrams by four flooders for 4 s
//   fresh  frames/s one client gets through when every datagram goes to a fresh random key,
//          and the relay's CPU share meanwhile
//   tls    p99 echo latency of an honest pair (datagram A -> B -> A over wss) while 4 threads
//          open TLS connections as fast as they can from 127.0.0.2, then from 32 addresses;
//          and how long an honest new connection takes meanwhile
// The relay process helper starts the binary this names: the one given on the command line.
static const char* relay_bin = nullptr;
#define ZOLVA_RELAY_BIN relay_bin

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/raw_client.hpp"
#include "support/relay_process.hpp"
#include "zolva/base/async.hpp"
#include "zolva/net/relay_client.hpp"

namespace {

using namespace zolva;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
namespace relay = net::relay;

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto p = all.rfind(')');
  std::istringstream rest(all.substr(p + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::atol(f.c_str());
    if (i == 15) st = std::atol(f.c_str());
  }
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> extra_args;

std::vector<std::string> with_extra(std::vector<std::string> args) {
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

void bench_rss() {
  relay_test::RelayProcess relay(with_extra({"--plain", "--rate", "0", "--idle-timeout", "1h"}), "zolva_relay=info");
  constexpr int kSilent = 60;
  std::vector<std::unique_ptr<relay_test::RawClient>> silent;
  std::vector<relay::KeyBytes> keys;
  for (int i = 0; i < kSilent; ++i) {
    auto k = net::SecretKey::generate();
    auto c = std::make_unique<relay_test::RawClient>(relay.port());
    if (!c->authenticate(k)) {
      std::printf("rss: client %d not accepted\n", i);
      return;
    }
    keys.push_back(k.public_key().bytes());
    silent.push_back(std::move(c));
  }
  const long before = relay.status_kib("VmRSS:");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < 4; ++f) {
    flooders.emplace_back([&, f] {
      relay_test::RawClient c(relay.port());
      if (!c.authenticate(net::SecretKey::generate())) return;
      std::vector<std::uint8_t> payload(60000, static_cast<std::uint8_t>(f));
      for (std::size_t i = static_cast<std::size_t>(f); !stop; ++i) {
        if (!c.write(relay::encode_send_datagram(keys[i % keys.size()], payload))) return;
        ++sent;
      }
    });
  }
  std::this_thread::sleep_for(4s);
  const long peak = relay.status_kib("VmHWM:");
  const long rss = relay.status_kib("VmRSS:");
  stop = true;
  // The flooders may be blocked in a write to a relay that stopped reading from them.
  silent.clear();
  relay.signal_and_wait(SIGKILL);
  for (auto& t : flooders) t.join();
  std::printf("rss: %d clients not reading, %llu datagrams of 60 KB sent in 4 s: RSS %ld MiB before, "
              "%ld MiB at the end, peak %ld MiB\n",
              kSilent, static_cast<unsigned long long>(sent.load()), before / 1024, rss / 1024, peak / 1024);
}

void bench_fresh() {
  relay_test::RelayProcess relay(with_extra({"--plain", "--rate", "0"}), "zolva_relay=info");
  relay_test::RawClient c(relay.port());
  if (!c.authenticate(net::SecretKey::generate())) return;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> notices{0};
  // Notices come back; somebody has to read them or the relay's writes to this client block.
  std::thread reader([&] {
    while (!stop) {
      auto f = c.read();
      if (!f) return;
      if (std::holds_alternative<relay::PeerNotConnected>(*f)) ++notices;
    }
  });
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> payload(100, 7);
  relay::KeyBytes key{};
  auto run = [&](std::chrono::seconds d) {
    std::uint64_t n = 0;
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      for (int j = 0; j < 64; ++j) {
        for (std::size_t i = 0; i < key.size(); i += 8) {
          const auto r = rng();
          std::memcpy(key.data() + i, &r, 8);
        }
        if (!c.write(relay::encode_send_datagram(key, payload))) return n;
        ++n;
      }
    }
    return n;
  };
  (void)run(1s);  // past the first few thousand destinations
  const double cpu0 = cpu_seconds(relay.pid());
  const auto t0 = Clock::now();
  const auto n = run(5s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(relay.pid()) - cpu0;
  stop = true;
  relay.signal_and_wait(SIGKILL);
  reader.join();
  std::printf("fresh: %.0f frames/s to fresh random keys, relay CPU %.0f %%, %llu notices in all\n",
              static_cast<double>(n) / secs, 100.0 * cpu / secs, static_cast<unsigned long long>(notices.load()));
}

// One TLS connection from `source`, handshake and close; false when it could not be made.
bool tls_once(SSL_CTX* ctx, const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ::close(fd);
  return ok;
}

asio::awaitable<std::optional<net::RelayDatagram>> receive_within(std::shared_ptr<net::RelayClient> c,
                                                                 std::chrono::milliseconds t) {
  using namespace base::awaitable_operators;
  auto r = c->receive();
  auto s = base::sleep(t);
  auto x = co_await (std::move(r) || std::move(s));
  if (x.index() == 0) co_return std::get<0>(std::move(x));
  co_return std::nullopt;
}

struct Echo {
  std::vector<double> rtt_ms;
  double connect_ms = -1;
};

// Runs an honest pair for `d` on a relay at `url` and measures the echo round trips.
Echo honest_echo(base::Runtime& rt, const std::string& url, std::chrono::seconds d) {
  Echo out;
  auto cfg = [&](net::SecretKey k) {
    net::RelayClientConfig c(url, std::move(k));
    c.insecure_for_loopback_tests = true;
    c.backoff_initial = 50ms;
    c.connect_timeout = 10s;
    return c;
  };
  const auto ka = net::SecretKey::generate(), kb = net::SecretKey::generate();
  auto t0 = Clock::now();
  auto a = *net::RelayClient::start(rt.executor(), cfg(ka));
  auto b = *net::RelayClient::start(rt.executor(), cfg(kb));
  auto wait_connected = [&](const std::shared_ptr<net::RelayClient>& c) {
    for (int i = 0; i < 2000 && c->state() != net::RelayState::connected; ++i) std::this_thread::sleep_for(5ms);
  };
  wait_connected(a);
  out.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  wait_connected(b);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      auto got = base::block_on(rt, receive_within(b, 200ms));
      if (got) (void)b->send(got->from, got->payload);
    }
  });
  const auto until = Clock::now() + d;
  std::uint32_t seq = 0;
  while (Clock::now() < until) {
    std::vector<std::uint8_t> p(200, 0);
    std::memcpy(p.data(), &seq, 4);
    const auto sent_at = Clock::now();
    if (a->send(kb.public_key(), p)) {
      for (;;) {
        auto got = base::block_on(rt, receive_within(a, 2000ms));
        if (!got) {
          out.rtt_ms.push_back(2000);
          break;
        }
        std::uint32_t back = 0;
        std::memcpy(&back, got->payload.data(), 4);
        if (back == seq) {
          out.rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
          break;
        }
      }
    }
    ++seq;
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  echo.join();
  a->close();
  b->close();
  base::block_on(rt, a->wait_closed());
  base::block_on(rt, b->wait_closed());
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void bench_tls() {
  const auto dir = std::filesystem::temp_directory_path() / ("zolva-relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("tls: openssl could not make a certificate\n");
    return;
  }
  base::Runtime rt(2, 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  for (int sources : {0, 1, 32}) {
    relay_test::RelayProcess relay(with_extra({"--tls-cert", cert, "--tls-key", key}), "zolva_relay=info");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0}, failed{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < (sources ? 4 : 0); ++t) {
      flood.emplace_back([&, t] {
        for (int i = t; !stop; ++i) {
          const std::string src = sources == 1 ? "127.0.0.2" : "127.0.1." + std::to_string(2 + i % sources);
          (tls_once(ctx, src, relay.port()) ? done : failed)++;
        }
      });
    }
    std::this_thread::sleep_for(1s);
    const double cpu0 = cpu_seconds(relay.pid());
    const auto t0 = Clock::now();
    const auto d0 = done.load();
    auto echo = honest_echo(rt, relay.url("wss"), 8s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds(relay.pid()) - cpu0;
    const auto hs = done.load() - d0;
    stop = true;
    for (auto& t : flood) t.join();
    std::printf("tls: flood from %2d source(s): %.0f handshakes/s completed (%llu refused or failed), relay CPU "
                "%.0f %%; honest echo p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu; honest connect %.0f ms\n",
                sources, static_cast<double>(hs) / secs, static_cast<unsigned long long>(failed.load()),
                100.0 * cpu / secs, percentile(echo.rtt_ms, 0.5), percentile(echo.rtt_ms, 0.99),
                percentile(echo.rtt_ms, 1.0), echo.rtt_ms.size(), echo.connect_ms);
  }
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_attack_bench RELAY_BIN [rss|fresh|tls|all]\n");
    return 2;
  }
  relay_bin = argv[1];
  if (sodium_init() < 0) return 1;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const std::string what = argc > 2 ? argv[2] : "all";
  for (int i = 3; i < argc; ++i) extra_args.emplace_back(argv[i]);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("machine load %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  if (what == "rss" || what == "all") bench_rss();
  if (what == "fresh" || what == "all") bench_fresh();
  if (what == "tls" || what == "all") bench_tls();
  return 0;
}
