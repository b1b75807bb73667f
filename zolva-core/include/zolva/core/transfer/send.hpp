// The sending side of a transfer: run_send carries one outgoing transfer from its first
// connection attempt to its end (connect, offer, wait for the answer, send what the receiver
// lacks with several workers, Done), retrying after back-offs.
//
//   co_spawn(ex, run_send(SendContext{...}), detached);
//
// Every failure is classified once, where it happens, as retried, fatal or cancelled
// (SessionErr); the transfer's failure reason is the error's outermost message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/async.hpp"
#include "zolva/base/error.hpp"
#include "zolva/base/stream.hpp"
#include "zolva/core/config.hpp"
#include "zolva/core/events.hpp"
#include "zolva/core/manifest.hpp"
#include "zolva/core/protocol.hpp"
#include "zolva/core/transfer/state.hpp"
#include "zolva/net/connection.hpp"
#include "zolva/net/endpoint.hpp"

namespace zolva::core::transfer {

// Bytes are read from and written to files in pieces of this size.
inline constexpr std::size_t file_chunk_size = 262144;

// How one sending session ended badly.
struct SessionErr {
  enum class Kind { retry, fatal, cancelled };
  Kind kind = Kind::retry;
  base::Error error;  // unused for cancelled

  static SessionErr retry(base::Error e) { return {Kind::retry, std::move(e)}; }
  static SessionErr fatal(base::Error e) { return {Kind::fatal, std::move(e)}; }
  static SessionErr cancelled() { return {Kind::cancelled, base::Error("cancelled")}; }

  // The outermost message: what a status reason shows.
  const std::string& text() const { return error.message(); }
};

template <class T>
using SessionResult = std::expected<T, SessionErr>;

// The sending half of a stream, which can also be ended. Wraps a QUIC send stream in the node
// and an in-memory pipe in tests.
class StreamSink : public base::ByteWriter {
 public:
  virtual boost::asio::awaitable<base::Result<void>> finish() = 0;
};

class NetStreamSink final : public StreamSink {
 public:
  explicit NetStreamSink(net::SendStream& s) : stream_(s) {}
  boost::asio::awaitable<base::Result<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<base::Result<void>> finish() override;

 private:
  net::SendStream& stream_;
};

// Everything one outgoing transfer runs with.
struct SendContext {
  base::Runtime* runtime = nullptr;
  net::Endpoint endpoint;
  net::EndpointAddr target;
  std::shared_ptr<TransferState> state;
  base::Sender<Event> events;
  std::shared_ptr<const SourceManifest> manifest;
  std::size_t send_workers = 4;
  TransferTimings timings;
};

// Runs until the transfer is completed, failed or cancelled.
boost::asio::awaitable<void> run_send(SendContext ctx);

// One attempt over one connection.
boost::asio::awaitable<SessionResult<void>> run_session(const SendContext& ctx, net::Connection conn);

// Sends one file on a new stream of `conn`; the receiver's ok flag.
boost::asio::awaitable<SessionResult<bool>> send_file(base::Runtime& rt, net::Connection& conn,
                                                      std::shared_ptr<TransferState> state,
                                                      std::filesystem::path source, TransferId id,
                                                      std::uint32_t index, std::uint64_t offset,
                                                      std::uint64_t size);

// The same on an already opened stream: header, the bytes from `offset`, the digest of the whole
// file, the end of the stream, then the receiver's FileAck.
boost::asio::awaitable<SessionResult<bool>> send_file_on(base::Runtime& rt, StreamSink& out,
                                                         base::ByteReader& in, TransferState& state,
                                                         const std::filesystem::path& source,
                                                         TransferId id, std::uint32_t index,
                                                         std::uint64_t offset, std::uint64_t size);

// The back-off after the n-th interruption.
base::Duration backoff_delay(std::uint32_t n, const TransferTimings& timings);

// Waits for the first of the back-off timer, the state's wake-up signal and its cancellation.
boost::asio::awaitable<void> sleep_backoff(TransferState& state, std::uint32_t n,
                                           const TransferTimings& timings);

}  // namespace zolva::core::transfer
