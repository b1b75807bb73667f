// The node: endpoint, receiving handler, transfer table and the start of outgoing transfers.
#include "zolva/core/node.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zolva/blake3/blake3.hpp"
#include "zolva/core/directory/endpoint_addr_json.hpp"
#include "zolva/core/manifest.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "zolva/core/transfer/send.hpp"

namespace zolva::core {

namespace asio = boost::asio;
using base::fail;
using base::Result;
using transfer::TransferState;

// Takes the leading bytes of the id as the hash. Ids from derive_transfer_id are cut from a BLAKE3
// digest, so those bytes are already well spread. The id must be at least as long as a size_t.
std::size_t TransferIdHash::operator()(const TransferId& id) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

// Looks up and inserts under one lock, so two callers with the same id can't both create a state.
// The flag is true for the caller that created it and must start the work; with false, the running
// state is returned and the other arguments are ignored.
std::pair<std::shared_ptr<TransferState>, bool> Inner::get_or_create_state(
    const TransferId& id, Direction direction, const PeerKey& peer, std::string root_name,
    std::optional<std::filesystem::path> dest_dir) {
  std::lock_guard lock(transfers_mutex);
  if (auto it = transfers.find(id); it != transfers.end() && !it->second->is_terminal()) {
    return {it->second, false};
  }
  auto state = TransferState::create(id, direction, peer, std::move(root_name), std::move(dest_dir), clock);
  // Replaces a finished entry with the same id, so a transfer can be run again. Anyone still
  // holding the old state keeps it alive.
  transfers[id] = state;
  return {std::move(state), true};
}

// The same sender, receiver and manifest bytes give the same id, which is how a repeated send
// finds the one already running. The order of the updates matters: A to B and B to A get different
// ids.
TransferId derive_transfer_id(const PeerKey& sender, const PeerKey& receiver,
                              std::span<const std::uint8_t> encoded_manifest) {
  blake3::Hasher h;
  h.update(sender);
  h.update(receiver);
  h.update(encoded_manifest);
  const auto digest = h.finalize();
  TransferId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

namespace {

// Reports the endpoint's address at once and after every change that gives a different one.
asio::awaitable<void> address_watcher(net::AddrWatcher watcher, base::Sender<Event> events) {
  std::optional<net::EndpointAddr> last;
  net::EndpointAddr current = watcher.current();
  for (;;) {
    // Nothing has been reported at first, so the starting address always goes out. After that,
    // addresses A, A, B cause two events, not three.
    if (!last || !(*last == current)) {
      last = current;
      Event ev = Event::AddrChanged{nlohmann::ordered_json(current)};
      if (!co_await emit(events, std::move(ev))) co_return;
    }
    auto next = co_await watcher.next();
    if (!next) co_return;
    current = std::move(*next);
  }
}

}  // namespace

Result<Node> Node::start(base::Runtime& rt, NodeConfig config, std::shared_ptr<Authorizer> authorizer,
                         base::Sender<Event> events) {
  auto endpoint_cfg = endpoint_config(config);
  if (!endpoint_cfg) return fail(std::move(endpoint_cfg.error()));
  auto endpoint = net::Endpoint::bind(rt.executor(), std::move(*endpoint_cfg));
  if (!endpoint) {
    const auto& msg = endpoint.error().message();
    // These messages already explain themselves and pass through without added context. They are
    // recognised by their text, so rewording them where they are made changes the branch taken
    // here.
    if (msg.starts_with("invalid bind port") || msg == "idle timeout out of range") {
      return fail(std::move(endpoint.error()));
    }
    return fail(std::move(endpoint.error()).context("binding the endpoint failed"));
  }

  auto inner = std::make_shared<Inner>(rt, std::move(authorizer), events, config.send_workers, config.timings);
  inner->self = endpoint->id().bytes();
  // The handler shares inner and may run once the router is spawned, so self has to be set before
  // this.
  auto router = net::Router::builder(*endpoint)
                    .accept(std::string(protocol_alpn), std::make_shared<transfer::ZolvaProtocol>(inner))
                    .spawn();
  // The last use of events, so it can be moved; inner received its own copy above.
  asio::co_spawn(rt.executor(), address_watcher(endpoint->watch_addr(), std::move(events)), asio::detached);
  return Node(std::move(*endpoint), std::move(router), std::move(inner));
}

net::EndpointAddr Node::addr() const { return endpoint_.addr(); }

std::vector<TransferSnapshot> Node::transfers() const {
  std::vector<TransferSnapshot> out;
  {
    std::lock_guard lock(inner_->transfers_mutex);
    out.reserve(inner_->transfers.size());
    for (auto& [id, state] : inner_->transfers) out.push_back(state->snapshot());
  }
  // Newest first, sorted after the lock is released. Transfers with equal start times keep the
  // order they had in the table.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return out;
}

// Only signals the transfer and does not wait for it to stop. True means the id is in the table,
// even if that transfer has already finished; the entry stays until forget_finished.
bool Node::cancel(const TransferId& id) const {
  std::lock_guard lock(inner_->transfers_mutex);
  auto it = inner_->transfers.find(id);
  if (it == inner_->transfers.end()) return false;
  it->second->cancel.cancel();
  return true;
}

void Node::forget_finished() const {
  std::lock_guard lock(inner_->transfers_mutex);
  std::erase_if(inner_->transfers, [](const auto& entry) { return entry.second->is_terminal(); });
}

std::size_t Node::wake_peer(const PeerKey& key) const {
  std::lock_guard lock(inner_->transfers_mutex);
  std::size_t woken = 0;
  for (auto& [id, state] : inner_->transfers) {
    if (state->peer == key && !state->is_terminal()) {
      state->wake.notify_one();
      ++woken;
    }
  }
  return woken;
}

// Text that is not a valid key gives 0, the same as a peer with no live transfers.
std::size_t Node::wake_peer_hex(std::string_view text) const {
  auto key = net::PublicKey::parse(text);
  if (!key) return 0;
  return wake_peer(key->bytes());
}

asio::awaitable<Result<TransferId>> Node::send(net::EndpointAddr target,
                                               std::vector<std::filesystem::path> paths) const {
  auto& rt = inner_->runtime;
  auto build = [paths = std::move(paths)] { return manifest::build(paths); };
  // Declared outside the try so the result outlives it. Exceptions from the blocking task are
  // turned into errors below, while a failure reported by build itself is returned as it is.
  std::optional<Result<SourceManifest>> built;
  try {
    built.emplace(co_await rt.spawn_blocking(std::move(build)));
  } catch (const std::exception& e) {
    co_return fail(base::Error(e.what()).context("manifest task"));
  }
  if (!*built) co_return fail(std::move(built->error()));
  auto source = std::make_shared<const SourceManifest>(std::move(**built));

  const auto encoded = encode(source->manifest);
  const PeerKey self = endpoint_.id().bytes();
  // Read before target is moved into the context below.
  const PeerKey peer = target.id.bytes();
  const TransferId id = derive_transfer_id(self, peer, encoded);

  auto [state, created] =
      inner_->get_or_create_state(id, Direction::send, peer, source->manifest.root_name, std::nullopt);
  // The same send is still running, so its id is returned without starting a second ticker or
  // sender.
  if (!created) co_return id;
  // The totals are stored before the ticker and sender start, so neither begins without them.
  state->total_bytes.store(source->manifest.total_bytes, std::memory_order_relaxed);
  state->total_files.store(static_cast<std::uint32_t>(source->manifest.files.size()), std::memory_order_relaxed);
  transfer::spawn_progress_ticker(rt.executor(), state, inner_->events, inner_->timings.progress_period);

  // The runtime is passed as a plain pointer, so it must outlive the detached send. The caller
  // gets the id at once, without waiting for the transfer to end.
  transfer::SendContext ctx{&rt,   endpoint_,  std::move(target), state, inner_->events,
                            source, inner_->send_workers, inner_->timings};
  asio::co_spawn(rt.executor(), transfer::run_send(std::move(ctx)), asio::detached);
  co_return id;
}

}  // namespace zolva::core
