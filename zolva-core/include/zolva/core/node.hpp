// The peer node: one QUIC endpoint addressed by the node's public key, which receives transfers
// for "zolva/1", starts outgoing ones, and keeps every live transfer in a table by its id.
//
//   auto [tx, rx] = base::make_channel<Event>(512);
//   auto node = Node::start(runtime, config, authorizer, tx);
//   auto id = co_await node->send(target_addr, {"/home/me/photos"});
//   for (auto& t : node->transfers()) ...;
//   node->cancel(*id);
//
// Incoming offers are put to the application's Authorizer, which may take as long as it likes
// (it may wait for the user).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/error.hpp"
#include "zolva/core/clock.hpp"
#include "zolva/core/config.hpp"
#include "zolva/core/events.hpp"
#include "zolva/core/protocol.hpp"
#include "zolva/core/transfer/state.hpp"
#include "zolva/net/endpoint.hpp"
#include "zolva/net/router.hpp"

namespace zolva::core {

// What the application is shown about an incoming offer.
struct OfferSummary {
  std::string root_name;
  std::optional<std::string> text;  // the offer's free text, unchanged
  PeerKey peer{};
  TransferId id{};
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
};

namespace decision {
struct Accept {
  std::filesystem::path dest_dir;
};
struct Reject {
  RejectReason reason;
};
using Variant = std::variant<Accept, Reject>;
}  // namespace decision

struct Decision : decision::Variant {
  using Accept = decision::Accept;
  using Reject = decision::Reject;
  using decision::Variant::Variant;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Called once per offer; the receiving side races the result against the connection's close
  // and drops it (cancelling the wait) when the sender goes first.
  virtual boost::asio::awaitable<Decision> authorize(PeerKey sender, OfferSummary summary) = 0;
};

struct TransferIdHash {
  std::size_t operator()(const TransferId& id) const noexcept;
};

// The node's shared state, held by the node, the receiving handler and the sessions.
struct Inner {
  Inner(base::Runtime& rt, std::shared_ptr<Authorizer> a, base::Sender<Event> ev, std::size_t workers,
        TransferTimings t, std::shared_ptr<const Clock> c = real_clock())
      : runtime(rt),
        authorizer(std::move(a)),
        events(std::move(ev)),
        send_workers(workers),
        timings(t),
        clock(std::move(c)) {}

  base::Runtime& runtime;
  std::shared_ptr<Authorizer> authorizer;
  base::Sender<Event> events;
  std::mutex transfers_mutex;
  std::unordered_map<TransferId, std::shared_ptr<transfer::TransferState>, TransferIdHash> transfers;
  std::size_t send_workers;
  TransferTimings timings;
  std::shared_ptr<const Clock> clock;
  // This node's own public key: the receiver's part of a transfer id.
  PeerKey self{};
  // Offers being read or waiting for a decision, in all and by sender: undecided offers hold
  // their frames, so their number is what bounds that memory.
  std::mutex deciding_mutex;
  std::size_t deciding_total = 0;
  std::map<PeerKey, std::size_t> deciding_by_peer;

  // The live state with this id, or a new one (replacing an ended one) when there is none; the
  // flag says whether it was created. Other arguments are ignored for a live state.
  std::pair<std::shared_ptr<transfer::TransferState>, bool> get_or_create_state(
      const TransferId& id, Direction direction, const PeerKey& peer, std::string root_name,
      std::optional<std::filesystem::path> dest_dir);
};

// The first 16 bytes of BLAKE3 over the sender's key, the receiver's key and the encoded
// manifest: sending the same files to the same node again gives the same id.
TransferId derive_transfer_id(const PeerKey& sender, const PeerKey& receiver,
                              std::span<const std::uint8_t> encoded_manifest);

class Node {
 public:
  // Binds the endpoint, routes "zolva/1" to the receiving handler and starts the address
  // watcher. `rt` must outlive the node and every transfer it runs.
  static base::Result<Node> start(base::Runtime& rt, NodeConfig config,
                                  std::shared_ptr<Authorizer> authorizer, base::Sender<Event> events);

  net::EndpointAddr addr() const;
  // Newest first (by started_at; equal times keep table order).
  std::vector<TransferSnapshot> transfers() const;
  // Fires the transfer's cancellation; false when the id is not in the table.
  bool cancel(const TransferId& id) const;
  // Drops every ended transfer from the table.
  void forget_finished() const;
  // Cuts short the back-off of every live transfer with this peer; how many were woken.
  std::size_t wake_peer(const PeerKey& key) const;
  // The same for a key in its hex text form; 0 for text that is not a key.
  std::size_t wake_peer_hex(std::string_view text) const;
  // Builds the manifest, derives the id, registers the transfer and starts its session; the
  // transfer's own failures are reported later through events.
  boost::asio::awaitable<base::Result<TransferId>> send(net::EndpointAddr target,
                                                        std::vector<std::filesystem::path> paths) const;

  const net::Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  Node(net::Endpoint ep, net::Router router, std::shared_ptr<Inner> inner)
      : endpoint_(std::move(ep)), router_(std::move(router)), inner_(std::move(inner)) {}

  net::Endpoint endpoint_;
  net::Router router_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace zolva::core
