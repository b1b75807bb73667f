/*
 * Carries bytes between two ends through two bounded rings, each shared by the end that writes it
 * and the end that reads it. Writers and readers copy under the ring's mutex, wake the other side,
 * and wait with the mutex released until there is room or data. Ending, aborting or dropping an
 * end sets flags in the ring and wakes whoever may be waiting, who then sees the flag on the next
 * pass.
 */
#include "support/memory_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "zolva/base/async.hpp"

namespace zolva::test {

using base::fail;
using base::Result;

namespace detail {

// One direction: a ring buffer of at most `capacity` bytes. The reader waits on `readable`, the
// writer on `writable`; a stored notification with nobody waiting is never lost, and every wait
// re-checks the state, so a spare wake-up costs one loop.
struct PipeDirection {
  // At least one byte, since positions are taken modulo the size and a ring without room would
  // block writers forever.
  explicit PipeDirection(std::size_t cap) : ring(std::max<std::size_t>(cap, 1)) {}

  // Fails when the direction can carry nothing more in the given role.
  std::optional<base::Error> broken(bool writing) const {
    // The caller holds `mu`. `finished` does not fail a reader, who may still drain what is
    // buffered.
    if (reset) return base::Error("stream reset");
    if (writing && reader_gone) return base::Error("stream stopped by peer");
    if (writing && finished) return base::Error("write after end of stream");
    return std::nullopt;
  }

  // Locks `mu` itself, so it must not be called with that mutex held.
  void abort() {
    std::lock_guard lock(mu);
    reset = true;
    count = 0;
    readable.notify_one();
    writable.notify_one();
  }

  std::mutex mu;
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;   // first unread byte
  std::size_t count = 0;  // unread bytes
  bool finished = false;
  bool reset = false;
  bool reader_gone = false;
  std::uint64_t total_read = 0;
  base::Notify readable;
  base::Notify writable;
};

}  // namespace detail

PipeEnd::PipeEnd(std::shared_ptr<detail::PipeDirection> out, std::shared_ptr<detail::PipeDirection> in)
    : out_(std::move(out)), in_(std::move(in)) {}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    release();
    out_ = std::move(other.out_);
    in_ = std::move(other.in_);
  }
  return *this;
}

PipeEnd::~PipeEnd() { release(); }

// Does nothing for a moved-from end, whose pointers are null.
void PipeEnd::release() {
  if (out_) {
    bool abandon = false;
    {
      std::lock_guard lock(out_->mu);
      // Only read here; abort() follows after the scope because it takes the same mutex.
      abandon = !out_->finished;
    }
    if (abandon) out_->abort();
  }
  if (in_) {
    std::lock_guard lock(in_->mu);
    in_->reader_gone = true;
    in_->count = 0;
    in_->writable.notify_one();
  }
  out_.reset();
  in_.reset();
}

boost::asio::awaitable<Result<void>> PipeEnd::write(std::span<const std::uint8_t> data) {
  auto& d = *out_;
  std::size_t done = 0;
  while (true) {
    {
      std::lock_guard lock(d.mu);
      if (auto err = d.broken(true)) co_return fail(std::move(*err));
      const std::size_t cap = d.ring.size();
      std::size_t n = std::min(cap - d.count, data.size() - done);
      std::size_t tail = (d.head + d.count) % cap;
      for (std::size_t left = n; left > 0;) {
        // Copies up to the end of the ring, then wraps: with cap 8 and tail 7, four bytes go as 1
        // and then 3.
        std::size_t run = std::min(left, cap - tail);
        std::memcpy(d.ring.data() + tail, data.data() + done, run);
        tail = (tail + run) % cap;
        done += run;
        left -= run;
      }
      d.count += n;
      if (n > 0) d.readable.notify_one();
      // Empty data ends here on the first pass, without waiting.
      if (done == data.size()) co_return base::ok();
    }
    co_await d.writable.notified();
  }
}

boost::asio::awaitable<Result<std::size_t>> PipeEnd::read_some(std::span<std::uint8_t> buf) {
  auto& d = *in_;
  // Returns before any state check, so 0 means end of stream only for a non-empty buffer.
  if (buf.empty()) co_return std::size_t{0};
  while (true) {
    {
      std::lock_guard lock(d.mu);
      if (auto err = d.broken(false)) co_return fail(std::move(*err));
      if (d.count > 0) {
        const std::size_t cap = d.ring.size();
        const std::size_t n = std::min(d.count, buf.size());
        for (std::size_t got = 0; got < n;) {
          std::size_t run = std::min(n - got, cap - d.head);
          std::memcpy(buf.data() + got, d.ring.data() + d.head, run);
          d.head = (d.head + run) % cap;
          got += run;
        }
        d.count -= n;
        d.total_read += n;
        d.writable.notify_one();
        co_return n;
      }
      // Checked after the buffered bytes, so none are lost when the writer finishes.
      if (d.finished) co_return std::size_t{0};
    }
    co_await d.readable.notified();
  }
}

void PipeEnd::finish() {
  std::lock_guard lock(out_->mu);
  out_->finished = true;
  out_->readable.notify_one();
}

void PipeEnd::reset() {
  out_->abort();
  in_->abort();
}

std::size_t PipeEnd::unread() const {
  std::lock_guard lock(in_->mu);
  return in_->count;
}

std::uint64_t PipeEnd::total_read() const {
  std::lock_guard lock(in_->mu);
  return in_->total_read;
}

std::pair<PipeEnd, PipeEnd> make_memory_pipe(std::size_t capacity) {
  // Each ring is one end's `out_` and the other's `in_`.
  auto a_to_b = std::make_shared<detail::PipeDirection>(capacity);
  auto b_to_a = std::make_shared<detail::PipeDirection>(capacity);
  return {PipeEnd(a_to_b, b_to_a), PipeEnd(b_to_a, a_to_b)};
}

}  // namespace zolva::test
