// Routes to peers beyond the one UDP socket: relay clients (the home relay and the relays of
// the peers), disco (pings that find and keep direct addresses, pongs that confirm them,
// candidate lists sent through the relay so that both sides punch at the same time) and STUN
// (the address this node's packets are seen from). Lives on the endpoint's strand.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zolva/net/addr.hpp"
#include "zolva/net/disco.hpp"
#include "zolva/net/relay_client.hpp"
#include "zolva/net/relay_protocol.hpp"
#include "zolva/net/stun.hpp"

namespace zolva::net::detail {

class EndpointCore;

class PathManager {
 public:
  explicit PathManager(EndpointCore& ep);
  ~PathManager();
  PathManager(const PathManager&) = delete;
  PathManager& operator=(const PathManager&) = delete;

  void start();
  void close();

  bool relays_enabled() const { return !map_.empty(); }
  std::vector<std::shared_ptr<RelayClient>> relay_clients() const {
    std::vector<std::shared_ptr<RelayClient>> out;
    for (const auto& [u, r] : relays_) out.push_back(r.client);
    return out;
  }
  // The relay of the node's address: the relay of its map with the lowest latency.
  std::optional<RelayUrl> home() const { return home_; }

  // The direct address trusted for `peer` now (a pong came from it within the trust window).
  std::optional<IpAddr> trusted_direct(const PublicKey& peer, ngtcp2_tstamp now) const;
  // A connected relay client through which `peer` can be reached, and its URL.
  RelayClient* relay_for(const PublicKey& peer, const RelayUrl** url);
  bool drop_direct(const IpAddr& to) const;

  void on_udp_disco(const IpAddr& from, std::span<const std::uint8_t> packet);
  void on_relay_disco(const RelayUrl& url, const PublicKey& from, std::span<const std::uint8_t> packet);
  // True when the packet answered a STUN query of ours.
  bool on_stun(const IpAddr& from, std::span<const std::uint8_t> packet);

  // What the node learns about a peer outside disco.
  void peer_dialled(const EndpointAddr& target);
  void peer_seen_direct(const PublicKey& peer, const IpAddr& from);
  void peer_seen_relay(const PublicKey& peer, const RelayUrl& url);
  // Local discovery found `peer` at `at`: a candidate for a peer known now, and for one met later.
  void peer_discovered(const PublicKey& peer, const IpAddr& at);
  // The node's own addresses changed: ask STUN again.
  void addresses_changed() { regather_ = true; }

  struct Candidate {
    IpAddr addr;
    ngtcp2_tstamp last_ping = 0;
    ngtcp2_tstamp last_pong = 0;
    ngtcp2_duration latency = 0;
  };
  struct PendingPing {
    disco::TxId tx{};
    IpAddr to;
    ngtcp2_tstamp sent = 0;
  };
  // Work allowed per unit of time: `rate` a second, in bursts of up to `burst`.
  struct Budget {
    double tokens = -1;  // full at first use
    ngtcp2_tstamp last = 0;
    bool take(ngtcp2_tstamp now, double rate, double burst);
  };
  struct Peer {
    explicit Peer(PublicKey k) : key(k) {}
    PublicKey key;
    std::optional<RelayUrl> relay;
    std::vector<Candidate> cands;
    std::vector<PendingPing> pending;
    std::optional<IpAddr> best;
    ngtcp2_tstamp best_pong = 0;
    bool had_trusted = false;
    ngtcp2_tstamp last_call = 0;
    ngtcp2_tstamp last_call_rx = 0;  // the last call-me-maybe acted on
    ngtcp2_tstamp last_active = 0;
    Budget disco_budget;
  };

  // What disco refused to spend work on, for tests and log lines.
  struct Counters {
    std::uint64_t disco_opened = 0;       // packets that opened
    std::uint64_t disco_failed = 0;       // packets that went through cryptography and failed
    std::uint64_t disco_over_budget = 0;  // dropped before any cryptography
    std::uint64_t calls_refused = 0;      // call-me-maybe from a peer without a connection
    std::uint64_t shared_keys_made = 0;
  };
  const Counters& counters() const { return counters_; }

  // Picks the direct address to use from the candidates' pongs: the current one while it is
  // trusted unless another trusted one is clearly faster, else the fastest trusted one.
  static void choose_best(Peer& p, ngtcp2_tstamp now, ngtcp2_duration trust, double switch_ratio);

 private:
  struct Relay {
    std::shared_ptr<RelayClient> client;
    bool in_map = false;
  };

  Peer* find(const PublicKey& k);
  Peer& get(const PublicKey& k);
  Candidate& add_candidate(Peer& p, const IpAddr& a, bool* added = nullptr);
  Relay* ensure_relay(const RelayUrl& url);
  void tick();
  void arm();
  void pick_home();
  void ping(Peer& p, Candidate& c, ngtcp2_tstamp now);
  // Whether disco may spend work on a packet from `sender` (raw bytes) arriving from `source`
  // (nullptr: through a relay, which proved the sender) now; counts the refusals.
  bool within_budget(const relay::KeyBytes& sender, const IpAddr* source, ngtcp2_tstamp now);
  // The shared key with `peer`, made once and kept for the peers used most recently.
  const disco::SharedBoxKey* shared_key(const relay::KeyBytes& peer, ngtcp2_tstamp now);
  // Opens a disco packet whose sender bytes are `sender`.
  std::optional<disco::Message> open(const relay::KeyBytes& sender, std::span<const std::uint8_t> packet,
                                     ngtcp2_tstamp now);
  base::Result<std::vector<std::uint8_t>> seal(const PublicKey& to, const disco::Message& m);
  bool has_open_connection(const PublicKey& peer) const;
  void note_drops(ngtcp2_tstamp now);
  void send_call_me_maybe(Peer& p, RelayClient& rc, ngtcp2_tstamp now);
  void handle(const disco::Opened& m, const IpAddr* udp_from, const RelayUrl* relay_url);
  void send_direct(const IpAddr& to, std::span<const std::uint8_t> packet);
  std::vector<IpAddr> own_candidates() const;
  boost::asio::awaitable<void> relay_loop(std::shared_ptr<RelayClient> rc, RelayUrl url);
  boost::asio::awaitable<void> gather();
  ngtcp2_duration trust() const;

  EndpointCore& ep_;
  disco::OwnBoxKey own_box_;
  struct CachedKey {
    disco::SharedBoxKey key;
    ngtcp2_tstamp used = 0;
  };
  std::unordered_map<relay::KeyBytes, CachedKey, relay::KeyBytesHash> shared_;
  std::unordered_map<std::string, Budget> source_budgets_;
  Budget unknown_budget_;  // shared by every sender this node knows nothing of
  Counters counters_;
  std::uint64_t drops_logged_ = 0;
  ngtcp2_tstamp drops_noted_ = 0;
  std::vector<RelayUrl> map_;
  std::map<std::string, Relay> relays_;
  std::optional<RelayUrl> home_;
  std::unordered_map<relay::KeyBytes, Peer, relay::KeyBytesHash> peers_;
  std::unique_ptr<stun::StunClient> stun_;
  std::vector<IpAddr> stun_addrs_;
  std::vector<IpAddr> observed_;  // what peers' pongs said
  bool regather_ = true;
  bool gathering_ = false;
  ngtcp2_tstamp last_gather_ = 0;
  boost::asio::steady_timer timer_;
  bool closed_ = false;
};

}  // namespace zolva::net::detail
