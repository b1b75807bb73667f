// An in-memory duplex byte stream for tests: two ends, each a ByteWriter towards the other and a
// ByteReader from it, with a bounded buffer per direction so that writers feel back-pressure.
//
//   auto [a, b] = make_memory_pipe(4096);
//   co_await write_frame(a, msg);     // waits while 4096 bytes are unread
//   auto got = co_await read_frame<ControlMsg>(b);
//
// Controls: finish() ends one end's outgoing direction (the other end reads what is buffered,
// then 0); reset() aborts both directions: buffered bytes are dropped and every pending or later
// read and write on either end fails with "stream reset". Destroying an end that has not
// finished resets its outgoing direction and makes the other end's writes fail, as a dropped
// stream would. Both ends may be used from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/base/stream.hpp"

namespace zolva::test {

namespace detail {
struct PipeDirection;
}

class PipeEnd : public base::ByteWriter, public base::ByteReader {
 public:
  PipeEnd(std::shared_ptr<detail::PipeDirection> out, std::shared_ptr<detail::PipeDirection> in);
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&&) noexcept;
  ~PipeEnd() override;

  boost::asio::awaitable<base::Result<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;

  // End of stream for what this end writes.
  void finish();
  // Aborts both directions of the pipe.
  void reset();

  // Bytes the other end has written that this end has not read yet.
  std::size_t unread() const;
  // Every byte this end has read so far.
  std::uint64_t total_read() const;

 private:
  void release();

  std::shared_ptr<detail::PipeDirection> out_;
  std::shared_ptr<detail::PipeDirection> in_;
};

// Two connected ends; each direction buffers at most `capacity` bytes (at least 1).
std::pair<PipeEnd, PipeEnd> make_memory_pipe(std::size_t capacity = 64 * 1024);

}  // namespace zolva::test
