// The node's settings turned into the networking layer's.
#include "zolva/core/config.hpp"

#include <cstdint>
#include <limits>

#include "zolva/core/protocol.hpp"

namespace zolva::core {

namespace {

// duration_cast cuts toward zero, so a small factor can wipe out a short wait: with D in
// milliseconds, 300 times 0.001 is 0.3 and comes back as 0.
template <class D>
D scale(D d, double factor) {
  return std::chrono::duration_cast<D>(std::chrono::duration<double, typename D::period>(
      static_cast<double>(d.count()) * factor));
}

}  // namespace

// Starts from a copy, so a field that is not listed here keeps its value, and this object stays
// unchanged. A newly added duration scales only once it has a line here.
TransferTimings TransferTimings::scaled(double factor) const {
  TransferTimings t = *this;
  for (auto& b : t.backoff) b = scale(b, factor);
  t.reconnect_wait = scale(reconnect_wait, factor);
  t.progress_period = scale(progress_period, factor);
  t.path_period = scale(path_period, factor);
  t.close_grace = scale(close_grace, factor);
  return t;
}

base::Result<net::EndpointConfig> endpoint_config(const NodeConfig& config) {
  // QUIC carries the idle time-out in milliseconds, and the transport keeps it in nanoseconds
  // as a 64-bit number: both must hold it.
  constexpr std::int64_t max_ms = static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / 1'000'000);
  // The limit works out at 18446744073709 ms: that count passes and one more is refused. Zero
  // passes as well; negative values fail.
  if (config.idle_timeout.count() < 0 || config.idle_timeout.count() > max_ms) {
    return base::fail("idle timeout out of range");
  }
  net::EndpointConfig out(config.secret_key);
  out.transport.max_idle_timeout = config.idle_timeout;
  out.transport.keep_alive_interval = config.keep_alive;
  out.transport.max_concurrent_bidi_streams = 256;
  out.transport.stream_receive_window = config.stream_receive_window;
  out.transport.receive_window = config.receive_window;
  out.transport.send_window = config.send_window;

  // Relay addresses are filled in for the custom choice alone. Whatever is neither Default nor
  // Custom ends with relaying disabled, so a new alternative would land there too.
  if (std::holds_alternative<RelayChoice::Default>(config.relay)) {
    out.relay.mode = net::RelayMode::standard;
  } else if (const auto* custom = std::get_if<RelayChoice::Custom>(&config.relay)) {
    out.relay.mode = net::RelayMode::custom;
    out.relay.urls = custom->urls;
  } else {
    out.relay.mode = net::RelayMode::disabled;
  }

  out.alpns = {std::string(protocol_alpn)};
  out.discovery.local_network = config.local_discovery;
  out.discovery.service_name = "zolva";
  out.bind_port = config.bind_port;
  return out;
}

}  // namespace zolva::core
