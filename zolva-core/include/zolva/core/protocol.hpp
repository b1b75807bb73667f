// The transfer protocol's wire format: the messages two nodes exchange, their compact binary
// encoding, and length-prefixed frames over a byte stream.
//
//   co_await write_frame(control, ControlMsg::Offer{2, id, manifest, std::nullopt});
//   auto reply = co_await read_frame<ControlReply>(control);
//   if (auto* accept = std::get_if<ControlReply::Accept>(&*reply)) ...
//
// Message types with variants derive from std::variant, so std::visit, std::get_if and
// holds_alternative work on them directly, and a variant is built from its alternative:
// `ControlReply reply = ControlReply::Reject{RejectReason::Busy{}};`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "zolva/base/error.hpp"
#include "zolva/base/stream.hpp"

namespace zolva::core {

using base::Result;

// A transfer's identity, the same for every attempt of one transfer.
using TransferId = std::array<std::uint8_t, 16>;

// The application protocol identifier negotiated on every transfer connection.
inline constexpr std::string_view protocol_alpn = "zolva/1";

// The offer version this system writes; receivers also accept 1.
inline constexpr std::uint16_t protocol_version = 2;

// The largest frame body a reader accepts (64 MiB).
inline constexpr std::uint32_t max_frame_len = 64u * 1024u * 1024u;

// Application close codes of a transfer connection, with their reason texts.
struct CloseReason {
  std::uint64_t code;
  std::string_view text;
};
inline constexpr CloseReason close_done{0, "done"};
inline constexpr CloseReason close_cancelled{1, "cancelled"};
inline constexpr CloseReason close_failed{2, "failed"};
inline constexpr CloseReason close_retry{3, "retry"};

// One offered file; `path` is relative, its components joined with '/'.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // Unix seconds

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string root_name;
  std::vector<FileEntry> files;
  std::vector<std::string> dirs;
  std::uint64_t total_bytes = 0;

  bool operator==(const Manifest&) const = default;
};

// What the receiver already holds of one file when it accepts.
struct ResumeEntry {
  std::uint32_t index = 0;   // position in Manifest::files
  std::uint64_t offset = 0;  // leading bytes already held and kept
  bool complete = false;     // the whole file is held; nothing to send

  bool operator==(const ResumeEntry&) const = default;
};

namespace reject_reason {
struct NotAuthorized {
  bool operator==(const NotAuthorized&) const = default;
};
struct QuotaExceeded {
  bool operator==(const QuotaExceeded&) const = default;
};
struct TooLarge {
  bool operator==(const TooLarge&) const = default;
};
struct Declined {
  bool operator==(const Declined&) const = default;
};
struct Busy {
  bool operator==(const Busy&) const = default;
};
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
using Variant = std::variant<NotAuthorized, QuotaExceeded, TooLarge, Declined, Busy, Other>;
}  // namespace reject_reason

struct RejectReason : reject_reason::Variant {
  using NotAuthorized = reject_reason::NotAuthorized;
  using QuotaExceeded = reject_reason::QuotaExceeded;
  using TooLarge = reject_reason::TooLarge;
  using Declined = reject_reason::Declined;
  using Busy = reject_reason::Busy;
  using Other = reject_reason::Other;

  using reject_reason::Variant::Variant;
  bool operator==(const RejectReason&) const = default;

  // The text shown to users: "not authorized", "peer busy", ... or Other's text itself.
  std::string display() const;
};

// The JSON form: "not_authorized", "quota_exceeded", "too_large", "declined", "busy", or
// {"other": text}.
void to_json(nlohmann::json& j, const RejectReason& reason);
void to_json(nlohmann::ordered_json& j, const RejectReason& reason);

namespace control_msg {
struct Offer {
  std::uint16_t version = protocol_version;
  TransferId id{};
  Manifest manifest;
  std::optional<std::string> text;

  bool operator==(const Offer&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
using Variant = std::variant<Offer, Done>;
}  // namespace control_msg

// Sender to receiver on the control stream.
struct ControlMsg : control_msg::Variant {
  using Offer = control_msg::Offer;
  using Done = control_msg::Done;

  using control_msg::Variant::Variant;
  bool operator==(const ControlMsg&) const = default;
};

namespace control_reply {
struct Accept {
  std::vector<ResumeEntry> resume;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  RejectReason reason;
  bool operator==(const Reject&) const = default;
};
// The answer to ControlMsg::Done: `ok` exactly when every file is held whole; `incomplete` lists
// the indices still missing, ascending.
struct DoneAck {
  bool ok = false;
  std::vector<std::uint32_t> incomplete;
  bool operator==(const DoneAck&) const = default;
};
// The receiver is still deciding; more replies follow.
struct Pending {
  bool operator==(const Pending&) const = default;
};
using Variant = std::variant<Accept, Reject, DoneAck, Pending>;
}  // namespace control_reply

// Receiver to sender on the control stream.
struct ControlReply : control_reply::Variant {
  using Accept = control_reply::Accept;
  using Reject = control_reply::Reject;
  using DoneAck = control_reply::DoneAck;
  using Pending = control_reply::Pending;

  using control_reply::Variant::Variant;
  bool operator==(const ControlReply&) const = default;
};

// First frame of a file stream, sender to receiver; the raw bytes from `offset` follow.
struct FileHeader {
  TransferId id{};
  std::uint32_t index = 0;
  std::uint64_t offset = 0;

  bool operator==(const FileHeader&) const = default;
};

// Last frame of a file stream, receiver to sender: `ok` when the digest matched and the file is
// stored.
struct FileAck {
  std::uint32_t index = 0;
  bool ok = false;

  bool operator==(const FileAck&) const = default;
};

// --- Pure codec -------------------------------------------------------------------------------

// The message body. Texts are written as they are; write_frame refuses texts that are not UTF-8,
// since no peer would decode them.
std::vector<std::uint8_t> encode(const ControlMsg& msg);
std::vector<std::uint8_t> encode(const ControlReply& msg);
std::vector<std::uint8_t> encode(const FileHeader& msg);
std::vector<std::uint8_t> encode(const FileAck& msg);
std::vector<std::uint8_t> encode(const Manifest& msg);

// The 4-byte big-endian body length followed by the body.
std::vector<std::uint8_t> frame(const ControlMsg& msg);
std::vector<std::uint8_t> frame(const ControlReply& msg);
std::vector<std::uint8_t> frame(const FileHeader& msg);
std::vector<std::uint8_t> frame(const FileAck& msg);

// Decodes one message from the start of `body`; bytes after it are ignored.
template <class T>
Result<T> decode(std::span<const std::uint8_t> body);

extern template Result<ControlMsg> decode<ControlMsg>(std::span<const std::uint8_t>);
extern template Result<ControlReply> decode<ControlReply>(std::span<const std::uint8_t>);
extern template Result<FileHeader> decode<FileHeader>(std::span<const std::uint8_t>);
extern template Result<FileAck> decode<FileAck>(std::span<const std::uint8_t>);
extern template Result<Manifest> decode<Manifest>(std::span<const std::uint8_t>);

// --- An offer as a receiver holds it ---------------------------------------------------------

// The most entries, files and folders together, that a receiver takes in one offer: far above any
// real selection, it bounds what an offer costs before anyone has decided on it.
inline constexpr std::uint64_t max_offer_entries = 1'000'000;

// The first frame of a control stream as a receiver reads it: an offer keeps its manifest in the
// encoded form (the frame's own bytes, nothing per entry) until it is accepted and decoded.
struct ReceivedOffer {
  std::uint16_t version = 0;
  TransferId id{};
  std::optional<std::string> text;
  // The frame body; the encoded manifest is bytes [manifest_begin, manifest_end) of it.
  std::vector<std::uint8_t> body;
  std::size_t manifest_begin = 0;
  std::size_t manifest_end = 0;
  // Set when a list of the manifest counts more than max_offer_entries entries (the files and
  // folders counted so far, with that list's count); the rest of the body is then not read.
  std::uint64_t entries_over_limit = 0;

  std::span<const std::uint8_t> manifest() const {
    return std::span<const std::uint8_t>(body).subspan(manifest_begin, manifest_end - manifest_begin);
  }
};

// Decodes a control stream's first frame body. A Done is returned as such; an offer is checked
// whole (every field must decode) unless its entry count is over the limit.
Result<std::variant<ReceivedOffer, ControlMsg::Done>> decode_received_offer(std::vector<std::uint8_t> body);

// What one walk over an encoded manifest found.
struct ManifestOutline {
  std::string root_name;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t total_bytes = 0;  // as the manifest states it
  // The file sizes, added up; false when the sum does not fit in 64 bits.
  std::uint64_t size_sum = 0;
  bool size_sum_fits = true;
};

// Walks an encoded manifest without building it: every file path (with its size), then every
// folder path, each a view into `encoded`.
struct ManifestVisitor {
  virtual ~ManifestVisitor() = default;
  virtual void file(std::string_view path, std::uint64_t size) = 0;
  virtual void dir(std::string_view path) = 0;
};
Result<ManifestOutline> walk_manifest(std::span<const std::uint8_t> encoded, ManifestVisitor& visitor);

// --- Frames over a stream ---------------------------------------------------------------------

// Writes the length, then the body as a second write. Contexts: "encoding frame",
// "frame too large", "writing frame length", "writing frame".
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const ControlMsg& msg);
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const ControlReply& msg);
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const FileHeader& msg);
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const FileAck& msg);

// Reads one frame and decodes a T from it. Contexts: "reading frame length",
// "frame of {} bytes exceeds limit", "reading frame body", "decoding frame".
template <class T>
boost::asio::awaitable<Result<T>> read_frame(base::ByteReader& in);

// Reads one frame's body without decoding it; the same contexts up to "reading frame body".
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame_body(base::ByteReader& in);

extern template boost::asio::awaitable<Result<ControlMsg>> read_frame<ControlMsg>(base::ByteReader&);
extern template boost::asio::awaitable<Result<ControlReply>> read_frame<ControlReply>(
    base::ByteReader&);
extern template boost::asio::awaitable<Result<FileHeader>> read_frame<FileHeader>(base::ByteReader&);
extern template boost::asio::awaitable<Result<FileAck>> read_frame<FileAck>(base::ByteReader&);

}  // namespace zolva::core

template <>
struct fmt::formatter<zolva::core::RejectReason> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zolva::core::RejectReason& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.display(), ctx);
  }
};
