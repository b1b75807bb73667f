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
};

struct HelpRequested {};

// `args` without the program name. Errors name the option and what was wrong with it.
base::Result<std::variant<Options, HelpRequested>> parse_options(std::span<const std::string_view> args);

std::string help_text();

// "1500", "64K", "2M", "1G" (powers of 1024).
base::Result<std::uint64_t> parse_size(std::string_view text);
// "250ms", "30s", "5m", "1h"; a bare number is seconds.
base::Result<std::chrono::milliseconds> parse_duration(std::string_view text);

}  // namespace zolva::relay_server
