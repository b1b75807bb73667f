/*
 * Builds test networks from kernel namespaces by running the ip and nft commands through a shell.
 * A Network is a bridge in a namespace of its own, with hosts or outside namespaces plugged in by
 * veth pairs and numbered from one shared counter. A World stacks these: one Network plays the
 * internet, and a NAT site adds a router joined both to it and to a LAN Network of the site's own.
 * Failures travel up as Results, while the destructors of half-built objects remove the namespaces
 * made so far.
 */
#include "zolva/netsim/netsim.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>

namespace zolva::netsim {

std::string unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 &&
      ::access("/usr/bin/ip", X_OK) != 0)
    return "the ip command (iproute2) is not installed";
  // The lambda runs once per process, on the first call that passes the checks above, and later
  // calls reuse its answer. The pid in the name keeps test programs running side by side from
  // colliding.
  static const std::string probe = [] {
    std::string name = "zolva-probe-" + std::to_string(::getpid());
    auto r = run("ip netns add " + name);
    if (!r) return "cannot create a network namespace: " + r.error().message();
    (void)run("ip netns del " + name);
    return std::string();
  }();
  return probe;
}

// The string goes to a shell, so callers must mind quoting. Blocks until the command closes its
// output; on failure that text, stderr included, becomes part of the error.
base::Result<std::string> run(const std::string& command) {
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return base::fail_errno(errno);
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose() gives a wait status, not an exit code: a command that exits with 1 yields 256.
  // Comparing with zero is therefore enough.
  int status = ::pclose(p);
  if (status != 0) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return base::fail("`{}` failed: {}", command, out);
  }
  return out;
}

base::Result<std::unique_ptr<Netns>> Netns::create(std::string name) {
  if (auto r = run("ip netns add " + name); !r) return base::fail(std::move(r.error()));
  std::unique_ptr<Netns> ns(new Netns(std::move(name)));
  if (auto r = ns->ip("link set lo up"); !r) return base::fail(std::move(r.error()));
  return ns;
}

Netns::~Netns() { (void)run("ip netns del " + name_); }

base::Result<std::string> Netns::ip(const std::string& args) const {
  return run("ip -n " + name_ + " " + args);
}

base::Result<std::string> Netns::exec(const std::string& command) const {
  return run("ip netns exec " + name_ + " " + command);
}

// Rules hold quotes, braces and line breaks that the shell in run() would interpret, so they
// travel in a temporary file. nft applies a file as one transaction: an error in it leaves the old
// rules in force.
base::Result<void> Netns::nft(const std::string& rules) const {
  std::string path = (std::filesystem::temp_directory_path() / "zolva-nft-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return base::fail_errno(errno);
  const bool written = ::write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  ::close(fd);
  auto r = written ? exec("nft -f " + path) : base::Result<std::string>(base::fail("writing {}", path));
  ::unlink(path.c_str());
  if (!r) return base::fail(std::move(r.error()).context("loading nftables rules"));
  return base::ok();
}

// setns() moves the calling thread alone; threads it starts afterwards inherit the namespace,
// those already running do not. Nothing here switches back.
bool Netns::enter() const {
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rv = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return rv == 0;
}

base::Result<std::unique_ptr<Network>> Network::create(std::string prefix, int mtu, bool ipv6) {
  static std::atomic<int> counter{0};
  std::unique_ptr<Network> net(new Network());
  net->tag_ = fmt::format("zn{}-{}", ::getpid(), counter++);
  net->prefix_ = std::move(prefix);
  net->mtu_ = mtu;
  net->ipv6_ = ipv6;
  ZOLVA_TRY(net->switch_, Netns::create(net->tag_ + "-sw"));
  if (auto r = net->switch_->ip("link add br0 type bridge"); !r) return base::fail(std::move(r.error()));
  if (!ipv6)
    if (auto r = net->switch_->ip("link set br0 addrgenmode none"); !r) return base::fail(std::move(r.error()));
  if (auto r = net->switch_->ip(fmt::format("link set br0 mtu {} up", mtu)); !r)
    return base::fail(std::move(r.error()));
  return net;
}

Network::~Network() {
  hosts_.clear();  // their namespaces go first, taking the veth pairs with them
  switch_.reset();
}

// The pair is created from the switch side: one end stays there as a bridge port and its peer
// appears in `ns` as `ifname`. A null `v6` makes the link IPv4 only.
base::Result<void> Network::link(Netns& ns, const std::string& ifname, std::size_t n,
                                 boost::asio::ip::address_v4 v4, const boost::asio::ip::address_v6* v6) {
  const std::string port = fmt::format("p{}", n);
  std::vector<std::string> sw = {
      fmt::format("link add {} type veth peer name {} netns {}", port, ifname, ns.name()),
  };
  // Without addrgenmode none a link-local IPv6 address appears on its own.
  if (!v6) sw.push_back(fmt::format("link set {} addrgenmode none", port));
  sw.push_back(fmt::format("link set {} master br0 mtu {} up", port, mtu_));
  for (const auto& cmd : sw)
    if (auto r = switch_->ip(cmd); !r) return base::fail(std::move(r.error()));
  std::vector<std::string> in;
  if (!v6) in.push_back(fmt::format("link set {} addrgenmode none", ifname));
  in.push_back(fmt::format("link set {} mtu {} up", ifname, mtu_));
  in.push_back(fmt::format("addr add {}/24 dev {}", v4.to_string(), ifname));
  // nodad skips duplicate address detection, so the address can be used at once instead of staying
  // tentative for a moment.
  if (v6) in.push_back(fmt::format("addr add {}/64 dev {} nodad", v6->to_string(), ifname));
  for (const auto& cmd : in)
    if (auto r = ns.ip(cmd); !r) return base::fail(std::move(r.error()));
  return base::ok();
}

// Names and address share the number n: with prefix 10.83.0 the third link gets port p3 and
// address 10.83.0.3. join() draws from the same counter, so the two do not clash. A failed attempt
// still uses up its number.
base::Result<Host*> Network::add_host() {
  const auto n = ++links_;
  auto host = std::make_unique<Host>();
  ZOLVA_TRY(host->ns, Netns::create(fmt::format("{}-h{}", tag_, n)));
  host->bridge_port = fmt::format("p{}", n);
  host->v4 = boost::asio::ip::make_address_v4(fmt::format("{}.{}", prefix_, n));
  if (ipv6_) {
    // A unique-local IPv6 prefix derived from the IPv4 one.
    auto b = boost::asio::ip::make_address_v4(prefix_ + ".0").to_bytes();
    // For prefix 10.83.0 and n = 1 the bytes are 10, 83, 0; 83 * 256 + 0 = 21248 is 5300 in hex,
    // giving fd5a:a:5300::1.
    host->v6 = boost::asio::ip::make_address_v6(fmt::format("fd5a:{:x}:{:x}::{:x}", b[0], b[1] * 256 + b[2], n));
  }
  if (auto r = link(*host->ns, "eth0", n, host->v4, ipv6_ ? &host->v6 : nullptr); !r)
    return base::fail(std::move(r.error()));
  hosts_.push_back(std::move(host));
  return hosts_.back().get();
}

base::Result<boost::asio::ip::address_v4> Network::join(Netns& ns, const std::string& ifname) {
  const auto n = ++links_;
  auto v4 = boost::asio::ip::make_address_v4(fmt::format("{}.{}", prefix_, n));
  if (auto r = link(ns, ifname, n, v4, nullptr); !r) return base::fail(std::move(r.error()));
  return v4;
}

// Deleting a missing table is an error while adding an existing one is not, so add then delete
// also works for the first load. The bridge family is needed because frames between hosts cross
// the switch without being routed.
base::Result<void> Network::load_cuts() {
  // The whole table is replaced in one load, so a packet sees either the old rules or the new.
  std::string rules = "add table bridge zolva_cut\ndelete table bridge zolva_cut\n"
                      "table bridge zolva_cut {\n"
                      "  chain forward {\n"
                      "    type filter hook forward priority 0; policy accept;\n";
  for (const auto& [a, b] : cuts_) {
    rules += fmt::format("    ip saddr {} ip daddr {} meta l4proto udp drop\n", a.to_string(), b.to_string());
    rules += fmt::format("    ip saddr {} ip daddr {} meta l4proto udp drop\n", b.to_string(), a.to_string());
  }
  rules += "  }\n}";
  return switch_->nft(rules);
}

namespace {
std::pair<boost::asio::ip::address_v4, boost::asio::ip::address_v4> ordered(boost::asio::ip::address_v4 a,
                                                                            boost::asio::ip::address_v4 b) {
  // Smaller address first, so (a, b) and (b, a) name the same entry.
  if (b < a) std::swap(a, b);
  return {a, b};
}
}  // namespace

base::Result<void> Network::cut_udp(boost::asio::ip::address_v4 a, boost::asio::ip::address_v4 b) {
  const auto pair = ordered(a, b);
  // A pair is stored once however often it is cut, so a single restore_udp() lifts it.
  if (std::find(cuts_.begin(), cuts_.end(), pair) == cuts_.end()) cuts_.push_back(pair);
  return load_cuts();
}

base::Result<void> Network::restore_udp(boost::asio::ip::address_v4 a, boost::asio::ip::address_v4 b) {
  std::erase(cuts_, ordered(a, b));
  return load_cuts();
}

base::Result<std::unique_ptr<World>> World::create(std::string internet_prefix) {
  static std::atomic<int> counter{0};
  std::unique_ptr<World> w(new World());
  w->tag_ = fmt::format("zw{}-{}", ::getpid(), counter++);
  ZOLVA_TRY(w->internet_, Network::create(std::move(internet_prefix), 1500, false));
  return w;
}

World::~World() {
  sites_.clear();
  internet_.reset();
}

base::Result<Host*> World::add_public_host() { return internet_->add_host(); }

namespace {

// The router's rules: LAN to internet through the NAT; from the internet only what answers a
// flow the LAN started. Unasked packets are dropped before connection tracking keeps them, so
// a peer's early punch leaves nothing behind that would make the router pick another port for
// the LAN host's own punch a moment later.
std::string router_rules(NatKind kind) {
  // Plain masquerade keeps the sender's source port while that is free on the router; fully-random
  // picks a port at random for each new flow, so two peers usually see different ones.
  const char* masquerade = kind == NatKind::port_keeping ? "masquerade" : "masquerade fully-random";
  return fmt::format(R"(table ip zolva_nat {{
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" {}
  }}
  chain forward {{
    type filter hook forward priority filter; policy drop;
    iifname "lan" oifname "wan" accept
    iifname "wan" oifname "lan" ct state established,related accept
  }}
  chain input {{
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }}
}})",
                     masquerade);
}

}  // namespace

base::Result<Site*> World::add_nat(NatKind kind, std::size_t lan_hosts) {
  const auto n = sites_.size() + 1;
  if (n > 254) return base::fail("too many sites");
  auto site = std::make_unique<Site>();
  site->kind = kind;
  ZOLVA_TRY(site->router, Netns::create(fmt::format("{}-r{}", tag_, n)));
  ZOLVA_TRY(site->wan, internet_->join(*site->router, "wan"), "linking the router to the internet");
  ZOLVA_TRY(site->lan, Network::create(fmt::format("192.168.{}", n), 1500, false));
  // The gateway joins before the hosts and so takes .1; the hosts count up from .2.
  ZOLVA_TRY(site->gateway, site->lan->join(*site->router, "lan"), "linking the router to its LAN");
  // Forwarding is a per-namespace setting; without it the router would not pass packets between
  // its two links.
  if (auto r = site->router->exec("sysctl -qw net.ipv4.ip_forward=1"); !r) return base::fail(std::move(r.error()));
  if (auto r = site->router->nft(router_rules(kind)); !r)
    return base::fail(std::move(r.error()).context("setting up the NAT"));
  for (std::size_t i = 0; i < lan_hosts; ++i) {
    ZOLVA_TRY(auto* h, site->lan->add_host());
    // Hosts on the internet side get no route to 192.168.x, so their answers come back by way of
    // the router's own address after masquerading.
    if (auto r = h->ns->ip("route add default via " + site->gateway.to_string()); !r)
      return base::fail(std::move(r.error()));
  }
  sites_.push_back(std::move(site));
  return sites_.back().get();
}

}  // namespace zolva::netsim
