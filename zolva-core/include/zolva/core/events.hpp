// What the node tells the application: a transfer's status and display snapshot, and the events
// that travel on the node's bounded event channel, each with the JSON form the front end reads.
//
//   TransferStatus st = TransferStatus::Failed{"disk full"};
//   st.is_terminal();                       // true
//   debug_text(st);                         // Failed { reason: "disk full" }
//   to_json_string(Event{Event::TransferFailed{snapshot}});
//
// Progress and log events may be dropped when the application falls behind; every other event
// waits for room. Send them with emit_lossy() and emit() respectively.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zolva/base/async.hpp"
#include "zolva/core/protocol.hpp"

namespace zolva::core {

// A node's Ed25519 public key as raw bytes.
using PeerKey = std::array<std::uint8_t, 32>;

// The transfer id as 32 lower-case hex characters.
std::string id_str(const TransferId& id);
// The peer key as 64 lower-case hex characters (the endpoint id).
std::string peer_str(const PeerKey& key);

enum class Direction : std::uint8_t { send = 0, receive = 1 };

// "send" or "receive".
std::string_view to_string(Direction direction);

// How a transfer's connection currently reaches the peer. Kept in one byte so the path watcher
// can store it atomically.
enum class PathKind : std::uint8_t { unknown = 0, lan = 1, direct = 2, relay = 3 };

// A stored byte back to a kind; anything above 3 is unknown.
constexpr PathKind path_kind_from_byte(std::uint8_t b) {
  return b <= 3 ? static_cast<PathKind>(b) : PathKind::unknown;
}

// "unknown", "lan", "direct" or "relay".
std::string_view to_string(PathKind kind);

namespace transfer_status {
struct Preparing {
  bool operator==(const Preparing&) const = default;
};
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct WaitingForPeer {
  std::string reason;
  bool operator==(const WaitingForPeer&) const = default;
};
struct Active {
  bool operator==(const Active&) const = default;
};
struct Completed {
  bool operator==(const Completed&) const = default;
};
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
// The order is part of the meaning: everything from Completed on ends a transfer.
using Variant =
    std::variant<Preparing, Connecting, WaitingForPeer, Active, Completed, Failed, Cancelled>;
}  // namespace transfer_status

struct TransferStatus : transfer_status::Variant {
  using Preparing = transfer_status::Preparing;
  using Connecting = transfer_status::Connecting;
  using WaitingForPeer = transfer_status::WaitingForPeer;
  using Active = transfer_status::Active;
  using Completed = transfer_status::Completed;
  using Failed = transfer_status::Failed;
  using Cancelled = transfer_status::Cancelled;

  using transfer_status::Variant::Variant;
  TransferStatus() : transfer_status::Variant(Preparing{}) {}
  bool operator==(const TransferStatus&) const = default;

  // Completed, Failed or Cancelled.
  bool is_terminal() const { return index() >= 4; }

  // The JSON "state" text: "preparing", "connecting", "waiting_for_peer", ...
  std::string_view state_name() const;

  // The reason of WaitingForPeer and Failed; nothing for the others.
  const std::string* reason() const;
};

// The status as the application keys its transfer reports with: the variant name alone, or
// `Failed { reason: "..." }` with the reason quoted and backslash-escaped.
std::string debug_text(const TransferStatus& status);

// {"state":"failed","reason":"..."}
void to_json(nlohmann::ordered_json& j, const TransferStatus& status);

// A copy of one transfer's state, as the user sees it.
struct TransferSnapshot {
  std::string id;  // 32 hex characters
  Direction direction = Direction::send;
  std::string peer;  // 64 hex characters
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_done = 0;
  std::uint64_t relayed_bytes = 0;
  PathKind path = PathKind::unknown;
  std::uint64_t speed_bps = 0;
  TransferStatus status;
  std::uint64_t started_at = 0;  // Unix seconds
  std::optional<std::string> dest_dir;

  bool operator==(const TransferSnapshot&) const = default;
};

// Adds the snapshot's fourteen keys, in their fixed order, to an existing JSON object; the
// application uses this to extend a snapshot with its own keys.
void append_snapshot_fields(nlohmann::ordered_json& object, const TransferSnapshot& snapshot);
void to_json(nlohmann::ordered_json& j, const TransferSnapshot& snapshot);

namespace event {
// TODO(net): `addr` stands in for the networking layer's EndpointAddr, carried here already in its
// JSON form; replace it by the real type once that layer exists.
struct AddrChanged {
  nlohmann::ordered_json addr;
  bool operator==(const AddrChanged&) const = default;
};
struct IncomingOffer {
  std::string id;    // 32 hex characters
  std::string peer;  // 64 hex characters
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  bool accepted = false;
  std::optional<RejectReason> reject_reason;
  bool operator==(const IncomingOffer&) const = default;
};
struct TransferProgress {
  TransferSnapshot snapshot;
  bool operator==(const TransferProgress&) const = default;
};
struct TransferCompleted {
  TransferSnapshot snapshot;
  bool operator==(const TransferCompleted&) const = default;
};
// Also reports a cancelled transfer.
struct TransferFailed {
  TransferSnapshot snapshot;
  bool operator==(const TransferFailed&) const = default;
};
struct Log {
  std::string level;  // "debug", "info", ...
  std::string message;
  bool operator==(const Log&) const = default;
};
using Variant =
    std::variant<AddrChanged, IncomingOffer, TransferProgress, TransferCompleted, TransferFailed, Log>;
}  // namespace event

struct Event : event::Variant {
  using AddrChanged = event::AddrChanged;
  using IncomingOffer = event::IncomingOffer;
  using TransferProgress = event::TransferProgress;
  using TransferCompleted = event::TransferCompleted;
  using TransferFailed = event::TransferFailed;
  using Log = event::Log;

  using event::Variant::Variant;
  bool operator==(const Event&) const = default;

  // The JSON "type" text: "addr_changed", "incoming_offer", ...
  std::string_view type() const;
};

// {"type":"...", then the variant's keys in order}.
void write_event_json(nlohmann::ordered_json& j, const Event& event);

// The JSON library's conversion hook. A template taking exactly Event: as a plain overload it
// would offer an implicit conversion to Event (an address event wraps any JSON value) to every
// other conversion, and those would then recurse.
template <std::same_as<Event> E>
void to_json(nlohmann::ordered_json& j, const E& event) {
  write_event_json(j, event);
}

// Compact JSON text (no white space). Texts that are not valid UTF-8 have each bad sequence
// replaced by U+FFFD; writing never throws.
std::string to_json_string(const nlohmann::ordered_json& value);
std::string to_json_string(const TransferSnapshot& snapshot);
std::string to_json_string(const Event& event);

// For progress and log events: delivered when there is room right now, else dropped. True when
// delivered.
bool emit_lossy(const base::Sender<Event>& sender, Event event);

// For address changes, offers, completions and failures: waits for room. False only when the
// channel is closed.
boost::asio::awaitable<bool> emit(const base::Sender<Event>& sender, Event event);

}  // namespace zolva::core
