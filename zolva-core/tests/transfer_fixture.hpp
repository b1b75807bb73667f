// Helpers for the transfer tests: scratch folders, files with known contents, a run time to
// drive coroutines from the test thread, and a stream sink over the in-memory pipe.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/memory_pipe.hpp"
#include "zolva/base/async.hpp"
#include "zolva/base/log.hpp"
#include "zolva/blake3/blake3.hpp"
#include "zolva/core/transfer/send.hpp"

namespace zolva::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("zolva-xfer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Bytes that differ with the seed and the position, so a misplaced chunk shows.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// An offer of one file of the given size.
inline core::Manifest one_file(std::string path, std::uint64_t size) {
  core::Manifest m;
  m.root_name = path;
  m.files = {{std::move(path), size, std::nullopt}};
  m.total_bytes = size;
  return m;
}

inline void write_file(const fs::path& p, std::span<const std::uint8_t> data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void write_file(const fs::path& p, std::string_view text) {
  write_file(p, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const fs::path& p) {
  auto b = read_file(p);
  return std::string(b.begin(), b.end());
}

inline std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

inline blake3::Digest digest_of(std::span<const std::uint8_t> data) { return blake3::hash(data); }

// The transfer code's stream sink over one end of the in-memory pipe.
class PipeSink final : public core::transfer::StreamSink {
 public:
  explicit PipeSink(PipeEnd& end) : end_(end) {}
  asio::awaitable<base::Result<void>> write(std::span<const std::uint8_t> data) override {
    return end_.write(data);
  }
  asio::awaitable<base::Result<void>> finish() override {
    end_.finish();
    co_return base::ok();
  }

 private:
  PipeEnd& end_;
};

// A run time for one test; tasks are run to completion from the test's thread.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    if (const char* f = std::getenv("ZOLVA_LOG"))
      if (auto filter = base::log::Filter::parse(f)) base::log::set_filter(*filter);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return base::block_on(rt, std::move(task));
  }

  base::Runtime rt{4, 2};
};

}  // namespace zolva::test
