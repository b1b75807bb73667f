// The sending session: attempts, one session per connection, file workers, and the streams
// that carry each file with its digest.
#include "zolva/core/transfer/send.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "zolva/blake3/blake3.hpp"
#include "prefetch.hpp"

namespace zolva::core::transfer {

namespace asio = boost::asio;
using namespace base::awaitable_operators;
using base::Error;
using base::Result;

namespace {

// The kind set by these three helpers decides what run_send does with the whole transfer: retry
// closes the connection and dials again within the limits, fatal ends it as failed, and cancelled
// ends it as cancelled.
std::unexpected<SessionErr> retry(Error e) { return std::unexpected(SessionErr::retry(std::move(e))); }
std::unexpected<SessionErr> fatal(Error e) { return std::unexpected(SessionErr::fatal(std::move(e))); }
std::unexpected<SessionErr> cancelled() { return std::unexpected(SessionErr::cancelled()); }
template <class... Args>
Error err(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Owns one descriptor and closes it on each way out of send_file_on. Deleting the copies also
// leaves it without a move, so ownership cannot leave the scope that opened it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills `buf` from `at` unless the file ends first; the count read, 0 at its end.
Result<std::size_t> pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t at) {
  std::size_t got = 0;
  // A short read does not end the loop, only a read of 0 does. A count below buf.size() therefore
  // means the file ended there, which both callers rely on.
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Keeps a file that ended before the agreed length apart from a read error, so the caller can name
// the file that shrank.
enum class PrefixEnd { ok, shrank };

// Reads the prefix in pieces of at most buf.size(). `buf` must not be empty: `want` would then be
// 0, nothing would be read, and the file would be reported as shrunk.
Result<PrefixEnd> hash_prefix(int fd, std::uint64_t len, blake3::Hasher& hasher, std::span<std::uint8_t> buf) {
  std::uint64_t at = 0;
  while (at < len) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - at, buf.size()));
    auto n = pread_full(fd, buf.first(want), at);
    if (!n) return base::fail(std::move(n.error()));
    if (*n == 0) return PrefixEnd::shrank;
    hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
    at += *n;
  }
  return PrefixEnd::ok;
}

}  // namespace

asio::awaitable<Result<void>> NetStreamSink::write(std::span<const std::uint8_t> data) {
  return stream_.write(data);
}

asio::awaitable<Result<void>> NetStreamSink::finish() { return stream_.finish(); }

// Steps by the number of the attempt: 0 to 5 give the first delay, 6 to 20 the second, 21 to 40
// the third, and 41 onwards the fourth.
base::Duration backoff_delay(std::uint32_t n, const TransferTimings& timings) {
  if (n < 6) return timings.backoff[0];
  if (n <= 20) return timings.backoff[1];
  if (n <= 40) return timings.backoff[2];
  return timings.backoff[3];
}

// Returns on whichever comes first: cancellation, a wake-up or the end of the delay. Which one it
// was is dropped, because run_send tests for cancellation itself at the top of its loop.
asio::awaitable<void> sleep_backoff(TransferState& state, std::uint32_t n, const TransferTimings& timings) {
  auto cancel = state.cancel;
  auto wake = state.wake;
  auto race = cancel.cancelled() || wake.notified() || base::sleep(backoff_delay(n, timings));
  (void)co_await std::move(race);
}

// Sends header, file bytes from `offset`, and digest, then ends the stream and waits for the
// acknowledgement. The value is the receiver's verdict: false means the digest did not match and
// is not an error, so the worker can send the file again. The reference arguments must outlive the
// coroutine.
asio::awaitable<SessionResult<bool>> send_file_on(base::Runtime& rt, StreamSink& out, base::ByteReader& in,
                                                  TransferState& state, const std::filesystem::path& source,
                                                  TransferId id, std::uint32_t index, std::uint64_t offset,
                                                  std::uint64_t size) {
  Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) co_return fatal(Error::from_errno(errno).context(fmt::format("opening {}", source.string())));

  // The header goes out with the first chunk, and the digest with the last: a small file is one
  // write on the stream, where every write is a trip to the connection and often a packet of
  // its own. `buf` holds the header, a chunk and the digest.
  const std::vector<std::uint8_t> header = frame(FileHeader{id, index, offset});
  // A file smaller than file_chunk_size gets a buffer of just its own size. The lower bound of 1
  // keeps the chunk non-empty for an empty file, and taking `offset` into account gives the prefix
  // hash a useful buffer too.
  const std::size_t chunk_cap =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(std::max(size, offset), 1, file_chunk_size));
  // The tail for the digest is needed when the last chunk fills chunk_cap completely, as the
  // digest is written directly behind the chunk's bytes.
  std::vector<std::uint8_t> buf(header.size() + chunk_cap + blake3::Digest{}.size());
  std::copy(header.begin(), header.end(), buf.begin());
  std::size_t lead = header.size();  // header bytes still to go before the chunk
  const std::span<std::uint8_t> chunk_buf(buf.data() + header.size(), chunk_cap);

  blake3::Hasher hasher;
  // The digest covers the whole file, not just the part sent now. The receiver hashes the prefix
  // it kept, so the same bytes must go through this hasher before any new ones or the digests
  // would differ.
  if (offset > 0) {
    auto prefix_work = [&] { return hash_prefix(fd.get(), offset, hasher, chunk_buf); };
    auto prefix = co_await rt.spawn_blocking(std::move(prefix_work));
    if (!prefix) co_return fatal(std::move(prefix.error()));
    if (*prefix == PrefixEnd::shrank) co_return fatal(err("{} shrank on disk", source.string()));
  }

  std::uint64_t at = offset;
  // Guards the unsigned subtraction: an offset at or beyond the size leaves 0 instead of wrapping
  // round.
  std::uint64_t remaining = offset < size ? size - offset : 0;
  // Runs at least once, even with nothing remaining, so an empty or fully resumed file still sends
  // its header and digest.
  for (;;) {
    std::size_t n = 0;
    if (remaining > 0) {
      if (state.cancel.is_cancelled()) co_return cancelled();
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_cap));
      auto got = pread_full(fd.get(), chunk_buf.first(want), at);
      if (!got) co_return fatal(std::move(got.error()));
      // The file ended before the size in the manifest. A file that grew is not noticed here: only
      // the first `size` bytes are sent.
      if (*got == 0) co_return fatal(err("{} changed while sending", source.string()));
      n = *got;
      hasher.update(std::span<const std::uint8_t>(chunk_buf.data(), n));
    }
    // Also true when both are 0. With 10 bytes remaining and chunks of 4, the rounds see 10, 6 and
    // 2 remaining and read 4, 4 and 2, so only the third is last.
    const bool last = remaining == n;
    std::size_t len = n;
    if (last) {
      const blake3::Digest digest = hasher.finalize();
      std::copy(digest.begin(), digest.end(), chunk_buf.begin() + static_cast<std::ptrdiff_t>(n));
      len += digest.size();
    }
    // Steps back over the header on the first round only, since `lead` is 0 afterwards. If the
    // header took 40 bytes, a 100-byte file sent in one chunk would go out as 40 + 100 + 32 = 172
    // bytes.
    const std::span<const std::uint8_t> piece(chunk_buf.data() - lead, lead + len);
    if (auto w = co_await out.write(piece); !w) co_return retry(err("stream write: {}", w.error().message()));
    lead = 0;
    // Counts file bytes only, without header and digest, and only once the write has succeeded.
    state.add_bytes(n);
    at += n;
    remaining -= n;
    if (last) break;
  }
  if (auto f = co_await out.finish(); !f) co_return retry(err("finish: {}", f.error().message()));

  // The acknowledgement is the last frame on the stream: one read takes all of it.
  PrefetchReader ack_in(in, 64);
  auto ack = co_await read_frame<FileAck>(ack_in);
  // Without an acknowledgement it is unknown whether the file arrived, so the session is retried
  // and the receiver's next resume list settles it.
  if (!ack) co_return retry(std::move(ack.error()));
  co_return ack->ok;
}

asio::awaitable<SessionResult<bool>> send_file(base::Runtime& rt, net::Connection& conn,
                                               std::shared_ptr<TransferState> state, std::filesystem::path source,
                                               TransferId id, std::uint32_t index, std::uint64_t offset,
                                               std::uint64_t size) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return retry(err("open file stream: {}", stream.error().message()));
  NetStreamSink sink(stream->send);
  // Awaited here rather than handed back, so the stream, the sink and the by-value arguments stay
  // alive in this frame while send_file_on holds references to them.
  co_return co_await send_file_on(rt, sink, stream->recv, *state, source, id, index, offset, size);
}

namespace {

struct WorkItem {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  // Set when the item is queued again after a failed verification; a second failure then ends the
  // transfer.
  bool retried = false;
};

// What the workers of one session share.
struct SessionShared {
  explicit SessionShared(net::Connection c) : conn(std::move(c)) {}
  base::Runtime* rt = nullptr;
  net::Connection conn;
  std::shared_ptr<TransferState> state;
  std::shared_ptr<const SourceManifest> manifest;
  // Guards `queue` once workers run. run_session fills the queue without the lock, which works
  // because no worker has been spawned yet.
  std::mutex queue_mutex;
  std::deque<WorkItem> queue;

  // Returns a copy taken under the lock; an empty result tells the worker that it is finished.
  std::optional<WorkItem> pop() {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return std::nullopt;
    WorkItem item = queue.front();
    queue.pop_front();
    return item;
  }
  void push(WorkItem item) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(item);
  }
};

// Subtracts without going below 0, where the unsigned counter would wrap: 100 lowered by 150
// becomes 0. A failed exchange reloads `cur`, so additions made by other workers meanwhile are not
// lost.
void lower_bytes_done(TransferState& state, std::uint64_t by) {
  auto cur = state.bytes_done.load(std::memory_order_relaxed);
  while (!state.bytes_done.compare_exchange_weak(cur, cur > by ? cur - by : 0, std::memory_order_relaxed)) {
  }
}

// Sends files until the queue is empty. A file that must be sent again cannot be stranded by the
// other workers having ended, because the worker that queues it goes round and pops once more
// itself.
asio::awaitable<SessionResult<void>> worker(std::shared_ptr<SessionShared> s) {
  for (;;) {
    auto item = s->pop();
    if (!item) co_return SessionResult<void>{};
    if (s->state->cancel.is_cancelled()) co_return cancelled();
    const auto& entry = s->manifest->manifest.files[item->index];
    // `sources` runs parallel to the manifest's files: one index names both the entry and its path
    // on disk.
    const auto& source = s->manifest->sources[item->index];
    auto r = co_await send_file(*s->rt, s->conn, s->state, source, s->state->id, item->index, item->offset,
                                entry.size);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) {
      s->state->files_done.fetch_add(1, std::memory_order_relaxed);
    } else if (item->retried) {
      co_return fatal(err("file {} failed verification twice", item->index));
    } else {
      // Takes off the full size, because the resumed offset was counted as well. For size 100
      // resumed at 30, run_session counted 30 and the sending 70. The file restarts at 0, as the
      // receiver empties it on a mismatch.
      lower_bytes_done(*s->state, entry.size);
      s->push(WorkItem{item->index, 0, true});
    }
  }
}

// One reply, unless the transfer is cancelled first.
asio::awaitable<SessionResult<ControlReply>> next_reply(TransferState& state, net::RecvStream& in) {
  auto cancel = state.cancel;
  auto race = cancel.cancelled() || read_frame<ControlReply>(in);
  auto got = co_await std::move(race);
  // Index 0 is the first operand of the race, the cancellation.
  if (got.index() == 0) co_return cancelled();
  auto& reply = std::get<1>(got);
  if (!reply) co_return retry(std::move(reply.error()));
  co_return std::move(*reply);
}

}  // namespace

// Runs one connection's worth of the transfer: offer, wait for acceptance, send what the receiver
// lacks, then Done and its answer. The control stream stays open throughout. Success is returned
// only after a DoneAck that is ok.
asio::awaitable<SessionResult<void>> run_session(const SendContext& ctx, net::Connection conn) {
  auto& state = *ctx.state;
  base::CancellationToken session_over;
  spawn_path_watcher(ctx.endpoint.executor(), ctx.state, conn, ctx.timings.path_period, session_over);
  // The destructor stops the path watcher on each way out of the session, early returns and
  // exceptions included.
  struct Over {
    base::CancellationToken t;
    ~Over() { t.cancel(); }
  } over{session_over};

  auto control = co_await conn.open_bi();
  if (!control) co_return retry(err("open control stream: {}", control.error().message()));
  NetStreamSink control_out(control->send);

  ControlMsg offer = ControlMsg::Offer{protocol_version, state.id, ctx.manifest->manifest, std::nullopt};
  if (auto w = co_await write_frame(control_out, offer); !w) co_return retry(std::move(w.error()));

  std::vector<ResumeEntry> resume;
  for (;;) {
    auto reply = co_await next_reply(state, control->recv);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (std::holds_alternative<ControlReply::Pending>(*reply)) {
      state.set_status(TransferStatus::WaitingForPeer{"waiting for acceptance"});
      continue;
    }
    if (auto* reject = std::get_if<ControlReply::Reject>(&*reply)) {
      if (std::holds_alternative<RejectReason::Declined>(reject->reason)) co_return fatal(Error("declined"));
      // run_send looks for the words "peer busy" to count this apart from interruptions, so the
      // text must stay in step with the search there.
      if (std::holds_alternative<RejectReason::Busy>(reject->reason)) co_return retry(Error("peer busy"));
      co_return fatal(err("peer rejected the transfer: {}", reject->reason.display()));
    }
    if (std::holds_alternative<ControlReply::DoneAck>(*reply)) {
      co_return fatal(Error("protocol error: unexpected DoneAck"));
    }
    resume = std::move(std::get<ControlReply::Accept>(*reply).resume);
    break;
  }

  state.set_status(TransferStatus::Active{});
  const auto& files = ctx.manifest->manifest.files;
  std::vector<ResumeEntry> table(files.size());
  for (const auto& e : resume) {
    // The indices come from the peer, so those out of range are skipped. For a duplicate index the
    // last entry wins, and files not mentioned keep a default entry.
    if (e.index < files.size()) table[e.index] = e;
  }

  auto shared = std::make_shared<SessionShared>(conn);
  shared->rt = ctx.runtime;
  shared->state = ctx.state;
  shared->manifest = ctx.manifest;
  std::uint64_t done_bytes = 0;
  std::uint32_t done_files = 0;
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    if (table[i].complete) {
      ++done_files;
      done_bytes += files[i].size;
      continue;
    }
    // An offset beyond the file's size cannot be resumed, so the file starts over. One equal to
    // the size is kept, and then only header and digest are sent.
    const std::uint64_t offset = table[i].offset > files[i].size ? 0 : table[i].offset;
    done_bytes += offset;
    shared->queue.push_back(WorkItem{i, offset, false});
  }
  // Stored, not added: after a reconnect the counters restart from what the receiver reports. This
  // must come before the workers start, since they add to these values.
  state.bytes_done.store(done_bytes, std::memory_order_relaxed);
  state.files_done.store(done_files, std::memory_order_relaxed);

  // No more workers than files and at least one: 3 queued files with send_workers at 8 give 3.
  // With an empty queue the single worker finds nothing and ends at once.
  const std::size_t w = std::min(std::max<std::size_t>(shared->queue.size(), 1),
                                 std::max<std::size_t>(ctx.send_workers, 1));
  std::optional<SessionErr> failure;
  {
    base::TaskGroup<SessionResult<void>> workers(ctx.endpoint.executor());
    for (std::size_t i = 0; i < w; ++i) workers.spawn(worker(shared));
    for (;;) {
      std::optional<SessionResult<void>> result;
      try {
        auto next = co_await workers.next();
        if (!next) break;
        result = std::move(*next);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // this session itself is aborted
        if (!failure) failure = SessionErr::retry(err("worker crashed: {}", e.what()));
        continue;
      } catch (const std::exception& e) {
        if (!failure) failure = SessionErr::retry(err("worker crashed: {}", e.what()));
        continue;
      }
      // Only the first failure is kept. The loop goes on after abort_all until next() has nothing
      // left to report.
      if (!*result && !failure) {
        failure = std::move(result->error());
        workers.abort_all();
      }
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));

  // Reached only when no worker failed, so each queued file has been acknowledged as good. The
  // receiver's answer also waits for its verified files to be synced and recorded.
  ControlMsg done = ControlMsg::Done{};
  if (auto wr = co_await write_frame(control_out, done); !wr) co_return retry(std::move(wr.error()));
  auto reply = co_await next_reply(state, control->recv);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* ack = std::get_if<ControlReply::DoneAck>(&*reply)) {
    if (ack->ok) co_return SessionResult<void>{};
    // Worth another session, because the next resume list shows which files are still missing.
    co_return retry(err("receiver reports {} incomplete files", ack->incomplete.size()));
  }
  co_return fatal(Error("protocol error: unexpected reply to Done"));
}

namespace {

asio::awaitable<void> fail_transfer(const SendContext& ctx, std::string reason) {
  // The status is set before the snapshot is taken, so the event carries the failure and its
  // reason.
  ctx.state->set_status(TransferStatus::Failed{std::move(reason)});
  Event ev = Event::TransferFailed{ctx.state->snapshot()};
  (void)co_await emit(ctx.events, std::move(ev));
}

asio::awaitable<void> end_cancelled(const SendContext& ctx) {
  ctx.state->set_status(TransferStatus::Cancelled{});
  // A cancellation is announced with the same event type as a failure; the status in the snapshot
  // tells them apart.
  Event ev = Event::TransferFailed{ctx.state->snapshot()};
  (void)co_await emit(ctx.events, std::move(ev));
}

void close(net::Connection& conn, const CloseReason& why) { conn.close(why.code, why.text); }

// The receiver's user cancelled: trying again would only start the transfer anew behind their back.
bool cancelled_by_peer(const net::Connection& conn) {
  const auto why = conn.close_reason();
  return why && why->kind == net::CloseReason::Kind::application && why->by_peer &&
         why->code == close_cancelled.code;
}

}  // namespace

// Connects and runs sessions until the transfer completes, fails or is cancelled. Neither counter
// is reset after a successful connect, so the limits hold for the whole transfer.
asio::awaitable<void> run_send(SendContext ctx) {
  auto& state = *ctx.state;
  std::uint32_t interruptions = 0;
  std::uint32_t busy = 0;
  for (;;) {
    if (state.cancel.is_cancelled()) {
      co_await end_cancelled(ctx);
      co_return;
    }
    state.set_status(TransferStatus::Connecting{});
    auto cancel = state.cancel;
    auto attempt = cancel.cancelled() || ctx.endpoint.connect(ctx.target, std::string(protocol_alpn));
    auto got = co_await std::move(attempt);
    // Cancelled while connecting: the check at the top of the loop reports it and returns.
    if (got.index() == 0) continue;
    auto& conn = std::get<1>(got);
    if (!conn) {
      ++interruptions;
      const std::string why = conn.error().message();
      // The limit is the number of interruptions tolerated: with 3, the fourth one ends the
      // transfer.
      if (interruptions > ctx.timings.max_interruptions) {
        co_await fail_transfer(ctx, fmt::format("could not reach peer: {}", why));
        co_return;
      }
      state.set_status(TransferStatus::WaitingForPeer{"peer unreachable, retrying"});
      emit_lossy(ctx.events, Event::TransferProgress{state.snapshot()});
      emit_lossy(ctx.events, Event::Log{"debug", fmt::format("connect attempt {} failed: {}", interruptions, why)});
      co_await sleep_backoff(state, interruptions, ctx.timings);
      continue;
    }

    auto outcome = co_await run_session(ctx, *conn);
    if (outcome) {
      state.set_status(TransferStatus::Completed{});
      close(*conn, close_done);
      Event ev = Event::TransferCompleted{state.snapshot()};
      (void)co_await emit(ctx.events, std::move(ev));
      co_return;
    }
    SessionErr& e = outcome.error();
    // A cancel on the peer's side reaches this end as a broken stream, which is a retry. It has to
    // be turned into a cancellation before the switch, or the loop would reconnect.
    if (e.kind == SessionErr::Kind::retry && cancelled_by_peer(*conn)) e = SessionErr::cancelled();
    switch (e.kind) {
      case SessionErr::Kind::cancelled:
        close(*conn, close_cancelled);
        co_await end_cancelled(ctx);
        co_return;
      case SessionErr::Kind::fatal:
        close(*conn, close_failed);
        co_await fail_transfer(ctx, e.text());
        co_return;
      case SessionErr::Kind::retry:
        break;
    }
    close(*conn, close_retry);
    std::uint32_t backoff_n = 0;
    if (e.text().find("peer busy") != std::string::npos) {
      ++busy;
      if (busy > ctx.timings.max_busy) {
        co_await fail_transfer(ctx, "peer stayed busy");
        co_return;
      }
      // Fixed at 3, so a busy peer is tried again after the shortest delay each time, while
      // repeated interruptions move on to the longer ones.
      backoff_n = 3;
    } else {
      ++interruptions;
      if (interruptions > ctx.timings.max_interruptions) {
        co_await fail_transfer(ctx, fmt::format("gave up after repeated interruptions: {}", e.text()));
        co_return;
      }
      backoff_n = interruptions;
    }
    state.set_status(TransferStatus::WaitingForPeer{fmt::format("{}; reconnecting", e.text())});
    emit_lossy(ctx.events, Event::TransferProgress{state.snapshot()});
    co_await sleep_backoff(state, backoff_n, ctx.timings);
  }
}

}  // namespace zolva::core::transfer
