// Real nodes on loopback for the transfer tests: a scripted authorizer, the events each node
// reported, waiting for an event, and bare endpoints that speak the protocol's frames directly
// (a hostile or scripted peer).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "zolva/core/node.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/util.hpp"
#include "zolva/net/router.hpp"

namespace zolva::test {

using namespace std::chrono_literals;
using core::Decision;
using core::Event;
using core::Node;
using core::RejectReason;
using core::TransferId;
using core::TransferStatus;

// Accepts into a folder, refuses, or holds the offer until the test decides.
class TestAuthorizer final : public core::Authorizer {
 public:
  TestAuthorizer() {
    auto [tx, rx] = base::make_channel<Decision>(64);
    decisions_tx_ = std::move(tx);
    decisions_rx_ = std::make_shared<base::Receiver<Decision>>(std::move(rx));
  }

  void accept_into(fs::path dir) {
    std::lock_guard lock(mu_);
    mode_ = Mode::accept;
    dest_ = std::move(dir);
  }
  void reject_with(RejectReason r) {
    std::lock_guard lock(mu_);
    mode_ = Mode::reject;
    reason_ = std::move(r);
  }
  // Offers wait for decide().
  void hold() {
    std::lock_guard lock(mu_);
    mode_ = Mode::hold;
  }
  void decide(Decision d) { decisions_tx_.try_send(std::move(d)); }
  // The next `n` offers are refused as busy before the mode applies.
  void busy_first(int n) {
    std::lock_guard lock(mu_);
    busy_ = n;
  }

  std::vector<core::OfferSummary> offers() const {
    std::lock_guard lock(mu_);
    return offers_;
  }
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return holding_;
  }

  asio::awaitable<Decision> authorize(core::PeerKey, core::OfferSummary summary) override {
    Mode mode;
    {
      std::lock_guard lock(mu_);
      offers_.push_back(summary);
      if (busy_ > 0) {
        --busy_;
        co_return Decision::Reject{RejectReason::Busy{}};
      }
      mode = mode_;
      if (mode == Mode::accept) co_return Decision::Accept{dest_};
      if (mode == Mode::reject) co_return Decision::Reject{reason_};
      ++holding_;
    }
    struct Release {
      TestAuthorizer* self;
      ~Release() {
        std::lock_guard lock(self->mu_);
        --self->holding_;
      }
    } release{this};
    auto rx = decisions_rx_;
    auto d = co_await rx->receive();
    if (!d) co_return Decision::Reject{RejectReason::Other{"no decision"}};
    co_return std::move(*d);
  }

 private:
  enum class Mode { accept, reject, hold };
  mutable std::mutex mu_;
  Mode mode_ = Mode::hold;
  fs::path dest_;
  RejectReason reason_ = RejectReason::Declined{};
  int busy_ = 0;
  std::size_t holding_ = 0;
  std::vector<core::OfferSummary> offers_;
  base::Sender<Decision> decisions_tx_;
  std::shared_ptr<base::Receiver<Decision>> decisions_rx_;
};

inline core::TransferTimings fast_timings() {
  core::TransferTimings t;
  t.backoff = {20ms, 20ms, 20ms, 20ms};
  t.reconnect_wait = 30s;
  t.progress_period = 50ms;
  t.path_period = 50ms;
  t.close_grace = 2s;
  return t;
}

inline net::EndpointAddr loopback(const net::Endpoint& ep) {
  net::EndpointAddr a(ep.id());
  a.add(net::IpAddr(asio::ip::address_v4::loopback(), ep.port_v4()));
  return a;
}

// One node with its authorizer and every event it has reported.
class TestNode {
 public:
  TestNode(base::Runtime& rt, core::TransferTimings timings, std::size_t workers = 4)
      : auth(std::make_shared<TestAuthorizer>()), rt_(rt) {
    auto [tx, rx] = base::make_channel<Event>(512);
    rx_.emplace(std::move(rx));
    core::NodeConfig cfg(net::SecretKey::generate());
    cfg.relay = core::RelayChoice::Disabled{};
    cfg.local_discovery = false;
    cfg.idle_timeout = 10s;
    cfg.keep_alive = 2s;
    cfg.send_workers = workers;
    cfg.timings = timings;
    auto n = Node::start(rt, cfg, auth, tx);
    if (!n) throw std::runtime_error(n.error().chain());
    node.emplace(std::move(*n));
  }

  // Tasks of the node outlive it; they must have let go of the endpoint before the run time
  // that drives them is torn down.
  ~TestNode() {
    if (!node) return;
    for (const auto& t : node->transfers()) {
      if (auto id = core::parse_hex16(t.id)) node->cancel(*id);
    }
    net::Endpoint ep = node->endpoint();
    ep.close();
    base::block_on(rt_, ep.wait_closed());
    std::this_thread::sleep_for(50ms);  // let the sessions see the closed endpoint and end
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  net::EndpointAddr addr() const { return loopback(node->endpoint()); }
  core::PeerKey key() const { return node->endpoint().id().bytes(); }

  // Waits (at most `limit`) for an event matching `pred`; every event seen is kept in `seen`.
  asio::awaitable<std::optional<Event>> wait_for(std::function<bool(const Event&)> pred,
                                                 base::Duration limit = 30s) {
    {
      std::lock_guard lock(mu_);
      for (auto& e : pending_) {
        if (pred(e)) {
          Event found = e;
          std::erase(pending_, found);
          co_return found;
        }
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    using namespace base::awaitable_operators;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= base::Duration::zero()) co_return std::nullopt;
      auto race = rx_->receive() || base::sleep(left);
      auto got = co_await std::move(race);
      if (got.index() == 1) co_return std::nullopt;
      auto& ev = std::get<0>(got);
      if (!ev) co_return std::nullopt;
      std::lock_guard lock(mu_);
      seen.push_back(*ev);
      if (pred(*ev)) co_return std::move(*ev);
      pending_.push_back(std::move(*ev));
    }
  }

  std::shared_ptr<TestAuthorizer> auth;
  std::optional<Node> node;
  std::vector<Event> seen;

 private:
  base::Runtime& rt_;
  std::mutex mu_;
  std::deque<Event> pending_;
  std::optional<base::Receiver<Event>> rx_;
};

inline std::string id_text(const TransferId& id) { return core::id_str(id); }

// The snapshot an end-of-transfer event carries for `id`.
inline const core::TransferSnapshot* end_snapshot(const Event& e, const TransferId& id) {
  const core::TransferSnapshot* s = nullptr;
  if (auto* c = std::get_if<Event::TransferCompleted>(&e)) s = &c->snapshot;
  if (auto* f = std::get_if<Event::TransferFailed>(&e)) s = &f->snapshot;
  return s && s->id == id_text(id) ? s : nullptr;
}

inline std::function<bool(const Event&)> ended(const TransferId& id) {
  return [id](const Event& e) { return end_snapshot(e, id) != nullptr; };
}

inline std::function<bool(const Event&)> any_end() {
  return [](const Event& e) {
    return std::holds_alternative<Event::TransferCompleted>(e) || std::holds_alternative<Event::TransferFailed>(e);
  };
}

inline std::function<bool(const Event&)> offer_event() {
  return [](const Event& e) { return std::holds_alternative<Event::IncomingOffer>(e); };
}

inline const core::TransferSnapshot& snapshot_of(const Event& e) {
  if (auto* c = std::get_if<Event::TransferCompleted>(&e)) return c->snapshot;
  if (auto* f = std::get_if<Event::TransferFailed>(&e)) return f->snapshot;
  return std::get<Event::TransferProgress>(e).snapshot;
}

// A protocol handler that runs a script for each connection.
class ScriptedHandler final : public net::ProtocolHandler {
 public:
  using Script = std::function<asio::awaitable<base::Result<void>>(net::Connection)>;
  explicit ScriptedHandler(Script s) : script_(std::move(s)) {}
  asio::awaitable<base::Result<void>> accept(net::Connection conn) override { return script_(std::move(conn)); }

 private:
  Script script_;
};

// A bare endpoint that can connect as a sender, or receive as a scripted receiver.
class RawPeer {
 public:
  explicit RawPeer(base::Runtime& rt, std::optional<ScriptedHandler::Script> receiver = std::nullopt) : rt_(rt) {
    net::EndpointConfig cfg(net::SecretKey::generate());
    cfg.alpns = {std::string(core::protocol_alpn)};
    cfg.transport.max_idle_timeout = 10s;
    cfg.transport.max_concurrent_bidi_streams = 256;
    auto ep = net::Endpoint::bind(rt.executor(), cfg);
    if (!ep) throw std::runtime_error(ep.error().chain());
    endpoint.emplace(*ep);
    if (receiver) {
      router.emplace(net::Router::builder(*ep)
                         .accept(std::string(core::protocol_alpn), std::make_shared<ScriptedHandler>(*receiver))
                         .spawn());
    }
  }

  ~RawPeer() {
    if (!endpoint) return;
    endpoint->close();
    base::block_on(rt_, endpoint->wait_closed());
    std::this_thread::sleep_for(50ms);
  }
  RawPeer(RawPeer&& o) noexcept : rt_(o.rt_), endpoint(std::move(o.endpoint)), router(std::move(o.router)) {
    o.endpoint.reset();
    o.router.reset();
  }

  net::EndpointAddr addr() const { return loopback(*endpoint); }

  base::Runtime& rt_;
  std::optional<net::Endpoint> endpoint;
  std::optional<net::Router> router;
};

// A raw connection to a receiving node with its control stream.
struct RawSession {
  net::Connection conn;
  net::BiStream control;
};

inline asio::awaitable<std::optional<RawSession>> open_session(RawPeer& raw, net::EndpointAddr target) {
  auto c = co_await raw.endpoint->connect(target, std::string(core::protocol_alpn));
  if (!c) co_return std::nullopt;
  auto s = co_await c->open_bi();
  if (!s) co_return std::nullopt;
  co_return RawSession{*c, std::move(*s)};
}

// Writes the offer and reads replies until a deciding one; the replies seen.
inline asio::awaitable<std::vector<core::ControlReply>> offer_and_read(RawSession& s, core::ControlMsg msg) {
  std::vector<core::ControlReply> out;
  core::transfer::NetStreamSink sink(s.control.send);
  if (!co_await core::write_frame(sink, msg)) co_return out;
  for (;;) {
    auto r = co_await core::read_frame<core::ControlReply>(s.control.recv);
    if (!r) co_return out;
    out.push_back(*r);
    if (!std::holds_alternative<core::ControlReply::Pending>(*r)) co_return out;
  }
}

// The id a sender derives for offering `m` from `from` to `to`, which the receiver insists on.
inline TransferId offer_id(const net::Endpoint& from, const core::PeerKey& to, const core::Manifest& m) {
  return core::derive_transfer_id(from.id().bytes(), to, core::encode(m));
}

// Writes any encodable message on a QUIC send stream.
template <class M>
asio::awaitable<base::Result<void>> put(net::SendStream& out, M msg) {
  core::transfer::NetStreamSink sink(out);
  co_return co_await core::write_frame(sink, msg);
}

}  // namespace zolva::test
