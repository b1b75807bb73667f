#include "paths.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.hpp"
#include "logging.hpp"

#ifndef ZOLVA_DEFAULT_RELAYS
#define ZOLVA_DEFAULT_RELAYS "https://relay.zolva.app/"
#endif

namespace zolva::net {

// Splits the built-in list at commas and leaves out pieces that do not parse, so "a,,b" yields at
// most two URLs. A trailing comma leaves an empty rest, which ends the loop.
std::vector<RelayUrl> default_relay_urls() {
  std::vector<RelayUrl> out;
  std::string_view all = ZOLVA_DEFAULT_RELAYS;
  while (!all.empty()) {
    auto comma = all.find(',');
    auto one = all.substr(0, comma);
    if (auto u = RelayUrl::parse(one)) out.push_back(*u);
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  return out;
}

namespace detail {

namespace {
constexpr const char* kTarget = "zolva_net::paths";
constexpr std::size_t kMaxPeers = 4096;
constexpr std::size_t kMaxCandidates = 32;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxObserved = 8;
constexpr ngtcp2_duration kPendingLife = 10 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kPingBackGap = 250 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration kPeerLinger = 60 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kRegatherPeriod = 300 * NGTCP2_SECONDS;
// A home relay gives way only to one this much faster, so near-equal relays do not swap.
constexpr double kHomeSwitchRatio = 0.7;
constexpr std::uint16_t kStunPort = 3478;
// Call-me-maybe: acted on at most this often per peer, and pinging at most this many of the
// candidates it names (the sender chooses them, and each ping costs a sealed packet).
constexpr ngtcp2_duration kCallGap = 1 * NGTCP2_SECONDS;
constexpr std::size_t kMaxCallPings = 8;
// Disco packets worth any work, a second: from one known peer, from one source address, and
// from all senders this node knows nothing of together (anyone can make those up). A flood
// beyond them costs a table look-up each.
constexpr double kPeerDiscoRate = 400, kPeerDiscoBurst = 400;
constexpr double kSourceDiscoRate = 200, kSourceDiscoBurst = 200;
constexpr double kUnknownDiscoRate = 50, kUnknownDiscoBurst = 50;
constexpr std::size_t kMaxSourceBudgets = 4096;
constexpr std::size_t kMaxSharedKeys = 1024;

ngtcp2_duration ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
}  // namespace

bool PathManager::Budget::take(ngtcp2_tstamp now, double rate, double burst) {
  if (tokens < 0) {
    tokens = burst;
  } else if (now > last) {
    tokens = std::min(burst, tokens + static_cast<double>(now - last) / NGTCP2_SECONDS * rate);
  }
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

PathManager::PathManager(EndpointCore& ep) : ep_(ep), own_box_(ep.config.secret_key), timer_(ep.strand) {
  switch (ep.config.relay.mode) {
    case RelayMode::standard: map_ = default_relay_urls(); break;
    case RelayMode::custom: map_ = ep.config.relay.urls; break;
    case RelayMode::disabled: break;
  }
  auto* core = &ep_;
  std::weak_ptr<EndpointCore> weak;  // set in start(), when shared_from_this works
  (void)weak;
  stun_ = std::make_unique<stun::StunClient>(
      [core](const IpAddr& to, std::span<const std::uint8_t> pkt) {
        // Queries run on the strand, so this does as well.
        (void)core->send(to, pkt.data(), pkt.size(), pkt.size());
      });
}

PathManager::~PathManager() = default;

ngtcp2_duration PathManager::trust() const { return ns(ep_.config.paths.trust_window); }

// The endpoint must already be owned by a shared_ptr here, since arm() calls shared_from_this().
void PathManager::start() {
  for (const auto& u : map_)
    if (auto* r = ensure_relay(u)) r->in_map = true;
  arm();
}

void PathManager::close() {
  // Set before the rest so that a timer handler already queued returns without re-arming and
  // ensure_relay() opens no new client. Closing the clients ends their receive(), which lets each
  // relay_loop() finish and release the endpoint.
  closed_ = true;
  timer_.cancel();
  for (auto& [u, r] : relays_) r.client->close();
}

PathManager::Relay* PathManager::ensure_relay(const RelayUrl& url) {
  if (map_.empty() || closed_) return nullptr;  // relays disabled
  auto it = relays_.find(url.str());
  if (it != relays_.end()) return &it->second;
  RelayClientConfig cfg(url.str(), ep_.config.secret_key);
  cfg.insecure_for_loopback_tests = ep_.config.relay.insecure_for_loopback_tests;
  cfg.ca_file = ep_.config.relay.ca_file;
  cfg.ping_interval = ep_.config.relay.ping_interval;
  // A QUIC packet and its relay framing always fit.
  // On the endpoint's own thread: every packet then goes from the connection to the relay
  // client's writer, and back from its reader to relay_loop, without waking another thread.
  auto rc = RelayClient::start(ep_.strand, std::move(cfg));
  if (!rc) {
    ZLOG_WARN(kTarget, "cannot use relay {}: {}", url.str(), rc.error().chain());
    return nullptr;
  }
  ZLOG_DEBUG(kTarget, "connecting to relay {}", url.str());
  auto& r = relays_[url.str()];
  r.client = *rc;
  boost::asio::co_spawn(ep_.strand, relay_loop(*rc, url), boost::asio::detached);
  return &r;
}

boost::asio::awaitable<void> PathManager::relay_loop(std::shared_ptr<RelayClient> rc, RelayUrl url) {
  auto keep = ep_.shared_from_this();
  // What has queued up meanwhile is taken in the same turn and answered with one flush, as the
  // UDP receive loop does with a batch; a flush per datagram made the connections write (acks
  // and all) after every single packet from the relay.
  // The relay client's reader runs on this thread as well and hands datagrams over one at a
  // time, so an empty queue is only taken for the end of a batch once the reader has had a turn
  // and added nothing.
  constexpr int kBatch = 64;
  auto ex = co_await boost::asio::this_coro::executor;
  while (auto d = co_await rc->receive()) {
    if (keep->closed) break;
    keep->on_relay_datagram(url, d->from, d->payload.data(), d->payload.size());
    bool yielded = false;
    for (int i = 1; i < kBatch && !keep->closed;) {
      auto more = rc->try_receive();
      if (!more) {
        if (yielded) break;
        yielded = true;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        continue;
      }
      yielded = false;
      ++i;
      keep->on_relay_datagram(url, more->from, more->payload.data(), more->payload.size());
    }
    keep->flush_touched();
  }
}

void PathManager::arm() {
  if (closed_) return;
  const auto& pc = ep_.config.paths;
  // A quarter of the shorter setting, within bounds: 200 ms gives a tick every 50 ms, while 4 s
  // would give 1 s and is cut to 500 ms.
  auto period = std::clamp(std::min(pc.ping_interval, pc.trust_window) / 4,
                           std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  timer_.expires_after(period);
  timer_.async_wait([keep = ep_.shared_from_this(), this](const boost::system::error_code& ec) {
    if (ec || closed_ || keep->closed) return;
    tick();
    keep->run_deferred();
    arm();
  });
}

PathManager::Peer* PathManager::find(const PublicKey& k) {
  auto it = peers_.find(k.bytes());
  return it == peers_.end() ? nullptr : &it->second;
}

PathManager::Peer& PathManager::get(const PublicKey& k) {
  auto it = peers_.find(k.bytes());
  if (it != peers_.end()) return it->second;
  if (peers_.size() >= kMaxPeers) {
    // Forget the peer unused for longest; an active one is touched every tick.
    auto oldest = peers_.begin();
    for (auto i = peers_.begin(); i != peers_.end(); ++i)
      if (i->second.last_active < oldest->second.last_active) oldest = i;
    peers_.erase(oldest);
  }
  auto& p = peers_.emplace(k.bytes(), Peer(k)).first->second;
  p.last_active = now_ts();
  for (const auto& a : ep_.discovered_for(k)) add_candidate(p, a);
  return p;
}

// Returns the existing entry for a known address and then leaves *added untouched, so callers must
// set it to false first. The reference points into a vector and holds only until the next
// candidate is added.
PathManager::Candidate& PathManager::add_candidate(Peer& p, const IpAddr& a, bool* added) {
  for (auto& c : p.cands)
    if (c.addr == a) return c;
  if (p.cands.size() >= kMaxCandidates) {
    // Make room by dropping a candidate that never answered.
    auto it = std::find_if(p.cands.begin(), p.cands.end(), [&](const Candidate& c) {
      return c.last_pong == 0 && !(p.best && *p.best == c.addr);
    });
    // If no candidate is both unanswered and unselected, the one at the front of the list goes.
    p.cands.erase(it != p.cands.end() ? it : p.cands.begin());
  }
  if (added) *added = true;
  p.cands.push_back({a});
  return p.cands.back();
}

// Checks the age again because choose_best() runs only on pongs and ticks, and the address may
// have aged since. The times are unsigned, so a `now` older than the last pong wraps to a huge age
// and gives no address.
std::optional<IpAddr> PathManager::trusted_direct(const PublicKey& peer, ngtcp2_tstamp now) const {
  auto it = peers_.find(peer.bytes());
  if (it == peers_.end() || !it->second.best) return std::nullopt;
  if (now - it->second.best_pong > trust()) return std::nullopt;
  return it->second.best;
}

// Prefers the peer's own relay and uses the home relay only if the peer has none recorded. A
// recorded relay that is not connected gives null rather than the home relay. *url is written only
// on success and points at the stored URL, so it must not outlive that entry.
RelayClient* PathManager::relay_for(const PublicKey& peer, const RelayUrl** url) {
  if (map_.empty()) return nullptr;
  const RelayUrl* u = nullptr;
  if (auto* p = find(peer); p && p->relay) u = &*p->relay;
  if (!u && home_) u = &*home_;
  if (!u) return nullptr;
  auto it = relays_.find(u->str());
  if (it == relays_.end() || it->second.client->state() != RelayState::connected) return nullptr;
  *url = u;
  return it->second.client.get();
}

bool PathManager::drop_direct(const IpAddr& to) const {
  const auto& f = ep_.config.paths.drop_direct_for_tests;
  return f && f(to);
}

// A failed send is ignored and looks like a lost packet: the candidate is pinged again after its
// interval.
void PathManager::send_direct(const IpAddr& to, std::span<const std::uint8_t> packet) {
  if (drop_direct(to)) return;
  (void)ep_.send(to, packet.data(), packet.size(), packet.size());
}

void PathManager::peer_dialled(const EndpointAddr& target) {
  auto& p = get(target.id);
  p.last_active = now_ts();
  for (const auto& a : target.ip_addrs()) add_candidate(p, a);
  auto urls = target.relay_urls();
  // Only the first relay URL of the target is used. It replaces a relay learned earlier, whereas
  // peer_seen_relay() keeps the one already there.
  if (!urls.empty() && ensure_relay(urls.front())) p.relay = urls.front();
}

// Being seen at an address does not make it trusted. It becomes a candidate with no ping yet, so
// the next tick with an open connection pings it, and only a pong can select it.
void PathManager::peer_seen_direct(const PublicKey& peer, const IpAddr& from) {
  auto& p = get(peer);
  bool added = false;
  add_candidate(p, from, &added);
}

void PathManager::peer_discovered(const PublicKey& peer, const IpAddr& at) {
  if (auto* p = find(peer)) add_candidate(*p, at);
}

void PathManager::peer_seen_relay(const PublicKey& peer, const RelayUrl& url) {
  auto& p = get(peer);
  if (!p.relay) p.relay = url;
}

// The ratio prevents flapping between similar paths. With a ratio of 0.8 and a current latency of
// 10 ms, a rival at 9 ms loses (9 is not below 8) and one at 7 ms wins. Once the current address
// is no longer trusted, the fastest trusted one wins without the ratio.
void PathManager::choose_best(Peer& p, ngtcp2_tstamp now, ngtcp2_duration trust, double ratio) {
  auto trusted = [&](const Candidate& c) { return c.last_pong != 0 && now - c.last_pong <= trust; };
  const Candidate* cur = nullptr;
  const Candidate* fastest = nullptr;
  for (const auto& c : p.cands) {
    if (p.best && c.addr == *p.best) cur = &c;
    if (trusted(c) && (!fastest || c.latency < fastest->latency)) fastest = &c;
  }
  const Candidate* pick = fastest;
  if (cur && trusted(*cur) && fastest &&
      !(static_cast<double>(fastest->latency) < static_cast<double>(cur->latency) * ratio))
    pick = cur;
  if (pick) {
    p.best = pick->addr;
    p.best_pong = pick->last_pong;
  } else {
    p.best.reset();
    p.best_pong = 0;
  }
}

// The order matters because the list is cut from the end: the node's own addresses come first,
// then what STUN found, then what peers reported. The lock covers only the copy of the shared
// address.
std::vector<IpAddr> PathManager::own_candidates() const {
  std::vector<IpAddr> out;
  {
    std::lock_guard lk(ep_.addr_mu);
    out = ep_.addr.ip_addrs();
  }
  for (const auto* list : {&stun_addrs_, &observed_})
    for (const auto& a : *list)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  if (out.size() > disco::kMaxCandidates) out.resize(disco::kMaxCandidates);
  return out;
}

void PathManager::ping(Peer& p, Candidate& c, ngtcp2_tstamp now) {
  disco::Ping m{disco::new_tx_id()};
  auto pkt = seal(p.key, m);
  if (!pkt) return;
  c.last_ping = now;
  if (p.pending.size() >= kMaxPending) p.pending.erase(p.pending.begin());
  p.pending.push_back({m.tx_id, c.addr, now});
  send_direct(c.addr, *pkt);
}

void PathManager::send_call_me_maybe(Peer& p, RelayClient& rc, ngtcp2_tstamp now) {
  disco::CallMeMaybe m{own_candidates()};
  auto pkt = seal(p.key, m);
  if (!pkt) return;
  p.last_call = now;
  rc.send(p.key, *pkt);
}

bool PathManager::within_budget(const relay::KeyBytes& sender, const IpAddr* source, ngtcp2_tstamp now) {
  bool ok = true;
  if (source) {
    if (source_budgets_.size() >= kMaxSourceBudgets) source_budgets_.clear();
    ok = source_budgets_[EndpointCore::source_of(*source)].take(now, kSourceDiscoRate, kSourceDiscoBurst);
  }
  if (ok) {
    auto it = peers_.find(sender);
    ok = it != peers_.end() ? it->second.disco_budget.take(now, kPeerDiscoRate, kPeerDiscoBurst)
                            : unknown_budget_.take(now, kUnknownDiscoRate, kUnknownDiscoBurst);
  }
  if (!ok) {
    ++counters_.disco_over_budget;
    note_drops(now);
  }
  return ok;
}

void PathManager::note_drops(ngtcp2_tstamp now) {
  if (now - drops_noted_ < NGTCP2_SECONDS) return;
  drops_noted_ = now;
  ZLOG_DEBUG(kTarget, "{} disco packets dropped over their budget ({} in all)",
             counters_.disco_over_budget - drops_logged_, counters_.disco_over_budget);
  drops_logged_ = counters_.disco_over_budget;
}

const disco::SharedBoxKey* PathManager::shared_key(const relay::KeyBytes& peer, ngtcp2_tstamp now) {
  if (auto it = shared_.find(peer); it != shared_.end()) {
    it->second.used = now;
    return &it->second.key;
  }
  auto key = PublicKey::from_bytes(peer);
  if (!key) return nullptr;
  auto made = disco::SharedBoxKey::make(own_box_, *key);
  if (!made) return nullptr;
  ++counters_.shared_keys_made;
  if (shared_.size() >= kMaxSharedKeys) {
    auto oldest = shared_.begin();
    for (auto i = shared_.begin(); i != shared_.end(); ++i)
      if (i->second.used < oldest->second.used) oldest = i;
    shared_.erase(oldest);
  }
  return &shared_.insert_or_assign(peer, CachedKey{std::move(*made), now}).first->second.key;
}

std::optional<disco::Message> PathManager::open(const relay::KeyBytes& sender,
                                                std::span<const std::uint8_t> packet, ngtcp2_tstamp now) {
  const auto* key = shared_key(sender, now);
  if (!key) {
    ++counters_.disco_failed;
    return std::nullopt;
  }
  auto m = key->open(packet);
  if (!m) {
    ++counters_.disco_failed;
    ZLOG_TRACE(kTarget, "dropped disco packet: {}", m.error().chain());
    return std::nullopt;
  }
  ++counters_.disco_opened;
  return std::move(*m);
}

base::Result<std::vector<std::uint8_t>> PathManager::seal(const PublicKey& to, const disco::Message& m) {
  const auto* key = shared_key(to.bytes(), now_ts());
  if (!key) return base::fail("disco: no shared key with {}", to.short_hex());
  return key->seal(m);
}

void PathManager::on_udp_disco(const IpAddr& from, std::span<const std::uint8_t> packet) {
  relay::KeyBytes sender;
  const auto raw = disco::sender_bytes(packet);
  std::copy(raw.begin(), raw.end(), sender.begin());
  const auto now = now_ts();
  if (!within_budget(sender, &from, now)) return;
  auto m = open(sender, packet, now);
  if (!m) return;
  const auto* key = shared_key(sender, now);
  handle(disco::Opened{key->peer(), std::move(*m)}, &from, nullptr);
}

void PathManager::on_relay_disco(const RelayUrl& url, const PublicKey& from,
                                 std::span<const std::uint8_t> packet) {
  const auto raw = disco::sender_bytes(packet);
  // The relay proved who sent it; a packet claiming anyone else is not worth opening.
  if (!std::equal(raw.begin(), raw.end(), from.bytes().begin())) {
    ZLOG_TRACE(kTarget, "dropped disco packet relayed from {}: claims another sender", from.short_hex());
    return;
  }
  const auto now = now_ts();
  if (!within_budget(from.bytes(), nullptr, now)) return;
  auto m = open(from.bytes(), packet, now);
  if (!m) return;
  handle(disco::Opened{from, std::move(*m)}, nullptr, &url);
}

bool PathManager::has_open_connection(const PublicKey& peer) const {
  for (const auto& [raw, c] : ep_.conns)
    if (c->is_open())
      if (const PublicKey* k = c->peer_key(); k && *k == peer) return true;
  return false;
}

void PathManager::handle(const disco::Opened& m, const IpAddr* udp_from, const RelayUrl* relay_url) {
  const auto now = now_ts();
  if (const auto* ping_msg = std::get_if<disco::Ping>(&m.message)) {
    disco::Pong pong{ping_msg->tx_id, udp_from ? *udp_from : IpAddr()};
    auto pkt = seal(m.from, pong);
    if (!pkt) return;
    if (udp_from) {
      send_direct(*udp_from, *pkt);
      // A ping from an address not yet known, not yet confirmed or soon to lose its trust, for
      // this peer: try the other way at once. Both sides then trust a route that has just opened
      // about one round trip apart, not a ping interval apart, and a side that pings less often
      // than its peer keeps trusting the route on its peer's pings.
      if (auto* p = find(m.from)) {
        bool added = false;
        auto& c = add_candidate(*p, *udp_from, &added);
        const bool fresh = c.last_pong != 0 && now - c.last_pong <= trust() / 2;
        if (added || (!fresh && now - c.last_ping >= kPingBackGap)) ping(*p, c, now);
      }
    } else if (relay_url) {
      if (auto it = relays_.find(relay_url->str()); it != relays_.end())
        it->second.client->send(m.from, *pkt);
    }
    return;
  }
  if (const auto* pong = std::get_if<disco::Pong>(&m.message)) {
    if (!udp_from) return;  // only a pong that came straight back confirms a direct address
    auto* p = find(m.from);
    if (!p) return;
    auto it = std::find_if(p->pending.begin(), p->pending.end(),
                           [&](const PendingPing& q) { return q.tx == pong->tx_id; });
    if (it == p->pending.end() || it->to != *udp_from) return;
    const auto latency = now - it->sent;
    p->pending.erase(it);
    auto& c = add_candidate(*p, *udp_from);
    c.last_pong = now;
    c.latency = latency;
    const auto before = p->best;
    choose_best(*p, now, trust(), ep_.config.paths.switch_ratio);
    if (p->best != before && p->best)
      ZLOG_DEBUG(kTarget, "direct path to {} at {} ({} us)", p->key.short_hex(), format_ip(*p->best),
                 c.latency / 1000);
    p->had_trusted = p->best.has_value();
    if (!pong->observed.address().is_unspecified() &&
        std::find(observed_.begin(), observed_.end(), pong->observed) == observed_.end()) {
      if (observed_.size() >= kMaxObserved) observed_.erase(observed_.begin());
      observed_.push_back(pong->observed);
    }
    return;
  }
  if (const auto* call = std::get_if<disco::CallMeMaybe>(&m.message)) {
    // The sender chooses the addresses this node then pings: only a peer it has a connection
    // with (or is dialling) may ask, now and then, and for a few pings at a time.
    if (!has_open_connection(m.from)) {
      ++counters_.calls_refused;
      ZLOG_TRACE(kTarget, "call-me-maybe from {} without a connection ignored", m.from.short_hex());
      return;
    }
    auto& p = get(m.from);
    if (p.last_call_rx != 0 && now - p.last_call_rx < kCallGap) return;
    p.last_call_rx = now;
    if (relay_url && !p.relay) p.relay = *relay_url;
    std::size_t pinged = 0;
    for (const auto& a : call->candidates) {
      if (pinged == kMaxCallPings) break;
      bool added = false;
      auto& c = add_candidate(p, a, &added);
      // Ping at once: the other side is pinging us now, which opens both NATs' mappings.
      if (added || now - c.last_ping > trust()) {
        ping(p, c, now);
        ++pinged;
      }
    }
    // Answer with ours so that both sides ping each other at the same time.
    const RelayUrl* u = nullptr;
    if (auto* rc = relay_for(p.key, &u); rc && now - p.last_call > trust())
      send_call_me_maybe(p, *rc, now);
  }
}

bool PathManager::on_stun(const IpAddr& from, std::span<const std::uint8_t> packet) {
  return stun_->handle_packet(from, packet);
}

// Looks only at relays of the map, so a peer's relay cannot become home. With home at 50 ms, a
// rival at 40 ms is not below 35 and loses, while 30 ms wins. A home without a current measurement
// gives way to the fastest measured relay.
void PathManager::pick_home() {
  std::optional<RelayUrl> best;
  std::chrono::microseconds best_lat{};
  std::optional<std::chrono::microseconds> home_lat;
  for (const auto& u : map_) {
    auto it = relays_.find(u.str());
    if (it == relays_.end() || it->second.client->state() != RelayState::connected) continue;
    auto lat = it->second.client->latency();
    if (!lat) continue;
    if (home_ && *home_ == u) home_lat = *lat;
    if (!best || *lat < best_lat) {
      best = u;
      best_lat = *lat;
    }
  }
  if (!best || (home_ && *home_ == *best)) return;
  if (home_lat && !(static_cast<double>(best_lat.count()) <
                    static_cast<double>(home_lat->count()) * kHomeSwitchRatio))
    return;
  // A home relay that is away keeps its place until another one answers.
  ZLOG_DEBUG(kTarget, "home relay {} ({} us)", best->str(), best_lat.count());
  home_ = best;
  ep_.rescan_addresses();
}

void PathManager::tick() {
  const auto now = now_ts();
  const auto& pc = ep_.config.paths;
  // Comes first because relay_for() below may fall back to the home relay.
  pick_home();

  // Peers with a connection open now.
  std::vector<Peer*> active;
  for (auto& [raw, c] : ep_.conns) {
    if (!c->is_open()) continue;
    const PublicKey* k = c->peer_key();
    if (!k) continue;
    auto& p = get(*k);
    // A peer with several open connections is stamped by the first, so it enters the list once.
    if (p.last_active != now) {
      p.last_active = now;
      active.push_back(&p);
    }
  }
  for (auto* p : active) {
    std::erase_if(p->pending, [&](const PendingPing& q) { return now - q.sent > kPendingLife; });
    for (auto& c : p->cands)
      if (now - c.last_ping >= ns(pc.ping_interval)) ping(*p, c, now);
    // Needed even without news, since trust runs out by time alone.
    choose_best(*p, now, trust(), pc.switch_ratio);
    if (p->had_trusted && !p->best) {
      ZLOG_DEBUG(kTarget, "direct path to {} lost; back to the relay", p->key.short_hex());
      // Asks for a new STUN round, started at the end of this tick if relays are on and none is
      // running. A candidate list sent just below still carries the old addresses.
      regather_ = true;
    }
    p->had_trusted = p->best.has_value();
    const RelayUrl* u = nullptr;
    if (!p->best)
      if (auto* rc = relay_for(p->key, &u); rc && now - p->last_call >= ns(pc.call_me_maybe_interval))
        send_call_me_maybe(*p, *rc, now);
  }
  std::erase_if(peers_, [&](const auto& kv) { return now - kv.second.last_active > kPeerLinger; });

  // One round runs at a time. A request made meanwhile stays in regather_ and is served by a tick
  // after the round ends.
  if (!gathering_ && !map_.empty() && (regather_ || now - last_gather_ > kRegatherPeriod)) {
    regather_ = false;
    gathering_ = true;
    last_gather_ = now;
    boost::asio::co_spawn(ep_.strand, gather(), boost::asio::detached);
  }
}

boost::asio::awaitable<void> PathManager::gather() {
  auto keep = ep_.shared_from_this();
  std::vector<IpAddr> servers = keep->config.relay.stun_servers;
  if (servers.empty()) {
    boost::asio::ip::udp::resolver resolver(keep->strand);
    for (const auto& u : map_) {
      auto t = parse_relay_target(u.str());
      if (!t) continue;
      auto [ec, results] = co_await resolver.async_resolve(
          t->host, std::to_string(kStunPort), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (keep->closed) co_return;
      if (ec) {
        ZLOG_DEBUG(kTarget, "cannot resolve {}: {}", t->host, ec.message());
        continue;
      }
      for (const auto& r : results) servers.push_back(r.endpoint());
    }
  }
  std::vector<IpAddr> found;
  for (const auto& s : servers) {
    // Skips servers of an address family for which the endpoint has no socket.
    if (s.address().is_v4() ? !keep->v4 : !keep->v6) continue;
    auto r = co_await stun_->query(s, stun::StunClient::Retry{std::chrono::milliseconds(250), 3});
    if (keep->closed) co_return;
    if (!r) {
      ZLOG_DEBUG(kTarget, "STUN {}: {}", format_ip(s), r.error().chain());
      continue;
    }
    if (std::find(found.begin(), found.end(), *r) == found.end()) found.push_back(*r);
  }
  if (!found.empty()) ZLOG_DEBUG(kTarget, "seen from outside as {}", format_ip(found.front()));
  // Replaces the old list even when nothing was found, so stale outside addresses are no longer
  // offered.
  stun_addrs_ = std::move(found);
  gathering_ = false;
}

}  // namespace detail
}  // namespace zolva::net
