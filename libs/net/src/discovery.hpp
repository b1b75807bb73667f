// Local-network discovery: the endpoint announces itself as a DNS-SD service over multicast DNS
// (through the Avahi daemon's client library) and browses for other nodes announcing the same
// service. What it finds are only candidates: the QUIC handshake proves the key.
//
// Everything that talks to the daemon runs on a thread of its own, since the client library's
// calls block on D-Bus round trips; the endpoint hands it new ports and addresses without waiting
// and gets what was found through the callbacks, which it posts onto its own strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"
#include "zolva/net/config.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net::detail {

// The TXT entry that carries the node's public key, in its 64-character lower-case hex form.
inline constexpr std::string_view kTxtKeyName = "pk";

// The TXT entry announcing `key`.
std::string txt_entry_for(const PublicKey& key);
// The key of an announcement from its TXT entries ("name=value" each). Exactly one "pk" entry
// with exactly 64 lower-case hex characters naming a valid key; other entries are ignored.
base::Result<PublicKey> key_from_txt(std::span<const std::string> entries);
// The DNS-SD service type of a service name ("zolva" → "_zolva._udp"); an error when the name
// cannot be one.
base::Result<std::string> service_type_for(std::string_view service_name);

class LocalDiscovery {
 public:
  // starting: not yet known whether the daemon answers; running: announced and browsing;
  // unavailable: no daemon (or it went away); discovery carries on without it.
  enum class State { starting, running, unavailable };

  // Called on the discovery thread; they must not block. `instance` names one announcement as
  // seen on one interface and protocol: a later lost() with the same name withdraws it.
  struct Events {
    std::function<void(State)> state;
    std::function<void(const std::string& instance, const PublicKey& peer, const IpAddr& addr)> found;
    std::function<void(const std::string& instance)> lost;
  };

  struct Announce {
    std::uint16_t port_v4 = 0;
    std::optional<std::uint16_t> port_v6;
    // The node's direct addresses: a change makes the service be announced again, so that
    // peers resolve it afresh.
    std::vector<IpAddr> addrs;
    friend bool operator==(const Announce&, const Announce&) = default;
  };

  // Starts the discovery thread. Fails only for a service name that cannot be announced; a
  // missing daemon is not an error (the state says so, and a debug line).
  static base::Result<std::unique_ptr<LocalDiscovery>> start(const DiscoveryConfig& config,
                                                             const PublicKey& own, Announce announce,
                                                             Events events);
  ~LocalDiscovery();
  LocalDiscovery(const LocalDiscovery&) = delete;
  LocalDiscovery& operator=(const LocalDiscovery&) = delete;

  // Thread-safe and never blocks: the discovery thread announces again when it differs.
  void update(Announce announce);
  // Withdraws the announcement and ends the thread in the background; never blocks. No event is
  // delivered after it returns.
  void close();

  struct Shared;

 private:
  explicit LocalDiscovery(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zolva::net::detail
