// QUIC throughput of the endpoint's full stream machinery, next to raw TCP (nc) and iperf3 UDP.
//
//   zolva_bench_quic [--bytes N] [--no-netns]     runs every measurement and prints the table
//
// Each measurement runs its two sides as separate processes (this program in its "serve" and
// "send" roles, or nc, or iperf3), so the CPU seconds of each side are its own. The namespace
// run joins two namespaces with a 1500-MTU veth pair, as two hosts on one Ethernet would be.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "zolva/base/async.hpp"
#include "zolva/net/endpoint.hpp"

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

// Receives one stream to its end, answers with the byte count, then reports its CPU time.
int serve() {
  base::Runtime rt(4, 1);
  auto ep = Endpoint::bind(rt.executor(), bench_config());
  if (!ep) {
    std::cerr << "bind: " << ep.error().chain() << "\n";
    return 1;
  }
  // endl flushes, which matters because stdout is a pipe here: the driver blocks until this line
  // arrives.
  std::cout << "READY " << ep->id().to_hex() << " " << ep->port_v4() << std::endl;
  // The coroutine reaches its captures through the lambda object. That temporary lives until the
  // whole statement ends, so block_on must finish within the same statement.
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
      // Zero bytes mean that the sender finished the stream.
      if (*n == 0) break;
      total += *n;
    }
    std::array<std::uint8_t, 8> reply;
    // The count travels in the machine's own byte order, and send() copies it back the same way;
    // both sides run on one machine.
    std::memcpy(reply.data(), &total, 8);
    if (!co_await s->send.write(reply)) co_return false;
    // After this, the server waits for the sender to close, since leaving earlier could cut off
    // the reply on its way.
    if (!co_await s->send.finish()) co_return false;
    (void)co_await c->closed();
    co_return true;
  }());
  ep->close();
  base::block_on(rt, ep->wait_closed());
  std::cout << "CPU " << self_cpu() << std::endl;
  return ok ? 0 : 1;
}

// Sends `bytes` on one stream and waits for the receiver's count.
int send(const std::string& key_hex, const std::string& addr, std::uint64_t bytes) {
  base::Runtime rt(4, 1);
  auto key = PublicKey::parse(key_hex);
  auto ip = parse_ip(addr);
  if (!key || !ip) {
    std::cerr << "bad target\n";
    return 2;
  }
  auto ep = Endpoint::bind(rt.executor(), bench_config());
  if (!ep) return 1;
  EndpointAddr target(*key);
  target.add(*ip);
  // Set as the last result of a complete, confirmed transfer. Each early co_return leaves it
  // empty, and that alone makes the process exit with 1.
  std::optional<double> secs;
  std::size_t mtu = 0;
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
    // The content is just a repeating pattern (index 37 gives 259, stored as 3); the receiver
    // counts bytes and does not compare them.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 7);
    // Starts after the connection and stream are open, so the handshake is not part of the
    // throughput.
    auto t0 = Clock::now();
    for (std::uint64_t left = bytes; left > 0;) {
      // The last piece may be short: 300000 bytes go out as 262144 and then 37856.
      auto n = std::min<std::uint64_t>(left, buf.size());
      if (auto w = co_await s->send.write(std::span(buf).first(n)); !w) {
        std::cerr << "write: " << w.error().chain() << "\n";
        co_return;
      }
      left -= n;
    }
    if (!co_await s->send.finish()) co_return;
    std::array<std::uint8_t, 8> reply;
    // Waiting for the count makes the time cover delivery to the receiver, not just the handing
    // over of data to local buffers.
    if (!co_await s->recv.read_exact(reply)) co_return;
    std::uint64_t got;
    std::memcpy(&got, reply.data(), 8);
    if (got != bytes) {
      std::cerr << "receiver counted " << got << " bytes\n";
      co_return;
    }
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    mtu = c->stats().max_udp_payload;
    c->close(0, "done");
  }());
  ep->close();
  base::block_on(rt, ep->wait_closed());
  if (!secs) return 1;
  std::cout << "RESULT " << *secs << " " << self_cpu() << " " << mtu << std::endl;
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

struct Row {
  std::string path, tool;
  double mbps = 0, send_cpu = 0, recv_cpu = 0;
  std::string note;
};

std::optional<Row> quic(const std::string& self, const std::vector<std::string>& srv_ns,
                        const std::vector<std::string>& cli_ns, const std::string& host,
                        std::uint64_t bytes) {
  auto srv = start(srv_ns, {self, "serve"});
  auto ready = read_line(srv.out);
  char key[80];
  unsigned port = 0;
  // %64s stores at most 64 characters and a terminating zero, which fits the 80 bytes of `key`.
  if (std::sscanf(ready.c_str(), "READY %64s %u", key, &port) != 2) {
    finish(srv);
    return std::nullopt;
  }
  auto cli = start(cli_ns, {self, "send", key, fmt::format("{}:{}", host, port), std::to_string(bytes)});
  auto result = read_line(cli.out);
  double cli_cpu = finish(cli);
  read_line(srv.out);  // "CPU ..."
  double srv_cpu = finish(srv);
  double secs = 0, own = 0;
  std::size_t mtu = 0;
  // The sender's own CPU figure is parsed just to get at the MTU behind it; the table uses the
  // value from wait4, which covers the whole life of the process.
  if (std::sscanf(result.c_str(), "RESULT %lf %lf %zu", &secs, &own, &mtu) != 3) return std::nullopt;
  // 1073741824 bytes in 2 s come out as 536.9 MB/s. The path stays empty until measure() fills it
  // in.
  return Row{"", "zolva QUIC, 1 stream", static_cast<double>(bytes) / secs / 1e6, cli_cpu, srv_cpu,
             fmt::format("path MTU {}", mtu)};
}

std::optional<Row> tcp(const std::vector<std::string>& srv_ns, const std::vector<std::string>& cli_ns,
                       const std::string& host, std::uint64_t bytes) {
  const std::string port = "45901";
  // exec puts nc in the place of the shell, so the process waited for is nc itself.
  auto srv = start(srv_ns, {"sh", "-c", "exec nc -l " + port + " > /dev/null"});
  usleep(300 * 1000);  // let it listen
  auto t0 = Clock::now();
  // The shell waits for head and nc, so its CPU time includes both, and its status is that of nc,
  // the last in the pipe. -N closes the sending side at the end of input, which lets the listener
  // finish.
  auto cli = start(cli_ns, {"sh", "-c", fmt::format("head -c {} /dev/zero | nc -N {} {}", bytes, host, port)});
  int st = 0;
  double cli_cpu = finish(cli, &st);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double srv_cpu = finish(srv);
  if (st != 0) return std::nullopt;
  return Row{"", "raw TCP (nc)", static_cast<double>(bytes) / secs / 1e6, cli_cpu, srv_cpu, ""};
}

std::optional<Row> iperf_udp(const std::vector<std::string>& srv_ns,
                             const std::vector<std::string>& cli_ns, const std::string& host,
                             std::uint64_t bytes) {
  const std::string port = "45902";
  // -1 makes the server exit after one client; otherwise finish(srv) would wait forever.
  auto srv = start(srv_ns, {"iperf3", "-s", "-1", "-p", port});
  usleep(300 * 1000);
  // "-b 0" lifts the rate limit. A payload of 1448 bytes plus 8 for UDP and 20 for IPv4 makes
  // 1476, so a packet fits the 1500-byte MTU unfragmented.
  auto cli = start(cli_ns, {"iperf3", "-c", host, "-p", port, "-u", "-b", "0", "-l", "1448", "-n",
                            std::to_string(bytes), "--json"});
  // The JSON report can exceed what a pipe holds, so it is read before the wait for the exit.
  auto json = read_all(cli.out);
  double cli_cpu = finish(cli);
  read_all(srv.out);
  double srv_cpu = finish(srv);
  // Missing tools and failed runs end up here as well: empty output does not parse, and an error
  // report without the expected fields throws in at().
  try {
    auto j = nlohmann::json::parse(json);
    const auto& sum = j.at("end").at("sum");
    // Bits per second become MB/s and are then cut by the loss: 8e9 with 10% lost gives 1000 * 0.9
    // = 900.
    double bps = sum.at("bits_per_second").get<double>();
    double lost = sum.value("lost_percent", 0.0);
    // What arrived, not what was sent.
    return Row{"", "iperf3 UDP (no GSO)", bps / 8 / 1e6 * (1 - lost / 100), cli_cpu, srv_cpu,
               fmt::format("{:.1f}% lost", lost)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

int drive(const std::string& self, std::uint64_t bytes, bool netns) {
  std::vector<Row> rows;
  auto measure = [&](const std::string& path, const std::vector<std::string>& srv_ns,
                     const std::vector<std::string>& cli_ns, const std::string& host) {
    // Stays 0 if the iperf3 run fails, and then no ratio is added to the notes.
    double iperf = 0;
    for (int kind = 0; kind < 3; ++kind) {
      // iperf3 comes last, so the QUIC row already exists when its ratio is known; that is why the
      // note is added in a second pass over the rows.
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

  if (netns) {
    // The pid in the names keeps two benchmark runs at the same time from sharing namespaces.
    std::string a = fmt::format("zqb{}a", getpid()), b = fmt::format("zqb{}b", getpid());
    // The chain stops at the first step that fails, or at once without root, and leaves `up`
    // false.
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
    // Runs even when the setup failed halfway, to remove what was created. The veth pair goes with
    // its namespace, and a namespace that does not exist just makes the command fail quietly.
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }

  std::cout << fmt::format("\n{} MiB on one stream; MB = 10^6 bytes; CPU = seconds of both processes of a side\n\n",
                           bytes >> 20);
  std::cout << fmt::format("{:<16} {:<22} {:>9} {:>10} {:>10}  {}\n", "path", "transfer", "MB/s",
                           "CPU send", "CPU recv", "note");
  for (const auto& r : rows)
    std::cout << fmt::format("{:<16} {:<22} {:>9.1f} {:>10.2f} {:>10.2f}  {}\n", r.path, r.tool, r.mbps,
                             r.send_cpu, r.recv_cpu, r.note);
  // A single successful measurement is enough for success, so a missing nc or iperf3 does not fail
  // the run.
  return rows.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The child roles are checked before the options, as their arguments are positional.
  if (!args.empty() && args[0] == "serve") return serve();
  if (args.size() == 4 && args[0] == "send") return send(args[1], args[2], std::stoull(args[3]));
  std::uint64_t bytes = 1ull << 30;
  bool netns = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // ++i steps over the value so that it is not read as an option. Arguments that match nothing
    // are ignored.
    if (args[i] == "--bytes" && i + 1 < args.size()) bytes = std::stoull(args[++i]);
    else if (args[i] == "--no-netns") netns = false;
  }
  char self[4096];
  // The driver starts this same binary again, and argv[0] need not be a usable path. readlink adds
  // no terminating zero, hence the byte kept free for the one set below.
  auto n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  return drive(self, bytes, netns);
}
