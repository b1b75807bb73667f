// Internals of the endpoint: connections, streams and the packet path. Everything here runs on
// the endpoint's strand unless it says otherwise.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "discovery.hpp"
#include "netlink.hpp"
#include "tls.hpp"
#include "udp.hpp"
#include "wait.hpp"
#include "zolva/net/connection.hpp"
#include "zolva/net/endpoint.hpp"
#include "zolva/net/relay_client.hpp"

namespace zolva::net::detail {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxUdpPayload = 1452;  // 1500-byte Ethernet less IPv6 and UDP headers
constexpr std::size_t kMaxGsoPackets = 64;

ngtcp2_tstamp now_ts();

struct Cid {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> b{};
  std::uint8_t len = 0;
  Cid() = default;
  Cid(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(n)) { std::memcpy(b.data(), p, n); }
  explicit Cid(const ngtcp2_cid& c) : Cid(c.data, c.datalen) {}
  bool operator==(const Cid& o) const { return len == o.len && std::memcmp(b.data(), o.b.data(), len) == 0; }
};
struct CidHash {
  std::size_t operator()(const Cid& c) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < c.len; ++i) h = (h ^ c.b[i]) * 1099511628211ull;
    return h;
  }
};

// Bytes at absolute stream offsets in fixed chunks that never move, so ngtcp2 can point into
// them until they are acknowledged.
class ByteQueue {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();
  std::uint64_t head() const { return head_; }
  std::uint64_t tail() const { return tail_; }
  std::uint64_t size() const { return tail_ - head_; }
  void append(const std::uint8_t* p, std::size_t n);
  // Copies bytes from the head; returns how many.
  std::size_t copy_out(std::uint8_t* dst, std::size_t n) const;
  // Points `v` at bytes from `from` on; returns the number of vectors used.
  std::size_t gather(std::uint64_t from, ngtcp2_vec* v, std::size_t maxv) const;
  // Drops everything before `off`.
  void consume_to(std::uint64_t off);
  void clear() { consume_to(tail_); }

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint64_t base_ = 0;  // offset of chunks_.front()[0]
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
};

class ConnCore;
class PathManager;

class StreamCore {
 public:
  StreamCore(ConnCore* c, std::int64_t sid, bool ours) : conn(c), id(sid), local(ours) {}
  ConnCore* conn;  // the connection outlives its streams (handles hold both)
  std::int64_t id;
  bool local;

  // sending side
  ByteQueue sendq;  // head = acknowledged offset, tail = written offset
  std::uint64_t sent = 0;  // offset handed to QUIC
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_released = false;  // buffer freed after reset/stop/close
  bool in_send_queue = false;
  bool flow_blocked = false;
  bool send_handle_gone = false;
  std::optional<std::uint64_t> stopped_by_peer;
  bool stop_code_known = false;  // QUIC may tell us of the stop before it tells the code
  std::optional<std::uint64_t> reset_locally;

  // receiving side
  ByteQueue recvq;
  bool fin_received = false;
  bool recv_stopped = false;  // we told the peer to stop
  bool recv_handle_gone = false;
  std::optional<std::uint64_t> reset_by_peer;
  WaitList readable;

  bool closed = false;  // QUIC forgot the stream
};

// Where a connection's datagrams go. QUIC sees fixed synthetic addresses; this table keeps the
// real routes (direct UDP addresses and relay servers), which of them QUIC packets arrived on,
// and the bytes moved on each. Which route is used at a given moment is decided by the endpoint
// (paths.cpp) from disco's view of the peer; the table's own choice is the direct address QUIC
// last heard from, for when disco knows nothing better.
class PathTable {
 public:
  struct Entry {
    TransportAddr addr;
    ngtcp2_tstamp last_rx = 0;
    bool confirmed = false;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
  };
  // Routes nobody has proven yet, and the most the table keeps: a sender of packets that do not
  // decrypt must not be able to grow it.
  static constexpr std::size_t kMaxEntries = 16;
  void add_candidate(const TransportAddr& a);
  // A packet of `bytes` from `from` decrypted correctly. Returns true when the table changed.
  bool on_valid_packet(const TransportAddr& from, ngtcp2_tstamp now, ngtcp2_duration silence,
                       std::size_t bytes = 0);
  // The direct address QUIC last settled on, else the first direct candidate; `confirmed` says
  // whether a packet from it has decrypted.
  const IpAddr* route(bool* confirmed = nullptr) const;
  // Marks the route packets go on now; true when that changed.
  bool set_in_use(const TransportAddr& a);
  void count_sent(const TransportAddr& a, std::size_t bytes);
  std::vector<PathInfo> snapshot() const;

 private:
  Entry& entry(const TransportAddr& a);
  // Makes room for one more entry, dropping the least recently heard one that is neither
  // selected nor in use.
  void make_room();
  std::vector<Entry> entries_;
  int selected_ = -1;  // among direct entries
  int in_use_ = -1;
};

struct ConnHandle;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { handshaking, established, closing, draining, closed };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server);
  ~ConnCore();

  // Set-up of a client (dialling `expected` at `to`) or of a server (from the client's Initial).
  // A client without a direct address to try starts on the relay alone.
  base::Result<void> init_client(const PublicKey& expected, const std::string& alpn,
                                 const std::optional<IpAddr>& to);
  // `relay_from`: the relay-proven sender when the Initial came through a relay.
  base::Result<void> init_server(const ngtcp2_pkt_hd& hd, const TransportAddr& from,
                                 const PublicKey* relay_from);

  // Packet path. `relay_from` is the relay-proven sender of a packet that came through a relay.
  void on_packet(const TransportAddr& from, const PublicKey* relay_from, std::uint8_t* data,
                 std::size_t len);
  // The key the peer is known by so far (dialled, proven in TLS, or proven by a relay).
  const PublicKey* peer_key() const;
  void flush();
  void schedule_flush();
  void on_timer();

  // Ending.
  void close_app(std::uint64_t code, std::string_view reason);
  void close_transport(std::uint64_t code, std::string_view reason);  // by us, transport level
  void abandon();  // a losing connection attempt: tell the peer, forget at once
  // A server connection whose first datagram did not decrypt: forget it at once, answering
  // nothing (the sender may be anyone, at any rate).
  void discard();
  bool rx_decrypted = false;  // some packet of the peer's decrypted
  void finalize(std::optional<CloseReason> reason);
  bool is_open() const { return state == State::handshaking || state == State::established; }
  base::Error lost_error() const;
  // A server connection holds one of the endpoint's handshake slots from its first packet until
  // its handshake ends, whichever way it ends; this gives it back, once.
  void release_handshake_slot();

  // User operations (run on the strand through on_strand attempts).
  std::variant<base::Result<BiStream>, WaitList*> try_open_bi(const std::shared_ptr<ConnHandle>& h);
  std::variant<base::Result<BiStream>, WaitList*> try_accept_bi(const std::shared_ptr<ConnHandle>& h);
  std::variant<base::Result<std::size_t>, WaitList*> try_write(StreamCore& s, const std::uint8_t* p,
                                                                 std::size_t n);
  base::Result<void> do_finish(StreamCore& s);
  std::variant<base::Result<std::size_t>, WaitList*> try_read(StreamCore& s, std::uint8_t* p,
                                                                std::size_t n);
  void send_handle_dropped(StreamCore& s);
  void recv_handle_dropped(StreamCore& s);
  void reset_stream(StreamCore& s, std::uint64_t code);
  void stop_stream(StreamCore& s, std::uint64_t code);

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                     void* sud);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len, void* sud);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code, void* sud);
  int on_stream_reset(std::int64_t id, std::uint64_t code, void* sud);
  int on_extend_max_stream_data(std::int64_t id, void* sud);
  int on_extend_max_local_bidi();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_certificate(gnutls_session_t s);

  void defer(std::function<void()> f);
  void release_send(StreamCore& s);
  void enqueue_send(StreamCore& s);
  void publish_info();
  StreamCore* find_stream(std::int64_t id, void* sud);

  std::shared_ptr<EndpointCore> ep;
  Strand strand;
  bool server;
  std::uint64_t serial;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  State state = State::handshaking;

  std::optional<PublicKey> expected_key;  // client: the key dialled
  std::optional<PublicKey> remote_key;
  std::optional<PublicKey> relay_peer;  // server: who the relay says sent the first packet
  std::string slot_source;  // server: whose handshake slot this holds (see EndpointCore)
  bool holds_slot = false;
  // Datagrams sent to a direct address no packet has come back from, while handshaking.
  std::size_t unconfirmed_sent = 0;
  std::string alpn;
  std::string tls_failure;  // why our certificate check refused the peer

  sockaddr_in6 local_syn{};
  sockaddr_in6 remote_syn{};
  ngtcp2_path path{};
  PathTable paths;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::int64_t> send_queue;
  WaitList incoming_waiters;
  WaitList open_waiters;
  WaitList write_waiters;
  WaitList close_waiters;
  WaitList path_waiters;  // woken when the path in use changes, and at the end

  std::uint64_t send_buffered = 0;
  std::uint64_t freed_since_wake = 0;
  std::uint64_t pending_conn_credit = 0;  // consumed bytes to give back outside callbacks
  std::vector<Cid> cids;
  std::optional<Cid> original_dcid;  // server: the client's first destination id
  std::vector<std::uint8_t> close_pkt;
  ngtcp2_tstamp close_pkt_sent = 0;

  // A run of packets the socket refused for now.
  std::vector<std::uint8_t> pending_tx;
  std::size_t pending_seg = 0;

  boost::asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  bool flush_posted = false;
  bool touched = false;

  // Called once, deferred, when the handshake ends (established or failed).
  std::function<void(base::Result<void>)> on_handshake;
  std::optional<CloseReason> reason;
  std::optional<base::Error> handshake_error;

  // Copies for other threads.
  mutable std::mutex info_mu;
  std::vector<PathInfo> info_paths;
  // Changes of the path in use: written on the strand with info_mu held, so the strand reads
  // it as it is and other threads under info_mu.
  std::uint64_t path_changes = 0;
  std::optional<CloseReason> info_reason;
  ConnectionStats info_stats;

 private:
  base::Result<void> init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                 const ngtcp2_transport_params& params, std::uint32_t version);
  void send_close_packet(const ngtcp2_connection_close_error& ccerr);
  void enter_closing(CloseReason r);
  void on_fatal(int rv);
  void arm_timer();
  bool send_batch(const std::uint8_t* p, std::size_t len, std::size_t seg);
  void update_stats();
  // Takes a fresh copy of the paths for other threads (info_mu held) and counts a change of
  // the path in use.
  void copy_paths_locked();
  std::optional<TransportAddr> marked_path_;  // the path in use at the last copy
};

// Keeps the connection open while the application holds it.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHandle();
  std::shared_ptr<ConnCore> core;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  explicit EndpointCore(EndpointConfig cfg);
  ~EndpointCore();
  base::Result<void> open();
  void start();
  void close();

  void on_datagram(const UdpSocket::Datagram& d, std::uint8_t* data, std::size_t len);
  int send(const IpAddr& to, const std::uint8_t* p, std::size_t len, std::size_t seg);
  // Sends a connection's packets on the route(s) of the moment (paths.cpp). Returns the errno
  // of a direct send that is the only route, with `blocked` set to its address.
  int transmit(ConnCore& c, const std::uint8_t* p, std::size_t len, std::size_t seg,
               std::optional<IpAddr>& blocked);
  // A datagram a relay passed on from `from`.
  void on_relay_datagram(const RelayUrl& url, const PublicKey& from, std::uint8_t* data,
                         std::size_t len);
  void wait_writable(const IpAddr& to, std::shared_ptr<ConnCore> c);
  void register_cid(const Cid& c, const std::shared_ptr<ConnCore>& conn);
  void unregister_cid(const Cid& c);
  void remove_conn(ConnCore* c);
  // Direct addresses at which a connect to `peer` failed.
  void note_failed_addr(const PublicKey& peer, const IpAddr& at);
  bool failed_before(const PublicKey& peer, const IpAddr& at) const;
  void forget_failed_addr(const PublicKey& peer, const IpAddr& at);
  void run_deferred();
  void rescan_addresses();
  void mark_touched(const std::shared_ptr<ConnCore>& c);
  // Local discovery (strand side): what was found, and the announcement kept current.
  void start_discovery();
  void on_discovered(const std::string& instance, const PublicKey& peer, const IpAddr& addr);
  void on_discovery_lost(const std::string& instance);
  std::vector<IpAddr> discovered_for(const PublicKey& peer) const;
  LocalDiscovery::Announce discovery_announce() const;
  void flush_touched();

  asio::awaitable<void> recv_loop(UdpSocket* sock);
  asio::awaitable<void> monitor_loop();

  // Packets are processed on a thread of the endpoint's own: timers, socket readiness and the
  // QUIC work then run without handing each event across the task pool's threads.
  // Shared with the thread, which outlives this object when the last reference to it goes on
  // the thread itself.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work;
  std::thread io_thread;
  std::shared_ptr<std::atomic<bool>> io_done = std::make_shared<std::atomic<bool>>(false);
  Strand strand;
  EndpointConfig config;
  std::shared_ptr<TlsContext> tls;
  std::unique_ptr<UdpSocket> v4;
  std::unique_ptr<UdpSocket> v6;
  std::unique_ptr<AddrMonitor> monitor;
  std::unique_ptr<PathManager> pm;
  boost::asio::steady_timer rescan_timer;
  std::array<std::uint8_t, 32> reset_secret{};
  std::unordered_map<Cid, std::weak_ptr<ConnCore>, CidHash> by_cid;
  std::unordered_map<ConnCore*, std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  WaitList accept_waiters;
  std::vector<std::function<void()>> deferred;
  std::vector<std::shared_ptr<ConnCore>> touched;
  std::vector<std::pair<bool, std::weak_ptr<ConnCore>>> tx_blocked;  // (v6, conn)
  bool waiting_v4_writable = false;
  bool waiting_v6_writable = false;
  std::vector<std::uint8_t> txbuf;
  std::atomic<bool> closed{false};
  bool shut_down = false;  // close() has run on the strand
  WaitList shutdown_waiters;
  // The relay connections that close() ended; wait_closed() waits for their tasks as well.
  std::vector<std::shared_ptr<RelayClient>> closed_relays;
  std::uint64_t next_serial = 1;
  // Server handshakes in progress, in all and per source (an IP address, or a key the relay
  // proved): both are capped, so that nobody can hold every slot.
  std::deque<std::pair<PublicKey, IpAddr>> failed_addrs;
  // New connections each source may start: a budget of Initials a second per source, spent
  // before any connection state is made for them.
  struct InitialBudget {
    double tokens = -1;
    ngtcp2_tstamp last = 0;
  };
  std::unordered_map<std::string, InitialBudget> initial_budgets;
  bool take_initial_budget(const std::string& source, ngtcp2_tstamp now);
  std::uint64_t initials_refused = 0;
  std::size_t handshaking = 0;
  std::unordered_map<std::string, std::size_t> handshaking_by_source;
  static std::string source_of(const IpAddr& from);
  static std::string source_of(const PublicKey& relay_from);
  bool may_start_handshake(const std::string& source) const;
  void take_handshake_slot(const std::string& source);
  void give_handshake_slot(const std::string& source);

  std::unique_ptr<LocalDiscovery> discovery;
  LocalDiscovery::State discovery_state = LocalDiscovery::State::unavailable;
  std::map<std::string, std::pair<PublicKey, IpAddr>> discovered;  // by announcement
  WaitList discovery_waiters;  // woken by what discovery finds, and by its state

  mutable std::mutex addr_mu;
  EndpointAddr addr;
  std::uint64_t addr_version = 1;
  WaitList addr_waiters;
};

// The application's side of an endpoint. The application's executor lives here, not in the
// core: the core's last reference may go on the endpoint's own thread after the application has
// torn its run time down, and must then leave nothing of that run time to release.
struct EndpointHandle {
  EndpointHandle(std::shared_ptr<EndpointCore> c, asio::any_io_executor ex)
      : core(std::move(c)), user_ex(std::move(ex)) {}
  ~EndpointHandle();
  std::shared_ptr<EndpointCore> core;
  asio::any_io_executor user_ex;
};

}  // namespace zolva::net::detail
