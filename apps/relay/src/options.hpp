// The relay server's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"

namespace zolva::relay_server {

struct Options {
  net::IpAddr listen;
  bool plain = false;
  std::string tls_cert;
  std::string tls_key;
  // STUN on the listen address's host; nullopt when switched off. 0 lets the system choose.
  std::optional<std::uint16_t> stun_port = 3478;
  // Largest WebSocket message (one relay frame) a client may send.
  std::size_t max_frame = 65536;
  // Per-client token bucket over the bytes of datagrams a client sends; rate 0 = unlimited.
  std::uint64_t rate = 10 * 1024 * 1024;
  std::uint64_t burst = 2 * 1024 * 1024;
  std::size_t max_clients = 10000;
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // At most one PeerNotConnected per destination per client in this time.
  std::chrono::milliseconds notice_interval{1000};
  // Datagrams waiting to be written to one client; more are dropped.
  std::size_t client_queue = 256;
  // Bytes waiting to be written to one client, and to all clients together: a frame that would
  // go over either is dropped (a queue under kQueueFloor bytes is let over the shared budget).
  std::size_t client_queue_bytes = 1024 * 1024;
  std::size_t queue_budget = 256 * 1024 * 1024;
  // A write to a client that has not completed in this time closes it: it stopped reading.
  std::chrono::milliseconds write_timeout{10'000};
  // Connections that have not completed the handshake, in all and from one source address.
  std::size_t max_handshakes = 1024;
  std::size_t max_handshakes_per_source = 16;
  // New connections one source address may open per second (twice that at once); 0 = unlimited.
  std::uint64_t connect_rate = 10;
  // STUN answers one source address gets per second (twice that at once); 0 = unlimited.
  std::uint64_t stun_rate = 10;
  // Of each kind of warning a flood can cause, one line in this time and then a count; 0 writes
  // every line.
  std::chrono::milliseconds log_interval{10'000};
};

// However full the shared queue budget is, a client's queue may hold this much: a few clients
// that stopped reading cannot take every other client's datagrams down with them.
inline constexpr std::size_t kQueueFloor = 16 * 1024;

struct HelpRequested {};

// `args` without the program name. Errors name the option and what was wrong with it.
base::Result<std::variant<Options, HelpRequested>> parse_options(std::span<const std::string_view> args);

std::string help_text();

// "1500", "64K", "2M", "1G" (powers of 1024).
base::Result<std::uint64_t> parse_size(std::string_view text);
// "250ms", "30s", "5m", "1h"; a bare number is seconds.
base::Result<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace zolva::relay_server
