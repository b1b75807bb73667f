/*
 * Drives one QUIC connection: ngtcp2 handles the protocol, GnuTLS the handshake, and ConnCore
 * binds them to an endpoint, its strand and the user's streams. Received datagrams enter through
 * on_packet, ngtcp2 calls back into the on_* methods, and these change stream state and queue
 * wake-ups with defer. User calls such as try_write and try_read change the same state and
 * schedule a flush, which packs pending stream bytes into packets and re-arms the timer. ByteQueue
 * holds stream bytes by absolute offset, and PathTable tracks the peer's real addresses while
 * ngtcp2 sees one constant synthetic pair. Work that wakes waiters or runs user callbacks waits
 * for the endpoint's run_deferred.
 */
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>

#include "core.hpp"
#include "paths.hpp"
#include "logging.hpp"

namespace zolva::net::detail {
namespace {

constexpr const char* kTarget = "zolva_net::conn";

// Valid because init_common passes `this` as ngtcp2's user data and the constructor stores `this`
// in ref.user_data. Both are raw pointers, so a ConnCore must stay at one address for as long as
// its conn and TLS session exist.
ConnCore* self_of(void* ud) { return static_cast<ConnCore*>(ud); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self_of(ref->user_data)->conn; }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// These trampolines turn C callbacks into method calls. A non-zero result makes ngtcp2 fail the
// call in progress, which then surfaces as an error in on_packet, flush or on_timer.
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_completed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_confirmed(); }
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->on_stream_open(id); }
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
  return self_of(ud)->on_stream_data(flags, id, data, len, sud);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len, void* ud,
             void* sud) {
  return self_of(ud)->on_acked(id, off, len, sud);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void* sud) {
  return self_of(ud)->on_stream_close(flags, id, code, sud);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void* sud) {
  return self_of(ud)->on_stream_reset(id, code, sud);
}
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void* sud) {
  return self_of(ud)->on_extend_max_stream_data(id, sud);
}
int cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  return self_of(ud)->on_extend_max_local_bidi();
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  return self_of(ud)->on_new_cid(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return self_of(ud)->on_remove_cid(cid);
}

// Whether a packet of the datagram being read decrypted with keys only the peer can have
// (Handshake or 1-RTT): Initial keys come from the clear-text connection id, so anyone can make
// an Initial that decrypts. ngtcp2 also returns success for packets it silently discards, so
// this is how the packet path knows a datagram really came from the peer. The endpoint reads
// datagrams on its own thread, one at a time.
thread_local bool tl_authentic_rx = false;
thread_local bool tl_any_rx = false;  // any packet decrypted, Initials included

// Reads the QUIC header, which is the associated data of the decryption. For a version 1 long
// header with first byte 0xe0, (0xe0 >> 4) & 3 is 2, a Handshake packet, so the result is true.
// With 0xc0 the type is 0, an Initial, and the result is false.
bool is_authentic_header(const std::uint8_t* aad, std::size_t aadlen) {
  if (aadlen < 1) return false;
  if (!(aad[0] & 0x80)) return true;  // short header: 1-RTT keys
  // A long header needs its first byte plus four version bytes before the version can be read.
  if (aadlen < 5) return false;
  const std::uint32_t version = (std::uint32_t(aad[1]) << 24) | (std::uint32_t(aad[2]) << 16) |
                                (std::uint32_t(aad[3]) << 8) | aad[4];
  const unsigned type = (aad[0] >> 4) & 0x3;
  // Long-header type 2 is Handshake in version 1, the only version spoken here.
  return version == NGTCP2_PROTO_VER_V1 && type == 2;
}

// Wraps the library's decrypt callback to note successes in the thread-local flags that on_packet
// reads after ngtcp2_conn_read_pkt. The result is passed through unchanged, so ngtcp2 behaves as
// it would with the plain callback.
int cb_decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
               const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
               std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0) tl_any_rx = true;
  if (rv == 0 && is_authentic_header(aad, aadlen)) tl_authentic_rx = true;
  return rv;
}

// Builds the fixed IPv6 address that stands for a peer inside ngtcp2: 0xfd followed by 15 given
// bytes, port 1. Because it never changes, a move between direct and relayed paths is invisible to
// ngtcp2, and the real addresses stay in PathTable.
void synthetic_addr(sockaddr_in6& sa, const std::uint8_t* bytes15) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(1);
  sa.sin6_addr.s6_addr[0] = 0xfd;
  std::memcpy(&sa.sin6_addr.s6_addr[1], bytes15, 15);
}

std::string stopped_text(const StreamCore& s) {
  if (s.stop_code_known) return fmt::format("stream stopped by peer (code {})", *s.stopped_by_peer);
  return "stream stopped by peer";
}

// Decides whether a stream belongs in the send queue. A FIN counts as pending even when no bytes
// are left, so an empty or fully sent stream can still be finished. A flow_blocked stream reports
// nothing until on_extend_max_stream_data clears the flag.
bool has_pending(const StreamCore& s) {
  if (s.closed || s.send_released || s.flow_blocked) return false;
  return s.sent < s.sendq.tail() || (s.fin_requested && !s.fin_sent);
}

// Expects a code in the TLS alert range, which starts at NGTCP2_CRYPTO_ERROR (0x100); on_packet
// checks that before calling. For example, code 376 gives alert 120, which is reported as a
// refused protocol and names the ALPN that was asked for.
std::string alert_text(std::uint64_t code, const std::string& alpn) {
  auto alert = code - NGTCP2_CRYPTO_ERROR;
  switch (alert) {
    case 120: return fmt::format("peer does not accept protocol {}", alpn);
    case 42:
    case 43:
    case 46:
    case 48:
    case 116: return "peer refused our certificate";
    default:
      return fmt::format("handshake failed: peer sent {}",
                         gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)));
  }
}

}  // namespace

// Called by GnuTLS on both sides once the peer's certificate is in.
int verify_peer_certificate(gnutls_session_t s) {
  // The session pointer leads to the connection's ngtcp2_crypto_conn_ref, not to the ConnCore
  // itself, hence the extra step through user_data.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return self_of(ref->user_data)->on_certificate(s);
}

// Nanoseconds on the steady clock. Every timestamp handed to ngtcp2 and every last_rx in PathTable
// must come from here, since they are subtracted from one another and a wall-clock jump would
// upset loss detection and timeouts.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ---------------------------------------------------------------------------------------------
// ByteQueue

namespace {
// Chunks come and go at the data rate; recycling them spares the allocator and page faults.
// Queues are used on their endpoint's thread only, so a per-thread list needs no lock.
struct ChunkPool {
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
  ~ChunkPool() = default;
};
thread_local ChunkPool chunk_pool;
constexpr std::size_t kPoolMax = 256;

std::unique_ptr<std::uint8_t[]> take_chunk() {
  if (!chunk_pool.free.empty()) {
    auto c = std::move(chunk_pool.free.back());
    chunk_pool.free.pop_back();
    return c;
  }
  // The chunk's contents are uninitialised, and a recycled chunk still holds old bytes. Readers
  // therefore must never go past tail_.
  return std::make_unique_for_overwrite<std::uint8_t[]>(ByteQueue::kChunk);
}

void give_chunk(std::unique_ptr<std::uint8_t[]> c) {
  // Once 256 chunks are parked on this thread, a further one is simply freed as `c` goes out of
  // scope, which bounds what the pool can hold on to after a burst.
  if (chunk_pool.free.size() < kPoolMax) chunk_pool.free.push_back(std::move(c));
}
}  // namespace

ByteQueue::~ByteQueue() {
  for (auto& c : chunks_) give_chunk(std::move(c));
}

// Offsets are absolute and grow for the life of the queue: base_ is the offset of the first
// chunk's first byte, head_ the first byte not yet consumed, tail_ the end, with base_ <= head_ <=
// tail_. Starting 10 bytes before the end of a chunk, appending 30 bytes copies 10, takes a new
// chunk and copies the other 20.
void ByteQueue::append(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    std::uint64_t cap_end = base_ + chunks_.size() * kChunk;
    // The tail sits exactly at the end of the last chunk, or there is no chunk at all. Without a
    // new one, idx below would point past the end of chunks_.
    if (tail_ == cap_end) {
      chunks_.push_back(take_chunk());
      cap_end += kChunk;
    }
    std::size_t in_chunk = static_cast<std::size_t>((tail_ - base_) % kChunk);
    std::size_t k = std::min<std::size_t>(n, kChunk - in_chunk);
    std::size_t idx = static_cast<std::size_t>((tail_ - base_) / kChunk);
    std::memcpy(chunks_[idx].get() + in_chunk, p, k);
    p += k;
    n -= k;
    tail_ += k;
  }
}

// Copies from head_ without consuming, and returns fewer than n bytes when the queue runs out. The
// caller follows up with consume_to, as try_read does.
std::size_t ByteQueue::copy_out(std::uint8_t* dst, std::size_t n) const {
  std::size_t done = 0;
  std::uint64_t off = head_;
  while (done < n && off < tail_) {
    std::size_t idx = static_cast<std::size_t>((off - base_) / kChunk);
    std::size_t in_chunk = static_cast<std::size_t>((off - base_) % kChunk);
    std::size_t k = std::min<std::uint64_t>({n - done, kChunk - in_chunk, tail_ - off});
    std::memcpy(dst + done, chunks_[idx].get() + in_chunk, k);
    done += k;
    off += k;
  }
  return done;
}

// Fills v with pointers straight into the chunks, one slice per chunk and at most maxv of them, so
// the result can end before tail_. The pointers stay good until consume_to or clear gives the
// chunks up, which is why bytes are consumed on acknowledgement and not on sending.
std::size_t ByteQueue::gather(std::uint64_t from, ngtcp2_vec* v, std::size_t maxv) const {
  std::size_t n = 0;
  std::uint64_t off = std::max(from, head_);
  while (n < maxv && off < tail_) {
    std::size_t idx = static_cast<std::size_t>((off - base_) / kChunk);
    std::size_t in_chunk = static_cast<std::size_t>((off - base_) % kChunk);
    std::size_t k = std::min<std::uint64_t>(kChunk - in_chunk, tail_ - off);
    v[n].base = chunks_[idx].get() + in_chunk;
    v[n].len = k;
    ++n;
    off += k;
  }
  return n;
}

void ByteQueue::consume_to(std::uint64_t off) {
  // Clamping to tail_ and ignoring offsets at or below head_ makes repeated or overlong calls
  // harmless: head_ never moves back and never passes the data.
  off = std::min(off, tail_);
  if (off <= head_) return;
  head_ = off;
  // A chunk goes back to the pool only when all of it has been consumed. With a chunk size of K
  // and head_ at 1.5 K, the first chunk is released, base_ becomes K, and the half-used second
  // chunk stays.
  while (!chunks_.empty() && base_ + kChunk <= head_) {
    give_chunk(std::move(chunks_.front()));
    chunks_.pop_front();
    base_ += kChunk;
  }
}

// ---------------------------------------------------------------------------------------------
// PathTable

PathTable::Entry& PathTable::entry(const TransportAddr& a) {
  for (auto& e : entries_)
    if (e.addr == a) return e;
  make_room();
  entries_.push_back({a});
  return entries_.back();
}

// Evicts the entry that has been silent longest, but spares the selected one and the one in use,
// so traffic never loses the path it is on.
void PathTable::make_room() {
  if (entries_.size() < kMaxEntries) return;
  int victim = -1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const int k = static_cast<int>(i);
    if (k == selected_ || k == in_use_) continue;
    if (victim < 0 || entries_[i].last_rx < entries_[static_cast<std::size_t>(victim)].last_rx) victim = k;
  }
  if (victim < 0) return;  // only possible with a table of one or two
  entries_.erase(entries_.begin() + victim);
  // Erasing shifts every later entry down by one, so the stored indices must follow. With victim 1
  // and selected_ 3, the selected entry now sits at 2.
  if (selected_ > victim) --selected_;
  if (in_use_ > victim) --in_use_;
}

void PathTable::add_candidate(const TransportAddr& a) { (void)entry(a); }

// Records a datagram proven to come from the peer and decides whether to move the direct path.
// Returns true when there is something new to publish: a new entry, a first confirmation or a
// changed selection. Callers must pass only authenticated datagrams, because this confirms the
// address.
bool PathTable::on_valid_packet(const TransportAddr& from, ngtcp2_tstamp now,
                                ngtcp2_duration silence, std::size_t bytes) {
  bool changed = false;
  int idx = -1;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].addr == from) idx = static_cast<int>(i);
  if (idx < 0) {
    // Making room comes before the index is taken, since an eviction would shift it.
    make_room();
    entries_.push_back({from});
    idx = static_cast<int>(entries_.size() - 1);
    changed = true;
  }
  auto& e = entries_[static_cast<std::size_t>(idx)];
  if (!e.confirmed) changed = true;
  e.confirmed = true;
  e.last_rx = now;
  e.bytes_received += bytes;
  // A relay address is confirmed and counted but never becomes selected_, which is reserved for
  // direct paths.
  if (!std::holds_alternative<IpAddr>(e.addr)) return changed;
  // Keep the direct path in use while it keeps answering; move when it has gone quiet (the
  // peer's address changed under it, as behind a re-binding NAT).
  if (selected_ != idx) {
    const Entry* cur = selected_ >= 0 ? &entries_[static_cast<std::size_t>(selected_)] : nullptr;
    // on_packet passes three probe time-outs as `silence`. With a probe time-out of 100 ms, a
    // packet from a second address takes over only if the selected path has been quiet for more
    // than 300 ms, so two working paths do not make the selection flap.
    if (!cur || !cur->confirmed || now - cur->last_rx > silence) {
      selected_ = idx;
      changed = true;
    }
  }
  return changed;
}

// Prefers the selected direct address, then the first direct address in table order, confirmed or
// not, so a first packet has somewhere to go. Null means that no direct address is known. The
// pointer refers into the table and is invalidated when an entry is evicted.
const IpAddr* PathTable::route(bool* confirmed) const {
  if (confirmed) *confirmed = false;
  if (selected_ >= 0) {
    const auto& e = entries_[static_cast<std::size_t>(selected_)];
    if (confirmed) *confirmed = e.confirmed;
    return std::get_if<IpAddr>(&e.addr);
  }
  for (const auto& e : entries_)
    if (auto* ip = std::get_if<IpAddr>(&e.addr)) {
      if (confirmed) *confirmed = e.confirmed;
      return ip;
    }
  return nullptr;
}

// Returns whether the path in use changed. The index is looked up after entry() has run, because
// that call may evict an entry and shift the others.
bool PathTable::set_in_use(const TransportAddr& a) {
  if (in_use_ >= 0 && entries_[static_cast<std::size_t>(in_use_)].addr == a) return false;
  (void)entry(a);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].addr == a) in_use_ = static_cast<int>(i);
  return true;
}

void PathTable::count_sent(const TransportAddr& a, std::size_t bytes) { entry(a).bytes_sent += bytes; }

std::vector<PathInfo> PathTable::snapshot() const {
  std::vector<PathInfo> out;
  // Until a path has been marked as in use, the selected one is shown in its place. At most one
  // entry carries the mark.
  const int marked = in_use_ >= 0 ? in_use_ : selected_;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    out.push_back({entries_[i].addr, static_cast<int>(i) == marked, entries_[i].bytes_sent,
                   entries_[i].bytes_received});
  return out;
}

// ---------------------------------------------------------------------------------------------
// ConnCore: set-up

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server)
    : ep(std::move(e)), strand(ep->strand), server(is_server), serial(ep->next_serial++),
      timer(strand) {
  ref.get_conn = get_conn;
  ref.user_data = this;
  // Our side of the synthetic pair comes from the first 15 bytes of our public key, so it is the
  // same for each connection of this endpoint.
  synthetic_addr(local_syn, ep->config.secret_key.public_key().bytes().data());
}

// The QUIC connection goes first because it holds the TLS session as its native handle.
ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Shared second half of init_client and init_server: callbacks, settings, TLS session, ngtcp2
// connection and routing. It needs remote_syn, and on a client alpn, to be set beforehand, and it
// calls shared_from_this(), so it cannot run from the constructor. If a step fails, the destructor
// frees whatever was already made.
base::Result<void> ConnCore::init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                         const ngtcp2_transport_params& params,
                                         std::uint32_t version) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = cb_decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_bidi;

  const auto& t = ep->config.transport;
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  // Windows stay at what was configured: that is the memory bound of a slow reader.
  s.max_window = t.receive_window;
  s.max_stream_window = t.stream_receive_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.handshake_timeout).count());
  // Loss-based control (reno, cubic) reads every random loss as congestion: at 5 % loss and
  // 80 ms round trip it moved ~0.1 MB/s where BBR v2 kept 14-17 MB/s, and v2 was as fast as
  // cubic with no loss (loopback, long links).
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;

  // ngtcp2 gets this synthetic path at creation and the same one with every packet read, so it
  // never sees the peer migrate.
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_syn);
  path.local.addrlen = sizeof local_syn;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_syn);
  path.remote.addrlen = sizeof remote_syn;

  // A server offers every protocol it is configured for, a client just the one it wants, so a
  // successful negotiation on the client can yield nothing else.
  std::vector<std::string> alpns = server ? ep->config.alpns : std::vector<std::string>{alpn};
  ZOLVA_TRY(tls, ep->tls->new_session(server, alpns, &ref));
  int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &cb, &s, &params,
                                           nullptr, this)
                  : ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &cb, &s, &params,
                                           nullptr, this);
  if (rv != 0) return base::fail("starting QUIC: {}", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (t.keep_alive_interval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(t.keep_alive_interval).count()));
  // The endpoint finds the connection for an arriving datagram by connection id, so our own id
  // must be registered before the peer can answer to it.
  Cid own(scid);
  cids.push_back(own);
  ep->register_cid(own, shared_from_this());
  return base::ok();
}

static ngtcp2_transport_params base_params(const TransportConfig& t) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  // Unidirectional streams are not used: the peer gets neither a stream count nor any window for
  // them.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = 0;
  // The configured count is taken as milliseconds and scaled to ngtcp2's nanoseconds; 30,000
  // becomes 30,000,000,000.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  p.disable_active_migration = 1;
  return p;
}

base::Result<void> ConnCore::init_client(const PublicKey& expected, const std::string& proto,
                                         const std::optional<IpAddr>& to) {
  expected_key = expected;
  alpn = proto;
  // The peer's synthetic address comes from the key we expect, which a client knows from the
  // start.
  synthetic_addr(remote_syn, expected.bytes().data());
  if (to) paths.add_candidate(*to);
  publish_info();
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  // The first destination id is the client's random choice, and the Initial keys are derived from
  // it. The server replaces it with an id of its own in its answer.
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  auto params = base_params(ep->config.transport);
  return init_common(dcid, scid, params, NGTCP2_PROTO_VER_V1);
}

// Sets up the accepting side from a client's first Initial. If `from` is not an IpAddr, relay_from
// must be given, since the slot source below otherwise reads `from` as an IpAddr.
base::Result<void> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const TransportAddr& from,
                                         const PublicKey* relay_from) {
  if (relay_from) relay_peer = *relay_from;
  // The client's key is unknown until its certificate arrives, and QUIC's view of the peer must
  // not change later, so the peer's synthetic address is random per connection.
  std::array<std::uint8_t, 15> rnd;
  randombytes_buf(rnd.data(), rnd.size());
  synthetic_addr(remote_syn, rnd.data());
  // Where the Initial came from is where the answer goes; anyone can send an Initial, so the
  // route is confirmed only by the client's first Handshake packet.
  paths.add_candidate(from);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  auto params = base_params(ep->config.transport);
  // The server has to echo the client's first destination id in its transport parameters; a QUIC
  // client checks it and drops the connection on a mismatch.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  // The token is computed from the endpoint's reset secret and the connection id, so the same
  // secret and id give the same token again without any stored state.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                               ep->reset_secret.size(), &scid);
  if (auto r = init_common(hd.scid, scid, params, hd.version); !r) return r;
  original_dcid = Cid(hd.dcid);
  // The client keeps sending to the id it made up until it has seen our first answer, so
  // retransmitted Initials must find this connection and not start a second one.
  ep->register_cid(*original_dcid, shared_from_this());
  slot_source = relay_from ? EndpointCore::source_of(*relay_from)
                           : EndpointCore::source_of(std::get<IpAddr>(from));
  // The slot is taken after the last step that can fail, so an early return leaves nothing to give
  // back. From here on, holds_slot makes release_handshake_slot return it exactly once.
  ep->take_handshake_slot(slot_source);
  holds_slot = true;
  publish_info();
  return base::ok();
}

// ---------------------------------------------------------------------------------------------
// ConnCore: packets

const PublicKey* ConnCore::peer_key() const {
  if (remote_key) return &*remote_key;
  if (expected_key) return &*expected_key;
  if (relay_peer) return &*relay_peer;
  return nullptr;
}

void ConnCore::on_packet(const TransportAddr& from, const PublicKey* relay_from, std::uint8_t* data,
                         std::size_t len) {
  // Through a relay only the peer itself may speak for this connection.
  if (relay_from) {
    const PublicKey* k = peer_key();
    if (!k || *k != *relay_from) return;
  }
  auto now = now_ts();
  if (state == State::closing) {
    // The peer has not seen our close yet; repeat it now and then.
    if (!close_pkt.empty() && now - close_pkt_sent > ngtcp2_conn_get_pto(conn) / 2) {
      close_pkt_sent = now;
      std::optional<IpAddr> ignored;
      (void)ep->transmit(*this, close_pkt.data(), close_pkt.size(), close_pkt.size(), ignored);
    }
    return;
  }
  if (state != State::handshaking && state != State::established) return;
  // Handling the packet can end the connection, so this reference keeps the object alive until the
  // method returns.
  auto keep = shared_from_this();
  ngtcp2_pkt_info pi{};
  // Cleared right before the read so that the flags describe this datagram alone; ngtcp2 calls
  // cb_decrypt synchronously inside ngtcp2_conn_read_pkt.
  tl_authentic_rx = false;
  tl_any_rx = false;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now);
  const bool authentic = tl_authentic_rx;
  if (tl_any_rx) rx_decrypted = true;
  tl_authentic_rx = false;
  tl_any_rx = false;
  if (rv == 0) {
    // Only a packet that decrypted with the peer's keys tells where the peer is: anyone who
    // saw the connection id can send one that QUIC silently drops.
    if (authentic && paths.on_valid_packet(from, now, 3 * ngtcp2_conn_get_pto(conn), len)) {
      publish_info();
      const auto* ip = std::get_if<IpAddr>(&from);
      if (const PublicKey* k = peer_key(); ip && k) ep->pm->peer_seen_direct(*k, *ip);
    }
    // Nothing is written here. The endpoint is told that the connection was touched, so
    // acknowledgements and newly allowed data can go out after reading.
    ep->mark_touched(keep);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn, &e);
      CloseReason r;
      r.by_peer = true;
      r.code = e.error_code;
      // The reason bytes belong to ngtcp2, so they are copied; a null pointer gives an empty
      // reason.
      r.reason.assign(reinterpret_cast<const char*>(e.reason), e.reason ? e.reasonlen : 0);
      if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        r.kind = CloseReason::Kind::application;
      } else {
        r.kind = CloseReason::Kind::transport;
        if (state == State::handshaking && e.error_code >= NGTCP2_CRYPTO_ERROR &&
            e.error_code < NGTCP2_CRYPTO_ERROR + 256)
          handshake_error = base::Error(alert_text(e.error_code, alpn));
      }
      // Set before enter_closing, which would otherwise move the state to closing and have us
      // answer late packets with a close packet. A draining endpoint must stay silent.
      state = State::draining;
      enter_closing(std::move(r));
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn),
                                                                 nullptr, 0);
      send_close_packet(e);
      // tls_failure holds the precise text from on_certificate, such as a key mismatch; the alert
      // name is a fallback for failures inside GnuTLS.
      std::string why = !tls_failure.empty()
                            ? tls_failure
                            : fmt::format("TLS handshake failed: {}",
                                          gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(
                                              ngtcp2_conn_get_tls_alert(conn))));
      if (state == State::handshaking) handshake_error = base::Error(why);
      enter_closing({CloseReason::Kind::transport, false, e.error_code, why});
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      finalize(CloseReason{CloseReason::Kind::transport, false, 0, "connection dropped"});
      return;
    case NGTCP2_ERR_RETRY:
      return;
    default:
      on_fatal(rv);
  }
}

// Ends the connection after an ngtcp2 error. On the two time-outs no close packet is sent and the
// lingering period is skipped, since the peer has gone quiet. Other errors tell the peer first and
// then linger in enter_closing.
void ConnCore::on_fatal(int rv) {
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    if (state == State::handshaking) handshake_error = base::Error("handshake timed out");
    finalize(CloseReason{CloseReason::Kind::timed_out, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    handshake_error = base::Error("handshake timed out");
    finalize(CloseReason{CloseReason::Kind::timed_out, false, 0, {}});
    return;
  }
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  send_close_packet(e);
  enter_closing({CloseReason::Kind::transport, false, e.error_code, ngtcp2_strerror(rv)});
}

// Writes one close packet and keeps it in close_pkt for on_packet to repeat. Call it while the
// connection is still open, before enter_closing: ngtcp2 composes the packet once, and later
// repeats use the stored bytes.
void ConnCore::send_close_packet(const ngtcp2_connection_close_error& ccerr) {
  if (!conn) return;
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                              now_ts());
  if (n <= 0) return;
  buf.resize(static_cast<std::size_t>(n));
  close_pkt = std::move(buf);
  close_pkt_sent = now_ts();
  std::optional<IpAddr> ignored;
  (void)ep->transmit(*this, close_pkt.data(), close_pkt.size(), close_pkt.size(), ignored);
}

void ConnCore::release_handshake_slot() {
  if (!holds_slot) return;
  holds_slot = false;
  ep->give_handshake_slot(slot_source);
}

// Starts the end of the connection: frees the handshake slot, records the reason, wakes the
// waiters and arms the linger timer. A caller that knows a better handshake_error must set it
// before the deferred work runs, because that is when on_handshake reports it.
void ConnCore::enter_closing(CloseReason r) {
  release_handshake_slot();
  if (state == State::handshaking || state == State::established) state = State::closing;
  // The first reason wins, so a later finalize cannot replace the real cause with an empty one.
  if (!reason) reason = std::move(r);
  publish_info();
  // Everyone waiting learns of the end now; the connection lingers for three probe time-outs
  // to answer (closing) or absorb (draining) late packets.
  defer([self = shared_from_this()] {
    self->incoming_waiters.wake_all();
    self->open_waiters.wake_all();
    self->write_waiters.wake_all();
    self->close_waiters.wake_all();
    self->path_waiters.wake_all();
    for (auto& [id, s] : self->streams) s->readable.wake_all();
    for (auto& s : self->incoming) s->readable.wake_all();
    if (self->on_handshake) {
      // The callback is moved out and cleared before it runs, so it fires at most once even if it
      // leads back into this connection.
      auto f = std::move(self->on_handshake);
      self->on_handshake = nullptr;
      f(base::fail(self->handshake_error ? *self->handshake_error : self->lost_error()));
    }
  });
  // With a probe time-out of 100 ms the connection lingers for 300 ms; without an ngtcp2
  // connection it ends at once.
  auto linger = std::chrono::nanoseconds(conn ? 3 * ngtcp2_conn_get_pto(conn) : 0);
  armed = 0;
  // This reuses the timer that drives ngtcp2's deadlines. Setting a new expiry cancels the pending
  // wait, whose handler then sees an error and returns.
  timer.expires_after(linger);
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->finalize(std::nullopt);
      self->ep->run_deferred();
    }
  });
}

// Last step of a connection's life; a second call does nothing. It takes the connection out of the
// endpoint's routing, after which late datagrams no longer reach it.
void ConnCore::finalize(std::optional<CloseReason> r) {
  if (state == State::closed) return;
  auto keep = shared_from_this();
  release_handshake_slot();
  // Reached directly, for instance on a time-out. Passing through enter_closing still wakes the
  // waiters and records the reason, and the linger timer it arms is cancelled further down.
  if (state != State::closing && state != State::draining) {
    state = State::closed;
    enter_closing(r ? *r : CloseReason{});
  }
  state = State::closed;
  if (!reason) reason = r ? *r : CloseReason{};
  publish_info();
  timer.cancel();
  for (auto& c : cids) ep->unregister_cid(c);
  cids.clear();
  if (original_dcid) ep->unregister_cid(*original_dcid);
  original_dcid.reset();
  // Removal waits for run_deferred, so the endpoint does not drop the connection while one of its
  // methods is still running. The captured reference keeps it alive until then.
  defer([keep] { keep->ep->remove_conn(keep.get()); });
}

// Ends the connection without a trace: no close packet, no woken waiters, and the handshake
// callback is dropped without being called. Unlike finalize, it removes the connection from the
// endpoint immediately.
void ConnCore::discard() {
  release_handshake_slot();
  state = State::closed;
  on_handshake = nullptr;
  timer.cancel();
  for (auto& c : cids) ep->unregister_cid(c);
  cids.clear();
  if (original_dcid) ep->unregister_cid(*original_dcid);
  original_dcid.reset();
  ep->remove_conn(this);
}

// Closes with the user's code and reason, which the peer sees as an application close. Does
// nothing if the connection is no longer open, so a second close cannot change the first one's
// code.
void ConnCore::close_app(std::uint64_t code, std::string_view why) {
  if (!is_open()) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  send_close_packet(e);
  if (state == State::handshaking) handshake_error = base::Error("connection closed");
  enter_closing({CloseReason::Kind::application, false, code, std::string(why)});
}

void ConnCore::close_transport(std::uint64_t code, std::string_view why) {
  if (!is_open()) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_transport_error(
      &e, code, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
  send_close_packet(e);
  enter_closing({CloseReason::Kind::transport, false, code, std::string(why)});
}

void ConnCore::abandon() {
  // Dropping the callback first matters: close_transport queues work that would otherwise report
  // this superseded attempt as a failure. finalize then skips the lingering period but keeps the
  // reason just recorded.
  on_handshake = nullptr;
  close_transport(NGTCP2_NO_ERROR, "superseded");
  finalize(std::nullopt);
}

base::Error ConnCore::lost_error() const {
  if (reason) return base::Error("connection lost: " + reason->to_string());
  return base::Error("connection lost");
}

void ConnCore::schedule_flush() {
  // Several writes before the strand gets to run share one flush. The flag is cleared before
  // flush() starts, so a write made during the flush posts another.
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

// Hands a run of packets, all `seg` bytes long except possibly the last, to the endpoint. False
// means the socket is full and the run has been saved; the caller must then stop writing, as there
// is room for one saved run.
bool ConnCore::send_batch(const std::uint8_t* p, std::size_t len, std::size_t seg) {
  if (len == 0) return true;
  std::optional<IpAddr> to;
  int err = ep->transmit(*this, p, len, seg, to);
  // Without a direct address in `to` there is no socket to wait for, so even a failed send counts
  // as done and is left to QUIC's loss recovery.
  if (err == 0 || !to) return true;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    // A copy is needed because p usually points into ep->txbuf, which other connections of the
    // endpoint write to as well.
    pending_tx.assign(p, p + len);
    pending_seg = seg;
    ep->wait_writable(*to, shared_from_this());
    return false;
  }
  // Anything else (an oversized probe, an unreachable network) is a lost packet to QUIC.
  ZLOG_TRACE(kTarget, "send to {} failed: {}", format_ip(*to), std::strerror(err));
  return true;
}

// Writes as much as congestion control, flow control and the socket allow. It first retries the
// saved run, then fills ep->txbuf with equally sized packets so that each run can go out in one
// send. It ends by re-queuing skipped streams, re-arming the timer and running the deferred work.
void ConnCore::flush() {
  if (!conn || !is_open()) {
    ep->run_deferred();
    return;
  }
  // The saved run must go first: its packets are already numbered, and pending_tx has to be empty
  // before a new run may be saved.
  if (!pending_tx.empty()) {
    auto batch = std::move(pending_tx);
    pending_tx.clear();
    if (!send_batch(batch.data(), batch.size(), pending_seg)) {
      ep->run_deferred();
      return;
    }
  }
  // Credit collected inside ngtcp2 callbacks is applied here, before writing, so that the window
  // update travels in the packets of this flush.
  if (pending_conn_credit > 0) {
    ngtcp2_conn_extend_max_offset(conn, pending_conn_credit);
    pending_conn_credit = 0;
  }
  const auto ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // With a send quantum of 14,000 bytes and a path maximum of 1,400, a burst is 10 packets, capped
  // by kMaxGsoPackets. The next line keeps the whole run under 65,000 bytes; at 1,452 bytes a
  // packet that allows 44.
  std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / path_max, 1,
                                                 kMaxGsoPackets);
  max_pkts = std::min(max_pkts, std::max<std::size_t>(1, 65000 / max_udp));
  const bool streams_ok = ngtcp2_conn_get_max_data_left(conn) > 0;

  std::uint8_t* buf = ep->txbuf.data();
  std::size_t off = 0, seg = 0, npkts = 0;
  std::vector<std::int64_t> skipped;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool blocked = false;

  while (!blocked) {
    StreamCore* s = nullptr;
    while (streams_ok && !send_queue.empty()) {
      auto it = streams.find(send_queue.front());
      // Queue entries can be stale, because a stream may have closed or been reset since it was
      // queued. They are dropped here, when they reach the front.
      if (it == streams.end() || !has_pending(*it->second)) {
        if (it != streams.end()) it->second->in_send_queue = false;
        send_queue.pop_front();
        continue;
      }
      s = it->second.get();
      break;
    }
    std::array<ngtcp2_vec, 16> iov;
    std::size_t niov = 0;
    // With this flag ngtcp2 answers WRITE_MORE while the packet still has room, so data of several
    // streams can share it. Stream id -1, used when no stream is waiting, adds control frames and
    // completes a packet already begun.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      niov = s->sendq.gather(s->sent, iov.data(), iov.size());
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < niov; ++i) total += iov[i].len;
      // gather returns at most 16 slices. If tail is at 100,000 and the slices end at 60,000, the
      // FIN must wait, or the stream would be marked as ending too early.
      if (s->fin_requested && !s->fin_sent && s->sent + total == s->sendq.tail())
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, max_udp, &ndatalen,
                                            flags, sid, iov.data(), niov, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, so it counts as sent
      // only once everything up to the tail was accepted.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->sendq.tail()) s->fin_sent = true;
      send_queue.pop_front();
      if (has_pending(*s)) {
        // Putting the stream back now would offer it to the same nearly full packet again and
        // again, so it sits out until the loop is over.
        if (ndatalen == 0 && nwrite == NGTCP2_ERR_WRITE_MORE) {
          s->in_send_queue = false;  // nothing fitted; try again in the next flush
          skipped.push_back(s->id);
        } else {
          send_queue.push_back(s->id);  // round robin between streams
        }
      } else {
        s->in_send_queue = false;
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        send_queue.pop_front();
        s->in_send_queue = false;
        skipped.push_back(s->id);
        continue;
      }
      if (s && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        send_queue.pop_front();
        s->in_send_queue = false;
        // Not shut by us: the peer asked us to stop sending.
        if (!s->reset_locally && !s->stopped_by_peer) {
          // The peer's code is not known yet. Zero marks the stream as stopped, and
          // stop_code_known keeps the error text from showing it as a real code; on_stream_close
          // fills in the real one if it arrives.
          s->stopped_by_peer = 0;
          s->stop_code_known = false;
          release_send(*s);
        }
        continue;
      }
      on_fatal(static_cast<int>(nwrite));
      ep->run_deferred();
      return;
    }
    // Nothing is left to write, or congestion control or pacing holds it back; the timer brings us
    // back in that case.
    if (nwrite == 0) break;
    auto n = static_cast<std::size_t>(nwrite);
    // Segmented sending needs equal packets with at most a shorter last one. Sizes 1200, 1200, 900
    // form one run that ends with the 900.
    if (npkts > 0 && n > seg) {
      // A larger packet (a path-MTU probe) cannot join this run: send the run first.
      blocked = !send_batch(buf, off, seg);
      npkts = 0;
      if (blocked) break;  // this packet is lost; QUIC resends what it carried
      // The larger packet was written behind the run just sent, so it moves to the front of the
      // buffer to start the next run.
      std::memmove(buf, buf + off, n);
      off = 0;
    }
    if (npkts == 0) seg = n;
    off += n;
    ++npkts;
    if (n < seg || npkts >= max_pkts) {  // a short packet ends a run
      bool quantum = npkts >= max_pkts;
      blocked = !send_batch(buf, off, seg);
      off = 0;
      npkts = 0;
      // With the send quantum used up, pacing decides when the next burst may go.
      if (quantum) break;
    }
  }
  if (!blocked && npkts > 0) send_batch(buf, off, seg);
  // Tells ngtcp2 when this burst left, from which it computes the next pacing deadline; this must
  // come before arm_timer reads the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  for (auto id : skipped) {
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    auto& st = *it->second;
    // A stream with no window left is parked: enqueue_send then ignores it until the peer extends
    // the window. One that merely did not fit goes back into the queue.
    if (ngtcp2_conn_get_max_stream_data_left(conn, id) == 0) st.flow_blocked = true;
    enqueue_send(st);
  }
  arm_timer();
  update_stats();
  ep->run_deferred();
}

void ConnCore::arm_timer() {
  if (!is_open()) return;
  auto expiry = ngtcp2_conn_get_expiry(conn);
  // A timer that fires earlier than needed is left alone. If it is armed for 50 and the expiry is
  // 80, it fires at 50, armed is reset, and the flush that follows arms it for 80.
  if (expiry == UINT64_MAX || expiry >= armed) return;
  auto now = now_ts();
  if (expiry <= now) {
    // Due already (typically pacing that lets the next burst go at once): no timer round trip.
    armed = 0;
    asio::post(strand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->armed = UINT64_MAX;
        self->on_timer();
      }
    });
    return;
  }
  armed = expiry;
  timer.expires_after(std::chrono::nanoseconds(expiry - now));
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->armed = UINT64_MAX;
      self->on_timer();
    }
  });
}

// Lets ngtcp2 handle whatever is due, such as loss detection or an idle time-out, then flushes,
// since retransmissions and probes are produced by writing.
void ConnCore::on_timer() {
  if (!is_open()) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    on_fatal(rv);
    ep->run_deferred();
    return;
  }
  flush();
}

void ConnCore::update_stats() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  std::uint64_t recv_buffered = 0;
  // Summed before the lock is taken, so readers of the published statistics are held up only for
  // the copying.
  for (auto& [id, s] : streams) recv_buffered += s->recvq.size();
  std::lock_guard lk(info_mu);
  info_stats.send_buffered = send_buffered;
  info_stats.recv_buffered = recv_buffered;
  info_stats.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  info_stats.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  copy_paths_locked();  // the byte counts move with every flush
}

void ConnCore::publish_info() {
  std::lock_guard lk(info_mu);
  copy_paths_locked();
  info_reason = reason;
}

// The caller must hold info_mu. path_changes goes up only when the marked address differs from the
// last one, not when byte counts move, and waiters are woken through defer, after the lock has
// been released.
void ConnCore::copy_paths_locked() {
  info_paths = paths.snapshot();
  std::optional<TransportAddr> marked;
  for (const auto& p : info_paths)
    if (p.selected) marked = p.remote;
  if (marked == marked_path_) return;
  marked_path_ = std::move(marked);
  ++path_changes;
  if (!path_waiters.empty()) defer([self = shared_from_this()] { self->path_waiters.wake_all(); });
}

// Queues work until the endpoint calls run_deferred. ngtcp2 callbacks rely on this: a woken waiter
// may call back into the connection, and ngtcp2 must not be re-entered from its own callbacks.
// Code that enters from the strand therefore ends with run_deferred.
void ConnCore::defer(std::function<void()> f) { ep->deferred.push_back(std::move(f)); }

void ConnCore::enqueue_send(StreamCore& s) {
  // in_send_queue keeps a stream's id in send_queue at most once, which flush relies on when it
  // pops the front entry.
  if (s.in_send_queue || !has_pending(s)) return;
  s.in_send_queue = true;
  send_queue.push_back(s.id);
}

void ConnCore::release_send(StreamCore& s) {
  if (s.send_released) return;
  s.send_released = true;
  // The bytes stop counting against the window now; the memory itself stays until QUIC has
  // forgotten the stream, since packets in flight may still point into it.
  send_buffered -= s.sendq.size();
  if (!write_waiters.empty())
    defer([self = shared_from_this()] { self->write_waiters.wake_all(); });
}

StreamCore* ConnCore::find_stream(std::int64_t id, void* sud) {
  // The user data is the raw StreamCore pointer set when the stream was opened, which saves the
  // map lookup. ngtcp2 passes null if none was set.
  if (sud) return static_cast<StreamCore*>(sud);
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// ConnCore: ngtcp2 callbacks

int ConnCore::on_certificate(gnutls_session_t s) {
  auto k = peer_public_key(s);
  if (!k) {
    tls_failure = k.error().message();
    return -1;
  }
  if (server && relay_peer && *k != *relay_peer) {
    tls_failure = fmt::format("peer key {} is not the relay's sender {}", k->to_hex(),
                              relay_peer->to_hex());
    return -1;
  }
  if (!server && expected_key && *k != *expected_key) {
    tls_failure = fmt::format("peer key mismatch: expected {}, got {}", expected_key->to_hex(),
                              k->to_hex());
    return -1;
  }
  remote_key = *k;
  return 0;
}

int ConnCore::on_handshake_completed() {
  alpn = selected_alpn(tls);
  if (!remote_key) return NGTCP2_ERR_CALLBACK_FAILURE;  // never accept an unverified key
  if (!server) return 0;  // the client waits for confirmation: the server may still refuse us
  if (std::find(ep->config.alpns.begin(), ep->config.alpns.end(), alpn) == ep->config.alpns.end())
    return NGTCP2_ERR_CALLBACK_FAILURE;
  state = State::established;
  release_handshake_slot();
  ZLOG_DEBUG(kTarget, "accepted connection {} from {} for {}", serial, remote_key->short_hex(), alpn);
  // Queued for accept outside the ngtcp2 callback. The connection may have ended in between, hence
  // the new check; with 128 already waiting, the newcomer is refused so that an idle acceptor
  // cannot let the queue grow without bound.
  defer([self = shared_from_this()] {
    if (!self->is_open()) return;
    if (self->ep->accept_queue.size() >= 128) {
      self->close_transport(NGTCP2_CONNECTION_REFUSED, "too many pending connections");
      return;
    }
    self->ep->accept_queue.push_back(self);
    self->ep->accept_waiters.wake_all();
  });
  return 0;
}

// Client side only: confirmation shows that the server accepted our certificate, so this is the
// point at which on_handshake reports success.
int ConnCore::on_handshake_confirmed() {
  if (server || state != State::handshaking) return 0;
  if (alpn != selected_alpn(tls)) return NGTCP2_ERR_CALLBACK_FAILURE;
  state = State::established;
  ZLOG_DEBUG(kTarget, "connection {} to {} established for {}", serial, remote_key->short_hex(), alpn);
  defer([self = shared_from_this()] {
    if (self->on_handshake) {
      auto f = std::move(self->on_handshake);
      self->on_handshake = nullptr;
      f(base::ok());
    }
  });
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamCore>(this, id, false);
  streams[id] = s;
  // From now on ngtcp2 hands this pointer to the stream callbacks; the streams map owns the object
  // until on_stream_close removes it.
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  incoming.push_back(s);
  if (!incoming_waiters.empty())
    defer([self = shared_from_this()] { self->incoming_waiters.wake_all(); });
  return 0;
}

int ConnCore::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                             std::size_t len, void* sud) {
  StreamCore* s = find_stream(id, sud);
  if (!s || s->recv_stopped || s->recv_handle_gone || s->reset_by_peer) {
    pending_conn_credit += len;  // nobody will read it; do not let it eat the window
    return 0;
  }
  // No window credit is given here. It follows when try_read consumes the bytes, so a slow reader
  // holds the sender back and bounds the memory used.
  if (len) s->recvq.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  if (!s->readable.empty()) {
    auto it = streams.find(id);
    if (it != streams.end())
      defer([st = it->second] { st->readable.wake_all(); });
  }
  return 0;
}

// Acknowledged bytes can no longer be needed for retransmission, so they leave the queue. An
// acknowledgement at offset 1,000 of length 500 consumes everything up to 1,500.
int ConnCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t len, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) return 0;
  auto before = s->sendq.size();
  s->sendq.consume_to(offset + len);
  auto freed = before - s->sendq.size();
  // release_send has already taken this stream's bytes off send_buffered; subtracting again would
  // make the unsigned count wrap.
  if (s->send_released) return 0;
  send_buffered -= freed;
  freed_since_wake += freed;
  // Writers are woken in batches rather than for every acknowledgement. A send window of 1 MiB
  // gives a threshold of 256 KiB, one of 100,000 bytes gives 25,000. The test for an empty buffer
  // covers the case where less than the threshold was ever outstanding.
  const std::uint64_t threshold =
      std::min<std::uint64_t>(256 * 1024, std::max<std::uint64_t>(1, ep->config.transport.send_window / 4));
  if (!write_waiters.empty() && (freed_since_wake >= threshold || send_buffered == 0)) {
    freed_since_wake = 0;
    defer([self = shared_from_this()] { self->write_waiters.wake_all(); });
  }
  return 0;
}

int ConnCore::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code, void* sud) {
  StreamCore* s = find_stream(id, sud);
  if (s) {
    s->closed = true;
    // QUIC answers a peer's STOP_SENDING by itself; the error code arrives here.
    bool send_complete = s->fin_sent && s->sendq.size() == 0;
    // An error code on a stream whose data had not all been acknowledged means the peer stopped
    // it, unless we reset it ourselves.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !send_complete && !s->reset_locally) {
      s->stopped_by_peer = code;
      s->stop_code_known = true;
    }
    release_send(*s);
    s->sendq.clear();
    // Unread bytes are dropped, and their window credit returned, only when no reader is left.
    // Otherwise they stay readable after the close and try_read returns the credit.
    if (s->recv_handle_gone) {
      pending_conn_credit += s->recvq.size();
      s->recvq.clear();
    }
    // Only streams the peer opened count against the limit we granted, so closing one lets it open
    // another.
    if (!s->local) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = streams.find(id);
    if (it != streams.end()) {
      // The lambda holds its own reference, so the stream outlives its removal from the map until
      // the reader has been woken.
      defer([st = it->second] { st->readable.wake_all(); });
      streams.erase(it);
    }
  }
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code, void* sud) {
  StreamCore* s = find_stream(id, sud);
  if (!s) return 0;
  s->reset_by_peer = code;
  // The discarded bytes still count against the connection's window, so their credit is returned;
  // otherwise each reset would shrink it for good.
  pending_conn_credit += s->recvq.size();
  s->recvq.clear();
  auto it = streams.find(id);
  if (it != streams.end()) defer([st = it->second] { st->readable.wake_all(); });
  return 0;
}

int ConnCore::on_extend_max_stream_data(std::int64_t id, void* sud) {
  StreamCore* s = find_stream(id, sud);
  if (!s) return 0;
  s->flow_blocked = false;
  enqueue_send(*s);
  return 0;
}

int ConnCore::on_extend_max_local_bidi() {
  if (!open_waiters.empty()) defer([self = shared_from_this()] { self->open_waiters.wake_all(); });
  return 0;
}

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret.data(),
                                                   ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  Cid c(*cid);
  cids.push_back(c);
  // Registered before ngtcp2 announces the id, so packets the peer addresses to it find this
  // connection.
  ep->register_cid(c, shared_from_this());
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  Cid c(*cid);
  ep->unregister_cid(c);
  cids.erase(std::remove(cids.begin(), cids.end(), c), cids.end());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ConnCore: user operations

std::variant<base::Result<BiStream>, WaitList*> ConnCore::try_open_bi(
    const std::shared_ptr<ConnHandle>& h) {
  if (!is_open()) return base::fail(lost_error());
  // The id is -1 until ngtcp2 assigns one, because the object has to exist first to serve as the
  // stream's user data. If opening fails, it is simply freed.
  auto s = std::make_shared<StreamCore>(this, -1, true);
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn, &id, s.get());
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return &open_waiters;
  if (rv != 0) return base::fail("opening stream: {}", ngtcp2_strerror(rv));
  s->id = id;
  streams[id] = s;
  return BiStream{SendStream(s, h), RecvStream(s, h)};
}

std::variant<base::Result<BiStream>, WaitList*> ConnCore::try_accept_bi(
    const std::shared_ptr<ConnHandle>& h) {
  // Checked before is_open(), so streams that arrived before the connection ended can still be
  // accepted.
  if (!incoming.empty()) {
    auto s = std::move(incoming.front());
    incoming.pop_front();
    return BiStream{SendStream(s, h), RecvStream(s, h)};
  }
  if (!is_open()) return base::fail(lost_error());
  return &incoming_waiters;
}

std::variant<base::Result<std::size_t>, WaitList*> ConnCore::try_write(StreamCore& s,
                                                                        const std::uint8_t* p,
                                                                        std::size_t n) {
  if (s.reset_locally) return base::fail("stream was reset");
  if (s.stopped_by_peer) return base::fail(stopped_text(s));
  if (s.fin_requested) return base::fail("stream already finished");
  if (!is_open()) return base::fail(lost_error());
  if (s.closed) return base::fail("stream closed");
  const auto window = ep->config.transport.send_window;
  // The window is shared by all streams of the connection. With a window of 100, 90 bytes buffered
  // and 50 offered, 10 are taken and returned as the count; the caller writes the rest later.
  std::uint64_t room = window > send_buffered ? window - send_buffered : 0;
  if (room == 0) return &write_waiters;
  auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  s.sendq.append(p, k);
  send_buffered += k;
  enqueue_send(s);
  schedule_flush();
  return k;
}

base::Result<void> ConnCore::do_finish(StreamCore& s) {
  if (s.reset_locally) return base::fail("stream was reset");
  if (s.stopped_by_peer) return base::fail(stopped_text(s));
  if (!is_open()) return base::fail(lost_error());
  if (!s.fin_requested) {
    s.fin_requested = true;
    // The flag has to be set first, since enqueue_send ignores a stream that has nothing pending.
    // Finishing twice is harmless.
    enqueue_send(s);
    schedule_flush();
  }
  return base::ok();
}

std::variant<base::Result<std::size_t>, WaitList*> ConnCore::try_read(StreamCore& s,
                                                                       std::uint8_t* p,
                                                                       std::size_t n) {
  // Buffered bytes come first, then a reset, the end of the stream (reported as 0 bytes), and last
  // the connection errors. Data and a FIN that already arrived are thus still delivered after the
  // connection is lost.
  if (s.recvq.size() > 0) {
    auto k = s.recvq.copy_out(p, n);
    s.recvq.consume_to(s.recvq.head() + k);
    if (is_open()) {
      // Reading 4,096 bytes reopens both windows by 4,096. A closed stream has no window of its
      // own any more, but its bytes still count for the connection.
      if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, k);
      ngtcp2_conn_extend_max_offset(conn, k);
      schedule_flush();
    }
    return k;
  }
  if (s.reset_by_peer) return base::fail("stream reset by peer (code {})", *s.reset_by_peer);
  if (s.fin_received) return std::size_t{0};
  if (s.recv_stopped) return base::fail("stream stopped");
  if (!is_open()) return base::fail(lost_error());
  if (s.closed) return base::fail("stream closed");
  return &s.readable;
}

// Abandons the sending side. The bytes leave the send window at once, and reset_locally later
// keeps on_stream_close from blaming the peer.
void ConnCore::reset_stream(StreamCore& s, std::uint64_t code) {
  if (s.reset_locally || s.closed) return;
  s.reset_locally = code;
  release_send(s);
  if (is_open()) {
    ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
    schedule_flush();
  }
}

void ConnCore::stop_stream(StreamCore& s, std::uint64_t code) {
  if (s.recv_stopped) return;
  s.recv_stopped = true;
  // The size is taken before clearing, because the unread bytes must be credited to the connection
  // window. The peer is asked to stop only if it may still be sending.
  auto credit = s.recvq.size();
  s.recvq.clear();
  if (is_open()) {
    if (credit) ngtcp2_conn_extend_max_offset(conn, credit);
    if (!s.closed && !s.fin_received && !s.reset_by_peer)
      ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
    schedule_flush();
  }
  s.readable.wake_all();
}

void ConnCore::send_handle_dropped(StreamCore& s) {
  s.send_handle_gone = true;
  // A writer dropped without finishing resets the stream, so the peer cannot mistake cut-off data
  // for a complete stream. After a finish, the remaining bytes and the FIN are still delivered.
  if (!s.fin_requested && !s.closed && !s.stopped_by_peer) reset_stream(s, 0);
}

void ConnCore::recv_handle_dropped(StreamCore& s) {
  s.recv_handle_gone = true;
  // A stream read to its end needs no stop. In every other case unread data is discarded and its
  // window credit returned.
  if (!(s.fin_received && s.recvq.size() == 0)) stop_stream(s, 0);
}

ConnHandle::~ConnHandle() {
  if (!core || core->ep->closed) return;
  // The destructor does not touch the connection itself but posts the close to its strand; the
  // captured reference keeps the connection alive until that has run.
  asio::post(core->strand, [c = core] {
    if (c->is_open()) {
      c->close_app(0, "");
      c->ep->run_deferred();
    }
  });
}

}  // namespace zolva::net::detail
