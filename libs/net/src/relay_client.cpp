/*
 * Keeps one client connected to a relay over WebSocket, with or without TLS, and reconnects with
 * growing waits until it is told to stop. RelayClient is a thin handle; the work happens in the
 * detached run() coroutine, and the two share a State. Each attempt resolves, connects and proves
 * the node's key in open_connection(), then runs a reader, a writer and a watchdog together until
 * the connection ends. Outgoing datagrams pass from send() through a bounded queue to the writer,
 * while incoming datagrams and events flow back through queues of their own. Closing the socket is
 * how one task makes the others' pending reads and writes finish.
 */
#include "zolva/net/relay_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/log.hpp"

namespace zolva::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Errors come back as values instead of exceptions, so each step can say what it was doing when it
// failed.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "zolva_net::relay";
// Events are queued with try_send, so once this many are waiting further ones are dropped rather
// than stalling the connection.
constexpr std::size_t kEventQueue = 64;
constexpr std::size_t kControlQueue = 16;
constexpr std::size_t kKeyCacheMax = 4096;
// How long a goodbye waits for the relay's answer before the socket is closed anyway.
constexpr std::chrono::milliseconds kCloseGrace{1000};

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Keeps the error code beside the text, giving messages of the form "connecting to host: reason".
base::Error net_error(std::string_view what, const boost::system::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()), ec);
}

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
// which a plain char may hold.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts "localhost" or a literal loopback address and does no lookup. What the name really
// resolves to is checked again in open_connection() once the socket is connected.
bool is_loopback_host(const std::string& host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// Errors are ignored because several tasks may close the same socket, and a second close must do
// no harm. Pending operations on the socket then complete with an error, which ends the tasks
// waiting on them.
template <class Ws>
void close_socket(Ws& ws) {
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace

base::Result<RelayTarget> parse_relay_target(std::string_view url) {
  auto bad = [&](std::string_view why) { return base::fail("invalid relay URL {}: {}", url, why); };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  const std::string scheme = lower(url.substr(0, sep));
  RelayTarget t;
  std::string default_port;
  if (scheme == "ws" || scheme == "http") {
    default_port = "80";
  } else if (scheme == "wss" || scheme == "https") {
    t.tls = true;
    default_port = "443";
  } else {
    return bad("unsupported scheme");
  }
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // A fragment has no place in an HTTP request, so it is cut off; "#top" alone leaves an empty
  // path, which becomes "/" below.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  // Only the authority is searched, so an '@' in the path or query is still accepted.
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 address");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return bad("not an IPv6 address");
  } else {
    // Without brackets the first colon starts the port. An unbracketed IPv6 address is therefore
    // refused: "::1" leaves an empty host, and "fe80::1" leaves ":1" as a port that does not
    // parse.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\') return bad("bad character in host");
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so comparing the end pointer
    // rejects "80x"; a value too large for unsigned is reported through ec.
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535)
      return bad("bad port");
  }
  t.host = lower(host);
  t.port = port.empty() ? default_port : std::string(port);
  // Only an IPv6 literal can still contain a colon here, and it needs its brackets back in the
  // Host header. The resolver gets the bare form in t.host.
  const bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.host_header += ":" + t.port;
  t.target = path.empty() ? "/" : std::string(path);
  if (t.target.front() == '?') t.target.insert(0, "/");
  // The target goes into the HTTP request line, where a space or line break would end it early.
  for (char c : t.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f) return bad("bad character in path");
  }
  return t;
}

// Shared by the RelayClient handle and the run task, so it outlives whichever of them goes first.
// The configuration is const and the status fields are atomic because callers read them from
// outside the run task's strand.
struct RelayClient::State {
  State(RelayClientConfig c, RelayTarget t) : cfg(std::move(c)), target(std::move(t)) {
    // A configured queue length of zero is raised to one.
    auto [otx, orx] = base::make_channel<Bytes>(std::max<std::size_t>(cfg.send_queue, 1));
    out_tx = std::move(otx);
    out_rx = std::move(orx);
    auto [itx, irx] = base::make_channel<RelayDatagram>(std::max<std::size_t>(cfg.receive_queue, 1));
    in_tx = std::move(itx);
    in_rx = std::move(irx);
    auto [etx, erx] = base::make_channel<RelayEvent>(kEventQueue);
    ev_tx = std::move(etx);
    ev_rx = std::move(erx);
  }

  const RelayClientConfig cfg;
  const RelayTarget target;
  // `stop` is the request to end, set by close() or the destructor; `closed` is the answer, set as
  // the last act of the run task.
  base::CancellationToken stop;
  base::CancellationToken closed;
  std::atomic<RelayState> state{RelayState::connecting};
  // Round trip of the latest answered ping, in microseconds. A negative value means nothing has
  // been measured on the current connection.
  std::atomic<std::int64_t> latency_us{-1};

  // send() (any thread) → the connection's writer, which `wake` calls to the queue.
  base::Notify wake;
  base::Sender<Bytes> out_tx;
  base::Receiver<Bytes> out_rx;
  // The connection's reader → receive(). The run task owns the senders and drops them at the end,
  // which is what tells the readers that nothing more will come.
  base::Sender<RelayDatagram> in_tx;
  base::Receiver<RelayDatagram> in_rx;
  base::Sender<RelayEvent> ev_tx;
  base::Receiver<RelayEvent> ev_rx;

  // Source keys seen in DatagramFrom, so a key's curve point is checked once, not per packet.
  // Only the run task touches it.
  std::unordered_map<relay::KeyBytes, PublicKey, relay::KeyBytesHash> key_cache;

  // Returns nothing for bytes that are no valid key. Such keys are not remembered, so they are
  // checked again each time they appear.
  std::optional<PublicKey> public_key_of(const relay::KeyBytes& raw) {
    if (auto it = key_cache.find(raw); it != key_cache.end()) return it->second;
    auto k = PublicKey::from_bytes(raw);
    if (!k) return std::nullopt;
    // A full cache is emptied as a whole. That bounds its memory, and the only cost is checking
    // again the keys that are still in use.
    if (key_cache.size() >= kKeyCacheMax) key_cache.clear();
    key_cache.emplace(raw, *k);
    return *k;
  }
};

namespace {

using State = RelayClient::State;

// How an attempt ended. `accepted` stays true when an established connection is lost later; run()
// uses it to reset the backoff and passes it on in RelayDisconnected.
struct Outcome {
  bool accepted = false;
  base::Error error;
};

// One accepted connection's shared bookkeeping; its three tasks run on one strand.
struct Live {
  base::CancellationToken ended;        // the connection is over (any side, any reason)
  base::CancellationToken reader_done;
  // Time of the last decoded frame of any kind, not just a Pong; the watchdog measures silence
  // from it.
  Clock::time_point last_rx = Clock::now();
  std::optional<base::Error> why;
  std::deque<std::pair<relay::Token, Clock::time_point>> pings;  // outstanding, oldest first
  std::uint64_t next_token = 0;
  // Carries the reader's Pong frames to the writer. A WebSocket stream allows one write at a time,
  // so the reader must not write for itself.
  base::Sender<Bytes> control_tx;
  base::Receiver<Bytes> control_rx;
  // The writer's one wake-up (the client's `wake`): it waits on nothing else, so whatever gives
  // it work or ends the connection notifies it.
  base::Notify wake;
  // Set by the watchdog when a ping is due; the writer sends it.
  bool ping_due = true;
  Clock::time_point next_ping = Clock::now();

  // The first reason wins. Ending a connection makes the other tasks fail too, and their errors
  // about a closed socket would otherwise hide the real cause.
  void fail(base::Error e) {
    if (!why) why = std::move(e);
    ended.cancel();
    wake.notify_one();
  }
};

// While corked, the kernel holds back partial segments, so a burst of small frames leaves in a
// few full segments and wakes the relay once rather than per frame; uncorking sends the rest.
template <class Ws>
void set_cork(Ws& ws, bool on) {
  // The result is ignored because corking only affects how bytes are packed into segments, not
  // whether they arrive.
  auto& sock = beast::get_lowest_layer(ws).socket();
  if (!sock.is_open()) return;
  const int value = on ? 1 : 0;
  (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// `bytes` is taken by reference and must live until the write completes; callers hold it in their
// own coroutine frame across the co_await. No two calls may overlap on one stream.
template <class Ws>
asio::awaitable<base::Result<void>> write_frame(Ws& ws, const Bytes& bytes) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), use_tuple);
  if (ec) co_return base::fail(net_error("writing to the relay", ec));
  co_return base::ok();
}

// Reads one whole message and decodes it as one frame. The decoded frame holds copies, so the
// buffer can be cleared and reused on the next call.
template <class Ws>
asio::awaitable<base::Result<relay::Frame>> read_frame(Ws& ws, beast::flat_buffer& buf) {
  buf.clear();
  auto [ec, n] = co_await ws.async_read(buf, use_tuple);
  if (ec) co_return base::fail(net_error("reading from the relay", ec));
  if (!ws.got_binary()) co_return base::fail("protocol error: the relay sent a text message");
  const auto* data = static_cast<const std::uint8_t*>(buf.data().data());
  co_return relay::decode(std::span<const std::uint8_t>(data, buf.size()));
}

// TCP, TLS, upgrade and the key proof, up to the relay's Accepted.
template <class Ws>
asio::awaitable<base::Result<void>> open_connection(std::shared_ptr<State> s, Ws& ws, tcp::resolver& resolver) {
  const auto& t = s->target;
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec) co_return base::fail(net_error(fmt::format("resolving {}", t.host), rec));
  auto& tcp_layer = beast::get_lowest_layer(ws);
  // No deadline is set on the stream itself; give_up() limits the whole attempt, including name
  // lookup, from outside.
  tcp_layer.expires_never();
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
  if (cec) co_return base::fail(net_error(fmt::format("connecting to {}", t.host_header), cec));
  // The test mode turns off certificate checks, so the address really reached must be loopback.
  // This comes before any TLS or WebSocket byte is sent, since a name may resolve to something
  // other than it suggests.
  if (s->cfg.insecure_for_loopback_tests && !ep.address().is_loopback())
    co_return base::fail("{} resolved to {}, which is not a loopback address", t.host, ep.address().to_string());
  beast::error_code ignored;
  // A lone frame should leave at once rather than wait for an acknowledgement; bursts are gathered
  // by set_cork() instead. Failure here costs only speed.
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Ws, SecureWs>) {
    auto& tls = ws.next_layer();
    boost::system::error_code aec;
    // Parsing is used as a test: an error means that the host is a name and not an address
    // literal.
    asio::ip::make_address(t.host, aec);
    // Server names are for host names only; an address literal goes without one.
    // (SSL_set_tlsext_host_name is a macro with a C cast inside.)
    if (aec && SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(t.host.c_str())) != 1)
      co_return base::fail("setting the TLS server name");
    if (s->cfg.insecure_for_loopback_tests) {
      tls.set_verify_mode(asio::ssl::verify_none);
    } else {
      // Both lines are needed: verify_peer checks the certificate chain, and the callback checks
      // that the certificate was issued for this host.
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) co_return base::fail(net_error("TLS handshake with the relay", hec));
  }
  // Beast's own timers and keep-alive pings are off, because the watchdog and the protocol's Ping
  // and Pong frames do that work and also measure latency.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // A longer message makes the read fail, which ends the connection and bounds what a peer can
  // make this side buffer.
  ws.read_message_max(s->cfg.max_datagram + relay::kDatagramOverhead + 1024);
  ws.auto_fragment(false);
  ws.binary(true);
  auto [wec] = co_await ws.async_handshake(t.host_header, t.target, use_tuple);
  if (wec) co_return base::fail(net_error("WebSocket upgrade at the relay", wec));

  // This buffer may be dropped when the function returns: the stream keeps any bytes it has read
  // ahead, and the buffer holds just one message.
  beast::flat_buffer buf;
  auto first = co_await read_frame(ws, buf);
  if (!first) co_return base::fail(std::move(first.error()).context("waiting for the relay's challenge"));
  const auto* challenge = std::get_if<relay::ServerChallenge>(&*first);
  if (!challenge)
    co_return base::fail("protocol error: the relay sent {} instead of its challenge",
                         relay::frame_name(relay::encode(*first)[0]));
  // Stricter than decode(), which also lets older readable versions through so that this message
  // can name the version received.
  if (challenge->version != relay::kProtocolVersion)
    co_return base::fail("the relay speaks relay protocol version {}; this node needs version {}",
                         challenge->version, relay::kProtocolVersion);
  // Over TLS the proof is bound to this very connection, so that nobody it is shown to can use
  // it at another relay; plain WebSocket has nothing to bind it to.
  std::array<std::uint8_t, relay::kTlsBindingSize> binding{};
  std::size_t binding_len = 0;
  if constexpr (std::is_same_v<Ws, SecureWs>) {
    auto b = relay::tls_binding(ws.next_layer().native_handle());
    if (!b) co_return base::fail(std::move(b.error()));
    binding = *b;
    binding_len = binding.size();
  }
  // Without TLS the binding is an empty span, and proof_message() then records a length of zero.
  relay::Frame proof =
      relay::make_proof(s->cfg.secret_key, challenge->challenge, std::span(binding).first(binding_len));
  const Bytes proof_bytes = relay::encode(proof);
  if (auto w = co_await write_frame(ws, proof_bytes); !w) co_return base::fail(std::move(w.error()));
  auto answer = co_await read_frame(ws, buf);
  if (!answer) co_return base::fail(std::move(answer.error()).context("waiting for the relay's answer"));
  if (const auto* refused = std::get_if<relay::Refused>(&*answer))
    co_return base::fail("the relay refused the connection: {}", refused->reason);
  if (const auto* closing = std::get_if<relay::Close>(&*answer))
    co_return base::fail("the relay closed the connection: {}", closing->reason);
  if (!std::holds_alternative<relay::Accepted>(*answer))
    co_return base::fail("protocol error: the relay answered the proof with {}",
                         relay::frame_name(relay::encode(*answer)[0]));
  co_return base::ok();
}

// Turns incoming frames into datagrams, events, pongs and latency until a read fails or the relay
// closes. It never waits on a consumer: when a queue is full the item is dropped, so a slow
// receiver cannot delay pings or make the relay look silent.
template <class Ws>
asio::awaitable<void> reader(std::shared_ptr<State> s, Ws& ws, Live& live) {
  beast::flat_buffer buf;
  for (;;) {
    auto frame = co_await read_frame(ws, buf);
    if (!frame) {
      live.fail(std::move(frame.error()));
      break;
    }
    live.last_rx = Clock::now();
    if (auto* d = std::get_if<relay::DatagramFrom>(&*frame)) {
      auto from = s->public_key_of(d->from);
      if (!from) continue;  // no node can hold such a key; nothing to deliver it to
      RelayDatagram got{*from, std::move(d->payload)};
      if (!s->in_tx.try_send(std::move(got)))
        base::log::trace(kTarget, "receive queue full: datagram from {} dropped", from->short_hex());
    } else if (auto* ping = std::get_if<relay::Ping>(&*frame)) {
      relay::Frame pong = relay::Pong{ping->token};
      // With a full control queue the Pong is dropped and this Ping goes unanswered.
      if (live.control_tx.try_send(relay::encode(pong))) s->wake.notify_one();
    } else if (auto* pong = std::get_if<relay::Pong>(&*frame)) {
      // Pings are kept in sending order, so an answer also settles the older ones. With 5, 6 and 7
      // outstanding, a Pong for 6 removes 5 and 6 and leaves 7. A token that is not found changes
      // nothing.
      auto it = std::find_if(live.pings.begin(), live.pings.end(),
                             [&](const auto& p) { return p.first == pong->token; });
      if (it != live.pings.end()) {
        const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - it->second);
        s->latency_us = rtt.count();
        live.pings.erase(live.pings.begin(), it + 1);
      }
    } else if (auto* gone = std::get_if<relay::PeerNotConnected>(&*frame)) {
      if (auto peer = s->public_key_of(gone->key)) (void)s->ev_tx.try_send(RelayPeerNotConnected{*peer});
    } else if (auto* closing = std::get_if<relay::Close>(&*frame)) {
      live.fail(base::Error(fmt::format("the relay closed the connection: {}", closing->reason)));
      break;
    } else {
      live.fail(base::Error(fmt::format("protocol error: unexpected {} from the relay",
                                        relay::frame_name(relay::encode(*frame)[0]))));
      break;
    }
  }
  // The writer may be waiting for this in its goodbye, and would otherwise sit out the full grace
  // time.
  live.reader_done.cancel();
  close_socket(ws);
}

template <class Ws>
asio::awaitable<void> writer(std::shared_ptr<State> s, Ws& ws, Live& live) {
  using namespace base::awaitable_operators;
  // Everything queued goes out before the writer waits, and then it waits on the one Notify that
  // send(), close(), the end of the connection and the ping schedule all call: no race and no
  // timer per wait (each race starts tasks of its own, which at one wait per burst of packets
  // cost more than the writing).
  auto ex = co_await asio::this_coro::executor;
  bool corked = false;
  bool yielded = false;
  std::optional<Bytes> ahead;  // the next queued frame, taken to see whether a burst follows
  for (;;) {
    // Checked ahead of `ended`, so a client that is closing says goodbye first and leaves queued
    // datagrams unsent. Write errors are ignored here because the socket gets closed either way.
    if (s->stop.is_cancelled()) {
      if (corked) set_cork(ws, corked = false);
      // Goodbye: our Close, the WebSocket close, and a short wait for the relay to answer it.
      relay::Frame bye = relay::Close{"client closing"};
      const Bytes bye_bytes = relay::encode(bye);
      (void)co_await write_frame(ws, bye_bytes);
      (void)co_await ws.async_close(websocket::close_code::normal, use_tuple);
      auto done = live.reader_done.cancelled();
      auto grace = base::sleep(kCloseGrace);
      (void)co_await (std::move(done) || std::move(grace));
      // Releases the watchdog, which waits on `ended`; without it run_stream() would not get past
      // its three tasks.
      live.fail(base::Error("closed"));
      break;
    }
    if (live.ended.is_cancelled()) break;
    // Control frames go first, so a Pong does not wait behind a long queue of datagrams. `ahead`
    // was taken from the queue earlier and must go before it to keep the datagrams in order.
    std::optional<Bytes> frame = live.control_rx.try_receive();
    if (!frame) frame = ahead ? std::exchange(ahead, std::nullopt) : s->out_rx.try_receive();
    // A due ping is sent once nothing else is queued.
    if (!frame && live.ping_due) {
      live.ping_due = false;
      relay::Token token{};
      const std::uint64_t n = live.next_token++;
      // The token is just the counter's bytes in native order. The relay echoes it and the reader
      // compares it for equality, so byte order does not matter.
      std::memcpy(token.data(), &n, sizeof n);
      live.pings.emplace_back(token, Clock::now());
      // At most eight pings stay outstanding. A late answer to one already dropped finds no match
      // and is ignored.
      if (live.pings.size() > 8) live.pings.pop_front();
      relay::Frame ping = relay::Ping{token};
      frame = relay::encode(ping);
    }
    if (frame) {
      // A lone frame goes out as it is; corking pays only with more queued behind it.
      if (!ahead) ahead = s->out_rx.try_receive();
      if (ahead && !corked) set_cork(ws, corked = true);
      yielded = false;
      if (auto w = co_await write_frame(ws, *frame); !w) {
        live.fail(std::move(w.error()));
        break;
      }
      continue;
    }
    if (corked) {
      // The endpoint's connections write on this thread too: the burst is over only once they
      // have had a turn and queued nothing more.
      if (!yielded) {
        yielded = true;
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      set_cork(ws, corked = false);
    }
    yielded = false;
    // Everything that can give the writer work must notify `wake`, since the loop looks at its
    // queues and flags again only after this returns.
    co_await s->wake.notified();
  }
  close_socket(ws);
}

// Ends the connection when nothing has arrived for liveness_timeout. It does not reset a timer per
// frame: it sleeps to the nearer of two deadlines and then works them out again. With a timeout of
// 30 s, a frame arriving at second 12 moves the deadline to second 42, which is noticed at the
// next wake-up.
template <class Ws>
asio::awaitable<void> watchdog(std::shared_ptr<State> s, Ws& ws, Live& live) {
  using namespace base::awaitable_operators;
  // Also keeps the ping schedule, so that the writer needs no timer of its own.
  for (;;) {
    const auto due = live.last_rx + s->cfg.liveness_timeout;
    const auto now = Clock::now();
    if (now >= due) {
      live.fail(base::Error(fmt::format("the relay was silent for {} ms", s->cfg.liveness_timeout.count())));
      // The reader is blocked in a read that may never finish by itself; closing the socket makes
      // it return.
      close_socket(ws);
      co_return;
    }
    if (now >= live.next_ping) {
      live.next_ping = now + s->cfg.ping_interval;
      live.ping_due = true;
      live.wake.notify_one();
    }
    auto ending = live.ended.cancelled();
    // Both times lie after `now` here, given a positive ping interval: the checks above have
    // handled whichever had passed.
    auto waiting = base::sleep(std::min(due, live.next_ping) - now);
    auto r = co_await (std::move(ending) || std::move(waiting));
    if (r.index() == 0) co_return;
  }
}

// Gives up on a connection attempt after the time-out or on close(), by closing its socket.
template <class Ws>
asio::awaitable<base::Error> give_up(std::shared_ptr<State> s, Ws& ws, tcp::resolver& resolver) {
  using namespace base::awaitable_operators;
  auto stopping = s->stop.cancelled();
  auto waiting = base::sleep(s->cfg.connect_timeout);
  auto r = co_await (std::move(stopping) || std::move(waiting));
  // Closing the socket does not stop a name lookup, so the resolver is cancelled separately.
  resolver.cancel();
  close_socket(ws);
  if (r.index() == 0) co_return base::Error("closed");
  co_return base::Error(fmt::format("connecting to the relay timed out after {} ms", s->cfg.connect_timeout.count()));
}

// Runs one stream from connecting to its end. `ws`, `resolver` and `live` are passed to the tasks
// by reference, so this coroutine must not return while one of them is running; the && below waits
// for all three.
template <class Ws>
asio::awaitable<Outcome> run_stream(std::shared_ptr<State> s, Ws& ws) {
  using namespace base::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto guard = give_up(s, ws, resolver);
  auto connecting = open_connection(s, ws, resolver);
  auto raced = co_await (std::move(guard) || std::move(connecting));
  // Index 0 means that give_up() finished first, so the error is its time-out or "closed" rather
  // than the aborted operation it caused.
  if (raced.index() == 0) co_return Outcome{false, std::get<0>(std::move(raced))};
  auto opened = std::get<1>(std::move(raced));
  if (!opened) co_return Outcome{false, std::move(opened.error())};

  // Set before the event is queued, so that a caller reacting to RelayConnected finds send()
  // already open.
  s->state = RelayState::connected;
  base::log::debug(kTarget, "connected to relay {} as {}", s->cfg.url, s->cfg.secret_key.public_key().short_hex());
  (void)s->ev_tx.try_send(RelayConnected{});

  Live live;
  live.wake = s->wake;
  auto [ctx, crx] = base::make_channel<Bytes>(kControlQueue);
  live.control_tx = std::move(ctx);
  live.control_rx = std::move(crx);
  auto reading = reader(s, ws, live);
  auto writing = writer(s, ws, live);
  auto watching = watchdog(s, ws, live);
  co_await (std::move(reading) && std::move(writing) && std::move(watching));
  co_return Outcome{true, live.why ? std::move(*live.why) : base::Error("connection ended")};
}

// Builds a new stream for each attempt. The TLS context is new as well, so the certificates are
// read again, and a failure to load them counts as a failed attempt that is retried.
asio::awaitable<Outcome> attempt(std::shared_ptr<State> s) {
  auto ex = co_await asio::this_coro::executor;
  if (!s->target.tls) {
    PlainWs ws(ex);
    co_return co_await run_stream(s, ws);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // Leaves TLS 1.2 and newer.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1,
                  ec);
  if (s->cfg.ca_file) {
    ctx.load_verify_file(*s->cfg.ca_file, ec);
    if (ec) co_return Outcome{false, net_error(fmt::format("loading CA file {}", *s->cfg.ca_file), ec)};
  } else {
    ctx.set_default_verify_paths(ec);
    if (ec) co_return Outcome{false, net_error("loading the system's certificates", ec)};
  }
  SecureWs ws(ex, ctx);
  co_return co_await run_stream(s, ws);
}

// The client's life as one loop: attempt, report, wait, repeat. Connection errors do not end it;
// only `stop` does.
asio::awaitable<void> run(std::shared_ptr<State> s) {
  using namespace base::awaitable_operators;
  auto backoff = s->cfg.backoff_initial;
  for (;;) {
    if (s->stop.is_cancelled()) break;
    s->state = RelayState::connecting;
    Outcome outcome;
    // An exception is turned into an ordinary failed attempt. Escaping from here, it would skip
    // the clean-up at the end and leave wait_closed() waiting.
    try {
      outcome = co_await attempt(s);
    } catch (const std::exception& e) {
      outcome = Outcome{false, base::Error(fmt::format("relay connection: {}", e.what()))};
    }
    s->latency_us = -1;
    // What was queued for this connection is stale by the time another one opens.
    while (s->out_rx.try_receive()) {
    }
    // After a requested stop no RelayDisconnected is sent; the end of the event queue tells the
    // reader instead.
    if (s->stop.is_cancelled()) break;
    base::log::debug(kTarget, "relay {}: {}", s->cfg.url, outcome.error.chain());
    (void)s->ev_tx.try_send(RelayDisconnected{outcome.error, outcome.accepted});
    if (outcome.accepted) backoff = s->cfg.backoff_initial;
    s->state = RelayState::waiting;
    auto stopping = s->stop.cancelled();
    auto waiting = base::sleep(backoff);
    auto waited = co_await (std::move(stopping) || std::move(waiting));
    if (waited.index() == 0) break;
    // With an initial wait of 1 s and a maximum of 5 s, the waits are 1, 2, 4, 5, 5 and so on. The
    // inner max keeps a maximum set below the initial value from shortening the wait.
    backoff = std::min(backoff * 2, std::max(s->cfg.backoff_max, s->cfg.backoff_initial));
  }
  s->state = RelayState::closed;
  s->out_rx.close();
  s->in_tx = {};
  s->ev_tx = {};
  // Comes last, so whoever wakes from wait_closed() finds the state set and the queues already
  // shut.
  s->closed.cancel();
}

}  // namespace

// Only a bad URL or a forbidden test setting fails here. Connecting starts in the background, and
// its failures show up as events while the client goes on retrying.
base::Result<std::shared_ptr<RelayClient>> RelayClient::start(asio::any_io_executor ex, RelayClientConfig config) {
  ZOLVA_TRY(auto target, parse_relay_target(config.url));
  if (config.insecure_for_loopback_tests && !is_loopback_host(target.host))
    return base::fail("insecure relay connections are only allowed to loopback addresses, not {}", target.host);
  auto state = std::make_shared<State>(std::move(config), std::move(target));
  asio::co_spawn(base::fresh_strand(ex), run(state), asio::detached);
  return std::shared_ptr<RelayClient>(new RelayClient(std::move(state)));
}

// Only asks the run task to stop and does not wait for it; the task holds its own reference to the
// State, so the goodbye can still finish.
RelayClient::~RelayClient() {
  state_->stop.cancel();
  state_->wake.notify_one();
}

const std::string& RelayClient::url() const { return state_->cfg.url; }
const PublicKey& RelayClient::key() const { return state_->cfg.secret_key.public_key(); }

// True means queued, not delivered: the datagram is still lost if the connection ends before it is
// written. Returns false at once for an empty or oversized payload, while not connected, or when
// the queue is full. An empty payload must be stopped here because decode() rejects a datagram
// frame without one.
bool RelayClient::send(const PublicKey& to, std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > state_->cfg.max_datagram) return false;
  if (state_->state.load() != RelayState::connected) return false;
  if (!state_->out_tx.try_send(relay::encode_send_datagram(to.bytes(), payload))) return false;
  state_->wake.notify_one();
  return true;
}

asio::awaitable<std::optional<RelayDatagram>> RelayClient::receive() { return state_->in_rx.receive(); }
std::optional<RelayDatagram> RelayClient::try_receive() { return state_->in_rx.try_receive(); }
asio::awaitable<std::optional<RelayEvent>> RelayClient::next_event() { return state_->ev_rx.receive(); }

RelayState RelayClient::state() const { return state_->state.load(); }

std::optional<std::chrono::microseconds> RelayClient::latency() const {
  const auto us = state_->latency_us.load();
  if (us < 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

// Returns at once and may be called repeatedly. The token reaches an attempt or a backoff wait,
// and the notification reaches a writer that is idle on `wake`.
void RelayClient::close() {
  state_->stop.cancel();
  state_->wake.notify_one();
}
// Stays false after close() until the run task has finished its goodbye.
bool RelayClient::is_closed() const { return state_->closed.is_cancelled(); }
asio::awaitable<void> RelayClient::wait_closed() { return state_->closed.cancelled(); }

}  // namespace zolva::net
