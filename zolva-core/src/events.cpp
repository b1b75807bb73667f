/*
 * Gives transfer states, snapshots and events their names, debug text and JSON form, and passes
 * events to a channel. An event is written as one flat object: its type name first, then the
 * fields of the alternative it holds, with the snapshot events sharing append_snapshot_fields. The
 * name tables are indexed by the variant's index, so their order must follow the order of the
 * alternatives.
 */
#include "zolva/core/events.hpp"

#include <utility>

#include <fmt/format.h>

#include "zolva/base/hex.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the alternative held. The guide below lets the lambda types be deduced.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Texts go into the JSON tree already well-formed, so whoever serialises the tree later (the
// application extends snapshots with its own keys) cannot trip over a bad byte.
nlohmann::ordered_json text(std::string_view s) { return util::lossy_utf8(s); }

// Quotes a reason the way the report keys expect: backslash and double quote escaped, control
// characters written as escapes rather than raw.
void append_quoted(std::string& out, std::string_view raw) {
  // Cleaning the text first means the loop below only meets well-formed UTF-8, which the two-byte
  // test relies on.
  const std::string s = util::lossy_utf8(raw);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the second block of control characters.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string id_str(const TransferId& id) { return base::to_hex(id); }

std::string peer_str(const PeerKey& key) { return base::to_hex(key); }

std::string_view to_string(Direction direction) {
  // Every value other than receive is reported as "send".
  return direction == Direction::receive ? "receive" : "send";
}

std::string_view to_string(PathKind kind) {
  switch (kind) {
    case PathKind::lan: return "lan";
    case PathKind::direct: return "direct";
    case PathKind::relay: return "relay";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case PathKind::unknown: break;
  }
  return "unknown";
}

// A new alternative needs its name at the same position here and in debug_text; otherwise states
// are mislabelled or the index runs past the table.
std::string_view TransferStatus::state_name() const {
  static constexpr std::string_view names[] = {"preparing", "connecting", "waiting_for_peer",
                                               "active",    "completed",  "failed",
                                               "cancelled"};
  return names[index()];
}

// Returns null for states that carry no reason. The pointer refers into this status, so it is good
// only until the status is changed or destroyed.
const std::string* TransferStatus::reason() const {
  if (const auto* w = std::get_if<WaitingForPeer>(this)) return &w->reason;
  if (const auto* f = std::get_if<Failed>(this)) return &f->reason;
  return nullptr;
}

// A failure with the reason disk "a" full gives Failed { reason: "disk \"a\" full" }, while a
// state without a reason gives just its name.
std::string debug_text(const TransferStatus& status) {
  static constexpr std::string_view names[] = {"Preparing", "Connecting", "WaitingForPeer",
                                               "Active",    "Completed",  "Failed",
                                               "Cancelled"};
  std::string out(names[status.index()]);
  if (const std::string* reason = status.reason()) {
    out += " { reason: ";
    append_quoted(out, *reason);
    out += " }";
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const TransferStatus& status) {
  j = nlohmann::ordered_json::object();
  j["state"] = status.state_name();
  // The key is left out, not set to null, when the state has no reason.
  if (const std::string* reason = status.reason()) j["reason"] = text(*reason);
}

// Adds to the object it is given without clearing it, so write_event_json can put "type" in front
// and keep the snapshot's keys on the same level.
void append_snapshot_fields(nlohmann::ordered_json& o, const TransferSnapshot& s) {
  o["id"] = text(s.id);
  o["direction"] = to_string(s.direction);
  o["peer"] = text(s.peer);
  o["root_name"] = text(s.root_name);
  o["total_bytes"] = s.total_bytes;
  o["total_files"] = s.total_files;
  o["bytes_done"] = s.bytes_done;
  o["files_done"] = s.files_done;
  o["relayed_bytes"] = s.relayed_bytes;
  o["path"] = to_string(s.path);
  o["speed_bps"] = s.speed_bps;
  o["status"] = s.status;
  o["started_at"] = s.started_at;
  // The key stays present as null when no folder is set.
  o["dest_dir"] = s.dest_dir ? text(*s.dest_dir) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const TransferSnapshot& snapshot) {
  j = nlohmann::ordered_json::object();
  append_snapshot_fields(j, snapshot);
}

std::string_view Event::type() const {
  static constexpr std::string_view names[] = {"addr_changed",       "incoming_offer",
                                               "transfer_progress",  "transfer_completed",
                                               "transfer_failed",    "log"};
  // Same rule as the state names: one entry per alternative, in the order of the variant.
  return names[index()];
}

void write_event_json(nlohmann::ordered_json& j, const Event& event) {
  j = nlohmann::ordered_json::object();
  // Written before the visit so that it comes out as the first key.
  j["type"] = event.type();
  std::visit(Overloaded{
                 [&](const Event::AddrChanged& e) { j["addr"] = e.addr; },
                 [&](const Event::IncomingOffer& e) {
                   j["id"] = text(e.id);
                   j["peer"] = text(e.peer);
                   j["root_name"] = text(e.root_name);
                   j["total_bytes"] = e.total_bytes;
                   j["total_files"] = e.total_files;
                   j["accepted"] = e.accepted;
                   if (e.reject_reason) {
                     // Built as a value of its own and then moved in. The key appears in both
                     // branches, with null standing for no reason.
                     nlohmann::ordered_json reason;
                     to_json(reason, *e.reject_reason);
                     j["reject_reason"] = std::move(reason);
                   } else {
                     j["reject_reason"] = nullptr;
                   }
                 },
                 [&](const Event::TransferProgress& e) { append_snapshot_fields(j, e.snapshot); },
                 [&](const Event::TransferCompleted& e) { append_snapshot_fields(j, e.snapshot); },
                 [&](const Event::TransferFailed& e) { append_snapshot_fields(j, e.snapshot); },
                 [&](const Event::Log& e) {
                   j["level"] = text(e.level);
                   j["message"] = text(e.message);
                 },
             },
             static_cast<const event::Variant&>(event));
}

std::string to_json_string(const nlohmann::ordered_json& value) {
  // Single-line output. Text passed through text() is already well-formed; the replace handler
  // keeps a bad byte from elsewhere in the tree from throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_string(const TransferSnapshot& snapshot) {
  return to_json_string(nlohmann::ordered_json(snapshot));
}

std::string to_json_string(const Event& event) {
  return to_json_string(nlohmann::ordered_json(event));
}

// Passes back the result of try_send directly, with nothing to await; emit is the awaitable
// counterpart.
bool emit_lossy(const base::Sender<Event>& sender, Event event) {
  return sender.try_send(std::move(event));
}

// Not a coroutine itself: the channel's send already owns the value and the channel, so the
// caller's Sender need not outlive the wait.
boost::asio::awaitable<bool> emit(const base::Sender<Event>& sender, Event event) {
  return sender.send(std::move(event));
}

}  // namespace zolva::core
