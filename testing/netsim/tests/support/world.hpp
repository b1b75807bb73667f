// What the NAT tests run on a netsim World: a zolva-relay process on a public host, run times
// whose threads live in a host's namespace, bare endpoints and whole nodes placed on hosts, a
// checked byte stream between two connections, and large pseudo-random files with their hashes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zolva/base/async.hpp"
#include "zolva/blake3/blake3.hpp"
#include "zolva/core/node.hpp"
#include "zolva/core/util.hpp"
#include "zolva/net/endpoint.hpp"
#include "zolva/netsim/netsim.hpp"

#include "../../../../apps/relay/tests/support/relay_process.hpp"

extern char** environ;

namespace zolva::nat_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace base::awaitable_operators;

// A zolva-relay on a public host: plain HTTP on the host's address, STUN on that address's
// port 3478 (where nodes look for it by default). Killed, if still running, when it goes.
class RelayServer {
 public:
  // Spawned from a thread inside the host's namespace, the relay lives there.
  explicit RelayServer(netsim::Host& host)
      : proc_({"--plain", "--listen", host.v4.to_string() + ":0", "--stun-port", "3478"}, "zolva_relay=info",
              [&host](const std::function<int()>& spawn) { return host.run_in(spawn); }) {}

  net::RelayUrl url() const { return *net::RelayUrl::parse(proc_.url("http")); }

  // Sends `sig` and waits for the process to end (SIGKILL after 10 s); true when it exited on
  // its own with status 0.
  bool stop(int sig) { return proc_.signal_and_wait(sig) == 0; }

  std::string output() const { return proc_.output(); }

 private:
  relay_test::RelayProcess proc_;
};

// A run time whose threads were started inside the host's namespace, so that what its tasks
// connect to later (relays) is reached from the host and not from the test's own namespace.
inline std::unique_ptr<base::Runtime> runtime_on(netsim::Host& host) {
  return host.run_in([] { return std::make_unique<base::Runtime>(4, 2); });
}

// Stops a run time whose endpoint has closed, and keeps its memory until the process ends: a
// precaution kept from when an endpoint's thread let go of a caller's executor only after
// posting the completion, so that freeing the pool right away could crash; in a test process
// the kept pools cost nothing.
inline void retire(std::unique_ptr<base::Runtime> rt) {
  if (!rt) return;
  rt->stop();
  rt->join();
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<base::Runtime>>();  // never freed, on purpose
  std::lock_guard lock(mu);
  kept->push_back(std::move(rt));
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> t) {
  co_return co_await std::move(t);
}

// Runs a task to its end from the test's thread.
template <class T>
T block(base::Runtime& rt, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    base::block_on(rt.executor(), std::move(task));
  } else {
    return std::move(*base::block_on(rt.executor(), as_optional(std::move(task))));
  }
}

// Waits until `ready` holds, polling; false when it did not within `limit`.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Disco timings short enough for a test, with room for a loaded machine: several pings per
// trust window.
inline net::EndpointConfig endpoint_config_for(const net::RelayUrl& relay) {
  net::EndpointConfig c(net::SecretKey::generate());
  c.alpns = {"test/1"};
  c.transport.max_idle_timeout = 15s;
  c.transport.handshake_timeout = 10s;
  c.relay.mode = net::RelayMode::custom;
  c.relay.urls = {relay};
  c.relay.ping_interval = 200ms;
  c.paths.trust_window = 1500ms;
  c.paths.ping_interval = 300ms;
  c.paths.call_me_maybe_interval = 500ms;
  return c;
}

// A bare endpoint bound on a host, with its own run time there.
class HostEndpoint {
 public:
  HostEndpoint(netsim::Host& host, net::EndpointConfig cfg) : rt(runtime_on(host)) {
    auto ep = host.run_in([&] { return net::Endpoint::bind(rt->executor(), std::move(cfg)); });
    if (!ep) throw std::runtime_error("bind: " + ep.error().chain());
    endpoint.emplace(std::move(*ep));
  }
  ~HostEndpoint() {
    endpoint->close();
    block(*rt, endpoint->wait_closed());
    endpoint.reset();
    retire(std::move(rt));
  }
  HostEndpoint(const HostEndpoint&) = delete;
  HostEndpoint& operator=(const HostEndpoint&) = delete;

  bool has_home_relay() const { return !endpoint->addr().relay_urls().empty(); }

  std::unique_ptr<base::Runtime> rt;
  std::optional<net::Endpoint> endpoint;
};

inline bool is_relay(const net::PathInfo& p) { return std::holds_alternative<net::RelayUrl>(p.remote); }

inline std::optional<net::PathInfo> selected_path(const net::Connection& c) {
  for (const auto& p : c.paths())
    if (p.selected) return p;
  return std::nullopt;
}

inline bool on_direct(const net::Connection& c) {
  auto p = selected_path(c);
  return p && !is_relay(*p);
}

inline bool on_relay(const net::Connection& c) {
  auto p = selected_path(c);
  return p && is_relay(*p);
}

inline std::uint64_t relay_bytes_received(const net::Connection& c) {
  std::uint64_t n = 0;
  for (const auto& p : c.paths())
    if (is_relay(p)) n += p.bytes_received;
  return n;
}

// Connects `client` to `server` at `target` and accepts on the server; throws on failure.
inline std::pair<net::Connection, net::Connection> connect_pair(HostEndpoint& client, HostEndpoint& server,
                                                              net::EndpointAddr target) {
  auto task = [&]() -> asio::awaitable<std::pair<net::Connection, net::Connection>> {
    auto [c, s] = co_await (client.endpoint->connect(target, "test/1") && server.endpoint->accept());
    if (!c) throw std::runtime_error("connect: " + c.error().chain());
    if (!s) throw std::runtime_error("accept: " + s.error().chain());
    co_return std::pair<net::Connection, net::Connection>{std::move(*c), std::move(*s)};
  };
  return block(*client.rt, task());
}

// The byte at `off` of the endless test stream.
inline std::uint8_t stream_byte(std::uint64_t off) {
  return static_cast<std::uint8_t>(((off ^ (off >> 13)) * 2654435761u) >> 24);
}

// One stream from `from` to `to` that runs phase by phase: each phase writes until its
// condition holds (checked between writes), and after the last one the stream is finished and
// every byte is checked on the other side. Errors of either side are kept, never thrown.
class CheckedStream {
 public:
  CheckedStream(net::Connection& from, net::Connection& to, base::Runtime& rt) : from_(from), to_(to), rt_(rt) {}
  // A test that stopped half-way still ends the tasks before the connections go.
  ~CheckedStream() {
    if (started_ && !finished_) (void)finish();
  }
  CheckedStream(const CheckedStream&) = delete;
  CheckedStream& operator=(const CheckedStream&) = delete;

  // Streams until `until` holds (or `limit` passes); false when it did not come.
  bool phase(const std::function<bool()>& until, std::chrono::milliseconds limit = 60s) {
    ensure_started();
    const bool ok = eventually([&] { return until() || failed(); }, limit) && !failed();
    return ok && until();
  }

  // Ends the stream and waits for the reader to see all of it; the first error, or "".
  std::string finish() {
    ensure_started();
    stop_ = true;
    if (!finished_) block(rt_, done_->receive());
    finished_ = true;
    std::lock_guard lock(mu_);
    if (error_.empty() && received_ != written_)
      error_ = fmt::format("{} bytes written, {} received", written_.load(), received_.load());
    return error_;
  }

  std::uint64_t received() const { return received_; }

 private:
  bool failed() const {
    std::lock_guard lock(mu_);
    return !error_.empty();
  }
  void fail(std::string e) {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = std::move(e);
  }

  void ensure_started() {
    if (started_) return;
    started_ = true;
    auto [tx, rx] = base::make_oneshot<bool>();
    done_.emplace(std::move(rx));
    asio::co_spawn(rt_.executor(), run(std::move(tx)), asio::detached);
  }

  asio::awaitable<void> run(base::OneShotSender<bool> tx) {
    auto w = writer();
    auto r = reader();
    co_await (std::move(w) && std::move(r));
    tx.send(true);
  }

  asio::awaitable<void> writer() {
    auto bi = co_await from_.open_bi();
    if (!bi) {
      fail("open: " + bi.error().chain());
      co_return;
    }
    std::vector<std::uint8_t> buf(32 * 1024);
    std::uint64_t off = 0;
    while (!stop_) {
      for (auto& b : buf) b = stream_byte(off++);
      auto w = co_await bi->send.write(buf);
      if (!w) {
        fail("write: " + w.error().chain());
        co_return;
      }
      written_ = off;
      co_await base::sleep(2ms);  // a steady flow, not a flood through the relay
    }
    auto f = co_await bi->send.finish();
    if (!f) fail("finish: " + f.error().chain());
  }

  asio::awaitable<void> reader() {
    auto bi = co_await to_.accept_bi();
    if (!bi) {
      fail("accept: " + bi.error().chain());
      co_return;
    }
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t at = 0;
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n) {
        fail("read: " + n.error().chain());
        co_return;
      }
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n; ++i)
        if (buf[i] != stream_byte(at + i)) {
          fail(fmt::format("byte {} differs", at + i));
          co_return;
        }
      at += *n;
      received_ = at;
    }
  }

  net::Connection& from_;
  net::Connection& to_;
  base::Runtime& rt_;
  bool started_ = false;
  bool finished_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> received_{0};
  std::optional<base::OneShotReceiver<bool>> done_;
  mutable std::mutex mu_;
  std::string error_;
};

// Accepts every offer into one folder.
class AcceptInto final : public core::Authorizer {
 public:
  explicit AcceptInto(fs::path dir) : dir_(std::move(dir)) {}
  asio::awaitable<core::Decision> authorize(core::PeerKey, core::OfferSummary) override {
    co_return core::Decision::Accept{dir_};
  }

 private:
  fs::path dir_;
};

// A whole node on a host: its own run time there, the relays given, offers accepted into
// `inbox`. Events are not read (the channel is big enough for a test's few that must wait).
class HostNode {
 public:
  HostNode(netsim::Host& host, std::vector<net::RelayUrl> relays, fs::path inbox) : rt(runtime_on(host)) {
    auto [tx, rx] = base::make_channel<core::Event>(4096);
    events_.emplace(std::move(rx));
    core::NodeConfig cfg(net::SecretKey::generate());
    if (relays.empty()) {
      cfg.relay = core::RelayChoice::Disabled{};
    } else {
      cfg.relay = core::RelayChoice::Custom{std::move(relays)};
    }
    cfg.local_discovery = false;
    cfg.idle_timeout = 15s;
    cfg.keep_alive = 2s;
    cfg.timings.path_period = 50ms;
    cfg.timings.progress_period = 100ms;
    cfg.timings.close_grace = 1s;
    auto n = host.run_in([&] { return core::Node::start(*rt, cfg, std::make_shared<AcceptInto>(inbox), tx); });
    if (!n) throw std::runtime_error("node: " + n.error().chain());
    node.emplace(std::move(*n));
  }
  ~HostNode() {
    for (const auto& t : node->transfers())
      if (auto id = core::parse_hex16(t.id)) node->cancel(*id);
    net::Endpoint ep = node->endpoint();
    ep.close();
    block(*rt, ep.wait_closed());
    std::this_thread::sleep_for(50ms);  // let the sessions see the closed endpoint and end
    node.reset();
    events_.reset();
    retire(std::move(rt));
  }
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;

  bool has_home_relay() const { return !node->addr().relay_urls().empty(); }

  // The newest transfer's snapshot, if any.
  std::optional<core::TransferSnapshot> transfer() const {
    auto all = node->transfers();
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  std::unique_ptr<base::Runtime> rt;
  std::optional<core::Node> node;

 private:
  std::optional<base::Receiver<core::Event>> events_;
};

// Writes `size` pseudo-random bytes (every block written, so nothing is sparse).
inline void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(128 * 1024);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const auto n = std::min<std::uint64_t>(size - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out.flush()) throw std::runtime_error("writing " + path.string());
}

inline std::optional<blake3::Digest> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  blake3::Hasher h;
  std::vector<std::uint8_t> buf(1 << 20);
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

// A folder of its own under the system's temporary folder, removed when it goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "zolva-nat-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace zolva::nat_test
