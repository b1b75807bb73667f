// QUIC throughput of the endpoint's full stream machinery, next to raw TCP (nc) and iperf3 UDP,
// and the same stream through a local relay next to the direct one.
//
//   zolva_bench_quic [--bytes N] [--no-netns] [--relay-rate BYTES] [--relay-bin PATH]
//                    [--flood-rate PACKETS-PER-SECOND]
//
// Each measurement runs its two sides as separate processes (this program in its "serve" and
// "send" roles, or nc, or iperf3), so the CPU seconds of each side are its own. The namespace
// run joins two namespaces with a 1500-MTU veth pair, as two hosts on one Ethernet would be.
// The relay run starts a zolva-relay --plain on 127.0.0.1 and gives both endpoints only that
// relay, with every direct datagram dropped, so the whole connection, handshake included, goes
// through it. The relay's per-client rate is off unless --relay-rate sets one (the relay's own
// default is 10M), so the figure is the relay path's own speed.
// The flood run repeats the loopback run while the driver sends the receiver disco-looking
// packets (the disco magic, a valid public key, random bytes) at --flood-rate (10,000 a second
// by default): anyone can send those, and the figure shows what they cost a transfer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>

#include "zolva/base/async.hpp"
#include "zolva/net/endpoint.hpp"
#include "../../libs/net/tests/support/raw_udp.hpp"

namespace asio = boost::asio;
using namespace zolva;
using namespace zolva::net;
using Clock = std::chrono::steady_clock;

namespace {

// One executable plays three roles: the driver, and the "serve" and "send" sides that the driver
// starts from its own binary. The server prints READY with its key and port, the driver hands both
// to the sender, and the sender answers with a RESULT line. These stdout lines are the protocol
// between the processes, so their format must stay in step with the sscanf patterns in quic(). The
// nc and iperf3 runs follow the same pattern of start, read and finish, and drive() gathers the
// rows into one table.
constexpr const char* kAlpn = "bench/1";

// User and system time together: 1.25 s of user and 2.5 s of system time give 3.75.
double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru);
}

// QUIC packet bytes the connection moved in one direction, over every path.
std::uint64_t packet_bytes(const Connection& c, bool sent) {
  std::uint64_t n = 0;
  for (const auto& p : c.paths()) n += sent ? p.bytes_sent : p.bytes_received;
  return n;
}

// Used by both sides, but each call makes a new key, so the sender has to be told the server's
// identity.
EndpointConfig bench_config() {
  EndpointConfig cfg(SecretKey::generate());
  cfg.alpns = {kAlpn};
  // The node's own settings.
  cfg.transport.max_idle_timeout = std::chrono::seconds(45);
  // Shorter than the idle timeout, so a quiet but living connection is not dropped.
  cfg.transport.keep_alive_interval = std::chrono::seconds(10);
  cfg.transport.max_concurrent_bidi_streams = 256;
  cfg.transport.send_window = 128ull * 1024 * 1024;
  // With a single stream, this window is the one that limits data in flight, being smaller than
  // the 128 MiB for the connection.
  cfg.transport.stream_receive_window = 32u * 1024 * 1024;
  cfg.transport.receive_window = 128u * 1024 * 1024;
  return cfg;
}

// Where the relay run's endpoints find the relay; absent for the direct runs.
struct RelaySetup {
  RelayUrl url;
  IpAddr stun;
};

// Only the relay: no direct datagram leaves or arrives.
void use_relay_only(EndpointConfig& cfg, const RelaySetup& relay) {
  cfg.relay.mode = RelayMode::custom;
  cfg.relay.urls = {relay.url};
  cfg.relay.stun_servers = {relay.stun};
  cfg.paths.drop_direct_for_tests = [](const IpAddr&) { return true; };
}

// "http://127.0.0.1:PORT/" and the STUN port, as the driver passes them to both roles.
std::optional<RelaySetup> parse_relay(const std::string& url, const std::string& stun_port) {
  auto u = RelayUrl::parse(url);
  if (!u) return std::nullopt;
  return RelaySetup{*u, IpAddr(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoul(stun_port)))};
}

// The relay client connects in the background; a peer is only reachable through the relay once
// its endpoint holds a connection there.
bool wait_for_home(const Endpoint& ep) {
  for (int i = 0; i < 400; ++i) {
    if (!ep.addr().relay_urls().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::cerr << "no connection to the relay\n";
  return false;
}

// Receives one stream to its end, answers with the byte count, then reports its CPU time.
int serve(const std::optional<RelaySetup>& relay) {
  base::Runtime rt(4, 1);
  auto cfg = bench_config();
  if (relay) use_relay_only(cfg, *relay);
  auto ep = Endpoint::bind(rt.executor(), std::move(cfg));
  if (!ep) {
    std::cerr << "bind: " << ep.error().chain() << "\n";
    return 1;
  }
  if (relay && !wait_for_home(*ep)) return 1;
  std::cout << "READY " << ep->id().to_hex() << " " << ep->port_v4() << std::endl;
  std::uint64_t arrived = 0;
  auto ok = base::block_on(rt, [&]() -> asio::awaitable<bool> {
    auto c = co_await ep->accept();
    if (!c) co_return false;
    auto s = co_await c->accept_bi();
    if (!s) co_return false;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await s->recv.read_some(buf);
      if (!n) {
        std::cerr << "read: " << n.error().chain() << "\n";
        co_return false;
      }
      if (*n == 0) break;
      total += *n;
    }
    arrived = packet_bytes(*c, false);
    std::array<std::uint8_t, 8> reply;
    std::memcpy(reply.data(), &total, 8);
    if (!co_await s->send.write(reply)) co_return false;
    if (!co_await s->send.finish()) co_return false;
    (void)co_await c->closed();
    co_return true;
  }());
  ep->close();
  base::block_on(rt, ep->wait_closed());
  std::cout << "CPU " << self_cpu() << " " << arrived << std::endl;
  return ok ? 0 : 1;
}

// Sends `bytes` on one stream and waits for the receiver's count. `addr` is the receiver's
// IP address and port; with `relay` given it is not used (the receiver is reached through it).
int send(const std::string& key_hex, const std::string& addr, std::uint64_t bytes,
         const std::optional<RelaySetup>& relay) {
  base::Runtime rt(4, 1);
  auto key = PublicKey::parse(key_hex);
  if (!key) {
    std::cerr << "bad target key\n";
    return 2;
  }
  EndpointAddr target(*key);
  auto cfg = bench_config();
  if (relay) {
    use_relay_only(cfg, *relay);
    target.add(relay->url);
  } else {
    auto ip = parse_ip(addr);
    if (!ip) {
      std::cerr << "bad target address\n";
      return 2;
    }
    target.add(*ip);
  }
  auto ep = Endpoint::bind(rt.executor(), std::move(cfg));
  if (!ep) return 1;
  if (relay && !wait_for_home(*ep)) return 1;
  std::optional<double> secs;
  std::size_t mtu = 0;
  std::uint64_t sent = 0;
  base::block_on(rt, [&]() -> asio::awaitable<void> {
    std::string alpn = kAlpn;
    auto c = co_await ep->connect(target, alpn);
    if (!c) {
      std::cerr << "connect: " << c.error().chain() << "\n";
      co_return;
    }
    auto s = co_await c->open_bi();
    if (!s) co_return;
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7);
    auto t0 = Clock::now();
    for (std::uint64_t left = bytes; left > 0;) {
      auto n = std::min<std::uint64_t>(left, buf.size());
      if (auto w = co_await s->send.write(std::span(buf).first(n)); !w) {
        std::cerr << "write: " << w.error().chain() << "\n";
        co_return;
      }
      left -= n;
    }
    if (!co_await s->send.finish()) co_return;
    std::array<std::uint8_t, 8> reply;
    if (!co_await s->recv.read_exact(reply)) co_return;
    std::uint64_t got;
    std::memcpy(&got, reply.data(), 8);
    if (got != bytes) {
      std::cerr << "receiver counted " << got << " bytes\n";
      co_return;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    mtu = c->stats().max_udp_payload;
    sent = packet_bytes(*c, true);
    c->close(0, "done");
  }());
  ep->close();
  base::block_on(rt, ep->wait_closed());
  if (!secs) return 1;
  std::cout << "RESULT " << *secs << " " << self_cpu() << " " << mtu << " " << sent << std::endl;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The driver

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Starts `argv` (through `prefix`, e.g. "ip netns exec NS") with its output on a pipe.
Child start(const std::vector<std::string>& prefix, const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only stdout is redirected, so error messages of the children still appear on the driver's
    // stderr.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<std::string> all = prefix;
    // With an empty prefix the program runs directly; otherwise the prefix becomes the command and
    // the program its arguments.
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 is the shell's code for a command not found.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and reading to the end of the output
  // would hang.
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

std::string read_line(FILE* f) {
  std::string line;
  // `c` is an int so that EOF stays distinct from the byte 0xFF. A child that ends without output
  // gives an empty line, which then fails the caller's sscanf.
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line += static_cast<char>(c);
  return line;
}

std::string read_all(FILE* f) {
  std::string s;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

// Waits for the child; returns its CPU seconds (children it waited for included).
double finish(Child& c, int* status = nullptr) {
  int st = 0;
  rusage ru{};
  // Blocks until the child exits, so output large enough to fill the pipe has to be read first.
  wait4(c.pid, &st, 0, &ru);
  if (c.out) fclose(c.out);
  c.out = nullptr;
  if (status) *status = st;
  return cpu_seconds(ru);
}

// Sends disco-looking packets to 127.0.0.1:`port` at `rate` a second until `stop`: the magic, one
// of a pool of valid public keys, and random bytes where the nonce and box would be. Returns how
// many went out.
std::uint64_t disco_flood(std::uint16_t port, unsigned rate, const std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto pkts = testing::disco_lookalikes(512);
  // In bursts every 5 ms, each burst as large as the time since the start asks for.
  std::uint64_t sent = 0;
  const auto t0 = Clock::now();
  while (!stop) {
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto due = static_cast<std::uint64_t>(secs * rate);
    for (; sent < due; ++sent) {
      const auto& p = pkts[sent % pkts.size()];
      (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return sent;
}

struct Row {
  std::string path, tool;
  double mbps = 0, send_cpu = 0, recv_cpu = 0;
  std::string note;
  std::optional<double> relay_cpu;
  // QUIC packet bytes the sender sent and the receiver got (loss shows as the difference).
  std::uint64_t packets_sent = 0, packets_arrived = 0;
};

// `relay_args`, when given, are the relay's URL and STUN port for both roles.
std::optional<Row> quic(const std::string& self, const std::vector<std::string>& srv_ns,
                        const std::vector<std::string>& cli_ns, const std::string& host,
                        std::uint64_t bytes, const std::vector<std::string>& relay_args = {},
                        unsigned flood_rate = 0) {
  std::vector<std::string> serve_argv{self, "serve"};
  serve_argv.insert(serve_argv.end(), relay_args.begin(), relay_args.end());
  auto srv = start(srv_ns, serve_argv);
  auto ready = read_line(srv.out);
  char key[80];
  unsigned port = 0;
  if (std::sscanf(ready.c_str(), "READY %64s %u", key, &port) != 2) {
    finish(srv);
    return std::nullopt;
  }
  std::vector<std::string> send_argv{self, "send", key, fmt::format("{}:{}", host, port), std::to_string(bytes)};
  send_argv.insert(send_argv.end(), relay_args.begin(), relay_args.end());
  std::atomic<bool> stop_flood{false};
  std::uint64_t flooded = 0;
  std::thread flood;
  if (flood_rate > 0)
    flood = std::thread([&] { flooded = disco_flood(static_cast<std::uint16_t>(port), flood_rate, stop_flood); });
  auto cli = start(cli_ns, send_argv);
  auto result = read_line(cli.out);
  double cli_cpu = finish(cli);
  stop_flood = true;
  if (flood.joinable()) flood.join();
  if (!result.starts_with("RESULT ")) {
    // The sender gave up (no connection, a stream error): the receiver would wait for ever.
    kill(srv.pid, SIGKILL);
    finish(srv);
    return std::nullopt;
  }
  auto cpu_line = read_line(srv.out);  // "CPU seconds arrived"
  double srv_cpu = finish(srv);
  double secs = 0, own = 0;
  std::size_t mtu = 0;
  unsigned long long sent = 0, arrived = 0;
  if (std::sscanf(result.c_str(), "RESULT %lf %lf %zu %llu", &secs, &own, &mtu, &sent) != 4) return std::nullopt;
  (void)std::sscanf(cpu_line.c_str(), "CPU %lf %llu", &own, &arrived);
  std::string note = fmt::format("path MTU {}", mtu);
  if (flood_rate > 0) note = fmt::format("{} disco packets sent, {:.0f}/s", flooded, static_cast<double>(flooded) / secs);
  return Row{"", flood_rate > 0 ? "zolva QUIC, disco flood" : "zolva QUIC, 1 stream",
             static_cast<double>(bytes) / secs / 1e6, cli_cpu, srv_cpu, note, std::nullopt, sent, arrived};
}

std::optional<Row> tcp(const std::vector<std::string>& srv_ns, const std::vector<std::string>& cli_ns,
                       const std::string& host, std::uint64_t bytes) {
  const std::string port = "45901";
  auto srv = start(srv_ns, {"sh", "-c", "exec nc -l " + port + " > /dev/null"});
  usleep(300 * 1000);  // let it listen
  auto t0 = Clock::now();
  auto cli = start(cli_ns, {"sh", "-c", fmt::format("head -c {} /dev/zero | nc -N {} {}", bytes, host, port)});
  int st = 0;
  double cli_cpu = finish(cli, &st);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double srv_cpu = finish(srv);
  if (st != 0) return std::nullopt;
  return Row{"", "raw TCP (nc)", static_cast<double>(bytes) / secs / 1e6, cli_cpu, srv_cpu, "", std::nullopt, 0, 0};
}

std::optional<Row> iperf_udp(const std::vector<std::string>& srv_ns,
                             const std::vector<std::string>& cli_ns, const std::string& host,
                             std::uint64_t bytes) {
  const std::string port = "45902";
  auto srv = start(srv_ns, {"iperf3", "-s", "-1", "-p", port});
  usleep(300 * 1000);
  auto cli = start(cli_ns, {"iperf3", "-c", host, "-p", port, "-u", "-b", "0", "-l", "1448", "-n",
                            std::to_string(bytes), "--json"});
  auto json = read_all(cli.out);
  double cli_cpu = finish(cli);
  read_all(srv.out);
  double srv_cpu = finish(srv);
  try {
    auto j = nlohmann::json::parse(json);
    const auto& sum = j.at("end").at("sum");
    double bps = sum.at("bits_per_second").get<double>();
    double lost = sum.value("lost_percent", 0.0);
    // What arrived, not what was sent.
    return Row{"", "iperf3 UDP (no GSO)", bps / 8 / 1e6 * (1 - lost / 100), cli_cpu, srv_cpu,
               fmt::format("{:.1f}% lost", lost), std::nullopt, 0, 0};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The QUIC run again through a zolva-relay process of its own on 127.0.0.1.
std::optional<Row> quic_via_relay(const std::string& self, const std::string& relay_bin,
                                  const std::string& rate, std::uint64_t bytes) {
  auto relay = start({}, {relay_bin, "--plain", "--listen", "127.0.0.1:0", "--stun-port", "0", "--rate", rate});
  if (relay.pid < 0) return std::nullopt;
  unsigned port = 0, stun_port = 0;
  for (std::string line; (port == 0 || stun_port == 0) && !(line = read_line(relay.out)).empty();) {
    if (auto at = line.find("listening on 127.0.0.1:"); at != std::string::npos)
      port = static_cast<unsigned>(std::stoul(line.substr(at + 23)));
    if (auto at = line.find("answering STUN on 127.0.0.1:"); at != std::string::npos)
      stun_port = static_cast<unsigned>(std::stoul(line.substr(at + 28)));
  }
  // Its log goes on while it runs; a full pipe would stall it.
  std::thread drain([out = relay.out] { read_all(out); });
  std::optional<Row> row;
  if (port != 0 && stun_port != 0) {
    row = quic(self, {}, {}, "127.0.0.1", bytes,
               {fmt::format("http://127.0.0.1:{}/", port), std::to_string(stun_port)});
  } else {
    std::cerr << "the relay did not start (" << relay_bin << ")\n";
  }
  kill(relay.pid, SIGTERM);
  drain.join();
  const double relay_cpu = finish(relay);
  if (!row) return std::nullopt;
  row->tool = "zolva QUIC via relay";
  row->relay_cpu = relay_cpu;
  row->note = fmt::format("path MTU {} on the relay", row->note.substr(row->note.rfind(' ') + 1));
  if (row->packets_sent > 0)
    row->note += fmt::format(", {:.1f}% of packet bytes arrived",
                             100.0 * static_cast<double>(row->packets_arrived) / static_cast<double>(row->packets_sent));
  return row;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

int drive(const std::string& self, std::uint64_t bytes, bool netns, const std::string& relay_bin,
          const std::string& relay_rate, unsigned flood_rate) {
  std::vector<Row> rows;
  auto measure = [&](const std::string& path, const std::vector<std::string>& srv_ns,
                     const std::vector<std::string>& cli_ns, const std::string& host) {
    double iperf = 0;
    for (int kind = 0; kind < 3; ++kind) {
      std::optional<Row> r = kind == 0   ? quic(self, srv_ns, cli_ns, host, bytes)
                             : kind == 1 ? tcp(srv_ns, cli_ns, host, bytes)
                                         : iperf_udp(srv_ns, cli_ns, host, bytes);
      if (!r) {
        std::cerr << path << ": measurement " << kind << " failed\n";
        continue;
      }
      r->path = path;
      if (kind == 2) iperf = r->mbps;
      rows.push_back(*r);
    }
    if (iperf > 0)
      for (auto& r : rows)
        if (r.path == path && r.tool.starts_with("zolva")) r.note += fmt::format(", {:.2f}x iperf3 UDP", r.mbps / iperf);
  };

  measure("loopback", {}, {}, "127.0.0.1");

  // The same transfer with a disco flood at the receiver, next to the undisturbed figure.
  if (auto r = quic(self, {}, {}, "127.0.0.1", bytes, {}, flood_rate)) {
    r->path = "loopback";
    for (const auto& d : rows)
      if (d.path == "loopback" && d.tool == "zolva QUIC, 1 stream")
        r->note += fmt::format(", {:.2f}x undisturbed", r->mbps / d.mbps);
    rows.push_back(*r);
  } else {
    std::cerr << "loopback: disco flood measurement failed\n";
  }

  if (auto r = quic_via_relay(self, relay_bin, relay_rate, bytes)) {
    r->path = "loopback";
    for (const auto& d : rows)
      if (d.path == "loopback" && d.tool == "zolva QUIC, 1 stream")
        r->note += fmt::format(", {:.2f}x direct", r->mbps / d.mbps);
    if (relay_rate != "0") r->note += ", relay rate " + relay_rate;
    rows.push_back(*r);
  } else {
    std::cerr << "loopback: relay measurement failed\n";
  }

  if (netns) {
    std::string a = fmt::format("zqb{}a", getpid()), b = fmt::format("zqb{}b", getpid());
    bool up = geteuid() == 0 && sh("ip netns add " + a) && sh("ip netns add " + b) &&
              sh("ip -n " + a + " link add veth0 type veth peer name veth0 netns " + b) &&
              sh("ip -n " + a + " link set lo up") && sh("ip -n " + b + " link set lo up") &&
              sh("ip -n " + a + " link set veth0 mtu 1500 up") && sh("ip -n " + b + " link set veth0 mtu 1500 up") &&
              sh("ip -n " + a + " addr add 10.233.0.1/24 dev veth0") &&
              sh("ip -n " + b + " addr add 10.233.0.2/24 dev veth0");
    if (up) {
      measure("veth, MTU 1500", {"ip", "netns", "exec", b}, {"ip", "netns", "exec", a}, "10.233.0.2");
    } else {
      std::cerr << "network namespaces unavailable; veth run skipped\n";
    }
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }

  std::cout << fmt::format("\n{} MiB on one stream; MB = 10^6 bytes; CPU = seconds of both processes of a side,"
                           " and of the relay process\n\n",
                           bytes >> 20);
  std::cout << fmt::format("{:<16} {:<22} {:>9} {:>10} {:>10} {:>10}  {}\n", "path", "transfer", "MB/s",
                           "CPU send", "CPU recv", "CPU relay", "note");
  for (const auto& r : rows)
    std::cout << fmt::format("{:<16} {:<22} {:>9.1f} {:>10.2f} {:>10.2f} {:>10}  {}\n", r.path, r.tool, r.mbps,
                             r.send_cpu, r.recv_cpu, r.relay_cpu ? fmt::format("{:.2f}", *r.relay_cpu) : "-",
                             r.note);
  return rows.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The roles: "serve [RELAY-URL STUN-PORT]" and "send KEY ADDR BYTES [RELAY-URL STUN-PORT]".
  if (!args.empty() && args[0] == "serve") {
    std::optional<RelaySetup> relay;
    if (args.size() == 3 && !(relay = parse_relay(args[1], args[2]))) return 2;
    return serve(relay);
  }
  if ((args.size() == 4 || args.size() == 6) && args[0] == "send") {
    std::optional<RelaySetup> relay;
    if (args.size() == 6 && !(relay = parse_relay(args[4], args[5]))) return 2;
    return send(args[1], args[2], std::stoull(args[3]), relay);
  }
  std::uint64_t bytes = 1ull << 30;
  bool netns = true;
  std::string relay_bin = ZOLVA_RELAY_BIN, relay_rate = "0";
  unsigned flood_rate = 10'000;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bytes" && i + 1 < args.size()) bytes = std::stoull(args[++i]);
    else if (args[i] == "--no-netns") netns = false;
    else if (args[i] == "--relay-rate" && i + 1 < args.size()) relay_rate = args[++i];
    else if (args[i] == "--relay-bin" && i + 1 < args.size()) relay_bin = args[++i];
    else if (args[i] == "--flood-rate" && i + 1 < args.size()) flood_rate = static_cast<unsigned>(std::stoul(args[++i]));
  }
  char self[4096];
  auto n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  return drive(self, bytes, netns, relay_bin, relay_rate, flood_rate);
}
