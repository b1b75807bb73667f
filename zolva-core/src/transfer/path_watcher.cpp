// Follows which path a transfer's connection uses, for the display and the relayed-byte count.
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zolva/core/transfer/state.hpp"
#include "zolva/net/connection.hpp"

namespace zolva::core::transfer {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

std::vector<PathInfo> path_infos(const net::Connection& conn) {
  std::vector<PathInfo> out;
  for (const auto& p : conn.paths()) {
    PathInfo info;
    info.selected = p.selected;
    // A remote that is neither a relay nor an IP address keeps the default kind but is still
    // listed.
    if (std::holds_alternative<net::RelayUrl>(p.remote)) {
      info.kind = PathInfo::Kind::relay;
    } else if (const auto* ip = std::get_if<net::IpAddr>(&p.remote)) {
      info.kind = PathInfo::Kind::ip;
      info.ip = *ip;
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

asio::awaitable<void> watch(std::shared_ptr<TransferState> state, net::Connection conn, base::Duration period,
                            base::CancellationToken stop) {
  base::Interval interval(period);
  auto cancel = state->cancel;
  // Besides the ticks, a change of route is taken at once: what a fast route carries between
  // two ticks must not be counted on the route before it.
  std::uint64_t seen = conn.path_changes();
  for (;;) {
    auto race =
        stop.cancelled() || cancel.cancelled() || conn.closed() || interval.tick() || conn.path_changed(seen);
    auto got = co_await std::move(race);
    if (got.index() < 3) co_return;
    seen = conn.path_changes();
    const auto infos = path_infos(conn);
    state->set_path(current_path_kind(infos));
    if (state->is_terminal()) co_return;
  }
}

}  // namespace

void spawn_path_watcher(const asio::any_io_executor& executor, std::shared_ptr<TransferState> state,
                        const net::Connection& conn, base::Duration period, base::CancellationToken stop) {
  // The operands of the race run as parallel coroutines, which Asio requires to share a strand.
  // The coroutine takes its connection by value, so the caller's reference need not outlive this
  // call.
  asio::co_spawn(base::fresh_strand(executor), watch(std::move(state), conn, period, std::move(stop)),
                 asio::detached);
}

}  // namespace zolva::core::transfer
