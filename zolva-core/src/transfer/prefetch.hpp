// A reader in front of a file stream that takes whatever has arrived in one read of the stream
// and hands it out from there. A small file's header, bytes and digest, or an acknowledgement's
// length and body, then cost one read of the stream instead of one each: every read of a QUIC
// stream is a trip to the connection's strand and back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/base/stream.hpp"

namespace zolva::core::transfer {

class PrefetchReader final : public base::ByteReader {
 public:
  PrefetchReader(base::ByteReader& in, std::size_t capacity) : in_(in), buf_(std::max<std::size_t>(capacity, 1)) {}

  boost::asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (out.empty()) co_return std::size_t{0};
    if (head_ == tail_) {
      // Large reads go straight into the caller's buffer.
      if (out.size() >= buf_.size()) co_return co_await in_.read_some(out);
      auto n = co_await in_.read_some(std::span<std::uint8_t>(buf_));
      if (!n || *n == 0) co_return n;
      head_ = 0;
      tail_ = *n;
    }
    const std::size_t k = std::min(out.size(), tail_ - head_);
    std::memcpy(out.data(), buf_.data() + head_, k);
    head_ += k;
    co_return k;
  }

 private:
  base::ByteReader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace zolva::core::transfer
