// Reception of one file stream: the file is written in place at its local path, its kept prefix
// re-hashed, the rest received and hashed as it arrives, and the digest compared before the
// file is recorded and acknowledged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "zolva/base/log.hpp"
#include "zolva/blake3/blake3.hpp"
#include "zolva/core/transfer/recv.hpp"
#include "prefetch.hpp"

namespace zolva::core::transfer {

namespace fs = std::filesystem;
using base::fail;
using base::fail_errno;
using base::ok;
using base::Result;

namespace {

constexpr std::string_view kTarget = "zolva_core::transfer::recv";
// Holds a small file whole with its header and digest.
constexpr std::size_t recv_prefetch_size = 16384;
// A large file's bytes are handed to the disk as they come, in pieces of this size, so the sync
// before its record is written finds little left to do, and the page cache holds little of it.
constexpr std::uint64_t write_back_step = 8u << 20;

// Starts writing [from, from + len) out without waiting for it (len 0: to the end).
void start_write_back(int fd, std::uint64_t from, std::uint64_t len) {
  (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Opened {
  Fd fd;
  std::uint64_t length = 0;
};

// The file itself, never through a link at its own name: a link planted in the destination must
// not carry a received file elsewhere. Its folders are made only when the open finds them
// missing, which spares a status query of every parent for every file.
Result<Opened> open_local(const fs::path& local) {
  auto open_file = [&] {
    int fd = -1;
    do {
      fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int raw = open_file();
  if (raw < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) return fail(base::Error::from_error_code(ec).context(fmt::format("creating {}", local.parent_path().string())));
    raw = open_file();
  }
  if (raw < 0) return fail(base::Error::from_errno(errno).context(fmt::format("opening {}", local.string())));
  Opened out{Fd(raw), 0};
  struct stat st {};
  if (::fstat(raw, &st) != 0) return fail(base::Error::from_errno(errno).context(fmt::format("opening {}", local.string())));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("opening {}", local.string()));
  out.length = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<void> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return ok();
}

// Feeds the first `len` bytes of the file to the hasher.
Result<void> hash_prefix(int fd, std::uint64_t len, blake3::Hasher& hasher, std::vector<std::uint8_t>& buf) {
  std::uint64_t at = 0;
  while (at < len) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - at, buf.size()));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail("local file shorter than expected");
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return ok();
}

void lower_bytes_done(TransferState& state, std::uint64_t by) {
  auto cur = state.bytes_done.load(std::memory_order_relaxed);
  while (!state.bytes_done.compare_exchange_weak(cur, cur > by ? cur - by : 0, std::memory_order_relaxed)) {
  }
}

// The acknowledgement is the last thing on the stream: ending the stream after it keeps it from
// being discarded when the stream is let go. Its length and body go out in one write.
boost::asio::awaitable<Result<void>> ack(StreamSink& out, std::uint32_t index, bool good) {
  const std::vector<std::uint8_t> bytes = frame(FileAck{index, good});
  auto written = co_await out.write(bytes);
  if (!written) co_return fail(std::move(written.error()).context("writing frame"));
  (void)co_await out.finish();
  co_return base::ok();
}

}  // namespace

boost::asio::awaitable<Result<void>> recv_file(StreamSink& out, base::ByteReader& stream,
                                               std::shared_ptr<Plan> plan,
                                               std::shared_ptr<TransferState> state) {
  // Header, bytes and digest of a small file come in one read.
  PrefetchReader in(stream, recv_prefetch_size);
  auto header = co_await read_frame<FileHeader>(in);
  if (!header) co_return fail(std::move(header.error()));
  const std::uint32_t index = header->index;
  if (header->id != state->id || index >= plan->manifest.files.size()) {
    (void)co_await ack(out, index, false);
    co_return fail("bad file header");
  }
  const FileEntry& entry = plan->manifest.files[index];
  const fs::path local = plan->local_path(entry.path);

  // Opened on the task's own thread like the writes that follow: a hand-off to the blocking pool
  // and back cost more than the open itself, and was paid by every file.
  auto opened = open_local(local);
  if (!opened) co_return fail(std::move(opened.error()));
  Fd fd = std::move(opened->fd);
  const std::uint64_t offset = header->offset;
  if (offset > opened->length || offset > entry.size) {
    (void)co_await ack(out, index, false);
    co_return fail("sender resumed beyond what we have");
  }
  if (offset < opened->length && ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
    co_return fail(base::Error::from_errno(errno).context(fmt::format("truncating {}", local.string())));
  }

  blake3::Hasher hasher;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(
      std::clamp<std::uint64_t>(std::max(entry.size, offset), 1, file_chunk_size)));
  if (offset > 0) {
    auto prefix_work = [&] { return hash_prefix(fd.get(), offset, hasher, buf); };
    auto prefix = co_await plan->runtime.spawn_blocking(std::move(prefix_work));
    if (!prefix) co_return fail(std::move(prefix.error()));
  }

  std::uint64_t at = offset;
  std::uint64_t written_back = offset;
  while (at < entry.size) {
    // Gather a whole chunk first: the hasher is much faster on large pieces.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - at, buf.size()));
    std::size_t got = 0;
    while (got < want) {
      auto n = co_await in.read_some(std::span<std::uint8_t>(buf.data() + got, want - got));
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail("stream ended early");
      got += *n;
    }
    const std::span<const std::uint8_t> chunk(buf.data(), got);
    if (auto w = pwrite_all(fd.get(), chunk, at); !w) {
      co_return fail(std::move(w.error()).context(fmt::format("writing {}", local.string())));
    }
    hasher.update(chunk);
    state->add_bytes(got);
    at += got;
    if (at - written_back >= write_back_step) {
      start_write_back(fd.get(), written_back, at - written_back);
      written_back = at;
    }
  }

  blake3::Digest theirs{};
  if (auto r = co_await base::read_exact(in, theirs); !r) co_return fail(std::move(r.error()));

  const bool good = hasher.finalize() == theirs;
  if (good) {
    if (entry.mtime) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(*entry.mtime);
      times[1].tv_nsec = 0;
      (void)::futimens(fd.get(), times);
    }
    if (at > written_back) start_write_back(fd.get(), written_back, 0);
    // Acknowledged as soon as it is verified; it is recorded with the next batch of syncs, which
    // the answer to Done waits for. Waiting here for each file's sync would cost every small file
    // a trip to the disk, since a sender has only a few files in flight.
    plan->record_verified(index, fd.release());
    state->files_done.fetch_add(1, std::memory_order_relaxed);
  } else {
    (void)::ftruncate(fd.get(), 0);
    fd.reset();
    lower_bytes_done(*state, entry.size);
    base::log::warn(kTarget, "hash mismatch for {}", entry.path);
  }

  if (auto a = co_await ack(out, index, good); !a) co_return fail(std::move(a.error()));
  co_return ok();
}

}  // namespace zolva::core::transfer
