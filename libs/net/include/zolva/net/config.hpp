// What an endpoint is bound with.
#pragma once

#include <chrono>
#include <cstdint>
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

enum class RelayMode { standard, custom, disabled };

struct RelayConfig {
  RelayMode mode = RelayMode::disabled;
  std::vector<RelayUrl> urls;  // for RelayMode::custom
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
  DiscoveryConfig discovery;
};

}  // namespace zolva::net
