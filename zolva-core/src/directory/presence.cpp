#include "zolva/core/directory/presence.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zolva/base/log.hpp"

namespace zolva::core::directory {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace base::awaitable_operators;

namespace {

constexpr std::string_view log_target = "zolva_core::directory";
constexpr std::string_view ping_text = R"({"type":"ping"})";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::fail("invalid presence address: no scheme");
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return base::fail("invalid presence address: scheme {} is not ws or wss", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "/" : rest.substr(path_at);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("invalid presence address: unclosed [");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("invalid presence address: text after ]");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::fail("invalid presence address: no host");
  for (char c : port) {
    if (c < '0' || c > '9') return base::fail("invalid presence address: bad port");
  }
  // The length test comes first so that stoul only sees up to five digits and cannot overflow.
  // `65536` passes it and is refused by value.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return base::fail("invalid presence address: bad port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.host_header = std::string(authority);
  out.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return out;
}

// Refuses control characters other than tab. A carriage return or line feed in the value would
// otherwise end the header line early.
bool valid_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

base::Error net_error(std::string_view what, const boost::system::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()), ec);
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// How a connected spell ended.
enum class Ending { stopped, dropped, receiver_gone };

class Link {
 public:
  Link(std::shared_ptr<DirectoryClient> client, base::Sender<DirectoryEvent> sender,
       base::CancellationToken stop, PresenceTimers timers)
      : client_(std::move(client)),
        sender_(std::move(sender)),
        stop_(std::move(stop)),
        timers_(std::move(timers)) {
    if (!timers_.wait) {
      timers_.wait = [](PresenceWait, std::chrono::milliseconds d) -> asio::awaitable<void> {
        co_await base::sleep(d);
      };
    }
  }

  // The token is fetched anew in each round, so a changed one is used at the next attempt.
  asio::awaitable<void> run() {
    std::uint64_t backoff = 1;
    for (;;) {
      if (stop_.is_cancelled()) co_return;
      auto token = client_->token();
      if (!token) {
        auto wait = timers_.wait(PresenceWait::token, timers_.token_wait);
        co_await std::move(wait);
        continue;
      }
      auto outcome = co_await attempt(*token);
      if (outcome.ended) co_return;
      if (outcome.connected) {
        backoff = 1;
      } else {
        base::log::debug(log_target, "presence socket: {}", outcome.error.chain());
      }
      // backoff counts units and backoff_max caps that count, not a duration. With a cap of 8,
      // failed attempts wait 1, 2, 4, 8 and 8 units. A connection that opened resets the count, so
      // the wait after it is one unit and the next is two.
      auto wait = timers_.wait(PresenceWait::backoff, timers_.backoff_unit * backoff);
      auto waited = co_await (stop_.cancelled() || std::move(wait));
      if (waited.index() == 0) co_return;
      backoff = std::min(backoff * 2, timers_.backoff_max);
    }
  }

 private:
  struct Outcome {
    bool ended = false;      // the task is over
    bool connected = false;  // a connection opened (and has ended)
    base::Error error;       // why the attempt failed, when it did not connect
  };

  static Outcome failed(base::Error e) { return Outcome{false, false, std::move(e)}; }

  asio::awaitable<Outcome> attempt(const std::string& token) {
    auto url = parse_ws_url(presence_url(client_->base()));
    if (!url) co_return failed(std::move(url.error()));
    if (!valid_header_value(token)) co_return failed(base::Error("the token is not a valid header value"));
    std::string authorization = "Bearer " + token;
    auto ex = co_await asio::this_coro::executor;
    if (url->tls) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      beast::error_code ec;
      if (client_->ca_file().empty()) {
        ctx.set_default_verify_paths(ec);
      } else {
        ctx.load_verify_file(client_->ca_file(), ec);
      }
      if (ec) co_return failed(net_error("loading the trusted certificate authorities", ec));
      ctx.set_verify_mode(asio::ssl::verify_peer);
      SecureWs ws(ex, ctx);
      co_return co_await with_stream(ws, *url, authorization);
    }
    PlainWs ws(ex);
    co_return co_await with_stream(ws, *url, authorization);
  }

  template <class Ws>
  asio::awaitable<Outcome> with_stream(Ws& ws, const WsUrl& url, const std::string& authorization) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto connecting = connect(ws, resolver, url, authorization);
    auto abandon = abandon_on_stop(ws, resolver);
    auto give_up = give_up_after(ws, resolver, timers_.connect_limit);
    auto raced = co_await (std::move(abandon) || std::move(connecting) || std::move(give_up));
    if (raced.index() == 0) co_return Outcome{true, false, {}};
    if (raced.index() == 2) {
      co_return failed(base::Error(fmt::format("no connection within {} ms",
                                               timers_.connect_limit.count())));
    }
    auto connected = std::get<1>(std::move(raced));
    if (!connected) co_return failed(std::move(connected.error()));
    // From here the handshake limit bounds only the closing handshake.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timers_.close_wait;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    last_heard_ = std::chrono::steady_clock::now();
    ws.control_callback([this](websocket::frame_type, beast::string_view) {
      last_heard_ = std::chrono::steady_clock::now();
    });

    // Open.
    if (!co_await deliver(DirectoryEvent::Connected{})) {
      co_await close_gracefully(ws);
      co_return Outcome{true, true, {}};
    }
    auto [inbox_tx, inbox_rx] = base::make_channel<std::string>(1);
    auto reading = read_messages(ws, std::move(inbox_tx));
    auto looping = connected_loop(ws, inbox_rx);
    Ending ending = co_await (std::move(looping) && std::move(reading));
    if (ending != Ending::dropped) co_return Outcome{true, true, {}};
    if (!co_await deliver(DirectoryEvent::Disconnected{})) co_return Outcome{true, true, {}};
    co_return Outcome{false, true, {}};
  }

  // Puts an event into the channel, waiting for room. False only when the stop token fired
  // meanwhile; a receiving end that is gone is not this function's business.
  asio::awaitable<bool> deliver(DirectoryEvent ev) {
    auto sending = sender_.send(std::move(ev));
    auto r = co_await (stop_.cancelled() || std::move(sending));
    co_return r.index() == 1;
  }

  template <class Ws>
  asio::awaitable<void> abandon_on_stop(Ws& ws, tcp::resolver& resolver) {
    co_await stop_.cancelled();
    abandon(ws, resolver);
  }

  // A service that accepts and never speaks (in TLS or in the upgrade) must not hold the link.
  template <class Ws>
  static asio::awaitable<void> give_up_after(Ws& ws, tcp::resolver& resolver,
                                             std::chrono::milliseconds limit) {
    co_await base::sleep(limit);
    abandon(ws, resolver);
  }

  template <class Ws>
  static void abandon(Ws& ws, tcp::resolver& resolver) {
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  template <class Ws>
  asio::awaitable<Result<void>> connect(Ws& ws, tcp::resolver& resolver, const WsUrl& url,
                                        std::string authorization) {
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (rec) co_return base::fail(net_error(fmt::format("resolving {}", url.host), rec));
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_never();
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec) co_return base::fail(net_error(fmt::format("connecting to {}", url.host_header), cec));
    if constexpr (std::is_same_v<Ws, SecureWs>) {
      auto& tls = ws.next_layer();
      // The server name for virtual hosting (not sent for an address, which names no host);
      // the macro for this call hides a C cast.
      beast::error_code not_address;
      (void)asio::ip::make_address(url.host, not_address);
      if (not_address &&
          SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(url.host.c_str())) != 1) {
        co_return base::fail("setting the TLS server name");
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) co_return base::fail(net_error("TLS handshake", hec));
    }
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.read_message_max(presence_message_max);
    ws.set_option(websocket::stream_base::decorator(
        [authorization = std::move(authorization)](websocket::request_type& req) {
          req.set(http::field::authorization, authorization);
        }));
    auto [wec] = co_await ws.async_handshake(url.host_header, url.target, use_tuple);
    if (wec) co_return base::fail(net_error("WebSocket handshake", wec));
    co_return base::ok();
  }

  // Reads messages and hands text ones to the loop; ends when the connection does or the loop
  // stops taking them. Ending releases the inbox sender, which tells the loop.
  template <class Ws>
  asio::awaitable<void> read_messages(Ws& ws, base::Sender<std::string> inbox) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) co_return;
      last_heard_ = std::chrono::steady_clock::now();
      if (!ws.got_text()) continue;
      auto handing = inbox.send(beast::buffers_to_string(buffer.data()));
      bool taken = co_await std::move(handing);
      if (!taken) co_return;
    }
  }

  template <class Ws>
  asio::awaitable<Ending> connected_loop(Ws& ws, base::Receiver<std::string>& inbox) {
    auto ending = co_await serve(ws, inbox);
    // Whatever ended the spell, the reader must end too before the stream goes.
    inbox.close();
    // Closing the inbox frees a reader stuck in send; ending the connection frees one stuck in
    // async_read. Without both, the && in with_stream could wait forever. A stop still says
    // goodbye with a close frame, while the other endings cut the socket directly.
    if (ending == Ending::stopped) {
      co_await close_gracefully(ws);
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    }
    co_return ending;
  }

  template <class Ws>
  asio::awaitable<Ending> serve(Ws& ws, base::Receiver<std::string>& inbox) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(timers_.ping_period);
    auto next_ping = clock::now();  // the first ping goes out at once
    last_heard_ = clock::now();
    for (;;) {
      auto now = clock::now();
      auto stopping = stop_.cancelled();
      auto ticking = base::sleep(std::max(next_ping - now, clock::duration::zero()));
      auto receiving = inbox.receive();
      auto silence = base::sleep(std::max(last_heard_ + timers_.silence_limit - now, clock::duration::zero()));
      auto next = co_await (std::move(stopping) || std::move(ticking) || std::move(receiving) ||
                            std::move(silence));
      if (next.index() == 0) co_return Ending::stopped;
      if (next.index() == 1) {
        // Ticks missed while the link was held up are made up by this one ping.
        auto late = clock::now() - next_ping;
        next_ping += period * (late / period + 1);
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(ping_text), use_tuple);
        if (ec) co_return Ending::dropped;
        auto [pec] = co_await ws.async_ping({}, use_tuple);
        if (pec) co_return Ending::dropped;
        continue;
      }
      if (next.index() == 3) {
        if (clock::now() - last_heard_ < timers_.silence_limit) continue;
        base::log::debug(log_target, "presence socket: nothing received for {} ms",
                         timers_.silence_limit.count());
        co_return Ending::dropped;
      }
      auto text = std::get<2>(std::move(next));
      if (!text) co_return Ending::dropped;
      auto ev = read_directory_event(*text);
      if (!ev) continue;
      auto sending = sender_.send(std::move(*ev));
      auto sent = co_await (stop_.cancelled() || std::move(sending));
      if (sent.index() == 0) co_return Ending::stopped;
      if (!std::get<1>(sent)) co_return Ending::receiver_gone;
      // While it waited for room the link did not listen; silence counts from now.
      last_heard_ = clock::now();
    }
  }

  // The close frame goes out and the answer is awaited for the close wait at most (the stream's
  // handshake limit), then the socket is closed whatever came back.
  template <class Ws>
  static asio::awaitable<void> close_gracefully(Ws& ws) {
    // The error comes back in a tuple that is ignored, so the socket is closed even if the closing
    // handshake fails.
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  std::shared_ptr<DirectoryClient> client_;
  base::Sender<DirectoryEvent> sender_;
  base::CancellationToken stop_;
  PresenceTimers timers_;
  std::chrono::steady_clock::time_point last_heard_{};
};

}  // namespace

std::string presence_url(std::string_view base) {
  std::string url(base);
  if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/api/ws";
}

asio::awaitable<void> PresenceLink::run(std::shared_ptr<DirectoryClient> client,
                                        base::Sender<DirectoryEvent> sender,
                                        base::CancellationToken stop, PresenceTimers timers) {
  // The link sits in this coroutine's frame, so it outlives the member coroutines that refer to
  // it.
  Link link(std::move(client), std::move(sender), std::move(stop), std::move(timers));
  co_await link.run();
}

void PresenceLink::spawn(asio::any_io_executor executor, std::shared_ptr<DirectoryClient> client,
                         base::Sender<DirectoryEvent> sender, base::CancellationToken stop,
                         PresenceTimers timers) {
  // Nothing waits for a detached task. The caller ends it through the stop token, or by dropping
  // the receiving end, which is noticed when serve next sends an event.
  asio::co_spawn(base::fresh_strand(executor),
                 run(std::move(client), std::move(sender), std::move(stop), std::move(timers)),
                 asio::detached);
}

}  // namespace zolva::core::directory
