// The small byte-stream interface that framing and file transfer code is written against.
// QUIC streams implement it, and so does the in-memory pipe used in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"

namespace zolva::base {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data`, waiting while the other side has no room (back-pressure).
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buf` when the stream has more, or returns 0 at its end.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
};

// Fills `buf` completely; the stream ending first is the error "unexpected end of stream".
boost::asio::awaitable<Result<void>> read_exact(ByteReader& r, std::span<std::uint8_t> buf);

}  // namespace zolva::base
