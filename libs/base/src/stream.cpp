/*
 * Loops over short reads until the buffer is full: 10 bytes may arrive as 4, then 6. An empty
 * buffer succeeds without reading.
 */
#include "zolva/base/stream.hpp"

namespace zolva::base {

boost::asio::awaitable<Result<void>> read_exact(ByteReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read_some(buf.subspan(got));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail("unexpected end of stream");
    got += *n;
  }
  co_return ok();
}

}  // namespace zolva::base
