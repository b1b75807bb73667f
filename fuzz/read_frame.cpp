// Frame reader over an in-memory stream that hands out bytes in uneven pieces. The outcome must
// be exactly what the frame rules give for the input: the length, the limit, the stream's end
// and the body's own decoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zolva/core/protocol.hpp"

namespace {

namespace asio = boost::asio;
using namespace zolva::core;
using zolva::base::Result;

void check(bool ok) {
  if (!ok) std::abort();
}

// Returns the input in pieces of 1, 3, 64 and 5000 bytes in turn, then its end.
class PieceReader : public zolva::base::ByteReader {
 public:
  explicit PieceReader(std::span<const std::uint8_t> data) : data_(data) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    static constexpr std::array<std::size_t, 4> pieces{1, 3, 64, 5000};
    std::size_t n = std::min({buf.size(), data_.size() - pos_, pieces[turn_++ % pieces.size()]});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

template <class T>
void check_type(std::span<const std::uint8_t> data) {
  PieceReader reader(data);
  asio::io_context ctx;
  std::optional<Result<T>> got;
  asio::co_spawn(ctx, read_frame<T>(reader), [&](std::exception_ptr e, Result<T> r) {
    check(!e);
    got.emplace(std::move(r));
  });
  ctx.run();
  check(got.has_value());
  const Result<T>& r = *got;

  if (data.size() < 4) {
    check(!r && r.error().message() == "reading frame length");
    return;
  }
  const std::uint32_t n = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                          (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  if (n > max_frame_len) {
    check(!r && r.error().message() == fmt::format("frame of {} bytes exceeds limit", n));
    return;
  }
  if (data.size() - 4 < n) {
    check(!r && r.error().message() == "reading frame body");
    return;
  }
  auto direct = decode<T>(data.subspan(4, n));
  if (!direct) {
    check(!r && r.error().message() == "decoding frame");
    return;
  }
  check(r.has_value() && *r == *direct);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_type<ControlMsg>(input);
  check_type<ControlReply>(input);
  check_type<FileHeader>(input);
  check_type<FileAck>(input);
  return 0;
}
