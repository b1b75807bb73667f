// The live state of one transfer, shared by the node's table, the session, its workers and the
// two periodic tasks; plus the progress ticker and the connection-path classification.
//
//   auto state = TransferState::create(id, Direction::send, peer, "photos", std::nullopt);
//   state->total_bytes = manifest.total_bytes;
//   spawn_progress_ticker(executor, state, events);
//   state->add_bytes(n);                   // from a worker
//   state->set_status(TransferStatus::Active{});
//   TransferSnapshot s = state->snapshot();  // also advances the smoothed speed
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "zolva/base/async.hpp"
#include "zolva/core/clock.hpp"
#include "zolva/core/events.hpp"
#include "zolva/core/protocol.hpp"

namespace zolva::net {
class Connection;
}

namespace zolva::core::transfer {

// The speed is resampled at most this often, however often snapshots are taken.
inline constexpr std::chrono::milliseconds speed_sample_interval{250};

// How often the progress ticker reports a transfer.
inline constexpr std::chrono::milliseconds progress_period{300};

// How often the path watcher looks at a transfer's connection.
inline constexpr std::chrono::milliseconds path_period{500};

class TransferState {
  struct Key {};

 public:
  // Status Preparing, counters 0, path unknown, started now, a fresh cancellation token and
  // wake-up signal. Set total_bytes and total_files right after.
  static std::shared_ptr<TransferState> create(const TransferId& id, Direction direction,
                                               const PeerKey& peer, std::string root_name,
                                               std::optional<std::filesystem::path> dest_dir,
                                               std::shared_ptr<const Clock> clock = real_clock());

  TransferState(Key, const TransferId& id, Direction direction, const PeerKey& peer,
                std::string root_name, std::optional<std::filesystem::path> dest_dir,
                std::shared_ptr<const Clock> clock);
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;

  const TransferId id;
  const Direction direction;
  const PeerKey peer;
  // Unix seconds at creation; 0 when the clock reads before 1970.
  const std::uint64_t started_at;

  // Counters are independent numbers: relaxed ordering is enough everywhere. The totals are
  // atomics too, because a reused state gets them again while others take snapshots.
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint32_t> total_files{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint32_t> files_done{0};
  // Bytes moved while the path was relay (only through add_bytes).
  std::atomic<std::uint64_t> relayed_bytes{0};

  // Fired by the node's cancel; the sessions watch it.
  base::CancellationToken cancel;
  // Cuts the sender's back-off short; a wake with nobody waiting is kept for the next waiter.
  base::Notify wake;

  void set_status(TransferStatus status);
  TransferStatus status() const;
  bool is_terminal() const;

  // The receiving side: several connections may carry one transfer, and only the last one
  // accepted holds it. take_receive_hold makes the caller the holder (returning its mark);
  // set_status_if_held changes a live status only while `hold` is still the holder (and, with
  // `only_waiting`, only while the transfer waits for its peer), so an older session or its
  // timer cannot end a transfer that a newer connection carries.
  std::uint64_t take_receive_hold();
  bool set_status_if_held(std::uint64_t hold, TransferStatus status, bool only_waiting = false);

  // Adds to bytes_done, and to relayed_bytes as well when the path (read once) is relay.
  void add_bytes(std::uint64_t n);

  PathKind path() const;
  void set_path(PathKind kind);

  std::string root_name() const;
  void set_root_name(std::string name);
  std::optional<std::filesystem::path> dest_dir() const;
  void set_dest_dir(std::optional<std::filesystem::path> dir);

  // A copy for display. Updates the smoothed speed when the last sample is at least
  // speed_sample_interval old; speed_bps is 0 once the status is terminal.
  TransferSnapshot snapshot();

 private:
  struct SpeedSample {
    std::uint64_t bytes = 0;  // bytes_done at the sample
    std::uint64_t speed = 0;  // smoothed bytes per second
    std::chrono::steady_clock::time_point at;
  };

  const std::shared_ptr<const Clock> clock_;
  std::atomic<std::uint8_t> path_{static_cast<std::uint8_t>(PathKind::unknown)};

  // Lock order: speed_mutex_ before status_mutex_, never the other way.
  std::mutex speed_mutex_;
  SpeedSample sample_;
  mutable std::mutex status_mutex_;
  TransferStatus status_;
  std::uint64_t receive_hold_ = 0;  // under status_mutex_

  mutable std::mutex root_name_mutex_;
  std::string root_name_;
  mutable std::mutex dest_dir_mutex_;
  std::optional<std::filesystem::path> dest_dir_;
};

// One network path of a connection, as the networking layer describes it.
struct PathInfo {
  enum class Kind { relay, ip, other };
  Kind kind = Kind::other;
  // The remote address and port; used when kind is ip.
  std::optional<boost::asio::ip::udp::endpoint> ip;
  // The path the connection currently sends on.
  bool selected = false;
};

// relay → relay; an IP address → lan when private, loopback or link-local, else direct;
// anything else → unknown. An IPv4-mapped IPv6 address counts as IPv6 (so direct).
PathKind classify_path(const PathInfo& path);

// The selected path's kind when one is selected (even unknown); else the first path whose kind is
// known; else unknown.
PathKind current_path_kind(std::span<const PathInfo> paths);

// Starts a detached task (on a strand of its own) that reports the transfer every `period`, the first report at once, and
// ends (dropping its sender) at the first tick that finds the transfer ended. Reports are dropped
// while the channel is full.
void spawn_progress_ticker(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<TransferState> state, base::Sender<Event> events,
                           base::Duration period = progress_period);

// The paths the networking layer reports for a connection, in the form classify_path reads.
std::vector<PathInfo> path_infos(const net::Connection& conn);

// Starts a detached task that stores the connection's path kind in the state every `period`
// (the first at once) until the transfer has ended, the connection closes, the transfer is
// cancelled or `stop` fires (the session that owns the connection has ended); the path keeps
// its last value.
void spawn_path_watcher(const boost::asio::any_io_executor& executor, std::shared_ptr<TransferState> state,
                        const net::Connection& conn, base::Duration period = path_period,
                        base::CancellationToken stop = {});

}  // namespace zolva::core::transfer
