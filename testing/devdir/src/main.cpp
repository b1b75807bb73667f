// devdir: a directory service for tests and local runs. See --help.
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "server.hpp"

namespace {

// Printed verbatim by --help and not read by the parser, so option names and defaults quoted here
// must be changed together with the code they describe.
constexpr std::string_view usage = R"(usage: devdir [options]

A directory service for Zolva that runs on this machine: accounts, devices with their published
addresses, contacts, limits and usage, relay list, transfer reports, sign-in by device
authorization, and the presence socket /api/ws. State lives in memory unless --state is given.

Options:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:8787; port 0 picks a free one).
                         The only line on standard output is "devdir listening on URL";
                         requests are logged to standard error.
  --public-url URL       base of the verification links handed to devices (default: the
                         listening address)
  --relay URL            a relay server URL handed to accounts; may be given several times
  --state FILE           load the state from FILE at start and write it there after every change
  --admin EMAIL          the account with this e-mail address is an administrator; repeatable
  --poll-interval SECS   interval_secs handed to signing-in devices (default 5)
  --code-expiry SECS     lifetime of a sign-in code (default 900)
  --approved-grace SECS  an approved code answers "approved" again for this long (default 60)
  --ws-ping-ms MS        WebSocket ping to presence sockets idle this long (default 20000; 0: none)
  --tls-cert FILE        PEM certificate chain: serve HTTPS and WSS (with --tls-key)
  --tls-key FILE         PEM private key of that certificate
  --control              enable the control API under /_control/ (tests only; see below)
  --help                 show this text

Signing in a device: the application shows a code; open the verification_url (/verify?code=...)
and approve it with an e-mail address (an account is created for a new address). A script can do
the same with one request:
  curl -d user_code=ABCD-EFGH -d email=ann@example.org -d name=Ann -d decision=approve URL/verify

Pages: /account, /admin (accounts, notices, relay limits), /download.

Control API (only with --control; JSON bodies):
  POST   /_control/fail        {"path", "method"?, "status"?, "body"?, "body_hex"?, "content_type"?,
                                "delay_ms"?, "stall"?, "drop"?, "accept_then_close"?, "mute"?,
                                "repeat_text"?, "repeat"?, "suffix"?, "times"?}
                               answer requests to path as told: a status and body, after a delay,
                               only the head of a reply (stall), no reply at all (drop), a reply
                               streamed without a length: body, repeat_text `repeat` times (for
                               ever without repeat), suffix; for /api/ws a status refuses the
                               upgrade, accept_then_close opens and closes the socket at once,
                               mute opens it and then neither reads nor writes it
  GET    /_control/streamed    body bytes the last streamed reply sent, and whether it was cut
  POST   /_control/devices/addr {"device_id", "addr"} store any addr, readable or not
  DELETE /_control/fail        remove every rule
  GET    /_control/requests    every /api/ request seen: method, target, headers, body
  DELETE /_control/requests    forget them (and the presence texts received)
  GET    /_control/ws/received text messages received on presence sockets
  GET    /_control/ws/connections  open presence sockets, with the pings and pongs they sent
  POST   /_control/ws/send     {"device_id"?, "text", "binary"?, "repeat"?} raw frames to sockets
  POST   /_control/ws/drop     {"device_id"?, "close_frame"?} end sockets, with or without a close
  POST   /_control/notice      {"email"?, "text"} a notice to one account or to everyone
  POST   /_control/limits      {"email", "limits": {...}} change an account's limits
  GET    /_control/reports     the transfer reports received
)";

// Accepts only a string that is a decimal number from end to end. "80x" stops short of the end and
// fails, as do an empty string, a sign, and a value too large for 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Exit codes: 0 after --help or a stop by signal, 1 when the service fails to start or run, 2 for
// a bad command line.
int main(int argc, char** argv) {
  devdir::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument and advances i, so the loop does not read that value as an option.
    // The returned view points into argv, which lives as long as the program.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::cerr << "devdir: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    } else if (a == "--listen") {
      std::string_view v = value();
      // The last colon separates the port, because an IPv6 host has colons of its own:
      // "[::1]:8787" splits into "[::1]" and 8787.
      auto colon = v.rfind(':');
      std::uint64_t port = 0;
      // The range is checked before the narrowing cast below, which would turn 70000 into 4464
      // without a word.
      if (colon == std::string_view::npos || !parse_number(v.substr(colon + 1), port) || port > 65535) {
        std::cerr << "devdir: --listen wants HOST:PORT\n";
        return 2;
      }
      std::string_view host = v.substr(0, colon);
      // The brackets belong to the URL form only. start() passes the bare address to make_address,
      // and the brackets come back when a URL is printed.
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      opts.host = std::string(host);
      opts.port = static_cast<unsigned short>(port);
    } else if (a == "--public-url") {
      opts.public_url = std::string(value());
      while (!opts.public_url.empty() && opts.public_url.back() == '/') opts.public_url.pop_back();
    } else if (a == "--relay") {
      opts.relays.emplace_back(value());
    } else if (a == "--state") {
      opts.state_file = std::string(value());
    } else if (a == "--admin") {
      // Matched exactly, letter case included, when verify_submit creates an account.
      opts.admins.emplace_back(value());
    } else if (a == "--poll-interval" || a == "--code-expiry" || a == "--approved-grace" ||
               a == "--ws-ping-ms") {
      // The four numeric options share one parse. The chained conditional below picks the option's
      // field itself, not a copy, so the assignment lands in opts; --ws-ping-ms is its last arm,
      // and a new option in this branch needs an arm before it.
      std::uint64_t n = 0;
      if (!parse_number(value(), n)) {
        std::cerr << "devdir: " << a << " wants a number\n";
        return 2;
      }
      (a == "--poll-interval"    ? opts.poll_interval
       : a == "--code-expiry"    ? opts.code_expiry
       : a == "--approved-grace" ? opts.approved_grace
                                 : opts.ws_ping_ms) = n;
    } else if (a == "--tls-cert") {
      opts.tls_cert = std::string(value());
    } else if (a == "--tls-key") {
      opts.tls_key = std::string(value());
    } else if (a == "--control") {
      // Without this flag, paths under /_control/ answer 404, failure rules are not consulted, and
      // requests are not recorded.
      opts.control = true;
    } else {
      std::cerr << "devdir: unknown option " << a << "\n" << "try devdir --help\n";
      return 2;
    }
  }

  try {
    // One thread runs this context. The server's coroutines share their state without locks and
    // depend on that.
    boost::asio::io_context io(1);
    devdir::Server server(io, opts);
    // The port is bound and listening when this returns, so a client may connect as soon as it
    // reads the line below. With port 0 the returned number is the one the system picked.
    unsigned short port = server.start();
    std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
    // The harness matches this text up to the URL and reads to the newline. endl matters: standard
    // output is a pipe there, and a buffered line would leave the harness waiting.
    std::cout << "devdir listening on " << (opts.tls_cert.empty() ? "http" : "https") << "://" << host
              << ":" << port << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context makes run() return, so SIGTERM from the harness ends in a normal exit
    // with status 0 and destructors run.
    signals.async_wait([&](auto, int) { io.stop(); });
    io.run();
  } catch (const std::exception& e) {
    // Goes to standard error, so a parent reading standard output sees it close without the
    // expected line and knows that the start failed.
    std::cerr << "devdir: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
