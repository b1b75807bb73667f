// The receiving session of one connection: offer, decision, acceptance with the resume list,
// one file task per stream, and the answer to Done; a broken session leaves the transfer
// waiting for its sender to come back.
#include <exception>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "zolva/base/log.hpp"
#include "zolva/core/manifest.hpp"
#include "zolva/core/node.hpp"
#include "zolva/core/transfer/recv.hpp"

namespace zolva::core::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace base::awaitable_operators;
using base::Error;
using base::fail;
using base::ok;
using base::Result;

namespace {

constexpr std::string_view kTarget = "zolva_core::transfer::recv";
// A sender that has connected has its offer ready: one that does not send it soon holds a place
// among the offers being decided for nothing.
constexpr std::chrono::seconds offer_read_limit{30};

asio::awaitable<Result<void>> reply(StreamSink& out, ControlReply r) {
  co_return co_await write_frame(out, r);
}

// Turns an offer down before any state or event exists for it. The session returns this result
// directly, so a refusal that was written counts as a normal end, and an error here means the
// reply itself could not be sent.
asio::awaitable<Result<void>> refuse(StreamSink& out, std::string text) {
  ControlReply r = ControlReply::Reject{RejectReason::Other{std::move(text)}};
  co_return co_await write_frame(out, r);
}

// What the control task ends with.
struct ControlOutcome {
  std::optional<Result<ControlMsg>> msg;  // absent: the task itself failed
  std::string crash;
};

// Reads one message and passes it on through the one-shot sender. It runs detached, where a thrown
// exception would reach nobody, so the exception's text travels in `crash` instead. Both arguments
// are shared pointers, because the read may still be pending after the session has returned.
asio::awaitable<void> control_task(std::shared_ptr<net::RecvStream> in,
                                   std::shared_ptr<base::OneShotSender<ControlOutcome>> tx) {
  ControlOutcome out;
  try {
    out.msg = co_await read_frame<ControlMsg>(*in);
  } catch (const std::exception& e) {
    out.crash = e.what();
  }
  tx->send(std::move(out));
}

// The stream is taken by value, so both halves live in this coroutine's frame for as long as
// recv_file uses them.
asio::awaitable<Result<void>> file_task(net::BiStream stream, std::shared_ptr<Plan> plan,
                                        std::shared_ptr<TransferState> state) {
  NetStreamSink sink(stream.send);
  auto r = co_await recv_file(sink, stream.recv, std::move(plan), std::move(state));
  // A file that got no acknowledgement still gets the stream's end, so the sender learns of it
  // at once rather than when the connection goes.
  if (!r) (void)co_await stream.send.finish();
  co_return r;
}

using FileTasks = base::TaskGroup<Result<void>>;

// Hands every stream the sender opens to a file task, until the connection fails.
asio::awaitable<void> accept_streams(net::Connection conn, std::shared_ptr<FileTasks> files,
                                     std::shared_ptr<Plan> plan, std::shared_ptr<TransferState> state,
                                     std::shared_ptr<base::OneShotSender<Error>> failed) {
  // The loop has no end of its own: it stops on a failed accept, which it reports once through
  // `failed`, or when the session aborts the group it runs in.
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) {
      failed->send(std::move(stream.error()));
      co_return;
    }
    files->spawn(file_task(std::move(*stream), plan, state));
  }
}

void remove_record(const fs::path& sidecar_path) {
  std::error_code ec;
  fs::remove(sidecar_path, ec);
  ec.clear();
  fs::remove(sidecar_path.parent_path(), ec);  // only when no other record is left
}

// Waits for the sender of a broken transfer to come back. Only the session that held the
// transfer arms it, and a newer session that takes the transfer over disarms it. Cancelling the
// waiting transfer ends it at once and lets go of its resume record.
asio::awaitable<void> reconnect_timer(base::Runtime& rt, std::shared_ptr<TransferState> state,
                                      base::Sender<Event> events, base::Duration wait, std::uint64_t hold,
                                      fs::path sidecar_path) {
  auto cancel = state->cancel;
  auto sleeping = base::sleep(wait);
  auto cancelled = cancel.cancelled();
  auto race = std::move(sleeping) || std::move(cancelled);
  const auto woke = co_await std::move(race);
  if (woke.index() == 1) {
    if (!state->set_status_if_held(hold, TransferStatus::Cancelled{}, /*only_waiting=*/true)) co_return;
    auto work = [path = std::move(sidecar_path)] { remove_record(path); };
    co_await rt.spawn_blocking(std::move(work));
  } else if (!state->set_status_if_held(hold, TransferStatus::Failed{"sender did not come back"},
                                        /*only_waiting=*/true)) {
    co_return;
  }
  Event ev = Event::TransferFailed{state->snapshot()};
  (void)co_await emit(events, std::move(ev));
}

// The transfer waits for its sender again, unless a newer session has taken it over meanwhile.
void await_sender(const std::shared_ptr<Inner>& inner, const asio::any_io_executor& ex,
                  const std::shared_ptr<TransferState>& state, std::uint64_t hold, const std::string& why,
                  const fs::path& sidecar_path) {
  TransferStatus waiting = TransferStatus::WaitingForPeer{fmt::format("{}; waiting for sender to reconnect", why)};
  if (!state->set_status_if_held(hold, std::move(waiting))) return;
  emit_lossy(inner->events, Event::TransferProgress{state->snapshot()});
  asio::co_spawn(base::fresh_strand(ex),
                 reconnect_timer(inner->runtime, state, inner->events, inner->timings.reconnect_wait, hold,
                                 sidecar_path),
                 asio::detached);
}

// A place among the offers being read or decided; released when the decision is in.
class DecidingSlot {
 public:
  DecidingSlot(Inner& inner, const PeerKey& peer) : inner_(inner), peer_(peer) {
    std::lock_guard lock(inner_.deciding_mutex);
    auto& mine = inner_.deciding_by_peer[peer_];
    if (inner_.deciding_total < max_deciding_offers && mine < max_deciding_offers_per_peer) {
      ++inner_.deciding_total;
      ++mine;
      held_ = true;
    } else if (mine == 0) {
      inner_.deciding_by_peer.erase(peer_);
    }
  }
  DecidingSlot(const DecidingSlot&) = delete;
  DecidingSlot& operator=(const DecidingSlot&) = delete;
  ~DecidingSlot() { release(); }

  explicit operator bool() const { return held_; }
  void release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(inner_.deciding_mutex);
    --inner_.deciding_total;
    auto it = inner_.deciding_by_peer.find(peer_);
    if (it != inner_.deciding_by_peer.end() && --it->second == 0) inner_.deciding_by_peer.erase(it);
  }

 private:
  Inner& inner_;
  PeerKey peer_;
  bool held_ = false;
};

// The paths of an encoded manifest, as views into it.
struct OfferPaths final : ManifestVisitor {
  std::vector<std::string_view> files;
  std::vector<std::string_view> dirs;
  void file(std::string_view path, std::uint64_t) override { files.push_back(path); }
  void dir(std::string_view path) override { dirs.push_back(path); }
};

// What validate_manifest and check_distinct_paths say of a manifest, on its encoded form.
Result<void> check_offer_paths(const OfferPaths& paths) {
  for (const auto* list : {&paths.files, &paths.dirs}) {
    for (const auto p : *list) {
      if (!is_safe_relative(p)) return fail("unsafe path in manifest: {}", p);
    }
  }
  if (paths.files.empty() && paths.dirs.empty()) return fail("empty transfer");
  return check_distinct_paths(paths.files, paths.dirs);
}

// The session proper on an accepted control stream; `handle` keeps the stream and the
// connection open around it until the sender has read the last reply.
asio::awaitable<Result<void>> session(std::shared_ptr<Inner> inner, net::Connection conn,
                                      net::SendStream& control_send, std::shared_ptr<net::RecvStream> control_in,
                                      base::CancellationToken session_over) {
  base::Sender<Event> events = inner->events;
  NetStreamSink control_out(control_send);
  const PeerKey sender = conn.remote_key().bytes();
  const auto ex = co_await asio::this_coro::executor;

  // An offer costs its frame until it is decided, so only so many are read or decided at once.
  DecidingSlot slot(*inner, sender);
  if (!slot) {
    ControlReply busy = ControlReply::Reject{RejectReason::Busy{}};
    co_return co_await reply(control_out, std::move(busy));
  }
  auto reading = read_frame_body(*control_in);
  auto too_slow = base::sleep(offer_read_limit);
  auto read_race = std::move(reading) || std::move(too_slow);
  auto read = co_await std::move(read_race);
  if (read.index() == 1) co_return fail("no offer within {} seconds", offer_read_limit.count());
  auto body = std::move(std::get<0>(read));
  if (!body) co_return fail(std::move(body.error()));
  auto first = decode_received_offer(std::move(*body));
  if (!first) co_return fail(std::move(first.error()).context("decoding frame"));
  if (std::holds_alternative<ControlMsg::Done>(*first)) co_return fail("protocol error: Done before Offer");
  auto offer = std::get<ReceivedOffer>(std::move(*first));

  if (offer.version != 1 && offer.version != 2) {
    std::string text = fmt::format("unsupported protocol version {}", offer.version);
    co_return co_await refuse(control_out, std::move(text));
  }
  if (offer.entries_over_limit > 0) {
    std::string text = fmt::format("offer lists {} entries, more than the {} allowed", offer.entries_over_limit,
                                   max_offer_entries);
    co_return co_await refuse(control_out, std::move(text));
  }
  ManifestOutline outline;
  {
    OfferPaths paths;
    auto walked = walk_manifest(offer.manifest(), paths);
    if (!walked) co_return fail(std::move(walked.error()).context("decoding frame"));
    outline = std::move(*walked);
    // Unsafe paths, and two entries on one local file, which would overwrite each other.
    if (auto valid = check_offer_paths(paths); !valid) {
      std::string text = valid.error().message();
      co_return co_await refuse(control_out, std::move(text));
    }
  }
  // The offer decision weighs the stated total, so it must be the files' own.
  if (!outline.size_sum_fits || outline.size_sum != outline.total_bytes) {
    co_return co_await refuse(control_out, "manifest total does not match its files");
  }
  // The id names the resume record that the transfer continues from: it must be the one its
  // manifest gives, or another offer could take over that record and its local names.
  if (derive_transfer_id(sender, inner->self, offer.manifest()) != offer.id) {
    co_return co_await refuse(control_out, "transfer id does not match its offer");
  }

  OfferSummary summary;
  summary.root_name = outline.root_name;
  summary.text = std::move(offer.text);
  summary.peer = sender;
  summary.id = offer.id;
  summary.total_bytes = outline.total_bytes;
  summary.total_files = static_cast<std::uint32_t>(outline.files);

  if (offer.version == 2) {
    ControlReply pending = ControlReply::Pending{};
    if (auto w = co_await reply(control_out, std::move(pending)); !w) co_return fail(std::move(w.error()));
  }

  auto decided = inner->authorizer->authorize(sender, summary);
  auto race = conn.closed() || std::move(decided);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return ok();  // the sender left while we were deciding
  Decision decision = std::move(std::get<1>(outcome));
  slot.release();

  Event::IncomingOffer offered;
  offered.id = id_str(offer.id);
  offered.peer = peer_str(sender);
  offered.root_name = summary.root_name;
  offered.total_bytes = summary.total_bytes;
  offered.total_files = summary.total_files;

  if (auto* reject = std::get_if<Decision::Reject>(&decision)) {
    offered.accepted = false;
    offered.reject_reason = reject->reason;
    Event ev = offered;
    (void)co_await emit(events, std::move(ev));
    ControlReply refusal = ControlReply::Reject{reject->reason};
    co_return co_await reply(control_out, std::move(refusal));
  }
  const fs::path dest = std::get<Decision::Accept>(decision).dest_dir;

  auto decoded = decode<Manifest>(offer.manifest());
  std::vector<std::uint8_t>().swap(offer.body);
  if (!decoded) co_return fail(std::move(decoded.error()).context("decoding frame"));
  Manifest manifest = std::move(*decoded);

  auto [state, created] = inner->get_or_create_state(offer.id, Direction::receive, sender, summary.root_name, dest);
  // From here this session carries the transfer; an older one that ends now leaves it alone.
  const std::uint64_t hold = state->take_receive_hold();
  state->total_bytes.store(manifest.total_bytes, std::memory_order_relaxed);
  state->total_files.store(summary.total_files, std::memory_order_relaxed);
  state->set_dest_dir(dest);

  auto prepared = co_await prepare_plan(inner->runtime, dest, offer.id, std::move(manifest));
  if (!prepared) {
    // The sender would only retry into the same failure, and the transfer would never end: both
    // learn why now.
    base::log::warn(kTarget, "preparing {}: {}", dest.string(), prepared.error().chain());
    std::string text = fmt::format("receiver cannot store the files: {}", prepared.error().root_cause());
    auto refused = co_await refuse(control_out, std::move(text));
    if (state->set_status_if_held(hold, TransferStatus::Failed{prepared.error().message()})) {
      Event ev = Event::TransferFailed{state->snapshot()};
      (void)co_await emit(events, std::move(ev));
    }
    co_return refused;
  }
  std::shared_ptr<Plan> plan = std::move(*prepared);
  std::vector<ResumeEntry> resume = co_await compute_resume(*plan);

  std::uint64_t bytes = 0;
  std::uint32_t complete = 0;
  for (const auto& e : resume) {
    if (e.complete) {
      bytes += plan->manifest.files[e.index].size;
      ++complete;
    } else {
      bytes += e.offset;
    }
  }
  state->bytes_done.store(bytes, std::memory_order_relaxed);
  state->files_done.store(complete, std::memory_order_relaxed);

  (void)state->set_status_if_held(hold, TransferStatus::Active{});
  ControlReply acceptance = ControlReply::Accept{std::move(resume)};
  if (auto w = co_await reply(control_out, std::move(acceptance)); !w) {
    await_sender(inner, ex, state, hold, w.error().message(), plan->sidecar_path);
    co_return fail(std::move(w.error()));
  }
  offered.accepted = true;
  {
    Event ev = offered;
    (void)co_await emit(events, std::move(ev));
  }

  if (created) spawn_progress_ticker(ex, state, events, inner->timings.progress_period);
  spawn_path_watcher(ex, state, conn, inner->timings.path_period, session_over);

  auto [control_tx, control_rx] = base::make_oneshot<ControlOutcome>();
  asio::co_spawn(base::fresh_strand(ex),
                 control_task(control_in, std::make_shared<base::OneShotSender<ControlOutcome>>(std::move(control_tx))),
                 asio::detached);

  auto files = std::make_shared<FileTasks>(ex);
  auto [failed_tx, failed_rx] = base::make_oneshot<Error>();
  base::TaskGroup<void> acceptor(ex);
  acceptor.spawn(accept_streams(conn, files, plan, state,
                                std::make_shared<base::OneShotSender<Error>>(std::move(failed_tx))));

  std::optional<std::string> session_error;
  auto cancel = state->cancel;
  auto waited = cancel.cancelled() || control_rx.receive() || failed_rx.receive();
  auto what = co_await std::move(waited);
  acceptor.abort_all();
  co_await acceptor.shutdown();

  if (what.index() == 0) {
    conn.close(close_cancelled.code, close_cancelled.text);
    if (state->set_status_if_held(hold, TransferStatus::Cancelled{})) {
      Event ev = Event::TransferFailed{state->snapshot()};
      (void)co_await emit(events, std::move(ev));
    }
  } else if (what.index() == 2) {
    auto& failure = std::get<2>(what);
    session_error = fmt::format("connection closed: {}", failure ? failure->message() : "unknown");
  } else {
    auto& got = std::get<1>(what);
    if (!got || !got->msg) {
      session_error = fmt::format("control task: {}", got ? got->crash : "ended without a message");
    } else if (!*got->msg) {
      // A connection that ended is the cause, and is said as such, whichever of the control
      // stream and the stream acceptor noticed it first.
      if (const auto ended = conn.close_reason())
        session_error = fmt::format("connection closed: connection lost: {}", ended->to_string());
      else
        session_error = fmt::format("control stream: {}", got->msg->error().message());
    } else if (std::holds_alternative<ControlMsg::Offer>(**got->msg)) {
      session_error = "protocol error on control stream";
    } else {
      // Done: every file task finishes (the sender has had all its acknowledgements).
      for (;;) {
        std::optional<Result<void>> r;
        try {
          auto next = co_await files->next();
          if (!next) break;
          r = std::move(*next);
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
          continue;
        } catch (const std::exception&) {
          continue;
        }
        if (!*r) base::log::warn(kTarget, "file stream failed: {}", r->error().chain());
      }
      // Every verified file synced and recorded first: what the answer calls complete is durable.
      if (auto flushed = co_await plan->flush(); !flushed) {
        base::log::warn(kTarget, "resume record: {}", flushed.error().chain());
      }
      auto incomplete = plan->incomplete();
      const bool all = incomplete.empty();
      const auto missing = incomplete.size();
      ControlReply done_ack = ControlReply::DoneAck{all, std::move(incomplete)};
      if (auto w = co_await reply(control_out, std::move(done_ack)); !w) {
        await_sender(inner, ex, state, hold, w.error().message(), plan->sidecar_path);
        co_return fail(std::move(w.error()));
      }
      if (all) {
        auto work = [path = plan->sidecar_path] { remove_record(path); };
        co_await inner->runtime.spawn_blocking(std::move(work));
        if (state->set_status_if_held(hold, TransferStatus::Completed{})) {
          Event ev = Event::TransferCompleted{state->snapshot()};
          (void)co_await emit(events, std::move(ev));
        }
      } else {
        session_error = fmt::format("sender finished but {} files are incomplete", missing);
      }
    }
  }

  files->abort_all();
  if (session_error) await_sender(inner, ex, state, hold, *session_error, plan->sidecar_path);
  co_return ok();
}

}  // namespace

asio::awaitable<Result<void>> ZolvaProtocol::accept(net::Connection conn) { return handle(std::move(conn)); }

asio::awaitable<Result<void>> ZolvaProtocol::handle(net::Connection conn) {
  auto inner = inner_;
  base::CancellationToken session_over;
  auto control = co_await conn.accept_bi();
  if (!control) co_return fail(std::move(control.error()).context("accepting control stream"));
  // The receiving half goes to the control task, which may outlive the session.
  auto control_in = std::make_shared<net::RecvStream>(std::move(control->recv));
  Result<void> result = ok();
  // Exceptions from the session become an error result so that the closing steps below still run.
  // Only an abort passes through.
  try {
    result = co_await session(inner, conn, control->send, control_in, session_over);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    result = fail("receiving session: {}", e.what());
  } catch (const std::exception& e) {
    result = fail("receiving session: {}", e.what());
  }
  session_over.cancel();
  // Dropping the control stream or the connection would discard a last reply still in flight:
  // end the stream after it, and let the sender close the connection once it has read it.
  (void)co_await control->send.finish();
  // The wait ends when the sender closes the connection or when close_grace has passed, so a
  // silent peer cannot hold the connection open for longer.
  auto grace = conn.closed() || base::sleep(inner->timings.close_grace);
  (void)co_await std::move(grace);
  co_return result;
}

}  // namespace zolva::core::transfer
