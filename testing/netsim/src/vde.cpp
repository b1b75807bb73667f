/*
 * Makes a two-host link from namespaces, tap devices and three child programs. create() works in a
 * fixed order: hosts with their taps, a switch in each namespace, the wire between the switches,
 * then the loss rules. After starting a program it polls the link's temporary folder, which holds
 * sockets and logs, for a sign that the program is ready before going on. The VdeLink owns all of
 * this, and its destructor stops the programs before dropping the namespaces, also when create()
 * gives up halfway.
 */
#include "zolva/netsim/vde.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

extern char** environ;

namespace zolva::netsim {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Programs may live in sbin folders that a test's PATH lacks.
std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string tail_of(const fs::path& file) {
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!all.empty() && (all.back() == '\n' || all.back() == ' ')) all.pop_back();
  if (all.size() > 600) all = "..." + all.substr(all.size() - 600);
  return all.empty() ? "(no output)" : all;
}

// Whether a switch folder holds a port besides its control socket: the sign that the wire
// between the switches is plugged in at that end.
bool has_port(const fs::path& switch_dir) {
  // With an error code, a folder that does not exist yet reads as empty instead of throwing, so
  // this can be polled early.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(switch_dir, ec))
    if (e.path().filename() != "ctl") return true;
  return false;
}

constexpr const char* kLossTable = "zolva_loss";

}  // namespace

std::string vde_unavailable_reason() {
  if (auto why = unavailable_reason(); !why.empty()) return why;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not usable here";
  // Stricter than create(), which asks for nft just when loss is wanted.
  for (const char* prog : {"vde_switch", "wirefilter", "nft"})
    if (find_program(prog).empty()) return fmt::format("{} is not installed", prog);
  return {};
}

base::Result<std::unique_ptr<VdeLink>> VdeLink::create(VdeLinkOptions options) {
  if (options.loss_percent < 0 || options.loss_percent > 100)
    return base::fail("loss must be 0 to 100 percent, not {}", options.loss_percent);
  if (options.delay.count() < 0) return base::fail("delay must not be negative");
  // add_host() parses the prefix with the overload that throws, so a bad one must be stopped here.
  // "10.78" becomes "10.78.0", which lacks a part and is refused.
  boost::system::error_code bad_prefix;
  (void)boost::asio::ip::make_address_v4(options.prefix + ".0", bad_prefix);
  if (bad_prefix) return base::fail("bad address prefix \"{}\"", options.prefix);
  for (const char* prog : {"ip", "vde_switch", "wirefilter"})
    if (find_program(prog).empty()) return base::fail("{} is not installed", prog);

  static std::atomic<int> counter{0};
  std::unique_ptr<VdeLink> link(new VdeLink());
  link->options_ = std::move(options);
  link->tag_ = fmt::format("zv{}-{}", ::getpid(), counter++);

  std::string templ = (fs::temp_directory_path() / (link->tag_ + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    return base::fail(std::move(base::fail_errno(errno).error()).context("making the socket folder"));
  // mkdtemp() has filled in the X's in place. Set after success, so the destructor has no folder
  // to remove if making it failed.
  link->dir_ = templ;

  for (int i = 0; i < 2; ++i)
    if (auto r = link->add_host(i); !r) return base::fail(std::move(r.error()));

  // Each switch runs inside its host's namespace, where it can open that host's tap.
  const std::string ip = find_program("ip");
  for (int i = 0; i < 2; ++i) {
    const auto sock = link->dir_ / (i == 0 ? "a" : "b");
    ZOLVA_TRY(link->switches_[i],
              link->spawn(fmt::format("switch-{}", i == 0 ? "a" : "b"),
                          {ip, "netns", "exec", link->hosts_[i]->ns->name(), find_program("vde_switch"),
                           "--tap", "tap0", "--sock", sock.string()}));
    // The child is stored before the wait, so a switch that never gets ready is still stopped by
    // the destructor. Without the wait, the wire could start before there is a socket to connect
    // to.
    auto ctl = sock / "ctl";
    if (auto r = link->wait_until(link->switches_[i], "its control socket",
                                  [ctl] { return fs::exists(ctl); });
        !r)
      return base::fail(std::move(r.error()));
  }

  std::vector<std::string> argv = {find_program("wirefilter"), "-v",
                                    (link->dir_ / "a").string() + ":" + (link->dir_ / "b").string()};
  if (link->options_.delay.count() > 0) {
    argv.push_back("-d");
    argv.push_back(std::to_string(link->options_.delay.count()));
  }
  ZOLVA_TRY(link->filter_, link->spawn("wirefilter", argv));
  const auto da = link->dir_ / "a";
  const auto db = link->dir_ / "b";
  if (auto r = link->wait_until(link->filter_, "a port on both switches",
                                [da, db] { return has_port(da) && has_port(db); });
      !r)
    return base::fail(std::move(r.error()));

  if (link->options_.loss_percent > 0) {
    const std::string nft = find_program("nft");
    if (nft.empty()) return base::fail("nft is not installed");
    const auto rules = link->dir_ / "loss.nft";
    {
      // The inner scope closes the stream, and so flushes it, before nft reads the file.
      std::ofstream out(rules);
      // numgen yields 0 to 99, so "< 5" matches 5 packets in 100 on average and "< 100" matches
      // them all. The counter stands after the match and so counts dropped packets alone.
      out << fmt::format(
          "table inet {} {{\n"
          "  chain input {{\n"
          "    type filter hook input priority 0; policy accept;\n"
          "    meta l4proto {{ tcp, udp }} numgen random mod 100 < {} counter drop\n"
          "  }}\n"
          "}}\n",
          kLossTable, link->options_.loss_percent);
      if (!out) return base::fail("cannot write {}", rules.string());
    }
    for (const auto& h : link->hosts_)
      if (auto r = run(fmt::format("{} netns exec {} {} -f {}", ip, h->ns->name(), nft, rules.string()));
          !r)
        return base::fail(std::move(r.error()).context("adding the loss rules"));
  }
  return link;
}

base::Result<void> VdeLink::add_host(int index) {
  auto host = std::make_unique<Host>();
  ZOLVA_TRY(host->ns, Netns::create(fmt::format("{}-{}", tag_, index == 0 ? "a" : "b")));
  const int n = index + 1;
  host->v4 = boost::asio::ip::make_address_v4(fmt::format("{}.{}", options_.prefix, n));
  // A unique-local IPv6 prefix derived from the IPv4 one (not the one Network uses).
  auto b = boost::asio::ip::make_address_v4(options_.prefix + ".0").to_bytes();
  // With prefix 10.78.0 host a has n = 1: 78 * 256 + 0 = 19968 is 4e00 in hex, giving
  // fd5b:a:4e00::1.
  host->v6 = boost::asio::ip::make_address_v6(
      fmt::format("fd5b:{:x}:{:x}::{:x}", b[0], b[1] * 256 + b[2], n));
  // ip makes the tap persistent, so it outlives that command and the switch can open it by name
  // later.
  for (const auto& cmd : {
           std::string("tuntap add dev tap0 mode tap"),
           fmt::format("link set tap0 mtu {} up", options_.mtu),
           fmt::format("addr add {}/24 dev tap0", host->v4.to_string()),
           fmt::format("addr add {}/64 dev tap0 nodad", host->v6.to_string()),
       }) {
    if (auto r = host->ns->ip(cmd); !r) return base::fail(std::move(r.error()));
  }
  hosts_[index] = std::move(host);
  return base::ok();
}

base::Result<VdeLink::Child> VdeLink::spawn(const std::string& name,
                                            const std::vector<std::string>& argv) {
  Child c;
  c.name = name;
  c.log = dir_ / (name + ".log");
  int fds[2];
  // Close-on-exec keeps the write end out of programs started later; if one held a copy, closing
  // ours in stop() would not end this child's input. The copy that dup2 puts at descriptor 0 does
  // not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail_errno(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, so that errors land in the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search happens here, so argv[0] must be a path to the program. Errors come back as the
  // return value, not in errno.
  const int rv = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rv != 0) {
    ::close(fds[1]);
    return base::fail(std::move(base::fail_errno(rv).error()).context(fmt::format("starting {}", argv[0])));
  }
  // For the switches this is the pid of ip, which replaces itself with vde_switch, so signals
  // reach the switch directly.
  c.pid = pid;
  c.stdin_fd = fds[1];
  return c;
}

base::Result<void> VdeLink::wait_until(Child& child, const std::string& what,
                                       const std::function<bool()>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (ready()) return base::ok();
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      // Reaped here: nothing is left for stop() to end.
      child.pid = -1;
      return base::fail("{} ended before {} appeared: {}", child.name, what, tail_of(child.log));
    }
    // On a timeout the child is still running and keeps its pid, for stop() to end it.
    if (std::chrono::steady_clock::now() > give_up)
      return base::fail("{} did not make {}: {}", child.name, what, tail_of(child.log));
    std::this_thread::sleep_for(10ms);
  }
}

// Can be called again, or on a Child that was never started. SIGTERM follows right after the input
// is closed, and after 300 polls of 10 ms, about 3 s, SIGKILL ends the program.
void VdeLink::stop(Child& child) {
  if (child.stdin_fd >= 0) ::close(child.stdin_fd);
  child.stdin_fd = -1;
  // kill() takes -1 as every process it may signal and 0 as the caller's own group, so neither may
  // get through.
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      child.pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
}

VdeLink::~VdeLink() {
  // The wire first, so that neither switch is left with a peer that vanished mid-frame.
  stop(filter_);
  for (auto& s : switches_) stop(s);
  // After the switches, which run inside these namespaces and hold the taps open.
  for (auto& h : hosts_) h.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Result<std::uint64_t> VdeLink::dropped_packets() const {
  // Without loss no table was loaded, and listing it would fail.
  if (options_.loss_percent == 0) return std::uint64_t{0};
  std::uint64_t total = 0;
  // nft prints the rule with text such as "counter packets 12 bytes 3400 drop", from which the
  // group takes 12. The table has a single counter, so the first match is the right one.
  static const std::regex packets(R"(packets (\d+))");
  for (const auto& h : hosts_) {
    ZOLVA_TRY(auto out, run(fmt::format("{} netns exec {} {} list table inet {}", find_program("ip"),
                                   h->ns->name(), find_program("nft"), kLossTable)));
    std::smatch m;
    if (!std::regex_search(out, m, packets)) return base::fail("no drop counter in: {}", out);
    total += std::stoull(m[1].str());
  }
  return total;
}

}  // namespace zolva::netsim
