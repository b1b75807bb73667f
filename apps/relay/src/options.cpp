/*
 * Turns the relay's command line into a checked Options value, or into the help marker or an error
 * that main prints before it exits. Values pass through a small stack of parsers: sizes and
 * durations strip their unit and hand the digits to one strict number parser. Each option is
 * checked by itself as it is read, while rules that tie two options together wait until all
 * arguments are in, so the order of options on the command line does not affect them. The first
 * problem found ends the parse, and no partly filled Options gets out.
 */
#include "options.hpp"

#include <charconv>
#include <limits>

#include "zolva/net/relay_protocol.hpp"

namespace zolva::relay_server {
namespace {

// The help text spells out the resulting minimum as a literal 1233, so a change here needs one
// there too.
constexpr std::size_t kMinFrame = net::relay::kDatagramOverhead + 1200;  // a full QUIC packet

// Accepts plain decimal digits only: from_chars takes no leading space or plus sign, and no minus
// for an unsigned type. A value beyond 64 bits comes back as an error in ec instead of wrapping.
base::Result<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text, otherwise "12x" would pass as 12.
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size())
    return base::fail("\"{}\" is not a whole number", text);
  return v;
}

}  // namespace

// The last character picks the unit and the rest must be a number: "10M" gives 10 * 1048576 =
// 10485760. A lone "K" leaves no digits and fails in parse_number.
base::Result<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': unit = 1024; break;
      case 'm': case 'M': unit = 1024 * 1024; break;
      case 'g': case 'G': unit = 1024 * 1024 * 1024; break;
      default: break;
    }
  }
  // A unit of 1 means no suffix was recognised, so nothing is cut off; an unknown letter stays in
  // the digits and is refused there.
  std::string_view digits = unit == 1 ? text : text.substr(0, text.size() - 1);
  auto n = parse_number(digits);
  if (!n) return base::fail("\"{}\" is not a size (a number, optionally followed by K, M or G)", text);
  // Dividing the maximum avoids the overflow that multiplying first would cause. With K the
  // largest number accepted is 2^54 - 1.
  if (*n > std::numeric_limits<std::uint64_t>::max() / unit) return base::fail("\"{}\" is too large", text);
  return *n * unit;
}

// A bare number counts as seconds, so "30" and "30s" both give 30000 ms.
base::Result<std::chrono::milliseconds> parse_duration(std::string_view text) {
  std::uint64_t unit_ms = 1000;
  std::string_view digits = text;
  // Has to come before the test for "s": "500ms" ends in "s" as well, and would leave "500m",
  // which is not a number.
  if (text.ends_with("ms")) {
    unit_ms = 1;
    digits = text.substr(0, text.size() - 2);
  } else if (text.ends_with("s")) {
    digits = text.substr(0, text.size() - 1);
  } else if (text.ends_with("m")) {
    unit_ms = 60'000;
    digits = text.substr(0, text.size() - 1);
  } else if (text.ends_with("h")) {
    unit_ms = 3'600'000;
    digits = text.substr(0, text.size() - 1);
  }
  auto n = parse_number(digits);
  if (!n) return base::fail("\"{}\" is not a duration (such as 500ms, 30s, 5m, 1h)", text);
  // The cap is 365 days, compared in the unit given: "8760h" passes and "8761h" does not. It also
  // keeps the product below far inside the signed 64-bit range.
  if (*n > 365ull * 24 * 3'600'000 / unit_ms) return base::fail("\"{}\" is too long", text);
  return std::chrono::milliseconds(static_cast<std::int64_t>(*n * unit_ms));
}

// The defaults and limits in this text are typed by hand, so they must be changed along with the
// checks in parse_options. The raw string ends at the first closing parenthesis followed directly
// by a double quote, so the text must not contain that pair.
std::string help_text() {
  return R"(Usage: zolva-relay [OPTIONS]

Relays datagrams between nodes that cannot reach each other directly. Nodes connect over
WebSocket (TLS, or plain HTTP for local use), prove their key by signing a challenge, and send
datagrams to other connected nodes by public key. Also answers STUN binding requests on UDP so
nodes can learn their public address.

Options:
  --listen ADDR:PORT        TCP address to listen on; IPv6 in brackets, e.g. [::]:443
                            (default 0.0.0.0:443, or 0.0.0.0:80 with --plain; port 0 picks one)
  --tls-cert FILE           TLS certificate chain (PEM); needs --tls-key
  --tls-key FILE            TLS private key (PEM)
  --plain                   serve plain HTTP/WebSocket without TLS (local use and tests only)
  --stun-port PORT          UDP port for STUN on the listen address (default 3478; 0 picks one)
  --no-stun                 do not answer STUN
  --max-frame BYTES         largest frame a client may send; bigger closes that client
                            (default 64K; at least 1233)
  --rate BYTES              bytes per second of datagrams a client may send before it is
                            throttled (default 10M; 0 means no limit)
  --burst BYTES             bytes a client may send at once above its rate (default 2M; at
                            least --max-frame)
  --max-clients N           most clients connected at the same time (default 10000)
  --idle-timeout DURATION   close a client that sent nothing for this long (default 60s)
  --handshake-timeout DURATION
                            time for TLS, upgrade and key proof together (default 10s)
  --notice-interval DURATION
                            at most one "peer not connected" notice per destination per
                            client in this time (default 1s)
  --client-queue N          datagrams waiting to be written to one client before more are
                            dropped (default 256)
  --client-queue-bytes BYTES
                            bytes waiting to be written to one client before more are
                            dropped (default 1M)
  --queue-budget BYTES      bytes waiting to be written to all clients together before more
                            are dropped; a queue under 16K is always let in (default 256M)
  --write-timeout DURATION  close a client that has not taken a frame for this long: it
                            stopped reading (default 10s)
  --max-handshakes N        connections still in TLS, upgrade or key proof at the same time;
                            more are closed at once (default 1024)
  --max-handshakes-per-source N
                            the same for one source address (an IPv4 address or an IPv6 /64;
                            default 16)
  --connect-rate N          new connections per second from one source address, twice that
                            at once; faster ones are closed at once (default 10; 0: no limit)
  --stun-rate N             STUN answers per second to one source address, twice that at once
                            (default 10; 0: no limit)
  --log-interval DURATION   of each kind of warning a flood can cause (refused proofs,
                            connections over a limit, ...), one line in this time and then a
                            count of the others (default 10s; 0 writes every line)
  --help                    show this text and exit

Every connection holds a file descriptor: the process's limit on open files (LimitNOFILE= in the
systemd unit, 65536 in the sample zolva-relay.service) must exceed --max-clients plus
--max-handshakes, with some room for the listening sockets; the relay warns at start when it
does not. Memory for queued frames is at most --queue-budget plus 16K per client.

Sizes take K, M or G (powers of 1024); durations take ms, s, m or h (a bare number is seconds).
Log lines go to standard output; the ZOLVA_LOG environment variable sets the filter (default
"zolva_relay=info,warn"). SIGTERM or SIGINT closes every client and exits.
)";
}

// Expects the arguments without the program name. When an option is repeated, the later value
// replaces the earlier one.
base::Result<std::variant<Options, HelpRequested>> parse_options(std::span<const std::string_view> args) {
  Options o;
  // Kept apart from the options until the loop is over, because the default port depends on
  // --plain, which may come later.
  std::optional<std::string> listen;
  bool no_stun = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    // Returns at once, so arguments after it are not looked at, but a mistake before it is still
    // reported first.
    if (name == "--help" || name == "-h") return std::variant<Options, HelpRequested>(HelpRequested{});
    if (name == "--plain") {
      o.plain = true;
      continue;
    }
    if (name == "--no-stun") {
      no_stun = true;
      continue;
    }
    // Everything from here on takes a value. For a last argument without one, the list only
    // chooses between the two messages; a new option with a value belongs in it too, or it would
    // be called unknown here.
    if (i + 1 >= args.size()) {
      bool known = false;
      for (auto opt : {"--listen", "--tls-cert", "--tls-key", "--stun-port", "--max-frame", "--rate", "--burst",
                       "--max-clients", "--idle-timeout", "--handshake-timeout", "--notice-interval",
                       "--client-queue", "--client-queue-bytes", "--queue-budget", "--write-timeout",
                       "--max-handshakes", "--max-handshakes-per-source", "--connect-rate", "--stun-rate",
                       "--log-interval"})
        known = known || name == opt;
      if (known) return base::fail("{} needs a value", name);
      return base::fail("unknown option {}", name);
    }
    // Whatever follows is taken as the value, even if it starts with dashes: after "--tls-cert
    // --plain" the file name is "--plain" and plain mode stays off.
    const std::string_view value = args[++i];
    // The parsers' messages quote only the value, so this adds the option it was given to.
    auto wrap = [&](base::Error e) { return base::fail(std::move(e).context(fmt::format("{}", name))); };
    if (name == "--listen") {
      listen = std::string(value);
    } else if (name == "--tls-cert") {
      o.tls_cert = std::string(value);
    } else if (name == "--tls-key") {
      o.tls_key = std::string(value);
    } else if (name == "--stun-port") {
      auto n = parse_number(value);
      // The range is checked before the cast to 16 bits, which would turn 65536 into 0, a value
      // that is accepted and means any free port.
      if (!n || *n > 65535) return base::fail("--stun-port: \"{}\" is not a port", value);
      o.stun_port = static_cast<std::uint16_t>(*n);
    } else if (name == "--max-frame") {
      auto n = parse_size(value);
      if (!n) return wrap(n.error());
      if (*n < kMinFrame || *n > 16 * 1024 * 1024)
        return base::fail("--max-frame: must be between {} and 16M", kMinFrame);
      o.max_frame = static_cast<std::size_t>(*n);
    } else if (name == "--rate") {
      auto n = parse_size(value);
      if (!n) return wrap(n.error());
      o.rate = *n;
    } else if (name == "--burst") {
      auto n = parse_size(value);
      if (!n) return wrap(n.error());
      o.burst = *n;
    } else if (name == "--max-clients" || name == "--client-queue" || name == "--max-handshakes" ||
               name == "--max-handshakes-per-source") {
      auto n = parse_number(value);
      // Zero is refused for all four counts, unlike the rates below, where it means no limit. The
      // conditional that follows yields the chosen field itself and assigns to it; its last arm
      // takes any name not matched before, so a name added to this branch needs its own arm.
      if (!n || *n == 0 || *n > 10'000'000) return base::fail("{}: \"{}\" is not a positive count", name, value);
      (name == "--max-clients"      ? o.max_clients
       : name == "--client-queue"   ? o.client_queue
       : name == "--max-handshakes" ? o.max_handshakes
                                    : o.max_handshakes_per_source) = static_cast<std::size_t>(*n);
    } else if (name == "--connect-rate" || name == "--stun-rate") {
      auto n = parse_number(value);
      if (!n || *n > 1'000'000) return base::fail("{}: \"{}\" is not a rate (0 to 1000000)", name, value);
      (name == "--connect-rate" ? o.connect_rate : o.stun_rate) = *n;
    } else if (name == "--client-queue-bytes" || name == "--queue-budget") {
      auto n = parse_size(value);
      if (!n) return wrap(n.error());
      if (*n == 0) return base::fail("{}: must be more than zero", name);
      (name == "--client-queue-bytes" ? o.client_queue_bytes : o.queue_budget) = static_cast<std::size_t>(*n);
    } else if (name == "--idle-timeout" || name == "--handshake-timeout" || name == "--notice-interval" ||
               name == "--write-timeout" || name == "--log-interval") {
      auto d = parse_duration(value);
      if (!d) return wrap(d.error());
      // Zero has a meaning for these two: LogLimiter then writes every line, and NoticeLimiter
      // stops remembering destinations and relies on its budget per second alone.
      const bool zero_ok = name == "--notice-interval" || name == "--log-interval";
      if (!zero_ok && d->count() == 0) return base::fail("{}: must be more than zero", name);
      (name == "--idle-timeout"        ? o.idle_timeout
       : name == "--handshake-timeout" ? o.handshake_timeout
       : name == "--write-timeout"     ? o.write_timeout
       : name == "--log-interval"      ? o.log_interval
                                       : o.notice_interval) = *d;
    } else {
      return base::fail("unknown option {}", name);
    }
  }
  if (o.plain && (!o.tls_cert.empty() || !o.tls_key.empty()))
    return base::fail("--plain and --tls-cert/--tls-key exclude each other");
  if (!o.plain && (o.tls_cert.empty() || o.tls_key.empty()))
    return base::fail("TLS needs both --tls-cert and --tls-key (or --plain for local use)");
  // Compares final values, defaults included: going by the defaults in the help text, --max-frame
  // 2M alone fails here, since the queue holds 1M.
  if (o.client_queue_bytes < o.max_frame)
    return base::fail("--client-queue-bytes ({}) must hold at least one frame of --max-frame ({})",
                      o.client_queue_bytes, o.max_frame);
  // With no rate limit the burst is not compared at all, so --rate 0 allows any --burst.
  if (o.rate != 0 && o.burst < o.max_frame)
    return base::fail("--burst ({}) must be at least --max-frame ({})", o.burst, o.max_frame);
  // Done after the loop so that --no-stun wins over --stun-port whichever comes first.
  if (no_stun) o.stun_port.reset();
  auto addr = net::parse_ip(listen.value_or(o.plain ? "0.0.0.0:80" : "0.0.0.0:443"));
  if (!addr) return base::fail(std::move(addr.error()).context("--listen"));
  o.listen = *addr;
  return std::variant<Options, HelpRequested>(std::move(o));
}

}  // namespace zolva::relay_server
