/*
 * Builds small test networks by driving the `ip` command through a shell and reading back its
 * output. A network starts as one namespace holding a bridge; each added host gets a namespace of
 * its own, a veth pair into that bridge, and addresses computed from its number. Ownership does
 * the cleaning up: a namespace is deleted by its owner's destructor, so a setup step that fails
 * partway undoes what came before it.
 */
#include "zolva/netsim/netsim.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Tried once per process and remembered, while the checks above run on every call. The process
  // id in the name keeps test programs running side by side from colliding.
  static const std::string probe = [] {
    std::string name = "zolva-probe-" + std::to_string(::getpid());
    auto r = run("ip netns add " + name);
    if (!r) return "cannot create a network namespace: " + r.error().message();
    (void)run("ip netns del " + name);
    return std::string();
  }();
  return probe;
}

base::Result<std::string> run(const std::string& command) {
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return base::fail_errno(errno);
  std::string out;
  std::array<char, 4096> buf;
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  if (status != 0) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return base::fail("`{}` failed: {}", command, out);
  }
  return out;
}

base::Result<std::unique_ptr<Netns>> Netns::create(std::string name) {
  if (auto r = run("ip netns add " + name); !r) return base::fail(std::move(r.error()));
  // Owned from here on, so a failure to raise the loopback still deletes the namespace.
  std::unique_ptr<Netns> ns(new Netns(std::move(name)));
  if (auto r = ns->ip("link set lo up"); !r) return base::fail(std::move(r.error()));
  return ns;
}

Netns::~Netns() { (void)run("ip netns del " + name_); }

base::Result<std::string> Netns::ip(const std::string& args) const {
  return run("ip -n " + name_ + " " + args);
}

// Moves only the calling thread, which is why `run_in` starts a fresh one and lets it end
// afterwards. The descriptor can be closed at once, as membership does not depend on it.
bool Netns::enter() const {
  int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rv = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  return rv == 0;
}

base::Result<std::unique_ptr<Network>> Network::create(std::string prefix, int mtu) {
  static std::atomic<int> counter{0};
  std::unique_ptr<Network> net(new Network());
  // Process 4242's first network is tagged "zn4242-0", giving namespaces "zn4242-0-sw",
  // "zn4242-0-h1" and so on.
  net->tag_ = fmt::format("zn{}-{}", ::getpid(), counter++);
  net->prefix_ = std::move(prefix);
  net->mtu_ = mtu;
  ZOLVA_TRY(net->switch_, Netns::create(net->tag_ + "-sw"));
  if (auto r = net->switch_->ip("link add br0 type bridge"); !r) return base::fail(std::move(r.error()));
  if (auto r = net->switch_->ip(fmt::format("link set br0 mtu {} up", mtu)); !r)
    return base::fail(std::move(r.error()));
  return net;
}

Network::~Network() {
  hosts_.clear();  // their namespaces go first, taking the veth pairs with them
  switch_.reset();
}

base::Result<Host*> Network::add_host() {
  // Numbers start at 1; a failed call stores no host, so the next call uses the same number again.
  auto n = hosts_.size() + 1;
  auto host = std::make_unique<Host>();
  ZOLVA_TRY(host->ns, Netns::create(fmt::format("{}-h{}", tag_, n)));
  host->bridge_port = fmt::format("p{}", n);
  host->v4 = boost::asio::ip::make_address_v4(fmt::format("{}.{}", prefix_, n));
  // A unique-local IPv6 prefix derived from the IPv4 one.
  auto b = boost::asio::ip::make_address_v4(prefix_ + ".0").to_bytes();
  // For prefix "10.77.0" and host 1: 10 is a, 77 * 256 + 0 = 19712 is 4d00, giving fd5a:a:4d00::1.
  host->v6 = boost::asio::ip::make_address_v6(fmt::format("fd5a:{:x}:{:x}::{:x}", b[0], b[1] * 256 + b[2], n));
  const std::string& hn = host->ns->name();
  for (const auto& cmd : {
           // The peer is created directly inside the host's namespace, so every host can call its
           // end eth0.
           fmt::format("link add {} type veth peer name eth0 netns {}", host->bridge_port, hn),
           fmt::format("link set {} master br0 mtu {} up", host->bridge_port, mtu_),
       }) {
    if (auto r = switch_->ip(cmd); !r) return base::fail(std::move(r.error()));
  }
  // `nodad` skips duplicate address detection, which would otherwise leave the IPv6 address
  // tentative and not yet bindable.
  for (const auto& cmd : {
           fmt::format("link set eth0 mtu {} up", mtu_),
           fmt::format("addr add {}/24 dev eth0", host->v4.to_string()),
           fmt::format("addr add {}/64 dev eth0 nodad", host->v6.to_string()),
       }) {
    if (auto r = host->ns->ip(cmd); !r) return base::fail(std::move(r.error()));
  }
  // Hosts are held by pointer, so the returned address stays valid as the vector grows, until the
  // network is destroyed.
  hosts_.push_back(std::move(host));
  return hosts_.back().get();
}

}  // namespace zolva::netsim
