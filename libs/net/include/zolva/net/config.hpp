// What an endpoint is bound with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zolva/net/addr.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net {

struct TransportConfig {
  // Zero disables the idle time-out. QUIC carries it in milliseconds; a value it cannot carry
  // (negative, or beyond what fits) fails the bind with "idle timeout out of range".
  std::chrono::milliseconds max_idle_timeout{30'000};
  // Zero disables keep-alive; otherwise an idle connection sends a ping this often.
  std::chrono::milliseconds keep_alive_interval{0};
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint32_t stream_receive_window = 8 * 1024 * 1024;
  std::uint32_t receive_window = 32 * 1024 * 1024;
  // Bytes written by the application but not yet acknowledged by the peer, per connection.
  std::uint64_t send_window = 32 * 1024 * 1024;
  // How long one address is given to complete a handshake.
  std::chrono::milliseconds handshake_timeout{10'000};
};

// standard: the built-in relays (default_relay_urls()); custom: exactly `urls`; disabled: none.
enum class RelayMode { standard, custom, disabled };

// The relays of RelayMode::standard, fixed when the program is built (ZOLVA_DEFAULT_RELAYS, a
// comma-separated list of URLs).
std::vector<RelayUrl> default_relay_urls();

struct RelayConfig {
  RelayMode mode = RelayMode::disabled;
  std::vector<RelayUrl> urls;  // for RelayMode::custom
  // Where the node asks for the address its UDP packets are seen from. Empty: each relay's
  // host on the STUN port 3478.
  std::vector<IpAddr> stun_servers;
  // Relays on loopback with a throw-away certificate (tests only; see RelayClientConfig).
  bool insecure_for_loopback_tests = false;
  std::optional<std::string> ca_file;
  // How often a relay connection is pinged (its latency picks the home relay).
  std::chrono::milliseconds ping_interval{15'000};
};

// How direct paths are found and kept (disco).
struct PathConfig {
  // A direct address is trusted this long after its last pong; while none is, packets go both
  // direct and through the relay.
  std::chrono::milliseconds trust_window{5'000};
  // Pings to each candidate of a peer with an open connection (keeping the direct path alive
  // and trying the others).
  std::chrono::milliseconds ping_interval{2'000};
  // How often, while no direct address is trusted, the node sends its candidates through the
  // relay so that both sides ping each other at the same time.
  std::chrono::milliseconds call_me_maybe_interval{5'000};
  // Another direct address replaces the current one only when its latency is below this
  // share of the current one's.
  double switch_ratio = 0.7;
  // Drops direct datagrams to the addresses for which it returns true (tests: a cut path).
  std::function<bool(const IpAddr&)> drop_direct_for_tests;
};

struct DiscoveryConfig {
  bool local_network = false;
  std::string service_name = "zolva";
};

struct EndpointConfig {
  explicit EndpointConfig(SecretKey key) : secret_key(std::move(key)) {}

  SecretKey secret_key;
  // Protocol identifiers accepted from incoming connections.
  std::vector<std::string> alpns;
  TransportConfig transport;
  // A fixed IPv4 port; absent lets the system choose.
  std::optional<std::uint16_t> bind_port;
  RelayConfig relay;
  PathConfig paths;
  DiscoveryConfig discovery;
};

}  // namespace zolva::net
