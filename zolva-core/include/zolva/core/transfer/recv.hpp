// The receiving side of a transfer: the session that answers an offer (ZolvaProtocol), and the
// storage side of it: where files go under which local names (Plan), how much of each is already
// there (compute_resume), the reception of one file stream (recv_file) and the resume record in
// ".zolva-partial" that survives a restart (Sidecar).
//
//   auto plan = co_await prepare_plan(rt, dest, id, manifest);   // names, record, folders
//   auto resume = co_await compute_resume(**plan);              // one entry per file
//   co_await recv_file(sink, stream, *plan, state);              // per file stream
//
// Files are written in place at their final local paths; a partly received file holds its first
// bytes under its final name. A plan claims its top-level names on disk (exclusively, tagged with
// the transfer id) when it is made, and a later plan keeps only names whose items are still the
// transfer's own. The record lists which files are verified and durable; it is rewritten whole
// (atomically) after verified files, concurrent file tasks sharing one sync pass and one write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/error.hpp"
#include "zolva/base/stream.hpp"
#include "zolva/core/protocol.hpp"
#include "zolva/core/transfer/send.hpp"
#include "zolva/core/transfer/state.hpp"
#include "zolva/net/connection.hpp"
#include "zolva/net/router.hpp"

namespace zolva::core {
struct Inner;
}

namespace zolva::core::transfer {

inline constexpr std::string_view partial_dir_name = ".zolva-partial";

// How many offers may be read or wait for a decision at once, from one sender and in all; more
// are answered as busy (the sender tries again shortly). An undecided offer holds its frame, up
// to the frame limit, so these bound that memory.
inline constexpr std::size_t max_deciding_offers_per_peer = 4;
inline constexpr std::size_t max_deciding_offers = 16;

// The resume record of one transfer.
struct Sidecar {
  // Top-level manifest name → the local name used for it, for names that had to change.
  std::map<std::string, std::string> rename;
  // Indices of files received, verified, given their time and recorded.
  std::set<std::uint32_t> complete;
  std::uint32_t total_files = 0;

  bool operator==(const Sidecar&) const = default;
};

// {"rename":{...},"complete":[...],"total_files":N}, compact.
std::string sidecar_json(const Sidecar& sidecar);
// All three keys with the right types, else nothing.
std::optional<Sidecar> parse_sidecar(std::string_view text);

// Writes the record to a temporary file in its folder (made when missing) and swaps it in at
// `path` (removing the old one), so a reader sees the old record or the new one, never a torn
// one.
base::Result<void> write_sidecar(const std::filesystem::path& path, const Sidecar& sidecar);
// The same with the record already written out as text (sidecar_json).
base::Result<void> write_sidecar_text(const std::filesystem::path& path, std::string_view body);

// A name free in `dest`: `name` itself when nothing exists there, else "stem (i)ext" for the
// first i from 2 that is free in `dest` and not in `taken` (the offer's other top-level names
// and the local names already chosen), else "stem-{unix seconds}ext".
std::string unique_name(const std::filesystem::path& dest, const std::string& name,
                        const std::set<std::string>& taken = {});

// Refuses a manifest in which two entries would land on one local file: the same file path
// twice, or a path used both as a file and as a folder. "conflicting paths in manifest: {}".
base::Result<void> check_distinct_paths(const Manifest& manifest);
// The same over the manifest's file and folder paths.
base::Result<void> check_distinct_paths(std::span<const std::string_view> files,
                                        std::span<const std::string_view> dirs);

// Shared by a receiving session and its file tasks.
class Plan : public std::enable_shared_from_this<Plan> {
 public:
  Plan(base::Runtime& rt, std::filesystem::path dest, std::filesystem::path sidecar_path, Manifest m,
       Sidecar s);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  base::Runtime& runtime;
  const std::filesystem::path dest_dir;
  const std::filesystem::path sidecar_path;
  const Manifest manifest;

  // The destination folder, the local name of the path's first component (its rename entry, or
  // the component itself), then the further components. Touches no file.
  static std::filesystem::path resolve(const std::filesystem::path& dest,
                                       const std::map<std::string, std::string>& rename,
                                       std::string_view path);
  // resolve() with this plan's record.
  std::filesystem::path local_path(std::string_view manifest_path) const;

  // A copy of the record.
  Sidecar sidecar() const;
  // Indices 0..files-1 not recorded complete, ascending.
  std::vector<std::uint32_t> incomplete() const;

  // Records `index` as complete and completes once a record holding it has been written.
  // Concurrent calls share writes: each write takes everything recorded so far. The plan must
  // be owned by a shared_ptr (prepare_plan makes it so).
  boost::asio::awaitable<base::Result<void>> commit_complete(std::uint32_t index);
  // The same for a received file, given as an open descriptor that the plan takes over: its data
  // is made durable before a record naming it is written, so a record read after a power cut
  // never names a file whose bytes did not reach the disk. A file that cannot be synced is not
  // recorded, and its commit fails.
  boost::asio::awaitable<base::Result<void>> commit_complete(std::uint32_t index, int file);
  // The same without waiting: the file is recorded with the next batch, and a file that cannot
  // be synced stays incomplete. What the receiver answers to Done comes after flush().
  void record_verified(std::uint32_t index, int file);
  // Completes once everything handed in before it is synced and recorded (with the error of that
  // record write, if it failed).
  boost::asio::awaitable<base::Result<void>> flush();

  // Writes the record now (under the plan's lock; blocking).
  base::Result<void> save();

 private:
  struct Waiter;

  // Under mutex_: the record as sidecar_json() writes it, from the bitmap when it can.
  std::string record_json_locked() const;
  // The record writer, on the blocking pool; one at a time.
  void write_records();
  void enqueue(std::optional<std::uint32_t> index, int file, base::OneShotSender<std::optional<base::Error>> tx);
  // Under mutex_: marks a manifest index complete and extends the complete run below.
  void mark_complete_locked(std::uint32_t index);

  mutable std::mutex mutex_;
  Sidecar sidecar_;
  // sidecar_.complete by index (for manifest indices): walking a large set for every record
  // write cost more than the write.
  std::vector<char> complete_bits_;
  // Files mostly complete in order, so the record's list is kept written out for the run of
  // indices 0..run_end_-1 that are all complete; a record write then only adds the few indices
  // past it (up to top_, one past the highest complete index) instead of writing out every
  // index again. record_head_ is the fixed text before the list.
  std::string record_head_;
  std::string run_text_;
  std::uint32_t run_end_ = 0;
  std::uint32_t top_ = 0;
  // Group commit: one writer at a time takes every commit waiting at once as one batch; a
  // commit completes when the write of its batch has.
  bool writing_ = false;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

// Creates the destination, reads the record (or makes a fresh one with unique top-level names;
// a record whose local names are not single safe components is not used), claims the top-level
// names, writes the record, and creates the manifest's folders.
boost::asio::awaitable<base::Result<std::shared_ptr<Plan>>> prepare_plan(base::Runtime& rt,
                                                                        std::filesystem::path dest,
                                                                        TransferId id, Manifest manifest);

// One entry per manifest file, in order: recorded files complete, others from the length of the
// file at their local path (0 when it is longer than offered, missing or not a regular file).
boost::asio::awaitable<std::vector<ResumeEntry>> compute_resume(const Plan& plan);

// Receives one file stream: header, bytes, digest; stores and verifies the file and answers
// with a FileAck.
boost::asio::awaitable<base::Result<void>> recv_file(StreamSink& out, base::ByteReader& in,
                                                     std::shared_ptr<Plan> plan,
                                                     std::shared_ptr<TransferState> state);

// The receiving handler for "zolva/1" connections.
class ZolvaProtocol final : public net::ProtocolHandler {
 public:
  explicit ZolvaProtocol(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<base::Result<void>> accept(net::Connection conn) override;
  // One receiving session, to its end.
  boost::asio::awaitable<base::Result<void>> handle(net::Connection conn);

  static constexpr std::string_view debug_text = "ZolvaProtocol";

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace zolva::core::transfer
