/*
 * Runs a QUIC endpoint on an io_context and thread of its own, and wraps it in handles that
 * callers use from their own executors. Connection state belongs to one strand: datagrams from the
 * sockets or a relay are sorted there into disco, STUN, known connections and new Initials, and
 * outgoing packets are routed back through transmit(). The handles post work to that strand or
 * await an operation on it, while a few snapshots are read under mutexes instead. open() must
 * succeed before start() launches the thread and the loops. The loops hold the core, so close(),
 * which the last handle also calls, is what lets it be destroyed.
 */
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core.hpp"
#include "paths.hpp"
#include "logging.hpp"

// Every on_strand operation below is built in a statement of its own and then awaited: g++ 12
// may destroy the temporaries of a co_await expression twice.

namespace zolva::net {
namespace detail {

int verify_peer_certificate(gnutls_session_t s);

namespace {
constexpr const char* kTarget = "zolva_net::endpoint";
// Bounds the handshakes in progress over the whole endpoint. may_start_handshake() refuses the
// next one when this many slots are held, whatever its source.
constexpr std::size_t kMaxHandshaking = 256;
// Handshakes in progress from one source: a host behind one address (or one key through a relay)
// may dial several times at once, never hold the whole table.
constexpr std::size_t kMaxHandshakingPerSource = 16;
// Datagrams a handshaking connection sends to a direct address nothing has come back from:
// its first flight and a few repeats of it, no more (the address may be anyone's).
constexpr std::size_t kUnconfirmedBudget = 12;
// Initials that may open connections, a second per source, and the sources tracked.
constexpr double kInitialRate = 200, kInitialBurst = 400;
// A budget table that has grown this large is emptied as a whole, which bounds its memory without
// a search for stale entries; each source then begins again with a full burst.
constexpr std::size_t kMaxInitialSources = 4096;
// Rescans happen at this pace even when the address monitor reports nothing, so a change it did
// not signal is picked up within half a minute.
constexpr auto kRescanPeriod = std::chrono::seconds(30);
constexpr auto kStagger = std::chrono::milliseconds(250);
// Direct addresses one connect tries at most (anyone on the LAN can announce a key at
// addresses of their choosing), and the place of the relay's attempt among them.
constexpr std::size_t kMaxDirectAttempts = 8;
// An index into the attempt list, counted from zero: two direct addresses go first and the relay
// is third. With fewer direct addresses the relay simply goes last.
constexpr std::size_t kRelayAttemptAt = 2;
// Addresses that failed a connect for a key (silent, or answering with another key), kept to
// try them after the others next time.
constexpr std::size_t kMaxFailedAddrs = 256;

// Refuses settings before any socket is opened. The nanosecond limit is the tighter of the two:
// UINT64_MAX / 1,000,000 gives 18,446,744,073,709 ms, well inside 62 bits. A larger value would
// wrap when multiplied up to nanoseconds.
base::Result<void> check_transport(const TransportConfig& t) {
  // QUIC carries the idle time-out in milliseconds as a 62-bit number, and QUIC here keeps it
  // in nanoseconds as 64 bits: both must hold it.
  constexpr std::int64_t kMaxMs = static_cast<std::int64_t>(UINT64_MAX / NGTCP2_MILLISECONDS);
  // Zero passes here and for the keep-alive interval; only negative or oversized values are
  // refused.
  if (t.max_idle_timeout.count() < 0 || t.max_idle_timeout.count() > kMaxMs)
    return base::fail("idle timeout out of range");
  if (t.keep_alive_interval.count() < 0 || t.keep_alive_interval.count() > kMaxMs)
    return base::fail("keep-alive interval out of range");
  // Unlike the two settings above, zero is refused as well: a handshake needs some time to finish.
  if (t.handshake_timeout.count() <= 0 || t.handshake_timeout.count() > kMaxMs)
    return base::fail("handshake timeout out of range");
  // A QUIC stream number has 62 bits, two of which give the stream's type and initiator, so at
  // most 2^60 streams of one type can exist.
  if (t.max_concurrent_bidi_streams > (1ull << 60))
    return base::fail("stream limit out of range");
  // A zero receive window would never let the peer send stream data, and a zero send window would
  // leave no room for ours.
  if (t.send_window == 0 || t.stream_receive_window == 0 || t.receive_window == 0)
    return base::fail("flow-control windows must not be zero");
  return base::ok();
}

// Addresses most likely to work first: routable ones, then link-local, then loopback (which only
// reaches a peer on this very machine, where its other addresses work as well).
int address_rank(const IpAddr& a) {
  auto ad = a.address();
  if (ad.is_loopback()) return 3;
  if (ad.is_v6() && ad.to_v6().is_link_local()) return 2;
  // The top 16 bits 0xa9fe are 169.254, the IPv4 link-local block, tested by hand on the address
  // in host order.
  if (ad.is_v4() && (ad.to_v4().to_uint() >> 16) == 0xa9fe) return 2;
  return ad.is_v4() ? 0 : 1;
}

// Endpoint threads on which their endpoint's last reference went: such a thread cannot join
// itself, so it is handed over here and joined when the next one comes after it has finished, or
// at the latest when the program ends. The list is made when the first thread is handed over,
// after the library state those threads touch in their last steps, so it is torn down (joining
// them) before that state is.
class ThreadReaper {
 public:
  static ThreadReaper& get() {
    static ThreadReaper r;
    return r;
  }
  // Takes over a thread that cannot join itself, and joins earlier ones whose done flag is set.
  // They are moved out under the lock but joined after it is released, so a join never holds up
  // another thread that is handing itself over.
  void adopt(std::thread t, std::shared_ptr<asio::io_context> io, std::shared_ptr<std::atomic<bool>> done) {
    std::vector<Entry> finished;
    {
      std::lock_guard lk(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      // Added after the scan above, so the calling thread, which is the one being handed over,
      // never finds its own entry among those it joins.
      entries_.push_back({std::move(t), std::move(io), std::move(done)});
    }
    for (auto& e : finished) e.thread.join();
  }
  // Stops and joins whatever is left, batch by batch. Joining one thread may release an endpoint's
  // last reference and so add another entry, hence the loop runs until a swap brings back an empty
  // list.
  ~ThreadReaper() {
    // Joined without the lock: a thread still on its way here must be able to hand itself over.
    for (;;) {
      std::vector<Entry> all;
      {
        std::lock_guard lk(mu_);
        all.swap(entries_);
      }
      if (all.empty()) return;
      for (auto& e : all) {
        // Without the stop, run() could go on waiting for pending work and the join would not
        // return.
        e.io->stop();
        e.thread.join();
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    // Shared so that the context still exists when the destructor stops it, although the endpoint
    // that made it is gone.
    std::shared_ptr<asio::io_context> io;
    // Set by the thread after run() has returned, so a join on a finished entry has next to
    // nothing to wait for.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace

// The strand is made from io and the address from config, so both must be declared ahead of those
// members. The key is read from config and not from cfg, which has been moved from by then.
EndpointCore::EndpointCore(EndpointConfig cfg)
    : strand(asio::make_strand(io->get_executor())), config(std::move(cfg)),
      rescan_timer(strand), addr(config.secret_key.public_key()) {}

// Ends the thread in one of two ways, depending on where the last reference was dropped. A core
// whose start() never ran has no joinable thread and leaves at once.
EndpointCore::~EndpointCore() {
  if (!io_thread.joinable()) return;
  // Without the work guard run() returns as soon as nothing is pending, which is how the thread
  // ends when it is the one running this destructor.
  io_work.reset();
  if (io_thread.get_id() == std::this_thread::get_id()) {
    // The last reference went on the thread itself: it ends on its own once this returns.
    ThreadReaper::get().adopt(std::move(io_thread), io, io_done);
  } else {
    // On another thread it can be waited for: stop() makes run() return without finishing pending
    // work, and the join ensures nothing uses the members once they are destroyed.
    io->stop();
    io_thread.join();
  }
}

// Prepares everything that can fail before a thread exists, so it needs no strand and can hand
// errors straight to bind(). TLS and the IPv4 socket are required; IPv6 and the address monitor
// are optional, and failing to get them is only logged.
base::Result<void> EndpointCore::open() {
  if (auto r = check_transport(config.transport); !r) return r;
  randombytes_buf(reset_secret.data(), reset_secret.size());
  ZOLVA_TRY(tls, TlsContext::create(config.secret_key, &verify_peer_certificate),
            "setting up TLS");
  // Port 0 lets the system choose a free port.
  auto s4 = UdpSocket::open(strand, false, config.bind_port.value_or(0));
  if (!s4) {
    // With a port asked for, the message names the port as the likely cause; otherwise the socket
    // error itself is passed on with context.
    if (config.bind_port) return base::fail("invalid bind port: {}", s4.error().message());
    return base::fail(std::move(s4.error()).context("binding the IPv4 socket"));
  }
  v4 = std::move(*s4);
  auto s6 = UdpSocket::open(strand, true, config.bind_port.value_or(0));
  // A fixed port may be free for IPv4 but taken for IPv6. IPv6 then falls back to a port the
  // system chooses, so the two ports can differ and each address must be published with the port
  // of its own family.
  if (!s6 && config.bind_port) s6 = UdpSocket::open(strand, true, 0);
  if (s6) {
    v6 = std::move(*s6);
  } else {
    ZLOG_DEBUG(kTarget, "no IPv6 socket: {}", s6.error().chain());
  }
  auto m = AddrMonitor::open(strand);
  if (m) {
    monitor = std::move(*m);
  } else {
    ZLOG_WARN(kTarget, "cannot watch interface addresses: {}", m.error().chain());
  }
  txbuf.resize((kMaxGsoPackets + 1) * kMaxUdpPayload);
  pm = std::make_unique<PathManager>(*this);
  // Comes after the sockets and the path manager, since it uses their ports and the home relay. It
  // fills in the address before bind() returns the endpoint, so addr() is useful from the start.
  rescan_addresses();
  return base::ok();
}

// Needs an open() that succeeded and a core already owned by a shared_ptr, as shared_from_this()
// is used. The coroutines keep a strong reference each until close() makes their waits fail.
void EndpointCore::start() {
  auto self = shared_from_this();
  // Keeps run() from returning while the endpoint is idle; the destructor takes it away again.
  io_work.emplace(io->get_executor());
  // Captures the context and the flag but not the core: a thread that owned its endpoint would
  // keep it from ever being destroyed.
  io_thread = std::thread([io = io, done = io_done] {
    io->run();
    done->store(true);
  });
  asio::co_spawn(strand, recv_loop(v4.get()), asio::detached);
  if (v6) asio::co_spawn(strand, recv_loop(v6.get()), asio::detached);
  if (monitor) asio::co_spawn(strand, monitor_loop(), asio::detached);
  // Posted so that the path manager starts on the strand; close() may have come first, hence the
  // check.
  asio::post(strand, [self] {
    if (!self->closed) self->pm->start();
  });
  asio::post(strand, [self] {
    if (!self->closed) self->start_discovery();
  });
  asio::co_spawn(
      strand,
      [self]() -> asio::awaitable<void> {
        // A safety net beside monitor_loop(). close() cancels the timer, the wait gives an error,
        // and the coroutine ends and lets go of its reference.
        while (!self->closed) {
          self->rescan_timer.expires_after(kRescanPeriod);
          auto [ec] = co_await self->rescan_timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || self->closed) co_return;
          self->rescan_addresses();
        }
      },
      asio::detached);
  ZLOG_DEBUG(kTarget, "endpoint {} bound on port {} (IPv4){}", config.secret_key.public_key().short_hex(),
             v4->port(), v6 ? fmt::format(", {} (IPv6)", v6->port()) : std::string());
}

// Waits until the socket is readable, then drains it in batches. as_tuple turns a failed wait into
// a value, so closing the socket ends the loop quietly instead of with an exception.
asio::awaitable<void> EndpointCore::recv_loop(UdpSocket* sock) {
  auto self = shared_from_this();
  while (!closed) {
    auto [ec] = co_await sock->socket().async_wait(asio::ip::udp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || closed) co_return;
    // At most eight batches before waiting again, so a busy socket lets the other socket, timers
    // and user operations have their turn on the strand.
    for (int round = 0; round < 8 && !closed; ++round) {
      const auto& dgs = sock->receive();
      if (dgs.empty()) break;
      // One buffer may hold several packets of d.seg bytes, the last possibly shorter: 3000 bytes
      // with a segment size of 1200 are handled as 1200, 1200 and 600.
      for (const auto& d : dgs)
        for (std::size_t off = 0; off < d.len; off += d.seg)
          on_datagram(d, d.data + off, std::min(d.seg, d.len - off));
      // Flushing once per batch lets a connection answer many packets together instead of after
      // each one.
      flush_touched();
    }
  }
}

asio::awaitable<void> EndpointCore::monitor_loop() {
  auto self = shared_from_this();
  while (!closed) {
    auto [ec] = co_await monitor->events().async_wait(asio::posix::stream_descriptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec || closed) co_return;
    // Drained before the scan: a change that arrives while addresses are being read makes the
    // descriptor readable again, and so brings another scan.
    monitor->drain();
    rescan_addresses();
  }
}

// Sorts one UDP packet by what it is, and opens a server connection when it is an acceptable
// Initial for an unknown connection ID. Packets that fit nothing are dropped without an answer.
void EndpointCore::on_datagram(const UdpSocket::Datagram& d, std::uint8_t* data, std::size_t len) {
  // Disco, STUN and QUIC share the socket; their first bytes tell them apart.
  std::span<const std::uint8_t> pkt(data, len);
  if (disco::looks_like_disco(pkt)) {
    pm->on_udp_disco(d.from, pkt);
    return;
  }
  if (stun::looks_like_stun(pkt)) {
    (void)pm->on_stun(d.from, pkt);
    return;
  }
  ngtcp2_version_cid vc;
  // A short header does not say how long its connection ID is, so the length this endpoint gives
  // out must be supplied. Any nonzero result, version negotiation included, drops the packet.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(Cid(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // The table holds weak references. When the connection is already gone the packet is dropped;
    // it must not fall through and open a new one.
    if (auto c = it->second.lock()) c->on_packet(TransportAddr(d.from), nullptr, data, len);
    return;
  }
  if (!(data[0] & 0x80) || closed) return;  // only a long-header Initial may open a connection
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto source = source_of(d.from);
  // The slot check comes first, so a source with too many handshakes open does not also spend a
  // token. Both come before a ConnCore is made, which keeps a refusal cheap.
  if (!may_start_handshake(source) || !take_initial_budget(source, now_ts())) {
    ++initials_refused;
    return;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  if (auto r = c->init_server(hd, TransportAddr(d.from), nullptr); !r) {
    ZLOG_DEBUG(kTarget, "cannot take connection from {}: {}", format_ip(d.from), r.error().chain());
    c->discard();
    return;
  }
  // This is the owning reference; by_cid alone would let the connection die on return.
  conns[c.get()] = c;
  c->on_packet(TransportAddr(d.from), nullptr, data, len);
  // An Initial from which nothing could be decrypted leaves no connection behind, so junk does not
  // occupy the tables until a time-out.
  if (!c->rx_decrypted && c->state != ConnCore::State::closed) c->discard();
}

// A token bucket per source: it starts with 400 tokens, gains 200 a second up to that maximum, and
// each Initial costs one. An empty bucket has 2 tokens after 10 ms and is full again after 2
// seconds.
bool EndpointCore::take_initial_budget(const std::string& source, ngtcp2_tstamp now) {
  if (initial_budgets.size() >= kMaxInitialSources) initial_budgets.clear();
  auto& b = initial_budgets[source];
  // A negative count marks a bucket not filled yet. Spending cannot produce one, because a count
  // below 1 is refused before the subtraction.
  if (b.tokens < 0) {
    // Comparing the times first also keeps the unsigned difference below from wrapping.
    b.tokens = kInitialBurst;
  } else if (now > b.last) {
    b.tokens = std::min(kInitialBurst, b.tokens + static_cast<double>(now - b.last) / NGTCP2_SECONDS * kInitialRate);
  }
  // Moves on even when the packet is then refused: the elapsed time has already become tokens and
  // must not be counted twice.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// The relay's counterpart of on_datagram(). The sender is known by key instead of address, so
// limits are counted per key, and the key goes to init_server() and on_packet() along with the
// packet. STUN is not looked for here.
void EndpointCore::on_relay_datagram(const RelayUrl& url, const PublicKey& from, std::uint8_t* data,
                                     std::size_t len) {
  std::span<const std::uint8_t> pkt(data, len);
  if (disco::looks_like_disco(pkt)) {
    pm->on_relay_disco(url, from, pkt);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(Cid(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    if (auto c = it->second.lock()) {
      const PublicKey* k = c->peer_key();
      // The relay is noted as a way to the peer only if the sender's key is the one this
      // connection belongs to; another key that uses a known connection ID changes nothing.
      if (k && *k == from) pm->peer_seen_relay(from, url);
      c->on_packet(TransportAddr(url), &from, data, len);
    }
    return;
  }
  if (!(data[0] & 0x80) || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  const auto source = source_of(from);
  if (!may_start_handshake(source) || !take_initial_budget(source, now_ts())) {
    ++initials_refused;
    return;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  if (auto r = c->init_server(hd, TransportAddr(url), &from); !r) {
    ZLOG_DEBUG(kTarget, "cannot take connection from {} through {}: {}", from.short_hex(), url.str(),
               r.error().chain());
    c->discard();
    return;
  }
  conns[c.get()] = c;
  c->on_packet(TransportAddr(url), &from, data, len);
  if (!c->rx_decrypted && c->state != ConnCore::State::closed) {
    c->discard();
    return;
  }
  // Comes after the discard check, so an Initial thrown away above does not get its relay noted
  // for the key.
  pm->peer_seen_relay(from, url);
}

// Gives the text under which handshakes and Initials are counted. The port is left out, so a host
// cannot gain more room by changing ports. The leading character keeps IPv4, IPv6 and relay keys
// from sharing an entry.
std::string EndpointCore::source_of(const IpAddr& from) {
  const auto a = from.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string("4") + std::string(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string("6") + std::string(b.begin(), b.end());
}

std::string EndpointCore::source_of(const PublicKey& relay_from) {
  const auto& b = relay_from.bytes();
  return std::string("k") + std::string(b.begin(), b.end());
}

// Only looks; the slot is taken by take_handshake_slot(). A source holding 15 slots may start one
// more, and with 16 it is refused.
bool EndpointCore::may_start_handshake(const std::string& source) const {
  if (handshaking >= kMaxHandshaking) return false;
  auto it = handshaking_by_source.find(source);
  return it == handshaking_by_source.end() || it->second < kMaxHandshakingPerSource;
}

void EndpointCore::take_handshake_slot(const std::string& source) {
  ++handshaking;
  ++handshaking_by_source[source];
}

// Must be paired with take_handshake_slot() for the same source. The total is kept from wrapping
// below zero, and a source at zero is erased, so the map lists only sources with a handshake in
// progress.
void EndpointCore::give_handshake_slot(const std::string& source) {
  if (handshaking > 0) --handshaking;
  auto it = handshaking_by_source.find(source);
  if (it == handshaking_by_source.end()) return;
  if (--it->second == 0) handshaking_by_source.erase(it);
}

// Sends len bytes cut into packets of seg bytes, choosing the route afresh on each call: a trusted
// direct address alone, otherwise the connection's current route together with a relay if there is
// one. With no route at all it returns 0, and QUIC treats the packets as lost. A nonzero result is
// an errno, and blocked then names the address concerned.
int EndpointCore::transmit(ConnCore& c, const std::uint8_t* p, std::size_t len, std::size_t seg,
                           std::optional<IpAddr>& blocked) {
  const PublicKey* key = c.peer_key();
  std::optional<IpAddr> direct;
  bool trusted = false;
  if (key) {
    direct = pm->trusted_direct(*key, now_ts());
    trusted = direct.has_value();
  }
  if (!direct) {
    bool confirmed = false;
    if (const IpAddr* r = c.paths.route(&confirmed)) {
      // An address no packet has come back from may be anyone's (a peer's published address
      // can name a victim): it gets the handshake's first flight and a few repeats, never the
      // data stream. Disco's pings, not QUIC, find out whether it answers.
      const std::size_t n = (len + seg - 1) / seg;
      // The budget counts packets, not calls. 3000 bytes in segments of 1200 are three packets:
      // with 9 already sent they bring the count to 12 and go out, with 10 they do not, and the
      // direct address is left out of this call.
      if (confirmed) {
        direct = *r;
      } else if (c.state == ConnCore::State::handshaking && c.unconfirmed_sent + n <= kUnconfirmedBudget) {
        c.unconfirmed_sent += n;
        direct = *r;
      }
    }
  }
  // While no direct address is confirmed, the relay carries every packet as well.
  const RelayUrl* url = nullptr;
  RelayClient* relay = (!trusted && key) ? pm->relay_for(*key, &url) : nullptr;
  int err = 0;
  if (direct) {
    if (!pm->drop_direct(*direct)) err = send(*direct, p, len, seg);
    if (err == 0) c.paths.count_sent(TransportAddr(*direct), len);
  }
  if (relay) {
    // Only what the relay client took counts as sent on that path; a packet it refused (queue
    // full, connection just lost) is a loss for QUIC to recover from.
    std::size_t taken = 0;
    // The relay client is given one packet at a time, so the run is split here at the same
    // boundaries the socket would use.
    for (std::size_t off = 0; off < len; off += seg) {
      const std::size_t n = std::min(seg, len - off);
      if (relay->send(*key, std::span<const std::uint8_t>(p + off, n))) taken += n;
    }
    if (taken > 0) c.paths.count_sent(TransportAddr(*url), taken);
  }
  bool changed = false;
  // When both carried the packets the relay is reported as the path in use, since the direct
  // address is not yet confirmed. Information is published only on a change, not for each packet.
  if (relay) {
    changed = c.paths.set_in_use(TransportAddr(*url));
  } else if (direct) {
    changed = c.paths.set_in_use(TransportAddr(*direct));
  }
  if (changed) c.publish_info();
  if (relay || !direct) return 0;  // with the relay carrying it, a failed direct send is a loss
  // Reached when the direct address was the sole route. The address is returned for any error, not
  // just a full socket, so the caller must look at the errno as well.
  if (err != 0) blocked = direct;
  return err;
}

// Picks the socket by address family. A family without an open socket gives EAFNOSUPPORT, which
// covers both a host without IPv6 and an endpoint that has closed.
int EndpointCore::send(const IpAddr& to, const std::uint8_t* p, std::size_t len, std::size_t seg) {
  UdpSocket* sock = to.address().is_v4() ? v4.get() : v6.get();
  if (!sock || !sock->socket().is_open()) return EAFNOSUPPORT;
  return sock->send(to, p, len, seg);
}

// Queues a connection to be flushed when the socket for this address can take data again. One wait
// per family serves all the connections queued for it, and the queue holds weak references so that
// it does not prolong a connection's life.
void EndpointCore::wait_writable(const IpAddr& to, std::shared_ptr<ConnCore> c) {
  bool is6 = !to.address().is_v4();
  tx_blocked.emplace_back(is6, c);
  bool& waiting = is6 ? waiting_v6_writable : waiting_v4_writable;
  UdpSocket* sock = is6 ? v6.get() : v4.get();
  if (waiting || !sock) return;
  waiting = true;
  sock->socket().async_wait(asio::ip::udp::socket::wait_write,
                            [self = shared_from_this(), is6](const boost::system::error_code& ec) {
                              (is6 ? self->waiting_v6_writable : self->waiting_v4_writable) = false;
                              if (ec) return;
                              // Taken out before flushing: a connection that is blocked again
                              // calls wait_writable() and appends to tx_blocked, which must not
                              // change under the loop. The waiting flag is already cleared, so
                              // that call starts a new wait.
                              auto list = std::move(self->tx_blocked);
                              self->tx_blocked.clear();
                              for (auto& [fam6, weak] : list) {
                                // The queue is shared by both families; entries of the other one
                                // go back to await their own socket.
                                if (fam6 != is6) {
                                  self->tx_blocked.emplace_back(fam6, weak);
                                  continue;
                                }
                                if (auto conn = weak.lock()) conn->flush();
                              }
                            });
}

void EndpointCore::register_cid(const Cid& c, const std::shared_ptr<ConnCore>& conn) {
  by_cid[c] = conn;
}

void EndpointCore::unregister_cid(const Cid& c) { by_cid.erase(c); }

void EndpointCore::remove_conn(ConnCore* c) { conns.erase(c); }

// Keeps a first-in, first-out list without duplicates. Noting a pair again does not renew its
// place, so the oldest note goes first when the list is full.
void EndpointCore::note_failed_addr(const PublicKey& peer, const IpAddr& at) {
  if (failed_before(peer, at)) return;
  if (failed_addrs.size() >= kMaxFailedAddrs) failed_addrs.pop_front();
  failed_addrs.emplace_back(peer, at);
}

bool EndpointCore::failed_before(const PublicKey& peer, const IpAddr& at) const {
  for (const auto& [k, a] : failed_addrs)
    if (k == peer && a == at) return true;
  return false;
}

void EndpointCore::forget_failed_addr(const PublicKey& peer, const IpAddr& at) {
  std::erase_if(failed_addrs, [&](const auto& f) { return f.first == peer && f.second == at; });
}

// Runs queued functions once the caller is done with its own state. They may queue more, so each
// round works on a list moved aside and the loop ends when a round adds nothing.
void EndpointCore::run_deferred() {
  while (!deferred.empty()) {
    auto list = std::move(deferred);
    deferred.clear();
    for (auto& f : list) f();
  }
}

// The flag keeps a connection from being listed twice, however many packets of a batch it
// received.
void EndpointCore::mark_touched(const std::shared_ptr<ConnCore>& c) {
  if (c->touched) return;
  c->touched = true;
  touched.push_back(c);
}

void EndpointCore::flush_touched() {
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) {
    // Cleared before the flush, so a connection touched again while flushing is listed for the
    // next round and not forgotten.
    c->touched = false;
    c->flush();
  }
  run_deferred();
}

void EndpointCore::start_discovery() {
  if (!config.discovery.local_network) return;
  // The callbacks come on the discovery thread: they only post onto the strand, and never keep
  // the endpoint alive.
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto st = strand;
  // The strand's executor refers to this context. The discovery thread may still call back after
  // the endpoint is gone, so the callbacks keep the context, and with it the place they post to,
  // alive.
  auto keep_io = io;
  LocalDiscovery::Events ev;
  ev.state = [weak, st, keep_io](LocalDiscovery::State s) {
    asio::post(st, [weak, s] {
      if (auto self = weak.lock(); self && !self->closed) {
        self->discovery_state = s;
        // A connect() waiting for an address must look again, because a state of unavailable means
        // it should stop waiting.
        self->discovery_waiters.wake_all();
      }
    });
  };
  ev.found = [weak, st, keep_io](const std::string& instance, const PublicKey& peer, const IpAddr& a) {
    asio::post(st, [weak, instance, peer, a] {
      if (auto self = weak.lock()) self->on_discovered(instance, peer, a);
    });
  };
  ev.lost = [weak, st, keep_io](const std::string& instance) {
    asio::post(st, [weak, instance] {
      if (auto self = weak.lock()) self->on_discovery_lost(instance);
    });
  };
  auto d = LocalDiscovery::start(config.discovery, config.secret_key.public_key(), discovery_announce(),
                                 std::move(ev));
  if (!d) {
    ZLOG_WARN(kTarget, "no local discovery: {}", d.error().chain());
    return;
  }
  discovery = std::move(*d);
  // A state event sent by the new thread cannot be overwritten here: it is posted to this strand,
  // and this function is still running on it.
  discovery_state = LocalDiscovery::State::starting;
}

// Keyed by announcement, not by peer: one peer seen on two interfaces has two entries, and a
// repeated announcement replaces its own earlier address. Waiting connects are woken to look for
// their key.
void EndpointCore::on_discovered(const std::string& instance, const PublicKey& peer, const IpAddr& a) {
  if (closed) return;
  // Each is one announcement the discovery thread tracks, and it tracks a bounded number.
  discovered.insert_or_assign(instance, std::pair<PublicKey, IpAddr>(peer, a));
  pm->peer_discovered(peer, a);
  discovery_waiters.wake_all();
}

// Affects what later connects find. The path manager is not told here, so an address in use is not
// taken away from a live connection.
void EndpointCore::on_discovery_lost(const std::string& instance) { discovered.erase(instance); }

// Several announcements of a peer may carry the same address, so repeats are left out.
std::vector<IpAddr> EndpointCore::discovered_for(const PublicKey& peer) const {
  std::vector<IpAddr> out;
  for (const auto& [instance, found] : discovered)
    if (found.first == peer && std::find(out.begin(), out.end(), found.second) == out.end())
      out.push_back(found.second);
  return out;
}

// Locks addr_mu itself, which is why rescan_addresses() calls it after leaving its own locked
// block.
LocalDiscovery::Announce EndpointCore::discovery_announce() const {
  LocalDiscovery::Announce a;
  a.port_v4 = v4->port();
  if (v6) a.port_v6 = v6->port();
  std::lock_guard lk(addr_mu);
  a.addrs = addr.ip_addrs();
  return a;
}

// Builds the address from nothing each time, so interfaces that went away disappear with no
// separate removal, then swaps it in if it differs. Runs on the strand, apart from the first call
// in open(), which comes before the thread exists.
void EndpointCore::rescan_addresses() {
  EndpointAddr next(config.secret_key.public_key());
  if (monitor) {
    auto list = monitor->addresses();
    if (!list) {
      // The previous address stays in force when reading fails; publishing an empty one would tell
      // peers that the endpoint is unreachable.
      ZLOG_DEBUG(kTarget, "reading interface addresses: {}", list.error().chain());
      return;
    }
    for (const auto& a : *list) {
      if (a.is_v4() && v4) next.add(IpAddr(a, v4->port()));
      if (a.is_v6() && v6) next.add(IpAddr(a, v6->port()));
    }
  }
  if (pm)
    if (auto home = pm->home()) next.add(*home);
  {
    std::lock_guard lk(addr_mu);
    // An unchanged result stops here, so the periodic scan neither announces again nor wakes
    // watchers.
    if (next == addr) return;
    addr = std::move(next);
    // Lets an AddrWatcher tell whether it has seen this address without comparing contents.
    ++addr_version;
  }
  ZLOG_DEBUG(kTarget, "endpoint address changed");
  if (pm) pm->addresses_changed();
  if (discovery) discovery->update(discovery_announce());
  addr_waiters.wake_all();
}

// May be called from any thread and more than once; the exchange lets a single caller post the
// shutdown. It returns before that work is done, and wait_closed() is the way to await it.
void EndpointCore::close() {
  if (closed.exchange(true)) return;
  asio::post(strand, [self = shared_from_this()] {
    std::vector<std::shared_ptr<ConnCore>> all;
    // Copied, since remove_conn() erases from this map and would disturb a loop over it.
    for (auto& [p, c] : self->conns) all.push_back(c);
    for (auto& c : all) {
      c->on_handshake = nullptr;
      if (c->is_open()) {
        // Sent while the socket is still open, so the peer learns at once.
        c->close_transport(NGTCP2_NO_ERROR, "endpoint closed");
      }
      c->finalize(CloseReason{CloseReason::Kind::endpoint_closed, false, 0, {}});
    }
    self->run_deferred();
    self->pm->close();
    // Kept for wait_closed(), which still has to await the relay clients after the path manager
    // has closed.
    self->closed_relays = self->pm->relay_clients();
    if (self->discovery) self->discovery->close();  // withdraws the announcement
    self->discovery_waiters.wake_all();
    self->accept_queue.clear();
    boost::system::error_code ec;
    // Closing the descriptors makes the pending waits of the receive and monitor loops fail, so
    // those coroutines end and release the core.
    if (self->v4) self->v4->socket().close(ec);
    if (self->v6) self->v6->socket().close(ec);
    if (self->monitor) self->monitor->events().close(ec);
    self->rescan_timer.cancel();
    self->accept_waiters.wake_all();
    self->addr_waiters.wake_all();
    self->run_deferred();
    self->conns.clear();
    self->by_cid.clear();
    // Set last, when the tables are empty and the sockets closed, because wait_closed() takes it
    // as proof that the steps above are done.
    self->shut_down = true;
    self->shutdown_waiters.wake_all();
  });
}

EndpointHandle::~EndpointHandle() {
  if (core) core->close();
}

// Races connection attempts to a peer's addresses; lives on the strand.
class ConnectRace : public std::enable_shared_from_this<ConnectRace> {
 public:
  // A candidate without an address is the relay alone.
  using Cand = std::optional<IpAddr>;
  // The core must be valid here, as the timer is made on its strand. The candidates are taken as
  // given; plan() orders them before the first attempt.
  ConnectRace(std::shared_ptr<EndpointCore> e, PublicKey k, std::string a, std::vector<Cand> c)
      : ep(std::move(e)), key(k), alpn(std::move(a)), cands(std::move(c)), stagger(ep->strand) {}

  // Starts one attempt and sets the timer for the next. With three silent candidates the attempts
  // begin at 0, 250 and 500 ms, and earlier ones keep running. The loop goes round again only when
  // an attempt cannot even be set up.
  void start_next() {
    while (!done && next < cands.size()) {
      auto to = cands[next++];
      auto c = std::make_shared<ConnCore>(ep, false);
      if (auto r = c->init_client(key, alpn, to); !r) {
        // A failed init_client() may already have registered connection IDs, which would otherwise
        // stay in by_cid.
        for (auto& cid : c->cids) ep->unregister_cid(cid);
        fail_one(to, std::move(r.error()));
        continue;
      }
      ep->conns[c.get()] = c;
      live.push_back(c);
      // Weak, because the race owns the connection through live and a strong reference back would
      // keep both alive forever.
      c->on_handshake = [weak = weak_from_this(), raw = c.get(), to](base::Result<void> r) {
        if (auto self = weak.lock()) self->on_result(raw, to, std::move(r));
      };
      c->flush();
      if (next < cands.size()) {
        // Setting a new expiry cancels a wait still pending, so a start brought forward by a
        // failure does not leave an older timer to start yet another attempt.
        stagger.expires_after(kStagger);
        stagger.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto self = weak.lock()) self->start_next();
        });
      }
      return;
    }
  }

  // Handles the end of one attempt. The connection is held in conn before it leaves live, so it
  // survives until it becomes the winner or the function returns.
  void on_result(ConnCore* c, const Cand& to, base::Result<void> r) {
    std::shared_ptr<ConnCore> conn;
    for (auto& l : live)
      if (l.get() == c) conn = l;
    std::erase_if(live, [c](auto& l) { return l.get() == c; });
    // A result that arrives once the race is decided or aborted is ignored, so there is never a
    // second winner.
    if (done) return;
    if (r) {
      if (to) ep->forget_failed_addr(key, *to);
      done = true;
      winner = conn;
      stagger.cancel();
      // The slower attempts are given up at once; the peer should not be left with several
      // connections from one connect().
      for (auto& l : live) l->abandon();
      live.clear();
      waiters.wake_all();
      return;
    }
    ZLOG_DEBUG(kTarget, "connecting to {} at {}: {}", key.short_hex(),
               to ? format_ip(*to) : std::string("the relay"), r.error().chain());
    fail_one(to, std::move(r.error()));
    // With nothing else in progress there is no point in waiting out the stagger.
    if (!done && live.empty()) start_next();
  }

  // Must be called once per failed candidate, since the race is lost when the count reaches the
  // size of cands. Time-outs are recognised by the error's text, so a change of that wording must
  // be made here too.
  void fail_one(const Cand& to, base::Error e) {
    if (to) ep->note_failed_addr(key, *to);
    // A refusal says more than silence: prefer it as the reason.
    bool timeout = e.message() == "handshake timed out";
    // Keeps the first reason that is not a time-out. After a time-out and then a refusal the
    // refusal is reported; a second refusal does not replace the first.
    if (!best || (best_is_timeout && !timeout)) {
      best = std::move(e);
      best_is_timeout = timeout;
    }
    if (++failed == cands.size()) {
      done = true;
      waiters.wake_all();
    }
  }

  // Orders the direct attempts (those that failed before go last), keeps the first few, and
  // gives the relay an attempt of its own whenever the peer has one: a candidate address that
  // answers with another key, or never, then only costs its own attempt.
  void plan() {
    std::vector<IpAddr> ips;
    for (const auto& c : cands)
      if (c) ips.push_back(*c);
    // Stable, so within both groups the order by address rank made in connect() is kept.
    std::stable_partition(ips.begin(), ips.end(), [&](const IpAddr& a) { return !ep->failed_before(key, a); });
    // Cut after the reordering, so addresses that failed before are the first to be left out.
    if (ips.size() > kMaxDirectAttempts) ips.resize(kMaxDirectAttempts);
    const bool has_relay = ep->pm->relays_enabled() &&
                           (ips.empty() || (target && !target->relay_urls().empty()));
    cands.assign(ips.begin(), ips.end());
    // With five direct addresses the order becomes two direct, the relay, then the other three;
    // with one it is that address and then the relay. An empty candidate stands for the relay.
    if (has_relay) cands.insert(cands.begin() + static_cast<std::ptrdiff_t>(std::min(kRelayAttemptAt, cands.size())), std::nullopt);
  }

  // For a connect() that is cancelled while waiting. Nobody is left to hear the outcome, so no
  // waiter is woken and no error is kept.
  void abort() {
    if (done) return;
    done = true;
    stagger.cancel();
    for (auto& l : live) l->abandon();
    live.clear();
    ep->run_deferred();
  }

  std::shared_ptr<EndpointCore> ep;
  PublicKey key;
  std::string alpn;
  std::vector<Cand> cands;
  std::size_t next = 0;
  std::size_t failed = 0;
  std::vector<std::shared_ptr<ConnCore>> live;
  std::shared_ptr<ConnCore> winner;
  std::optional<base::Error> best;
  bool best_is_timeout = false;
  bool done = false;
  // connect()'s operation runs again after each wake-up; this keeps it from planning and starting
  // the race a second time.
  bool started = false;
  std::optional<EndpointAddr> target;
  asio::steady_timer stagger;
  WaitList waiters;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public handles

using detail::ConnCore;
using detail::on_strand;
using detail::WaitList;

// Gives for example "closed by peer: no reason given (code 7)" for an application close, and
// "transport error 0xa" for a local transport error with code 10 and no text.
std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::application:
      return fmt::format("{}: {} (code {})", by_peer ? "closed by peer" : "closed locally",
                         reason.empty() ? "no reason given" : reason, code);
    case Kind::timed_out: return "timed out";
    case Kind::transport:
      return fmt::format("{} {:#x}{}", by_peer ? "peer reported transport error" : "transport error",
                         code, reason.empty() ? std::string() : ": " + reason);
    case Kind::reset: return "reset by peer";
    case Kind::endpoint_closed: break;
  }
  return "endpoint closed";
}

// Opens in the caller's thread, so an error comes back directly and no thread has been started by
// then. The caller's executor is only stored in the handle; the protocol runs on the core's own
// thread.
base::Result<Endpoint> Endpoint::bind(boost::asio::any_io_executor ex, EndpointConfig config) {
  auto core = std::make_shared<detail::EndpointCore>(std::move(config));
  if (auto r = core->open(); !r) return base::fail(std::move(r.error()));
  core->start();
  return Endpoint(std::make_shared<detail::EndpointHandle>(core, std::move(ex)));
}

const PublicKey& Endpoint::id() const { return h_->core->config.secret_key.public_key(); }

EndpointAddr Endpoint::addr() const {
  std::lock_guard lk(h_->core->addr_mu);
  return h_->core->addr;
}

AddrWatcher Endpoint::watch_addr() const { return AddrWatcher(h_->core); }

// For callers that learn of a network change by other means. The scan is posted to the strand, so
// it may not have happened yet when this returns.
void Endpoint::network_changed() {
  auto core = h_->core;
  if (core->closed) return;
  boost::asio::post(core->strand, [core] {
    if (!core->closed) core->rescan_addresses();
  });
}

std::uint16_t Endpoint::port_v4() const { return h_->core->v4->port(); }

boost::asio::any_io_executor Endpoint::executor() const {
  return h_->user_ex;
}

std::optional<std::uint16_t> Endpoint::port_v6() const {
  if (!h_->core->v6) return std::nullopt;
  return h_->core->v6->port();
}

void Endpoint::close() { h_->core->close(); }
bool Endpoint::is_closed() const { return h_->core->closed; }

boost::asio::awaitable<void> Endpoint::wait_closed() {
  auto core = h_->core;
  // The operation passed to on_strand gives either a result or the list to wait on, and is tried
  // again after a wake-up. Such functions must therefore check their condition anew each time,
  // here and below.
  auto op = on_strand<void>(core->strand, [core]() -> std::variant<base::Result<void>, WaitList*> {
    if (core->shut_down) return base::ok();
    return &core->shutdown_waiters;
  });
  (void)co_await std::move(op);
  // Set before shut_down on the strand, and no longer changed: nothing of this endpoint runs on
  // once this returns.
  for (const auto& rc : core->closed_relays) co_await rc->wait_closed();
}

// Gathers addresses, orders them and runs a ConnectRace on the strand. Failure is returned as an
// error, whereas cancelling the await throws, and both waiting parts clean up on the strand before
// passing the exception on.
boost::asio::awaitable<base::Result<Connection>> Endpoint::connect(EndpointAddr target,
                                                                   std::string alpn) {
  auto core = h_->core;
  if (alpn.empty()) co_return base::fail("no protocol identifier given");
  if (core->config.discovery.local_network) {
    // What local discovery found for the peer is worth trying too. With nothing else to try
    // (no address, no relay), wait for it up to the handshake time-out while discovery runs.
    bool may_wait = target.ip_addrs().empty() && !core->pm->relays_enabled();
    auto deadline = std::chrono::steady_clock::now() + core->config.transport.handshake_timeout;
    auto timer = std::make_shared<boost::asio::steady_timer>(core->strand);
    // Shared with the operation, which may run several times but must set the timer once.
    auto armed = std::make_shared<bool>(false);
    auto key = target.id;
    using Found = std::vector<IpAddr>;
    auto op0 = on_strand<Found>(
        core->strand, [core, key, may_wait, deadline, timer, armed]() -> std::variant<base::Result<Found>, WaitList*> {
          if (core->closed) return base::fail("endpoint closed");
          auto found = core->discovered_for(key);
          // An empty list is a valid outcome here. The checks further down decide whether anything
          // remains to be tried.
          if (!found.empty() || !may_wait || core->discovery_state == detail::LocalDiscovery::State::unavailable ||
              std::chrono::steady_clock::now() >= deadline)
            return found;
          if (!*armed) {
            *armed = true;
            timer->expires_at(deadline);
            // Weak, so a timer left pending does not keep a closed endpoint's core alive.
            std::weak_ptr<detail::EndpointCore> weak = core;
            timer->async_wait([weak](const boost::system::error_code& ec) {
              if (auto c = weak.lock(); c && !ec) c->discovery_waiters.wake_all();
            });
          }
          return &core->discovery_waiters;
        });
    base::Result<Found> found = Found{};
    try {
      found = co_await std::move(op0);
    } catch (...) {
      // Cancelled through the strand, where the operation uses the timer; the captured pointer
      // keeps it alive until then.
      boost::asio::post(core->strand, [timer] { timer->cancel(); });
      throw;
    }
    boost::asio::post(core->strand, [timer] { timer->cancel(); });
    if (!found) co_return base::fail(std::move(found.error()));
    for (const auto& a : *found) target.add(a);
  }
  std::vector<IpAddr> ips;
  for (const auto& a : target.ip_addrs()) {
    // An address of a family without a socket would be certain to fail, and would use up one of
    // the limited direct attempts.
    if (a.address().is_v4() ? !core->v4 : !core->v6) continue;
    ips.push_back(a);
  }
  std::stable_sort(ips.begin(), ips.end(), [](const IpAddr& a, const IpAddr& b) {
    return detail::address_rank(a) < detail::address_rank(b);
  });
  // Each attempt also goes through the relay while no direct address is confirmed; with no
  // direct address at all, one attempt goes through the relay alone.
  std::vector<detail::ConnectRace::Cand> cands(ips.begin(), ips.end());
  if (cands.empty() && !core->pm->relays_enabled())
    co_return base::fail("no address to reach peer {}", target.id.short_hex());
  auto race = std::make_shared<detail::ConnectRace>(core, target.id, alpn, std::move(cands));
  race->target = target;
  // The attempt hands out a handle at once, so a result dropped by a lost race still closes.
  using H = std::shared_ptr<detail::ConnHandle>;
  base::Result<H> won = base::fail("not connected");
  try {
      auto op1 = on_strand<H>(core->strand, [race]() -> std::variant<base::Result<H>, WaitList*> {
      if (race->ep->closed) return base::fail("endpoint closed");
      if (!race->started) {
        race->started = true;
        race->plan();
        // Told before the first attempt, because transmit() asks the path manager for this peer's
        // direct address and relay from the first packet on.
        race->ep->pm->peer_dialled(*race->target);
        race->start_next();
        race->ep->run_deferred();
      }
      if (!race->done) return &race->waiters;
      if (race->winner) return std::make_shared<detail::ConnHandle>(race->winner);
      return base::fail(race->best ? *race->best : base::Error("connection failed"));
    });
    won = co_await std::move(op1);
  } catch (...) {
    // Without this the attempts would go on after the caller has stopped waiting. abort() does
    // nothing if the race is already decided.
    boost::asio::post(core->strand, [race] { race->abort(); });
    throw;
  }
  if (!won) co_return base::fail(std::move(won.error()));
  co_return Connection(std::move(*won));
}

boost::asio::awaitable<base::Result<Connection>> Endpoint::accept() {
  auto core = h_->core;
  using H = std::shared_ptr<detail::ConnHandle>;
  auto op2 = on_strand<H>(core->strand, [core]() -> std::variant<base::Result<H>, WaitList*> {
    // Connections may have closed while queued; those are dropped here so that the caller gets one
    // that is still open.
    while (!core->accept_queue.empty()) {
      auto c = std::move(core->accept_queue.front());
      core->accept_queue.pop_front();
      if (c->is_open()) return std::make_shared<detail::ConnHandle>(std::move(c));
    }
    if (core->closed) return base::fail("endpoint closed");
    return &core->accept_waiters;
  });
  auto r = co_await std::move(op2);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return Connection(std::move(*r));
}

// Starts from the current version, so the first next() waits for a change made after this point.
AddrWatcher::AddrWatcher(std::shared_ptr<detail::EndpointCore> c) : core_(std::move(c)) {
  std::lock_guard lk(core_->addr_mu);
  seen_ = core_->addr_version;
}

EndpointAddr AddrWatcher::current() {
  std::lock_guard lk(core_->addr_mu);
  seen_ = core_->addr_version;
  return core_->addr;
}

// Changes made between two calls are merged: if the version went from 3 to 6, one result comes
// back with the latest address. The watcher must stay in place while this is awaited, as the
// operation writes to its seen_ member. A closed endpoint gives nullopt.
boost::asio::awaitable<std::optional<EndpointAddr>> AddrWatcher::next() {
  auto core = core_;
  auto* seen = &seen_;
  auto op3 = on_strand<EndpointAddr>(
      core->strand, [core, seen]() -> std::variant<base::Result<EndpointAddr>, WaitList*> {
        if (core->closed) return base::fail("endpoint closed");
        std::lock_guard lk(core->addr_mu);
        if (core->addr_version != *seen) {
          *seen = core->addr_version;
          return core->addr;
        }
        return &core->addr_waiters;
      });
  auto r = co_await std::move(op3);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Connection

const PublicKey& Connection::remote_key() const { return *h_->core->remote_key; }
const std::string& Connection::alpn() const { return h_->core->alpn; }
std::uint64_t Connection::stable_id() const { return h_->core->serial; }

boost::asio::awaitable<base::Result<BiStream>> Connection::open_bi() {
  // The operation holds the handle itself, so the connection is not closed for want of one while
  // the call waits.
  auto h = h_;
  auto op4 = on_strand<BiStream>(
      h->core->strand, [h]() { return h->core->try_open_bi(h); });
  co_return co_await std::move(op4);
}

boost::asio::awaitable<base::Result<BiStream>> Connection::accept_bi() {
  auto h = h_;
  auto op5 = on_strand<BiStream>(
      h->core->strand, [h]() { return h->core->try_accept_bi(h); });
  co_return co_await std::move(op5);
}

// The reason is copied into a string, since the caller's view may be gone before the posted work
// runs. Once the endpoint is closing there is nothing left to do.
void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = h_->core;
  if (c->ep->closed) return;
  boost::asio::post(c->strand, [c, code, why = std::string(reason)] {
    c->close_app(code, why);
    c->ep->run_deferred();
  });
}

boost::asio::awaitable<CloseReason> Connection::closed() {
  auto c = h_->core;
  auto op6 = on_strand<CloseReason>(
      c->strand, [c]() -> std::variant<base::Result<CloseReason>, WaitList*> {
        if (c->reason) return *c->reason;
        return &c->close_waiters;
      });
  auto r = co_await std::move(op6);
  co_return r ? *r : CloseReason{};
}

// Reads the copy kept under info_mu, not the strand's own state, so it needs no await; the getters
// below do the same.
std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lk(h_->core->info_mu);
  return h_->core->info_reason;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lk(h_->core->info_mu);
  return h_->core->info_paths;
}

std::uint64_t Connection::path_changes() const {
  std::lock_guard lk(h_->core->info_mu);
  return h_->core->path_changes;
}

// Pass the number last read from path_changes(). A change that falls between that read and this
// call makes it return at once, so none is missed. It also returns when the connection has closed.
boost::asio::awaitable<void> Connection::path_changed(std::uint64_t seen) {
  auto c = h_->core;
  auto op = on_strand<void>(c->strand, [c, seen]() -> std::variant<base::Result<void>, WaitList*> {
    if (c->reason || c->path_changes != seen) return base::ok();
    return &c->path_waiters;
  });
  (void)co_await std::move(op);
}

ConnectionStats Connection::stats() const {
  std::lock_guard lk(h_->core->info_mu);
  return h_->core->info_stats;
}

// Streams

SendStream::SendStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::ConnHandle> c)
    : stream_(std::move(s)), conn_(std::move(c)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  // Moving into a temporary first makes self-assignment work: the stream goes into old and the
  // swaps bring it back, leaving old empty so that its destructor does nothing.
  SendStream old(std::move(o));  // what this held goes when `old` does
  std::swap(stream_, old.stream_);
  std::swap(conn_, old.conn_);
  return *this;
}
SendStream::~SendStream() {
  if (!stream_ || conn_->core->ep->closed) return;
  // Copied first, because the post below moves conn_ into its function.
  auto strand = conn_->core->strand;
  boost::asio::post(strand, [s = std::move(stream_), h = std::move(conn_)] {
    h->core->send_handle_dropped(*s);
    h->core->ep->run_deferred();
  });
}

std::int64_t SendStream::id() const { return stream_->id; }

// Writes all of data or fails. If 4096 of 10,000 bytes are taken, done remembers that, and the
// next try continues from there. The operation refers to the caller's buffer and to this
// coroutine's counter, so the buffer must stay valid until the await ends. After an error part of
// the data may already have been taken.
boost::asio::awaitable<base::Result<void>> SendStream::write(std::span<const std::uint8_t> data) {
  if (!stream_) co_return base::fail("stream moved away");
  auto s = stream_;
  auto c = conn_->core;
  std::size_t done = 0;
  auto op7 = on_strand<void>(
      c->strand, [s, c, data, &done]() -> std::variant<base::Result<void>, WaitList*> {
        while (done < data.size()) {
          auto r = c->try_write(*s, data.data() + done, data.size() - done);
          if (auto* wl = std::get_if<WaitList*>(&r)) return *wl;
          auto& n = std::get<0>(r);
          if (!n) return base::fail(std::move(n.error()));
          done += *n;
        }
        return base::ok();
      });
  co_return co_await std::move(op7);
}

boost::asio::awaitable<base::Result<void>> SendStream::finish() {
  if (!stream_) co_return base::fail("stream moved away");
  auto s = stream_;
  auto c = conn_->core;
  auto op8 = on_strand<void>(
      c->strand, [s, c]() -> std::variant<base::Result<void>, WaitList*> { return c->do_finish(*s); });
  co_return co_await std::move(op8);
}

// Returns before the reset has happened, as it is only posted. The function holds the stream and
// connection, so this object may be destroyed meanwhile.
void SendStream::reset(std::uint64_t code) {
  if (!stream_ || conn_->core->ep->closed) return;
  boost::asio::post(conn_->core->strand, [s = stream_, c = conn_->core, code] {
    c->reset_stream(*s, code);
    c->ep->run_deferred();
  });
}

RecvStream::RecvStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::ConnHandle> c)
    : stream_(std::move(s)), conn_(std::move(c)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  RecvStream old(std::move(o));  // what this held goes when `old` does
  std::swap(stream_, old.stream_);
  std::swap(conn_, old.conn_);
  return *this;
}
// Dropping the handle is reported on the strand, where the stream's state lives. A handle that was
// moved from has no stream and reports nothing; that test must come first, as conn_ is empty then
// too.
RecvStream::~RecvStream() {
  if (!stream_ || conn_->core->ep->closed) return;
  auto strand = conn_->core->strand;
  boost::asio::post(strand, [s = std::move(stream_), h = std::move(conn_)] {
    h->core->recv_handle_dropped(*s);
    h->core->ep->run_deferred();
  });
}

std::int64_t RecvStream::id() const { return stream_->id; }

boost::asio::awaitable<base::Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  if (!stream_) co_return base::fail("stream moved away");
  // An empty buffer returns at once, without waiting for data or looking at the stream's state.
  if (buf.empty()) co_return std::size_t{0};
  auto s = stream_;
  auto c = conn_->core;
  auto op9 = on_strand<std::size_t>(
      c->strand, [s, c, buf]() { return c->try_read(*s, buf.data(), buf.size()); });
  co_return co_await std::move(op9);
}

boost::asio::awaitable<base::Result<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  co_return co_await base::read_exact(*this, buf);
}

// Like SendStream::reset(), only posted, and ignored for a moved-from handle or a closed endpoint.
void RecvStream::stop(std::uint64_t code) {
  if (!stream_ || conn_->core->ep->closed) return;
  boost::asio::post(conn_->core->strand, [s = stream_, c = conn_->core, code] {
    c->stop_stream(*s, code);
    c->ep->run_deferred();
  });
}

}  // namespace zolva::net
