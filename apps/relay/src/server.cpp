#include "server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "log_limiter.hpp"
#include "notice_limiter.hpp"
#include "source_limits.hpp"
#include "token_bucket.hpp"
#include "zolva/base/async.hpp"
#include "zolva/base/hex.hpp"
#include "zolva/base/log.hpp"
#include "zolva/net/relay_protocol.hpp"
#include "zolva/net/stun.hpp"

namespace zolva::relay_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace relay = net::relay;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace base::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a client that is being closed gets to answer our goodbye.
constexpr std::chrono::milliseconds kGoodbyeGrace{1000};
// How often the relay looks after its tables, reports held-back log lines and gives memory back.
constexpr std::chrono::milliseconds kHousekeeping{1000};
// Freed queue memory worth handing back to the system.
constexpr std::size_t kTrimAtLeast = 4 * 1024 * 1024;
// A read buffer larger than this after a frame is let go rather than kept for the next.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The relay's log lines are base::log's, except for warnings: a flood of bad connections can
// repeat those without end, so each statement (its format) writes one line per log interval and
// counts the rest, which housekeeping reports (see LogLimiter).
LogLimiter& warn_limiter() {
  static LogLimiter limiter(std::chrono::milliseconds(10'000));
  return limiter;
}

namespace log {
using base::log::debug;
using base::log::enabled;
using base::log::error;
using base::log::info;
using base::log::Level;
using base::log::trace;
using base::log::write;

// A line at `level` that the limiter lets through once per interval for its `kind`.
template <class... Args>
void limited(Level level, std::string_view kind, std::string_view target, fmt::format_string<Args...> format,
             Args&&... args) {
  if (!enabled(target, level) || !warn_limiter().admit(kind, Clock::now())) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view text = format;
  const std::string_view kind(text.data(), text.size());
  limited(Level::warn, kind, target, format, std::forward<Args>(args)...);
}
}  // namespace log

// The bytes queued for all clients together, against one budget.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes for a queue already holding `held`; false when that would go over the
  // budget (a queue under the floor always gets its bytes).
  bool take(std::size_t n, std::size_t held) {
    if (held + n <= kQueueFloor) {
      used_.fetch_add(n, std::memory_order_relaxed);
      return true;
    }
    auto cur = used_.load(std::memory_order_relaxed);
    do {
      if (cur + n > limit_) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    if (cur + n > peak_.load(std::memory_order_relaxed)) peak_.store(cur + n, std::memory_order_relaxed);
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The most used since the last call (near enough: for deciding when to give memory back).
  std::size_t take_peak() { return peak_.exchange(used(), std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

struct Client {
  Client(std::uint64_t i, std::string a, SourceKey s, const Options& o, std::shared_ptr<QueueBudget> b)
      : id(i), addr(std::move(a)), source(s), queue_limit(o.client_queue_bytes), budget(std::move(b)),
        bucket(o.rate, o.burst, Clock::now()), notices(o.notice_interval, Clock::now()) {
    auto [tx, rx] = base::make_channel<Bytes>(o.client_queue);
    out_tx = std::move(tx);
    out_rx = std::move(rx);
  }
  // What is still queued (or being written) goes with the client.
  ~Client() { budget->give(queued.load(std::memory_order_relaxed)); }

  const std::uint64_t id;
  const std::string addr;  // the remote address and port
  const SourceKey source;
  const std::size_t queue_limit;
  const std::shared_ptr<QueueBudget> budget;
  // Bytes of the frames queued for the writer and not yet written.
  std::atomic<std::size_t> queued{0};

  // Everything below the channel is touched only on the client's strand.
  base::Sender<Bytes> out_tx;  // frames to write to this client (any strand may send)
  base::Receiver<Bytes> out_rx;
  base::CancellationToken stop;  // asked to leave, for stop_reason()
  base::CancellationToken ended;
  base::CancellationToken reader_done;
  base::Notify rearm;  // the deadline moved earlier than the watchdog is waiting for
  // The writer's one wake-up: it waits on nothing else, so queueing a frame, a request to leave
  // and the end of the connection all notify it (a stored wake lets the next wait through).
  base::Notify wake;

  relay::KeyBytes key{};
  std::string name;  // short key for log lines, once accepted
  bool accepted = false;
  bool closing = false;
  bool in_handshake = true;  // holds a handshake place of the connection gate
  Clock::time_point deadline;
  // The relay's own ping, sent when the client has been quiet for half the idle time: only a
  // client that reads what it is sent can answer it.
  std::optional<relay::Token> probe;
  // When the write in progress began; unset while the writer waits for frames.
  std::optional<Clock::time_point> writing_since;
  TokenBucket bucket;
  bool throttle_logged = false;
  NoticeLimiter notices;

  void kick(std::string why) {
    {
      std::lock_guard lock(reason_mu);
      if (reason.empty()) reason = std::move(why);
    }
    stop.cancel();
    wake.notify_one();
  }
  // Queues a frame for the writer; false (dropped) when the queue is full, in frames or in
  // bytes, or the shared budget is spent.
  bool push(Bytes frame) {
    const std::size_t n = frame.size();
    const std::size_t held = queued.load(std::memory_order_relaxed);
    if (ended.is_cancelled() || held + n > queue_limit || !budget->take(n, held)) return false;
    queued.fetch_add(n, std::memory_order_relaxed);
    if (!out_tx.try_send(std::move(frame))) {
      written(n);
      return false;
    }
    wake.notify_one();
    return true;
  }
  // A frame of `n` bytes has left the queue (written, or given up).
  void written(std::size_t n) {
    queued.fetch_sub(n, std::memory_order_relaxed);
    budget->give(n);
  }
  void end() {
    ended.cancel();
    wake.notify_one();
  }
  std::string stop_reason() {
    std::lock_guard lock(reason_mu);
    return reason;
  }
  std::string label() const { return accepted ? fmt::format("{} ({})", name, addr) : addr; }

 private:
  std::mutex reason_mu;
  std::string reason;
};

// Errors are ignored, so the watchdog, the writer and the handshake's guard may all call this for
// one socket. Closing also makes pending reads and writes complete with an error, which is how a
// stuck peer is shaken off.
template <class Ws>
void close_socket(Ws& ws) {
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

// While corked, the kernel holds back partial segments: the frames of one burst leave in a few
// full segments, and the receiving side wakes once for them rather than once per frame.
// Uncorking sends what is held at once.
template <class Ws>
void set_cork(Ws& ws, bool on) {
  auto& sock = beast::get_lowest_layer(ws).socket();
  if (!sock.is_open()) return;
  const int value = on ? 1 : 0;
  (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The buffer must live until the write completes, so callers keep the bytes in a named local
// across the co_await. A WebSocket stream allows one write at a time; the handshake finishes its
// own writes before the writer starts.
template <class Ws>
asio::awaitable<bool> write_frame(Ws& ws, const Bytes& bytes) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), use_tuple);
  co_return !ec;
}

enum class ReadEnd { frame, too_big, failed };

// Reads one whole message into `buf`, and no more than `max` bytes of it: a larger one is left
// unread past that, so that the caller can still say why it closes (Close, or Refused before
// the proof) ahead of the WebSocket close. The stream itself must not limit the message size
// (read_message_max(0)), or it would answer with a bare WebSocket close of its own.
template <class Ws>
asio::awaitable<std::pair<ReadEnd, beast::error_code>> read_frame(Ws& ws, beast::flat_buffer& buf, std::size_t max) {
  buf.clear();
  for (;;) {
    const std::size_t room = max + 1 - buf.size();
    auto [ec, n] = co_await ws.async_read_some(buf, room, use_tuple);
    if (ec) co_return std::pair{ReadEnd::failed, ec};
    if (buf.size() > max) co_return std::pair{ReadEnd::too_big, beast::error_code{}};
    if (ws.is_message_done()) co_return std::pair{ReadEnd::frame, beast::error_code{}};
  }
}

// Refused with `reason`, then the WebSocket close that follows a refusal.
template <class Ws>
asio::awaitable<void> send_refusal(Ws& ws, const std::string& reason) {
  relay::Frame no = relay::Refused{reason};
  const Bytes no_bytes = relay::encode(no);
  if (co_await write_frame(ws, no_bytes)) (void)co_await ws.async_close(websocket::close_code::policy_error, use_tuple);
}

std::string short_key(const relay::KeyBytes& k) {
  return base::to_hex(std::span<const std::uint8_t>(k).first(5));
}

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ctx, Options o)
      : io(ctx), opts(std::move(o)), accept_strand(asio::make_strand(ctx)), acceptor(accept_strand),
        stun_strand(asio::make_strand(ctx)), budget(std::make_shared<QueueBudget>(opts.queue_budget)),
        gate(opts.max_handshakes, opts.max_handshakes_per_source, opts.connect_rate), stun_budget(opts.stun_rate) {
    warn_limiter().set_interval(opts.log_interval);
  }

  asio::io_context& io;
  const Options opts;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // Empty with --plain; serve() chooses the stream type by whether it is set.
  std::optional<asio::ssl::context> tls;
  asio::strand<asio::io_context::executor_type> stun_strand;
  std::optional<udp::socket> stun;
  net::IpAddr tcp_ep;
  std::optional<net::IpAddr> stun_ep;

  std::mutex mu;
  std::unordered_map<relay::KeyBytes, std::shared_ptr<Client>, relay::KeyBytesHash> by_key;
  std::unordered_map<std::uint64_t, std::shared_ptr<Client>> all;
  std::uint64_t next_id = 0;
  bool stopping = false;
  const std::shared_ptr<QueueBudget> budget;
  ConnectionGate gate;
  AnswerBudget stun_budget;  // on the STUN strand

  // Gives back the client's handshake place once it is accepted or gone. On its strand.
  void end_handshake(Client& c) {
    if (!c.in_handshake) return;
    c.in_handshake = false;
    gate.done(c.source);
  }

  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // tested.
  base::Result<void> bind() {
    const tcp::endpoint ep(opts.listen.address(), opts.listen.port());
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Lets a socket bound to [::] take IPv4 clients too, whatever the system's default is.
    if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail("listening on {}: {}", net::format_ip(opts.listen), ec.message());
    // Asks the socket rather than the options, so that with port 0 the port the system picked is
    // reported.
    const auto local = acceptor.local_endpoint();
    tcp_ep = net::IpAddr(local.address(), local.port());
    if (opts.stun_port) {
      const udp::endpoint uep(opts.listen.address(), *opts.stun_port);
      stun.emplace(stun_strand);
      stun->open(uep.protocol(), ec);
      if (!ec && uep.address().is_v6()) stun->set_option(asio::ip::v6_only(false), ec);
      if (!ec) stun->bind(uep, ec);
      if (ec) return base::fail("binding the STUN port {}: {}", *opts.stun_port, ec.message());
      stun_ep = stun->local_endpoint();
    }
    return base::ok();
  }

  base::Result<void> load_tls() {
    if (opts.plain) return base::ok();
    tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    // The cheapest key exchanges, X25519 and then P-256, and only those: left to the system's
    // configuration (P-384 first on some), a flood of handshakes could make the relay spend
    // many times the work on each.
    if (SSL_CTX_set1_groups_list(tls->native_handle(), "X25519:P-256") != 1)
      return base::fail("setting the TLS key exchange groups");
    // Idle connections give their TLS read and write buffers back.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tls->use_certificate_chain_file(opts.tls_cert, ec);
    if (ec) return base::fail("loading TLS certificate {}: {}", opts.tls_cert, ec.message());
    tls->use_private_key_file(opts.tls_key, asio::ssl::context::pem, ec);
    if (ec) return base::fail("loading TLS key {}: {}", opts.tls_key, ec.message());
    return base::ok();
  }

  // ---- accepting ----

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto strand = asio::make_strand(io);  // each client on a strand of its own
      auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        log::warn(kLogTarget, "accepting a connection: {}", ec.message());
        // Out of descriptors and the like: give the system a moment rather than spinning.
        co_await base::sleep(std::chrono::milliseconds(50));
        continue;
      }
      boost::system::error_code rec;
      const auto remote = socket.remote_endpoint(rec);
      if (rec) continue;  // gone already
      const SourceKey source = source_of(remote.address());
      if (auto why = admission(source, Clock::now())) {
        log::limited(log::Level::info, "connection over a limit", kLogTarget,
                     "closing connection from {} at once: {}", net::format_ip(net::IpAddr(remote.address(), remote.port())),
                     *why);
        // A reset: nothing of it stays behind on our side.
        beast::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        continue;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(self, std::move(socket), remote, source), asio::detached);
    }
  }

  // Why a new connection from `source` is not taken, or nothing when it is (and then holds a
  // handshake place).
  std::optional<std::string> admission(const SourceKey& source, Clock::time_point now) {
    switch (gate.admit(source, now)) {
      case ConnectionGate::Verdict::admitted: return std::nullopt;
      case ConnectionGate::Verdict::handshakes_full:
        return fmt::format("{} connections are in the handshake", opts.max_handshakes);
      case ConnectionGate::Verdict::source_handshakes_full:
        return fmt::format("{} connections from its address are in the handshake", opts.max_handshakes_per_source);
      case ConnectionGate::Verdict::source_too_fast:
        return fmt::format("its address opens more than {} connections per second", opts.connect_rate);
    }
    return std::nullopt;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket, tcp::endpoint remote,
                                     SourceKey source) {
    std::string addr = net::format_ip(net::IpAddr(remote.address(), remote.port()));
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Client> client;
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) {
        self->gate.done(source);
        co_return;
      }
      client = std::make_shared<Client>(self->next_id++, std::move(addr), source, self->opts, self->budget);
      self->all.emplace(client->id, client);
    }
    client->deadline = Clock::now() + self->opts.handshake_timeout;
    try {
      if (self->tls) {
        SecureWs ws(std::move(socket), *self->tls);
        co_await run_client(self, client, ws);
      } else {
        PlainWs ws(std::move(socket));
        co_await run_client(self, client, ws);
      }
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "client {}: {}", client->label(), e.what());
    }
    self->end_handshake(*client);
    {
      std::lock_guard lock(self->mu);
      self->all.erase(client->id);
      if (client->accepted) {
        auto it = self->by_key.find(client->key);
        if (it != self->by_key.end() && it->second == client) self->by_key.erase(it);
      }
    }
    if (client->accepted) log::info(kLogTarget, "client {} disconnected", client->label());
  }

  template <class Ws>
  static asio::awaitable<void> run_client(std::shared_ptr<Impl> self, std::shared_ptr<Client> client, Ws& ws) {
    auto watching = watchdog(self, client, ws);
    auto handling = handle(self, client, ws);
    // Waits for both, because each of them uses ws, which lives in the frame of serve().
    co_await (std::move(watching) && std::move(handling));
  }

  // Closes the socket when the handshake or idle deadline passes; after a request to leave, the
  // client gets a short grace to answer the goodbye.
  template <class Ws>
  static asio::awaitable<void> watchdog(std::shared_ptr<Impl> self, std::shared_ptr<Client> client, Ws& ws) {
    bool stop_seen = false;
    for (;;) {
      const auto now = Clock::now();
      if (client->writing_since && now - *client->writing_since >= self->opts.write_timeout) {
        log::warn(kLogTarget, "closing client {}: it does not read (a write waited {} ms)", client->label(),
                  self->opts.write_timeout.count());
        close_socket(ws);
        co_return;
      }
      if (now >= client->deadline) {
        if (!stop_seen) {
          if (client->accepted) {
            log::info(kLogTarget, "closing client {}: idle for {} ms", client->label(),
                      self->opts.idle_timeout.count());
          } else {
            log::limited(log::Level::info, "handshake not completed", kLogTarget,
                         "closing connection from {}: handshake not completed within {} ms", client->label(),
                         self->opts.handshake_timeout.count());
          }
        }
        close_socket(ws);
        co_return;
      }
      auto wake_at = client->deadline;
      if (client->accepted && !stop_seen) {
        // Half the idle time without a datagram: the relay pings, and only an answer (which
        // needs the client to read everything sent before it) or a datagram keeps the client.
        const auto probe_at = client->deadline - self->opts.idle_timeout / 2;
        if (!client->probe && now >= probe_at) {
          relay::Token token;
          const auto fresh = relay::new_challenge();
          std::copy_n(fresh.begin(), token.size(), token.begin());
          client->probe = token;
          relay::Frame ping = relay::Ping{token};
          (void)client->push(relay::encode(ping));
        } else if (!client->probe) {
          wake_at = std::min(wake_at, probe_at);
        }
        // A write that does not end is seen within half the write time-out.
        wake_at = std::min(wake_at, now + self->opts.write_timeout / 2);
      }
      const auto wait = wake_at - now;
      if (stop_seen) {
        auto ending = client->ended.cancelled();
        auto sleeping = base::sleep(wait);
        auto r = co_await (std::move(ending) || std::move(sleeping));
        if (r.index() == 0) co_return;
        continue;
      }
      // The wake-up goes last: inside a chain of `||`, a consumed wake could be dropped with an
      // inner result that loses to a later operand.
      auto ending = client->ended.cancelled();
      auto stopping = client->stop.cancelled();
      auto sleeping = base::sleep(wait);
      auto rearmed = client->rearm.notified();
      auto r = co_await (std::move(ending) || std::move(stopping) || std::move(sleeping) || std::move(rearmed));
      if (r.index() == 0) co_return;
      if (r.index() == 1) {
        stop_seen = true;
        client->closing = true;
        if (!client->accepted) {
          close_socket(ws);
          co_return;
        }
        client->deadline = std::min(client->deadline, Clock::now() + kGoodbyeGrace);
      }
    }
  }

  template <class Ws>
  static asio::awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<Client> client, Ws& ws) {
    struct EndGuard {
      Client& c;
      Ws& w;
      ~EndGuard() {
        c.end();
        close_socket(w);
      }
    } guard{*client, ws};

    if constexpr (std::is_same_v<Ws, SecureWs>) {
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) {
        log::debug(kLogTarget, "TLS handshake with {} failed: {}", client->label(), ec.message());
        co_return;
      }
    }
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    {
      auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, parser, use_tuple);
      if (ec) {
        log::debug(kLogTarget, "reading the request of {}: {}", client->label(), ec.message());
        co_return;
      }
    }
    auto req = parser.release();
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::upgrade_required, req.version()};
      res.set(http::field::server, "zolva-relay");
      res.set(http::field::upgrade, "websocket");
      res.set(http::field::content_type, "text/plain");
      res.body() = "zolva relay: connect with a WebSocket upgrade\n";
      res.keep_alive(false);
      res.prepare_payload();
      (void)co_await http::async_write(ws.next_layer(), res, use_tuple);
      co_return;
    }
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zolva-relay"); }));
    ws.read_message_max(0);  // read_frame() keeps to max_frame
    ws.auto_fragment(false);
    ws.binary(true);
    {
      auto [ec] = co_await ws.async_accept(req, use_tuple);
      if (ec) {
        log::debug(kLogTarget, "WebSocket upgrade of {} failed: {}", client->label(), ec.message());
        co_return;
      }
    }

    // Key proof.
    const relay::Challenge challenge = relay::new_challenge();
    relay::Frame hello = relay::ServerChallenge{challenge};
    const Bytes hello_bytes = relay::encode(hello);
    if (!co_await write_frame(ws, hello_bytes)) co_return;
    {
      auto [end, ec] = co_await read_frame(ws, buf, self->opts.max_frame);
      if (end == ReadEnd::too_big) {
        log::warn(kLogTarget, "refusing {}: frame larger than {} bytes", client->label(), self->opts.max_frame);
        const std::string why = fmt::format("frame larger than {} bytes", self->opts.max_frame);
        co_await send_refusal(ws, why);
        co_return;
      }
      if (end == ReadEnd::failed) {
        log::debug(kLogTarget, "{} left during the handshake: {}", client->label(), ec.message());
        co_return;
      }
    }
    // Named, and given its reason by reference: see async.hpp on g++ 12 and coroutine lambdas.
    auto refuse = [&ws](const std::string& reason) -> asio::awaitable<void> {
      relay::Frame no = relay::Refused{reason};
      const Bytes no_bytes = relay::encode(no);
      if (co_await write_frame(ws, no_bytes))
        (void)co_await ws.async_close(websocket::close_code::policy_error, use_tuple);
    };
    const auto* data = static_cast<const std::uint8_t*>(buf.data().data());
    auto frame = ws.got_binary() ? relay::decode(std::span<const std::uint8_t>(data, buf.size()))
                                 : base::Result<relay::Frame>(base::fail("protocol error: text message"));
    if (!frame) {
      log::warn(kLogTarget, "refusing {}: {}", client->label(), frame.error().chain());
      const std::string why = frame.error().message();
      co_await refuse(why);
      co_return;
    }
    const auto* proof = std::get_if<relay::ClientProof>(&*frame);
    if (!proof) {
      log::warn(kLogTarget, "refusing {}: protocol error: {} before the key proof", client->label(),
                relay::frame_name(static_cast<std::uint8_t>(frame->index() + 1)));
      const std::string why = "protocol error: expected the key proof";
      co_await refuse(why);
      co_return;
    }
    if (proof->version != relay::kProtocolVersion) {
      log::warn(kLogTarget, "refusing {}: relay protocol version {}", client->label(), proof->version);
      const std::string why = fmt::format("relay protocol version {} is not accepted; version {} is needed",
                                          proof->version, relay::kProtocolVersion);
      co_await refuse(why);
      co_return;
    }
    // Over TLS the proof must be bound to this connection (see relay_protocol.hpp).
    std::array<std::uint8_t, relay::kTlsBindingSize> binding{};
    std::size_t binding_len = 0;
    if constexpr (std::is_same_v<Ws, SecureWs>) {
      if (auto b = relay::tls_binding(ws.next_layer().native_handle())) {
        binding = *b;
        binding_len = binding.size();
      }
    }
    if (!relay::verify_proof(*proof, challenge, std::span(binding).first(binding_len))) {
      log::warn(kLogTarget, "refusing {}: the key proof for {} does not verify", client->label(),
                proof->key.short_hex());
      const std::string why = "key proof failed";
      co_await refuse(why);
      co_return;
    }

    // Registration: a newer connection for a key replaces the older one.
    const relay::KeyBytes key = proof->key.bytes();
    std::shared_ptr<Client> replaced;
    std::string refusal;
    {
      std::lock_guard lock(self->mu);
      auto it = self->by_key.find(key);
      if (self->stopping) {
        refusal = "relay shutting down";
      } else if (it == self->by_key.end() && self->by_key.size() >= self->opts.max_clients) {
        refusal = "relay full";
      } else {
        client->key = key;
        client->name = proof->key.short_hex();
        client->accepted = true;
        if (it != self->by_key.end()) {
          replaced = std::move(it->second);
          it->second = client;
        } else {
          self->by_key.emplace(key, client);
        }
      }
    }
    if (!refusal.empty()) {
      log::warn(kLogTarget, "refusing {} ({}): {}", proof->key.short_hex(), client->label(), refusal);
      co_await refuse(refusal);
      co_return;
    }
    if (replaced) {
      log::info(kLogTarget, "client {} replaced by a newer connection from {}", replaced->label(), client->addr);
      replaced->kick("replaced by a newer connection");
    }
    relay::Frame yes = relay::Accepted{};
    const Bytes yes_bytes = relay::encode(yes);
    if (!co_await write_frame(ws, yes_bytes)) co_return;
    log::info(kLogTarget, "client {} connected", client->label());
    self->end_handshake(*client);
    if (!client->closing) {
      // From the handshake's deadline to the idle one, which may well be the earlier.
      client->deadline = Clock::now() + self->opts.idle_timeout;
      client->rearm.notify_one();
    }

    auto reading = reader(self, client, ws);
    auto writing = writer(client, ws);
    co_await (std::move(reading) && std::move(writing));
  }

  template <class Ws>
  static asio::awaitable<void> reader(std::shared_ptr<Impl> self, std::shared_ptr<Client> client, Ws& ws) {
    beast::flat_buffer buf;
    for (;;) {
      // A buffer grown by a large frame is not kept for the small ones that follow.
      if (buf.capacity() > kKeptReadBuffer) buf = beast::flat_buffer();
      auto [end, ec] = co_await read_frame(ws, buf, self->opts.max_frame);
      if (end == ReadEnd::too_big) {
        log::warn(kLogTarget, "closing client {}: frame larger than {} bytes", client->label(), self->opts.max_frame);
        client->kick(fmt::format("frame larger than {} bytes", self->opts.max_frame));
        break;
      }
      if (end == ReadEnd::failed) {
        if (ec != websocket::error::closed && !client->stop.is_cancelled()) {
          log::debug(kLogTarget, "client {}: {}", client->label(), ec.message());
        }
        break;
      }
      const auto now = Clock::now();
      if (!ws.got_binary()) {
        log::warn(kLogTarget, "closing client {}: protocol error: text message", client->label());
        client->kick("protocol error: text message");
        break;
      }
      const auto* data = static_cast<const std::uint8_t*>(buf.data().data());
      const std::span<const std::uint8_t> view(data, buf.size());

      // Every frame counts against the rate; a client over it is paused, not dropped.
      if (auto pause = client->bucket.take(view.size(), now); pause.count() > 0) {
        if (!client->throttle_logged) {
          client->throttle_logged = true;
          log::info(kLogTarget, "throttling client {}: over {} bytes/s", client->label(), self->opts.rate);
        }
        auto stopping = client->stop.cancelled();
        auto sleeping = base::sleep(pause);
        auto r = co_await (std::move(stopping) || std::move(sleeping));
        if (r.index() == 0) break;
      }

      auto frame = relay::decode(view);
      if (!frame) {
        log::warn(kLogTarget, "closing client {}: {}", client->label(), frame.error().chain());
        client->kick(frame.error().message());
        break;
      }
      // The idle time counts datagrams and answers to the relay's own pings: the client's pings
      // alone do not keep a client that has stopped reading.
      if (auto* d = std::get_if<relay::SendDatagram>(&*frame)) {
        self->forward(*client, *d, now);
        client->probe.reset();
        if (!client->closing) client->deadline = Clock::now() + self->opts.idle_timeout;
      } else if (auto* ping = std::get_if<relay::Ping>(&*frame)) {
        relay::Frame pong = relay::Pong{ping->token};
        (void)client->push(relay::encode(pong));
      } else if (auto* pong = std::get_if<relay::Pong>(&*frame)) {
        if (client->probe && pong->token == *client->probe) {
          client->probe.reset();
          if (!client->closing) client->deadline = Clock::now() + self->opts.idle_timeout;
        }
      } else if (auto* bye = std::get_if<relay::Close>(&*frame)) {
        log::debug(kLogTarget, "client {} is leaving: {}", client->label(), bye->reason);
      } else {
        log::warn(kLogTarget, "closing client {}: protocol error: unexpected {}", client->label(),
                  relay::frame_name(view[0]));
        client->kick(fmt::format("protocol error: unexpected {}", relay::frame_name(view[0])));
        break;
      }
    }
    client->reader_done.cancel();
    if (!client->stop.is_cancelled()) client->end();
  }

  void forward(Client& from, const relay::SendDatagram& d, Clock::time_point now) {
    std::shared_ptr<Client> to;
    {
      std::lock_guard lock(mu);
      if (auto it = by_key.find(d.to); it != by_key.end()) to = it->second;
    }
    if (to) {
      if (!to->push(relay::encode_datagram_from(from.key, d.payload)))
        log::trace(kLogTarget, "queue of {} full: datagram from {} dropped", to->label(), from.label());
      return;
    }
    if (!from.notices.allow(d.to, now)) return;
    relay::Frame notice = relay::PeerNotConnected{d.to};
    (void)from.push(relay::encode(notice));
    log::debug(kLogTarget, "client {}: {} is not connected", from.label(), short_key(d.to));
  }

  template <class Ws>
  static asio::awaitable<void> writer(std::shared_ptr<Client> client, Ws& ws) {
    // Everything queued goes out before the writer waits, and then it waits on its one Notify:
    // no race per wait (a race starts tasks of its own, which at one wait per burst of frames
    // cost more than the forwarding).
    auto ex = co_await asio::this_coro::executor;
    bool corked = false;
    bool yielded = false;
    std::optional<Bytes> ahead;  // the next queued frame, taken to see whether a burst follows
    for (;;) {
      if (client->stop.is_cancelled()) {
        if (corked) set_cork(ws, corked = false);
        relay::Frame bye = relay::Close{client->stop_reason()};
        const Bytes bye_bytes = relay::encode(bye);
        if (co_await write_frame(ws, bye_bytes)) {
          (void)co_await ws.async_close(websocket::close_code::going_away, use_tuple);
          auto done = client->reader_done.cancelled();
          auto grace = base::sleep(kGoodbyeGrace);
          (void)co_await (std::move(done) || std::move(grace));
        }
        break;
      }
      if (client->ended.is_cancelled()) break;
      if (auto queued = ahead ? std::exchange(ahead, std::nullopt) : client->out_rx.try_receive()) {
        // A lone frame goes out as it is; corking pays only with more queued behind it. The
        // readers forward a frame at a time, so they get one turn before the frame counts as
        // alone.
        if (!corked) {
          ahead = client->out_rx.try_receive();
          if (!ahead) {
            co_await asio::post(ex, asio::use_awaitable);
            ahead = client->out_rx.try_receive();
          }
          if (ahead) set_cork(ws, corked = true);
        }
        yielded = false;
        client->writing_since = Clock::now();
        const bool wrote = co_await write_frame(ws, *queued);
        client->writing_since.reset();
        client->written(queued->size());
        if (!wrote) break;
        continue;
      }
      if (corked) {
        // The readers forwarding to this client run on this thread too, a frame at a time: the
        // burst is over only once they have had a turn and queued nothing more.
        if (!yielded) {
          yielded = true;
          co_await asio::post(ex, asio::use_awaitable);
          continue;
        }
        // What the kernel holds goes out before the wait.
        set_cork(ws, corked = false);
      }
      yielded = false;
      co_await client->wake.notified();
    }
    client->end();
    close_socket(ws);
  }

  // ---- STUN ----

  asio::awaitable<void> stun_loop() {
    auto self = shared_from_this();
    std::array<std::uint8_t, 2048> buf;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await stun->async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec) {
        if (!stun->is_open()) co_return;
        continue;  // e.g. an ICMP error from an earlier answer
      }
      const std::span<const std::uint8_t> packet(buf.data(), n);
      if (!net::stun::looks_like_stun(packet)) continue;
      auto request = net::stun::decode_binding_request(packet);
      if (!request) {
        log::trace(kLogTarget, "STUN from {}: {}", net::format_ip(from), request.error().chain());
        continue;
      }
      // An answer is twice the request: without a budget per source, requests with a forged
      // source address would make the relay a reflector.
      if (!stun_budget.allow(source_of(from.address()), Clock::now())) {
        log::limited(log::Level::info, "STUN over budget", kLogTarget,
                     "not answering STUN from {}: more than {} requests per second", net::format_ip(from),
                     opts.stun_rate);
        continue;
      }
      const auto answer = net::stun::encode_binding_response(request->tx_id, from);
      (void)co_await stun->async_send_to(asio::buffer(answer), from, use_tuple);
    }
  }

  // ---- housekeeping ----

  asio::awaitable<void> housekeeping() {
    auto self = shared_from_this();
    for (;;) {
      co_await base::sleep(kHousekeeping);
      {
        std::lock_guard lock(mu);
        if (stopping) co_return;
      }
      const auto now = Clock::now();
      gate.sweep(now);
      for (const auto& [kind, count] : warn_limiter().take_due(now)) {
        log::write(log::Level::info, kLogTarget,
                   fmt::format("{} more lines like \"{}\" held back in the last {} s", count, kind,
                               std::chrono::duration<double>(warn_limiter().interval()).count()));
      }
      // Queue memory freed after a burst goes back to the system, so that the relay's size
      // follows its load rather than its highest load so far.
      const std::size_t used = budget->used();
      if (budget->take_peak() >= used + kTrimAtLeast) ::malloc_trim(0);
    }
  }

  // ---- shutting down ----

  asio::awaitable<void> shutdown(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<Client>> clients;
    {
      // Connections accepted from now on see stopping and leave by themselves. The list is copied
      // so that kick() runs without the lock.
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& [id, c] : all) clients.push_back(c);
    }
    auto self = shared_from_this();
    // Sockets are not thread-safe and the loop uses this one on its strand, so the close is posted
    // there.
    asio::post(accept_strand, [self] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
    asio::post(stun_strand, [self] {
      boost::system::error_code ignored;
      if (self->stun) self->stun->close(ignored);
    });
    log::info(kLogTarget, "shutting down: closing {} connections", clients.size());
    for (auto& c : clients) c->kick("relay shutting down");
    clients.clear();
    // Polls until each serve() has removed its entry. When the grace runs out this just returns,
    // and the remaining connections are left to the caller, who can stop the io_context.
    const auto until = Clock::now() + grace;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (all.empty()) break;
      }
      if (Clock::now() >= until) {
        log::warn(kLogTarget, "shutting down: some clients did not leave in time");
        break;
      }
      co_await base::sleep(std::chrono::milliseconds(20));
    }
  }
};

base::Result<std::shared_ptr<RelayServer>> RelayServer::create(asio::io_context& io, Options options) {
  auto impl = std::make_shared<Impl>(io, std::move(options));
  // TLS comes first, so a bad certificate or key is reported before any port is taken.
  if (auto r = impl->load_tls(); !r) return base::fail(std::move(r.error()));
  if (auto r = impl->bind(); !r) return base::fail(std::move(r.error()));
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() = default;

// Both endpoints are fixed in bind() and do not change later, so they can be read from any thread.
net::IpAddr RelayServer::tcp_endpoint() const { return impl_->tcp_ep; }
std::optional<net::IpAddr> RelayServer::stun_endpoint() const { return impl_->stun_ep; }

void RelayServer::start() {
  asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
  if (impl_->stun) asio::co_spawn(impl_->stun_strand, impl_->stun_loop(), asio::detached);
  asio::co_spawn(asio::make_strand(impl_->io), impl_->housekeeping(), asio::detached);
}

asio::awaitable<void> RelayServer::shutdown(std::chrono::milliseconds grace) { return impl_->shutdown(grace); }

}  // namespace zolva::relay_server
