// The presence link: one long-lived WebSocket to the directory's "/api/ws". It forwards every
// pushed message that reads as a DirectoryEvent into a bounded channel, adds Connected and
// Disconnected of its own, pings every 20 s (the keep-alive text and a WebSocket ping; ticks
// missed while it was held up give one ping, not one each), takes 60 s without anything
// received as a lost connection, and reconnects after every failure after 1, 2, 4, 8,
// 16, then 30 s, until its stop token fires. It never reports an error: failed attempts are
// logged at debug level ("presence socket: ...") and retried.
//
//   auto [tx, rx] = base::make_channel<DirectoryEvent>(128);
//   base::CancellationToken stop;
//   PresenceLink::spawn(rt.executor(), client, std::move(tx), stop);
//   ... stop.cancel();   // ends the link; rx reports the channel closed once the task is gone
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zolva/base/async.hpp"
#include "zolva/core/directory/client.hpp"
#include "zolva/core/directory/events.hpp"

namespace zolva::core::directory {

// The room the engine gives the link's channel.
inline constexpr std::size_t presence_channel_capacity = 128;

// The largest message the link reads; a presence message is a few hundred bytes, and a larger
// one ends the connection (and the link reconnects).
inline constexpr std::size_t presence_message_max = std::size_t{1} << 20;

// The link's two plain waits, told apart for whoever watches them.
enum class PresenceWait { token, backoff };

// Every duration of the link. The defaults are the service's; tests shorten them, or replace
// `wait` to see what the link waits for without waiting that long.
struct PresenceTimers {
  std::chrono::milliseconds ping_period{20'000};
  std::chrono::milliseconds token_wait{2'000};
  std::chrono::milliseconds backoff_unit{1'000};  // a back-off of n waits n units
  std::uint64_t backoff_max = 30;
  // Name lookup, TCP connect, TLS and the WebSocket handshake of one attempt, together.
  std::chrono::milliseconds connect_limit{30'000};
  // How long a stop waits for the service to answer the close frame.
  std::chrono::milliseconds close_wait{1'000};
  // A connection that has received nothing, not even a pong to the link's WebSocket pings, for
  // this long is taken as lost. Time spent waiting for room in the channel does not count: the
  // link is not listening then.
  std::chrono::milliseconds silence_limit{60'000};
  // Performs the token and back-off waits; the default sleeps. The back-off wait is raced
  // against the stop token, the token wait is not.
  std::function<boost::asio::awaitable<void>(PresenceWait, std::chrono::milliseconds)> wait;
};

// The socket address for a base address: the first "http" becomes "ws", then "/api/ws".
std::string presence_url(std::string_view base);

class PresenceLink {
 public:
  // Starts the link on a strand of its own over `executor` and returns at once.
  static void spawn(boost::asio::any_io_executor executor, std::shared_ptr<DirectoryClient> client,
                    base::Sender<DirectoryEvent> sender, base::CancellationToken stop,
                    PresenceTimers timers = {});

  // The link itself, for callers that want to await its end.
  static boost::asio::awaitable<void> run(std::shared_ptr<DirectoryClient> client,
                                          base::Sender<DirectoryEvent> sender,
                                          base::CancellationToken stop, PresenceTimers timers);
};

}  // namespace zolva::core::directory
