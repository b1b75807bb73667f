// Network namespaces for tests that need real separate hosts: a switch (a bridge in a namespace
// of its own) and hosts joined to it by veth links, each host with an IPv4 and an IPv6 address.
// Everything is removed again when the Network object goes. Needs root; `unavailable_reason()`
// says why not, for tests to skip with.
//
//   auto net = Network::create("10.77.0");          // hosts get 10.77.0.1, .2, ...
//   auto* a = *net->add_host();
//   auto ep = a->run_in([&] { return Endpoint::bind(ex, cfg); });   // sockets live in a's namespace
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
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
  boost::asio::ip::address_v6 v6;
  std::string bridge_port;  // the veth end on the switch

  template <class F>
  auto run_in(F&& fn) {
    return ns->run_in(std::forward<F>(fn));
  }
};

class Network {
 public:
  // `prefix` is the first three parts of the hosts' IPv4 /24 (for example "10.77.0"); each
  // network of a test process should use its own. Links have the given MTU.
  static base::Result<std::unique_ptr<Network>> create(std::string prefix, int mtu = 1500);
  ~Network();

  base::Result<Host*> add_host();
  const std::vector<std::unique_ptr<Host>>& hosts() const { return hosts_; }
  Netns& switch_ns() { return *switch_; }

 private:
  Network() = default;
  std::string tag_;
  std::string prefix_;
  int mtu_ = 1500;
  std::unique_ptr<Netns> switch_;
  std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace zolva::netsim
