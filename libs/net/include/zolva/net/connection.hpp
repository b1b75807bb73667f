// A QUIC connection to one peer, authenticated by its key, and its bidirectional streams.
//
// Handles are cheap to copy and usable from any thread; the state behind them lives on the
// endpoint's strand. Dropping the last handle of a connection (the Connection copies and its
// streams) closes it with code 0. Stream buffers are bounded: a writer waits while the
// connection's send window is full, and a reader that stops reading stops the peer through flow
// control, so neither side buffers more than the configured windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/base/stream.hpp"
#include "zolva/net/addr.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net {

namespace detail {
class ConnCore;
class StreamCore;
struct ConnHandle;
}  // namespace detail

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    application,      // closed with an application code and reason (by either side)
    timed_out,        // nothing heard from the peer within the idle time-out
    transport,        // a QUIC or TLS error (by either side)
    reset,            // the peer no longer knows the connection (stateless reset)
    endpoint_closed,  // this endpoint was closed
  };
  Kind kind = Kind::endpoint_closed;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;

  std::string to_string() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// A route to the peer: a direct address, or a relay server's URL. `selected` marks the one
// packets go on now (while no direct address is confirmed they go through the relay as well).
struct PathInfo {
  TransportAddr remote;
  bool selected = false;
  std::uint64_t bytes_sent = 0;      // QUIC packet bytes sent on this route
  std::uint64_t bytes_received = 0;  // and received on it (only packets that decrypted)
};

struct ConnectionStats {
  std::uint64_t send_buffered = 0;  // written by the application, not yet acknowledged
  std::uint64_t recv_buffered = 0;  // received, not yet read by the application
  std::chrono::nanoseconds smoothed_rtt{0};
  std::size_t max_udp_payload = 0;  // current path MTU as QUIC sees it
};

class SendStream final : public base::ByteWriter {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream() override;

  std::int64_t id() const;
  // Waits while the connection's send window is full.
  boost::asio::awaitable<base::Result<void>> write(std::span<const std::uint8_t> data) override;
  // Ends the stream after what was written.
  boost::asio::awaitable<base::Result<void>> finish();
  // Abandons the stream; the peer's reader sees a reset with `code`.
  void reset(std::uint64_t code);

 private:
  friend class detail::ConnCore;
  SendStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::ConnHandle> c);
  std::shared_ptr<detail::StreamCore> stream_;
  std::shared_ptr<detail::ConnHandle> conn_;
};

class RecvStream final : public base::ByteReader {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream() override;

  std::int64_t id() const;
  // At least one byte, or 0 at the end of the stream.
  boost::asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // Fills `buf`; the stream ending first is an error.
  boost::asio::awaitable<base::Result<void>> read_exact(std::span<std::uint8_t> buf);
  // Tells the peer to stop sending; unread data is dropped.
  void stop(std::uint64_t code);

 private:
  friend class detail::ConnCore;
  RecvStream(std::shared_ptr<detail::StreamCore> s, std::shared_ptr<detail::ConnHandle> c);
  std::shared_ptr<detail::StreamCore> stream_;
  std::shared_ptr<detail::ConnHandle> conn_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  const PublicKey& remote_key() const;
  const std::string& alpn() const;
  // A number that names the connection in log lines.
  std::uint64_t stable_id() const;

  // Waits while the peer's stream limit is reached.
  boost::asio::awaitable<base::Result<BiStream>> open_bi();
  // The next stream the peer opened (it appears once the peer has sent on it).
  boost::asio::awaitable<base::Result<BiStream>> accept_bi();

  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with why.
  boost::asio::awaitable<CloseReason> closed();
  std::optional<CloseReason> close_reason() const;

  // Every path to the peer, with the one in use marked.
  std::vector<PathInfo> paths() const;
  // How many times the path in use has changed so far; `path_changed(n)` completes once that
  // count is no longer `n`, or when the connection has ended.
  std::uint64_t path_changes() const;
  boost::asio::awaitable<void> path_changed(std::uint64_t seen);
  ConnectionStats stats() const;

 private:
  friend class detail::ConnCore;
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

}  // namespace zolva::net
