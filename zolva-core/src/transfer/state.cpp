/*
 * Holds the live state of one transfer and turns it into snapshots for progress events. Counters
 * and the path kind are atomics, while the status, the root name, the destination directory and
 * the speed sample sit behind separate mutexes. snapshot() gathers them and also moves the speed
 * sample forward, so asking for one changes state. The ticker at the end takes a snapshot each
 * period until the status is terminal. The path classifiers map connection paths to a PathKind,
 * the type that set_path() stores and add_bytes() consults.
 */
#include "zolva/core/transfer/state.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zolva/core/util.hpp"

namespace zolva::core::transfer {

namespace {

// A time before 1970 gives 0, since a negative count cast to unsigned would become a huge date.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A float rate to whole bytes per second: negative (or not a number) gives 0, too large gives the
// largest value rather than wrapping.
std::uint64_t saturating_u64(double v) {
  // Comparisons with NaN are false, so this form catches it; `v <= 0` would let NaN reach the cast
  // below, which is undefined for it.
  if (!(v > 0)) return 0;
  constexpr double limit = 18446744073709551616.0;  // 2^64
  // The largest u64 has no exact double and rounds up to 2^64, so the test is against 2^64 itself,
  // with >= because casting that value is undefined.
  if (v >= limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// (old * 6 + rate * 4) / 10, computed wide so huge speeds cannot wrap; the weighted mean of two
// u64 values always fits back into one.
__extension__ using u128 = unsigned __int128;

// An old speed of 1000 and a rate of 2000 give (6000 + 8000) / 10 = 1400. Division rounds down, so
// with nothing moving a speed of 10 falls to 6, 3, 1 and then 0.
std::uint64_t smooth(std::uint64_t old_speed, std::uint64_t rate) {
  const u128 sum = static_cast<u128>(old_speed) * 6 + static_cast<u128>(rate) * 4;
  return static_cast<std::uint64_t>(sum / 10);
}

}  // namespace

std::shared_ptr<TransferState> TransferState::create(const TransferId& id, Direction direction,
                                                     const PeerKey& peer, std::string root_name,
                                                     std::optional<std::filesystem::path> dest_dir,
                                                     std::shared_ptr<const Clock> clock) {
  if (!clock) clock = real_clock();
  return std::make_shared<TransferState>(Key{}, id, direction, peer, std::move(root_name),
                                         std::move(dest_dir), std::move(clock));
}

// Members are initialised in the order the class declares them, not in the order of this list.
// started_at reads `clock` and clock_ moves from it, so started_at has to stay declared before
// clock_.
TransferState::TransferState(Key, const TransferId& id_, Direction direction_, const PeerKey& peer_,
                             std::string root_name, std::optional<std::filesystem::path> dest_dir,
                             std::shared_ptr<const Clock> clock)
    : id(id_),
      direction(direction_),
      peer(peer_),
      started_at(unix_seconds(clock->system_now())),
      clock_(std::move(clock)),
      root_name_(std::move(root_name)),
      dest_dir_(std::move(dest_dir)) {
  sample_.at = clock_->monotonic_now();
}

void TransferState::set_status(TransferStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

TransferStatus TransferState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Each call outdates the holds given out before it: when this returns 4, a set_status_if_held()
// call with 3 is refused from then on.
std::uint64_t TransferState::take_receive_hold() {
  std::lock_guard lock(status_mutex_);
  return ++receive_hold_;
}

// The checks and the write share one lock, so no other status change can slip in between. A
// terminal status is kept here, whereas set_status() overwrites whatever is there.
bool TransferState::set_status_if_held(std::uint64_t hold, TransferStatus status, bool only_waiting) {
  std::lock_guard lock(status_mutex_);
  if (hold != receive_hold_ || status_.is_terminal()) return false;
  if (only_waiting && !std::holds_alternative<TransferStatus::WaitingForPeer>(status_)) return false;
  status_ = std::move(status);
  return true;
}

bool TransferState::is_terminal() const {
  std::lock_guard lock(status_mutex_);
  return status_.is_terminal();
}

// Bytes count as relayed by the path in force at the time of the call; a later path change does
// not move them.
void TransferState::add_bytes(std::uint64_t n) {
  bytes_done.fetch_add(n, std::memory_order_relaxed);
  if (path() == PathKind::relay) relayed_bytes.fetch_add(n, std::memory_order_relaxed);
}

PathKind TransferState::path() const {
  return path_kind_from_byte(path_.load(std::memory_order_relaxed));
}

void TransferState::set_path(PathKind kind) {
  path_.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
}

std::string TransferState::root_name() const {
  std::lock_guard lock(root_name_mutex_);
  return root_name_;
}

void TransferState::set_root_name(std::string name) {
  std::lock_guard lock(root_name_mutex_);
  root_name_ = std::move(name);
}

std::optional<std::filesystem::path> TransferState::dest_dir() const {
  std::lock_guard lock(dest_dir_mutex_);
  return dest_dir_;
}

void TransferState::set_dest_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(dest_dir_mutex_);
  dest_dir_ = std::move(dir);
}

// The speed lock is taken before the status lock. Code that needs both must keep that order, or
// two threads could deadlock.
TransferSnapshot TransferState::snapshot() {
  const std::uint64_t done = bytes_done.load(std::memory_order_relaxed);

  std::uint64_t speed = 0;
  TransferStatus status;
  {
    std::lock_guard speed_lock(speed_mutex_);
    const auto now = clock_->monotonic_now();
    const auto elapsed = now - sample_.at;
    // Calls that come sooner reuse the last speed and leave the sample alone, so frequent callers
    // do not shorten the measured window.
    if (elapsed >= speed_sample_interval) {
      // bytes_done can go down (a file that failed verification is counted again).
      const std::uint64_t moved = done > sample_.bytes ? done - sample_.bytes : 0;
      const double seconds = std::chrono::duration<double>(elapsed).count();
      const std::uint64_t rate = saturating_u64(static_cast<double>(moved) / seconds);
      // A stored speed of 0 means there is nothing to smooth with, so the new rate is taken whole
      // instead of starting at 40% of it.
      sample_.speed = sample_.speed == 0 ? rate : smooth(sample_.speed, rate);
      sample_.bytes = done;
      sample_.at = now;
    }
    std::lock_guard status_lock(status_mutex_);
    status = status_;
    speed = status.is_terminal() ? 0 : sample_.speed;
  }

  // The fields below are read one after another while the transfer may go on, so they need not
  // belong to the same instant.
  TransferSnapshot s;
  s.id = id_str(id);
  s.direction = direction;
  s.peer = peer_str(peer);
  s.root_name = root_name();
  s.total_bytes = total_bytes.load(std::memory_order_relaxed);
  s.total_files = total_files.load(std::memory_order_relaxed);
  s.bytes_done = done;
  s.files_done = files_done.load(std::memory_order_relaxed);
  s.relayed_bytes = relayed_bytes.load(std::memory_order_relaxed);
  s.path = path();
  s.speed_bps = speed;
  s.status = std::move(status);
  s.started_at = started_at;
  // A path's native bytes need not be UTF-8; ill-formed parts become U+FFFD.
  if (auto dir = dest_dir()) s.dest_dir = util::lossy_utf8(dir->native());
  return s;
}

namespace {

// The mask keeps the top four bits of the second byte: 172.31.x.x gives 16 and is local,
// 172.32.x.x gives 32 and is not.
bool is_local_v4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 ||                              // 10.0.0.0/8
         b[0] == 127 ||                             // 127.0.0.0/8
         (b[0] == 172 && (b[1] & 0xF0) == 16) ||    // 172.16.0.0/12
         (b[0] == 192 && b[1] == 168) ||            // 192.168.0.0/16
         (b[0] == 169 && b[1] == 254);              // 169.254.0.0/16
}

bool is_local_v6(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return a.is_loopback() ||                          // ::1
         (b[0] & 0xFE) == 0xFC ||                    // fc00::/7
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);    // fe80::/10
}

}  // namespace

PathKind classify_path(const PathInfo& path) {
  switch (path.kind) {
    case PathInfo::Kind::relay:
      return PathKind::relay;
    case PathInfo::Kind::ip: {
      if (!path.ip) return PathKind::unknown;
      const auto addr = path.ip->address();
      // A mapped IPv4 address stays an IPv6 address here on purpose: it is judged by the IPv6
      // ranges, none of which it falls in.
      const bool local = addr.is_v4() ? is_local_v4(addr.to_v4()) : is_local_v6(addr.to_v6());
      return local ? PathKind::lan : PathKind::direct;
    }
    case PathInfo::Kind::other:
      break;
  }
  return PathKind::unknown;
}

// The first selected path decides, even when it classifies as unknown. With none selected, the
// first path of a known kind wins, and an empty list gives unknown.
PathKind current_path_kind(std::span<const PathInfo> paths) {
  for (const auto& p : paths) {
    if (p.selected) return classify_path(p);
  }
  for (const auto& p : paths) {
    const PathKind kind = classify_path(p);
    if (kind != PathKind::unknown) return kind;
  }
  return PathKind::unknown;
}

namespace {

boost::asio::awaitable<void> progress_ticker(std::shared_ptr<TransferState> state,
                                             base::Sender<Event> events,
                                             base::Duration period) {
  base::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    // Checked after the wait, so the coroutine, and its share of the state, lasts until the first
    // tick after the transfer ends.
    if (state->is_terminal()) co_return;
    emit_lossy(events, Event::TransferProgress{state->snapshot()});
  }
}

}  // namespace

void spawn_progress_ticker(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<TransferState> state, base::Sender<Event> events,
                           base::Duration period) {
  boost::asio::co_spawn(base::fresh_strand(executor),
                        progress_ticker(std::move(state), std::move(events), period),
                        boost::asio::detached);
}

}  // namespace zolva::core::transfer
