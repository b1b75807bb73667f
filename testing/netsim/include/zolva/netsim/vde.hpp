// Two hosts joined by a link with delay and loss, for the cases this kernel cannot make with a
// veth pair (it has no netem). Each host is a namespace with a tap device carried by its own
// user-space switch (vde_switch, started inside that namespace); one wirefilter between the two
// switches delays every frame, and nftables in each host drops a share of the incoming packets.
// Everything is removed again when the VdeLink goes: processes ended by pid, sockets deleted,
// namespaces dropped. Needs root, /dev/net/tun, vde_switch, wirefilter and nft;
// `vde_unavailable_reason()` says what is missing, for tests to skip with.
//
//   VdeLinkOptions o;
//   o.delay = 40ms;        // each way: 80 ms round trip
//   o.loss_percent = 5;    // each way
//   auto link = VdeLink::create(o);
//   auto ep = (*link)->b().run_in([&] { return Endpoint::bind(ex, cfg); });
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/netsim/netsim.hpp"

namespace zolva::netsim {

// Empty when VdeLink can be made here; otherwise why not.
std::string vde_unavailable_reason();

struct VdeLinkOptions {
  // The first three parts of the IPv4 /24 (host a gets .1, host b .2). IPv6 addresses come
  // from a unique-local prefix derived from it.
  std::string prefix = "10.78.0";
  // Added to every frame in each direction.
  std::chrono::milliseconds delay{0};
  // Share of incoming UDP and TCP packets each host drops, 0 to 100 (so this much each way).
  // Neighbour discovery and ARP are left whole: the loss is meant for the traffic under test.
  int loss_percent = 0;
  int mtu = 1500;
};

class VdeLink {
 public:
  static base::Result<std::unique_ptr<VdeLink>> create(VdeLinkOptions options);
  ~VdeLink();
  VdeLink(const VdeLink&) = delete;
  VdeLink& operator=(const VdeLink&) = delete;

  // The two ends. Their `bridge_port` is empty: the link has no bridge.
  Host& a() { return *hosts_[0]; }
  Host& b() { return *hosts_[1]; }
  const VdeLinkOptions& options() const { return options_; }
  // Where the switches' sockets and the programs' output are kept.
  const std::filesystem::path& socket_dir() const { return dir_; }

  // Packets the loss rules of both hosts have dropped so far (shows that loss really applies).
  base::Result<std::uint64_t> dropped_packets() const;

 private:
  struct Child {
    pid_t pid = -1;
    // Held open: both programs clean up and quit when their console input ends, which also
    // happens when this process dies without getting to the destructor.
    int stdin_fd = -1;
    std::string name;
    std::filesystem::path log;
  };

  VdeLink() = default;
  base::Result<void> add_host(int index);
  base::Result<Child> spawn(const std::string& name, const std::vector<std::string>& argv);
  base::Result<void> wait_until(Child& child, const std::string& what,
                                const std::function<bool()>& ready);
  static void stop(Child& child);

  VdeLinkOptions options_;
  std::string tag_;
  std::filesystem::path dir_;  // switch sockets and the programs' output
  std::unique_ptr<Host> hosts_[2];
  Child switches_[2];
  Child filter_;
};

}  // namespace zolva::netsim
