// Limits per source address, for what anyone can do before proving a key: open connections that
// have not completed the handshake, open new connections, ask STUN questions.
//
// A source is an IPv4 address, or the /64 prefix of an IPv6 address (one host's share of the
// IPv6 space, which a single machine can fill with addresses of its own). IPv4-mapped IPv6
// addresses, as a dual-stack socket reports IPv4 peers, count as the IPv4 address.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "token_bucket.hpp"

namespace zolva::relay_server {

using SourceKey = std::array<std::uint8_t, 9>;  // family (4 or 6), then 4 or 8 address bytes

inline SourceKey source_of(const boost::asio::ip::address& a) {
  SourceKey k{};
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    const auto b = a.to_v6().to_bytes();
    k[0] = 6;
    std::memcpy(k.data() + 1, b.data(), 8);
    return k;
  }
  const auto b = a.is_v4() ? a.to_v4().to_bytes()
                           : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
  k[0] = 4;
  std::memcpy(k.data() + 1, b.data(), 4);
  return k;
}

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : k) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// Admission of new connections: a cap on connections in the handshake in all and per source,
// and a rate of new connections per source. Any thread.
class ConnectionGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { admitted, handshakes_full, source_handshakes_full, source_too_fast };

  // `rate` new connections per second per source (twice that at once); 0: no rate.
  ConnectionGate(std::size_t max_handshakes, std::size_t max_per_source, std::uint64_t rate)
      : max_(max_handshakes), max_per_source_(max_per_source), rate_(rate) {}

  // On admission the connection holds one handshake place until done() gives it back.
  Verdict admit(const SourceKey& source, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (handshakes_ >= max_) return Verdict::handshakes_full;
    auto it = sources_.find(source);
    if (it == sources_.end()) it = sources_.emplace(source, Source{TokenBucket(rate_, 2 * rate_, now)}).first;
    Source& s = it->second;
    if (s.handshakes >= max_per_source_) return Verdict::source_handshakes_full;
    if (!s.connects.try_take(1, now)) return Verdict::source_too_fast;
    ++s.handshakes;
    ++handshakes_;
    return Verdict::admitted;
  }

  void done(const SourceKey& source) {
    std::lock_guard lock(mu_);
    auto it = sources_.find(source);
    if (it == sources_.end() || it->second.handshakes == 0) return;
    --it->second.handshakes;
    --handshakes_;
  }

  // Forgets sources that hold no handshake and whose rate has recovered.
  void sweep(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::erase_if(sources_, [&](const auto& e) { return e.second.handshakes == 0 && e.second.connects.full(now); });
  }

  std::size_t handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  struct Source {
    TokenBucket connects;
    std::size_t handshakes = 0;
  };
  const std::size_t max_;
  const std::size_t max_per_source_;
  const std::uint64_t rate_;
  mutable std::mutex mu_;
  std::size_t handshakes_ = 0;
  std::unordered_map<SourceKey, Source, SourceKeyHash> sources_;
};

// Answers per source per second (twice that at once), for a service that answers every
// datagram: without it, a request sent with a forged source address makes us send the forged
// address more than it cost. One thread.
class AnswerBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Sources remembered at most; when that many are spending their budget at the same time,
  // new sources get no answer until some recover.
  static constexpr std::size_t kMaxSources = 65536;

  explicit AnswerBudget(std::uint64_t rate) : rate_(rate) {}

  bool allow(const SourceKey& source, Clock::time_point now) {
    if (rate_ == 0) return true;
    if (now - swept_ >= std::chrono::seconds(1)) {
      std::erase_if(sources_, [&](const auto& e) { return e.second.full(now); });
      swept_ = now;
    }
    auto it = sources_.find(source);
    if (it == sources_.end()) {
      if (sources_.size() >= kMaxSources) return false;
      it = sources_.emplace(source, TokenBucket(rate_, 2 * rate_, now)).first;
    }
    return it->second.try_take(1, now);
  }

 private:
  const std::uint64_t rate_;
  Clock::time_point swept_{};
  std::unordered_map<SourceKey, TokenBucket, SourceKeyHash> sources_;
};

}  // namespace zolva::relay_server
