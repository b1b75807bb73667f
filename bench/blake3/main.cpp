// Single-thread BLAKE3 throughput of every available path, next to b3sum --num-threads 1 on
// the same bytes in the same run (b3sum reads them from a temporary file already in the page
// cache). Usage: zolva_bench_blake3 [MiB]   (default 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "zolva/base/hex.hpp"
#include "zolva/blake3/blake3.hpp"
#include "zolva/blake3/detail/backend.hpp"

// Hashes one pseudo-random buffer with each available BLAKE3 backend and has b3sum hash a file
// with the same bytes, keeping the best time of each. b3sum runs once untimed first, and its
// digest becomes the reference for the later hashes. The rounds then switch backends through a
// process-wide setting, which is put back to the detected one before the report. The exit status
// tells whether the digests agreed, not which side was faster.
extern char** environ;

namespace {

namespace b3 = zolva::blake3;
using Clock = std::chrono::steady_clock;
constexpr int runs = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ProgramRun {
  double seconds;
  std::string output;
};

// Runs b3sum on `path` and returns its wall time and its standard output.
std::optional<ProgramRun> run_b3sum(const std::string& path) {
  // Only stdout goes into the pipe; what b3sum prints on stderr still reaches the terminal.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // The argument array needs writable char pointers, so the words live in strings. "--no-names"
  // leaves just the hex digest in the output, which can then be compared directly with to_hex.
  std::string program = "b3sum", threads = "--num-threads", one = "1", no_names = "--no-names";
  std::string file = path;
  char* argv[] = {program.data(), threads.data(), one.data(), no_names.data(), file.data(),
                  nullptr};
  // The time covers process start, file reading and exit as well as hashing, so small sizes weigh
  // against b3sum.
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the read loop below would not see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[256];
  // Reads to the end before waiting, because a child blocked on a full pipe would not exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return ProgramRun{elapsed, output};
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // close comes first so that the descriptor is released even after a short write, and because
  // some write errors only show up there.
  return close(fd) == 0 && done == data.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and ends in the usage message.
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) {
    fmt::print(stderr, "usage: {} [MiB]\n", argv[0]);
    return 2;
  }
  // A shift by 20 turns MiB into bytes: 1024 becomes 1073741824.
  const std::size_t size = mib << 20;

  std::vector<std::uint8_t> data(size);
  // The shift-and-xor steps map zero to zero, so the start must not be zero. Being fixed, it gives
  // the same bytes on each run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    data[i] = static_cast<std::uint8_t>(state);
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                     "/zolva-bench-blake3-XXXXXX";
  // mkstemp replaces the X's in `path` itself, so from here on `path` names the real file. It is
  // closed again at once, as write_file opens it by name.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    fmt::print(stderr, "cannot create a temporary file in {}\n", path);
    return 1;
  }
  close(fd);
  if (!write_file(path, data)) {
    fmt::print(stderr, "cannot write the temporary file {}\n", path);
    unlink(path.c_str());
    return 1;
  }

  fmt::print("BLAKE3, one thread, {} MiB in memory, best of {} runs\n", mib, runs);
  fmt::print("processor paths: sse4.1 {}, avx2 {}, avx512 {}; chosen by default: {}\n",
             b3::detail::backend_available(b3::detail::Backend::sse41) ? "yes" : "no",
             b3::detail::backend_available(b3::detail::Backend::avx2) ? "yes" : "no",
             b3::detail::backend_available(b3::detail::Backend::avx512) ? "yes" : "no",
             b3::detail::backend_name(b3::detail::detected_backend()));

  // Rounds alternate between every path and b3sum, so that a busy moment of the machine
  // weighs on both sides of the ratio alike. b3sum's first run only brings the file into the
  // page cache.
  std::optional<ProgramRun> warm = run_b3sum(path);
  if (!warm) {
    unlink(path.c_str());
    fmt::print(stderr, "b3sum could not be run\n");
    return 1;
  }
  // One slot per backend, in the order of all_backends. 1e30 stands for "not measured", and the
  // report tests for values above 1e29.
  std::vector<double> best(std::size(b3::detail::all_backends), 1e30);
  double best_b3sum = 1e30;
  bool same_digest = true;
  for (int run = 0; run < runs; ++run) {
    for (std::size_t i = 0; i < best.size(); ++i) {
      // A backend this processor lacks is refused, so its slot keeps the 1e30.
      if (!b3::detail::set_backend(b3::detail::all_backends[i])) continue;
      const auto start = Clock::now();
      const b3::Digest digest = b3::hash(data);
      // The clock is read before the digest is turned into hex, so the comparison below is not
      // part of the time.
      best[i] = std::min(best[i], seconds_since(start));
      same_digest = same_digest && zolva::base::to_hex(digest) == warm->output;
    }
    const std::optional<ProgramRun> timed = run_b3sum(path);
    if (!timed) {
      unlink(path.c_str());
      fmt::print(stderr, "b3sum could not be run\n");
      return 1;
    }
    best_b3sum = std::min(best_b3sum, timed->seconds);
    same_digest = same_digest && timed->output == warm->output;
  }
  // From mkstemp on, each way out of main has to remove the file, which is why the error returns
  // above do so too.
  unlink(path.c_str());
  (void)b3::detail::set_backend(b3::detail::detected_backend());

  // Uses MB of 10^6 bytes, not MiB: 1024 MiB in 0.5 s is 1073.74 / 0.5, about 2147 MB/s.
  const auto mbps = [&](double secs) { return static_cast<double>(size) / 1e6 / secs; };
  double best_ours = 0;
  for (std::size_t i = 0; i < best.size(); ++i) {
    const std::string_view name = b3::detail::backend_name(b3::detail::all_backends[i]);
    if (best[i] > 1e29) {
      fmt::print("  {:<10} not available on this processor\n", name);
      continue;
    }
    best_ours = std::max(best_ours, mbps(best[i]));
    fmt::print("  {:<10} {:8.0f} MB/s\n", name, mbps(best[i]));
  }
  fmt::print("  {:<10} {:8.0f} MB/s   (b3sum --num-threads 1, file in page cache)\n", "b3sum",
             mbps(best_b3sum));
  // Above 1 means that the fastest backend here beat b3sum.
  fmt::print("best path / b3sum: {:.2f}\n", best_ours / mbps(best_b3sum));
  fmt::print("digests {}\n", same_digest ? "agree with b3sum" : "DIFFER FROM b3sum");
  return same_digest ? 0 : 1;
}
