// Network namespaces for tests that need real separate hosts: a switch (a bridge in a namespace
// of its own) and hosts joined to it by veth links, each host with an IPv4 and an IPv6 address.
// Everything is removed again when the Network object goes. Needs root; `unavailable_reason()`
// says why not, for tests to skip with.
//
//   auto net = Network::create("10.77.0");          // hosts get 10.77.0.1, .2, ...
//   auto* a = *net->add_host();
//   auto ep = a->run_in([&] { return Endpoint::bind(ex, cfg); });   // sockets live in a's namespace
//
// A World is an IPv4 internet (one switch) with public hosts and home networks behind NAT
// routers, for hole punching:
//
//   auto world = World::create();
//   auto* relay_host = *world->add_public_host();
//   auto* home = *world->add_nat(NatKind::port_keeping);   // home->host() sits behind it
//   world->internet().cut_udp(a_wan, b_wan);                // and restore_udp(a_wan, b_wan)
//
// Threads are per namespace: anything that opens sockets later from its own threads (a run time's
// pool, a relay client) must have those threads started inside run_in as well.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "zolva/base/error.hpp"

namespace zolva::netsim {

// Empty when namespaces can be made here; otherwise why not.
std::string unavailable_reason();

// Runs a command line (through /bin/sh); its output is returned, a non-zero exit is an error
// carrying the output.
base::Result<std::string> run(const std::string& command);

class Netns {
 public:
  // A new named namespace with its loopback up.
  static base::Result<std::unique_ptr<Netns>> create(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs `ip -n <name> <args>`.
  base::Result<std::string> ip(const std::string& args) const;
  // Runs a command line inside this namespace (`ip netns exec`).
  base::Result<std::string> exec(const std::string& command) const;
  // Loads an nftables rule set (the text of an `nft -f` file) into this namespace.
  base::Result<void> nft(const std::string& rules) const;

  // Runs `fn` on a thread that has entered this namespace and returns its result. Sockets made
  // there stay in this namespace whichever thread uses them later.
  template <class F>
  auto run_in(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    bool entered = false;
    std::thread t([&] {
      entered = enter();
      if (!entered) return;
      if constexpr (std::is_void_v<R>) {
        fn();
        out.emplace(true);
      } else {
        out.emplace(fn());
      }
    });
    t.join();
    if (!entered) std::abort();  // the namespace vanished under a running test
    if constexpr (!std::is_void_v<R>) return std::move(*out);
  }

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  bool enter() const;  // setns on the calling thread
  std::string name_;
};

struct Host {
  std::unique_ptr<Netns> ns;
  boost::asio::ip::address_v4 v4;
  boost::asio::ip::address_v6 v6;  // unspecified on an IPv4-only network
  std::string bridge_port;  // the veth end on the switch

  template <class F>
  auto run_in(F&& fn) {
    return ns->run_in(std::forward<F>(fn));
  }
};

class Network {
 public:
  // `prefix` is the first three parts of the hosts' IPv4 /24 (for example "10.77.0"); each
  // network of a test process should use its own. Links have the given MTU. Without `ipv6`
  // hosts get no IPv6 address at all, not even a link-local one.
  static base::Result<std::unique_ptr<Network>> create(std::string prefix, int mtu = 1500,
                                                      bool ipv6 = true);
  ~Network();

  base::Result<Host*> add_host();
  const std::vector<std::unique_ptr<Host>>& hosts() const { return hosts_; }
  Netns& switch_ns() { return *switch_; }
  const std::string& tag() const { return tag_; }

  // Links a namespace owned elsewhere (a router) to this switch: its end of the link is called
  // `ifname` and gets the network's next IPv4 address (no IPv6), which is returned.
  base::Result<boost::asio::ip::address_v4> join(Netns& ns, const std::string& ifname);

  // Drops UDP between the two addresses, both ways, on this switch (TCP and everything else
  // still passes) until restore_udp for the same pair.
  base::Result<void> cut_udp(boost::asio::ip::address_v4 a, boost::asio::ip::address_v4 b);
  base::Result<void> restore_udp(boost::asio::ip::address_v4 a, boost::asio::ip::address_v4 b);

 private:
  Network() = default;
  base::Result<void> link(Netns& ns, const std::string& ifname, std::size_t n,
                          boost::asio::ip::address_v4 v4, const boost::asio::ip::address_v6* v6);
  base::Result<void> load_cuts();
  std::string tag_;
  std::string prefix_;
  int mtu_ = 1500;
  bool ipv6_ = true;
  std::size_t links_ = 0;  // hosts and joined namespaces so far; the next takes .links_+1
  std::unique_ptr<Netns> switch_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::pair<boost::asio::ip::address_v4, boost::asio::ip::address_v4>> cuts_;
};

// How a home router maps its LAN hosts' UDP flows to its internet address. Both drop whatever
// comes from the internet unasked (the mapping's peer alone may answer through it).
enum class NatKind {
  // One mapping per LAN socket for every destination, keeping its port where it can: what the
  // outside sees (and STUN reports) is what a peer can answer to, so hole punching works.
  port_keeping,
  // A fresh random port for every destination: the address STUN reports is of no use to a peer,
  // so connections through it stay on the relay.
  port_per_destination,
};

// A home network: a router with its internet address and its own LAN switch, the hosts behind it.
struct Site {
  NatKind kind = NatKind::port_keeping;
  std::unique_ptr<Netns> router;
  boost::asio::ip::address_v4 wan;      // the router's internet address
  boost::asio::ip::address_v4 gateway;  // the router's LAN address
  std::unique_ptr<Network> lan;

  Host& host(std::size_t i = 0) const { return *lan->hosts().at(i); }
};

// An IPv4-only internet (IPv6 would bypass the NATs) on one switch.
class World {
 public:
  // Internet addresses are `internet_prefix`.1, .2, ...: public ones by default (documentation
  // range), so that paths across the internet are not taken for local ones. Site n's LAN is
  // 192.168.n.0/24 with its router at .1.
  static base::Result<std::unique_ptr<World>> create(std::string internet_prefix = "203.0.113");
  ~World();

  Network& internet() { return *internet_; }
  base::Result<Host*> add_public_host();
  base::Result<Site*> add_nat(NatKind kind, std::size_t lan_hosts = 1);
  const std::vector<std::unique_ptr<Site>>& sites() const { return sites_; }

 private:
  World() = default;
  std::string tag_;
  std::unique_ptr<Network> internet_;
  std::vector<std::unique_ptr<Site>> sites_;
};

}  // namespace zolva::netsim
