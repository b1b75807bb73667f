// What a node is started with: its identity, which relays it uses, the QUIC limits, and how
// many files an outgoing transfer sends at once.
//
//   NodeConfig cfg(identity.secret_key);
//   cfg.relay = RelayChoice::Custom{{*net::RelayUrl::parse("https://relay.example/")}};
//   auto node = Node::start(runtime, cfg, authorizer, events_tx);
//
// `timings` holds the waits and retry limits of the sessions. The application keeps the
// defaults; tests shrink them so that back-offs, busy waits and the reconnect wait can be
// checked without waiting minutes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "zolva/base/async/time.hpp"
#include "zolva/net/addr.hpp"
#include "zolva/net/config.hpp"
#include "zolva/net/key.hpp"

namespace zolva::core {

namespace relay_choice {
// The networking layer's standard public relays and address lookup.
struct Default {
  bool operator==(const Default&) const = default;
};
// Exactly these relay servers, and no public address lookup.
struct Custom {
  std::vector<net::RelayUrl> urls;
  bool operator==(const Custom&) const = default;
};
// No relays at all.
struct Disabled {
  bool operator==(const Disabled&) const = default;
};
using Variant = std::variant<Default, Custom, Disabled>;
}  // namespace relay_choice

struct RelayChoice : relay_choice::Variant {
  using Default = relay_choice::Default;
  using Custom = relay_choice::Custom;
  using Disabled = relay_choice::Disabled;

  using relay_choice::Variant::Variant;
  RelayChoice() : relay_choice::Variant(Default{}) {}
  bool operator==(const RelayChoice&) const = default;
};

// Waits and limits of the sending and receiving sessions.
struct TransferTimings {
  // Back-off after the n-th interruption: [0] for n below 6, [1] for 6 to 20, [2] for 21 to 40,
  // [3] from 41 on. A busy refusal always waits [0].
  std::array<base::Duration, 4> backoff{std::chrono::seconds(2), std::chrono::seconds(5),
                                        std::chrono::seconds(15), std::chrono::seconds(30)};
  // How long a receiver keeps a broken transfer waiting for its sender.
  base::Duration reconnect_wait = std::chrono::seconds(600);
  base::Duration progress_period = std::chrono::milliseconds(300);
  base::Duration path_period = std::chrono::milliseconds(500);
  // How long a receiver keeps a finished connection open for the sender to close it, so that
  // the last reply is not cut off by closing first.
  base::Duration close_grace = std::chrono::seconds(5);
  // A transfer fails once this many interruptions (or busy refusals) have been exceeded.
  std::uint32_t max_interruptions = 20000;
  std::uint32_t max_busy = 120;

  // Every wait multiplied by `factor` (limits unchanged); for tests.
  TransferTimings scaled(double factor) const;
};

struct NodeConfig {
  explicit NodeConfig(net::SecretKey key) : secret_key(std::move(key)) {}

  RelayChoice relay;
  // QUIC maximum idle time-out of every connection.
  std::chrono::milliseconds idle_timeout{45'000};
  // QUIC keep-alive interval.
  std::chrono::milliseconds keep_alive{10'000};
  net::SecretKey secret_key;
  // Files one outgoing transfer sends at the same time.
  std::size_t send_workers = 4;
  std::uint64_t send_window = 134217728;
  std::uint32_t stream_receive_window = 33554432;
  std::uint32_t receive_window = 134217728;
  // A fixed local UDP port (IPv4 0.0.0.0); absent lets the system choose.
  std::optional<std::uint16_t> bind_port;
  bool local_discovery = true;

  TransferTimings timings;
};

// The networking layer's settings for a node: transport limits (256 bidirectional streams),
// relay mode, the single protocol "zolva/1", local discovery under "zolva". Fails with
// "idle timeout out of range" for an idle time-out QUIC cannot carry.
base::Result<net::EndpointConfig> endpoint_config(const NodeConfig& config);

}  // namespace zolva::core
