// zolva-relay: the relay server program. See `zolva-relay --help`.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "options.hpp"
#include "server.hpp"
#include "zolva/base/log.hpp"

namespace {

namespace asio = boost::asio;
namespace log = zolva::base::log;
using namespace zolva::relay_server;

// How long clients get to leave after SIGTERM before the process exits anyway.
constexpr std::chrono::milliseconds kShutdownGrace{3000};

// The operator's filter wins: the built-in one is installed only when the variable is absent from
// the environment.
void init_logging() {
  (void)log::init();
  if (std::getenv(log::kFilterEnvVar) == nullptr) {
    if (auto f = log::Filter::parse("zolva_relay=info,warn")) (void)log::set_filter(*f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (!parsed) {
    std::fprintf(stderr, "zolva-relay: %s\nTry 'zolva-relay --help'.\n", parsed.error().chain().c_str());
    return 2;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  const Options options = std::get<Options>(std::move(*parsed));
  init_logging();

  // One I/O thread: forwarding hands a frame from one client's reader to another's writer, and
  // with both on the same thread that is a queue push, not a wake-up of another thread (which is
  // what a pool spent most of its time on).
  asio::io_context io(1);
  auto server = RelayServer::create(io, options);
  if (!server) {
    log::error(kLogTarget, "{}", server.error().chain());
    return 1;
  }
  auto relay = *server;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < options.max_clients + options.max_handshakes + 16) {
    log::warn(kLogTarget,
              "the limit on open files ({}) is below --max-clients plus --max-handshakes ({}): connections past it "
              "will fail (raise LimitNOFILE= in the unit, or ulimit -n)",
              files.rlim_cur, options.max_clients + options.max_handshakes);
  }
  log::info(kLogTarget, "listening on {} ({})", zolva::net::format_ip(relay->tcp_endpoint()),
            options.plain ? "plain WebSocket" : "WebSocket over TLS");
  if (auto stun = relay->stun_endpoint()) log::info(kLogTarget, "answering STUN on {}", zolva::net::format_ip(*stun));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    log::info(kLogTarget, "signal {} received: shutting down", signo);
    asio::co_spawn(io, relay->shutdown(kShutdownGrace), [&](std::exception_ptr) { io.stop(); });
  });
  relay->start();

  io.run();
  log::info(kLogTarget, "shut down");
  return 0;
}
