// A node on the command line, for end-to-end tests that run sender and receiver as separate
// processes (and kill them). Prints one JSON line per event on standard output and takes
// commands on standard input, one per line, fields separated by tabs:
//
//   send <peer key hex> <port> <path>...   send paths to the peer at 127.0.0.1:<port> (or at
//                                          <ip>:<port> when the second field holds one, or by
//                                          its key alone when it is "-")
//   accept <folder> | reject <reason>      answer the oldest offer waiting (policy "wait")
//   cancel <transfer id hex> | wake <peer key hex> | transfers | memory | quit
//
// Options: --data DIR (identity.key lives there), --port N, --relay disabled|default|URL[,URL],
// --policy accept:DIR | reject:REASON | wait, --scale F (multiplies every session wait),
// --idle-ms N (QUIC idle time-out), --workers N, --local-discovery on|off (default off).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/log.hpp"
#include "zolva/core/identity.hpp"
#include "zolva/core/node.hpp"
#include "zolva/core/util.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zolva;
using core::Decision;
using core::RejectReason;

// Held for a whole line, because the main loop, the event pump and the authorizer all print and
// may do so at the same time.
std::mutex out_mutex;

// Flushes after each line: standard output is a pipe under test and would otherwise hold events
// back while a test waits for them.
void print(const nlohmann::ordered_json& j) {
  std::lock_guard lock(out_mutex);
  std::string line = core::to_json_string(j);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "zolva_e2e_node: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(2);
}

// Text outside the known names is kept as the reason itself: "busy" gives Busy, "later" gives
// Other with "later".
RejectReason reason_of(const std::string& text) {
  if (text == "not_authorized") return RejectReason::NotAuthorized{};
  if (text == "quota_exceeded") return RejectReason::QuotaExceeded{};
  if (text == "too_large") return RejectReason::TooLarge{};
  if (text == "declined") return RejectReason::Declined{};
  if (text == "busy") return RejectReason::Busy{};
  return RejectReason::Other{text};
}

// Empty fields inside a line are kept, but a tab at the end adds none: "accept" followed by a tab
// is one field, and an empty line gives no fields at all.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

// Answers offers by the policy string. With accept: or reject: the answer is fixed; any other
// policy waits for a decision that the main loop queues through decide().
class CliAuthorizer final : public core::Authorizer {
 public:
  CliAuthorizer(std::string policy) : policy_(std::move(policy)) {
    auto [tx, rx] = base::make_channel<Decision>(64);
    tx_ = std::move(tx);
    rx_ = std::make_shared<base::Receiver<Decision>>(std::move(rx));
  }
  // try_send does not wait, so the command loop goes on. A decision given before any offer stays
  // queued and answers the next one that waits.
  void decide(Decision d) { tx_.try_send(std::move(d)); }

  asio::awaitable<Decision> authorize(core::PeerKey peer, core::OfferSummary s) override {
    nlohmann::ordered_json j;
    j["type"] = "authorize";
    j["id"] = core::id_str(s.id);
    j["peer"] = core::peer_str(peer);
    j["root_name"] = s.root_name;
    print(j);
    if (policy_.starts_with("accept:")) co_return Decision::Accept{fs::path(policy_.substr(7))};
    if (policy_.starts_with("reject:")) co_return Decision::Reject{reason_of(policy_.substr(7))};
    // The copy lives in the coroutine's frame and keeps the receiver alive during the wait, even
    // if the authorizer goes first.
    auto rx = rx_;
    auto d = co_await rx->receive();
    if (!d) co_return Decision::Reject{RejectReason::Other{"no decision"}};
    co_return std::move(*d);
  }

 private:
  std::string policy_;
  base::Sender<Decision> tx_;
  std::shared_ptr<base::Receiver<Decision>> rx_;
};

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number is padded and followed by its unit: for "VmHWM:  5120 kB" stol skips the blanks,
    // stops at the unit and gives 5120. The -1 below stands for a missing line.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Takes the receiver by value, as the coroutine runs detached and its frame has to own it. Ends
// when the channel closes.
asio::awaitable<void> pump(base::Receiver<core::Event> rx) {
  for (;;) {
    auto ev = co_await rx.receive();
    if (!ev) co_return;
    print(nlohmann::ordered_json(*ev));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::string relay = "disabled";
  std::string policy = "wait";
  std::optional<std::uint16_t> port;
  double scale = 1.0;
  std::optional<long> idle_ms;
  std::size_t workers = 4;
  bool local_discovery = false;
  // Options are read as pairs of name and value, so switches take a value too: --local-discovery
  // is on only for "on".
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string val = argv[i + 1];
    if (opt == "--data") data = val;
    else if (opt == "--relay") relay = val;
    else if (opt == "--policy") policy = val;
    else if (opt == "--port") port = static_cast<std::uint16_t>(std::stoi(val));
    else if (opt == "--scale") scale = std::stod(val);
    else if (opt == "--idle-ms") idle_ms = std::stol(val);
    else if (opt == "--workers") workers = std::stoul(val);
    else if (opt == "--local-discovery") local_discovery = val == "on";
    else die("unknown option " + opt);
  }
  if (data.empty()) die("--data is required");
  if (auto f = base::log::Filter::parse(std::getenv("ZOLVA_LOG") ? std::getenv("ZOLVA_LOG") : "warn")) {
    base::log::set_filter(*f);
  }

  auto identity = core::Identity::load_or_create(data);
  if (!identity) die(identity.error().chain());
  core::NodeConfig cfg(net::SecretKey::from_bytes(identity->secret_key));
  if (relay == "disabled") {
    cfg.relay = core::RelayChoice::Disabled{};
  } else if (relay == "default") {
    cfg.relay = core::RelayChoice::Default{};
  } else {
    core::RelayChoice::Custom custom;
    std::istringstream in(relay);
    std::string url;
    while (std::getline(in, url, ',')) {
      auto u = net::RelayUrl::parse(url);
      if (!u) die("bad relay URL " + url);
      custom.urls.push_back(*u);
    }
    cfg.relay = custom;
  }
  cfg.local_discovery = local_discovery;
  cfg.bind_port = port;
  cfg.send_workers = workers;
  if (idle_ms) {
    cfg.idle_timeout = std::chrono::milliseconds(*idle_ms);
    // A quarter of the idle time, so that several keep-alives fit in before the connection times
    // out: 2000 ms gives 500. The floor of 1 keeps very short times, such as 3 ms, from coming to
    // 0.
    cfg.keep_alive = std::chrono::milliseconds(std::max<long>(*idle_ms / 4, 1));
  }
  cfg.timings = cfg.timings.scaled(scale);

  static base::Runtime rt;
  auto [tx, rx] = base::make_channel<core::Event>(512);
  auto auth = std::make_shared<CliAuthorizer>(policy);
  auto node = core::Node::start(rt, cfg, auth, tx);
  if (!node) die(node.error().chain());
  asio::co_spawn(rt.executor(), pump(std::move(rx)), asio::detached);

  {
    nlohmann::ordered_json j;
    j["type"] = "ready";
    j["id"] = node->endpoint().id().to_hex();
    j["port"] = node->endpoint().port_v4();
    print(j);
  }

  std::string line;
  // End of input ends the loop as quit does, so a test that closes the pipe also ends the node.
  while (std::getline(std::cin, line)) {
    auto f = split_tabs(line);
    if (f.empty()) continue;
    if (f[0] == "quit") break;
    if (f[0] == "send" && f.size() >= 4) {
      auto key = net::PublicKey::parse(f[1]);
      if (!key) die("bad key " + f[1]);
      net::EndpointAddr target(*key);
      if (f[2] == "-") {
        // the key alone: the node has to find the peer's addresses itself
      } else if (f[2].find(':') != std::string::npos) {
        auto ip = net::parse_ip(f[2]);
        if (!ip) die("bad address " + f[2]);
        target.add(*ip);
      } else {
        target.add(net::IpAddr(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(f[2]))));
      }
      std::vector<fs::path> paths(f.begin() + 3, f.end());
      // Blocks the command loop until send returns, so later commands wait. A failure here is
      // reported as an event and the node goes on, while a malformed key or address ends the
      // process.
      auto id = base::block_on(rt, node->send(target, paths));
      nlohmann::ordered_json j;
      if (id) {
        j["type"] = "sent";
        j["id"] = core::id_str(*id);
      } else {
        j["type"] = "send_error";
        j["message"] = id.error().message();
      }
      print(j);
    } else if (f[0] == "accept" && f.size() == 2) {
      auth->decide(Decision::Accept{fs::path(f[1])});
    } else if (f[0] == "reject" && f.size() == 2) {
      auth->decide(Decision::Reject{reason_of(f[1])});
    } else if (f[0] == "cancel" && f.size() == 2) {
      auto id = core::parse_hex16(f[1]);
      nlohmann::ordered_json j;
      j["type"] = "cancelled";
      // The && keeps a malformed id from being dereferenced; it reports found as false, like an id
      // for which cancel() returns false.
      j["found"] = id && node->cancel(*id);
      print(j);
    } else if (f[0] == "wake" && f.size() == 2) {
      nlohmann::ordered_json j;
      j["type"] = "woken";
      j["count"] = node->wake_peer_hex(f[1]);
      print(j);
    } else if (f[0] == "memory") {
      // Peak resident memory of this process, for the benchmarks.
      nlohmann::ordered_json j;
      j["type"] = "memory";
      j["peak_kib"] = peak_kib();
      print(j);
    } else if (f[0] == "transfers") {
      nlohmann::ordered_json j;
      j["type"] = "transfers";
      j["list"] = nlohmann::ordered_json::array();
      for (const auto& s : node->transfers()) j["list"].push_back(nlohmann::ordered_json(s));
      print(j);
    } else {
      // Known commands with the wrong number of fields land here too, such as send without a path
      // or cancel alone.
      die("unknown command: " + line);
    }
  }
  // _exit skips the flush of stdio, hence the one here. It also skips destructors, including the
  // static runtime's, so tasks still running are dropped at quit, not finished.
  std::fflush(stdout);
  _exit(0);
}
