// Every path of the hasher against b3sum, the reference program, on files it reads itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernels.hpp"
#include "zolva/base/hex.hpp"
#include "zolva/blake3/blake3.hpp"
#include "zolva/blake3/detail/backend.hpp"

namespace {

namespace b3 = zolva::blake3;
using b3::detail::Backend;

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

std::string hex(const b3::Digest& digest) { return zolva::base::to_hex(digest); }

// Writes `data` to a temporary file and returns what b3sum prints for it.
std::string reference_hex(const std::vector<std::uint8_t>& data) {
  std::string path = testing::TempDir() + "zolva-blake3-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file in " << testing::TempDir();
    return {};
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string out;
  if (written == data.size()) {
    const std::string command = "b3sum --num-threads 1 --no-names '" + path + "'";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      const int status = pclose(pipe);
      if (status != 0) {
        ADD_FAILURE() << command << " exited with status " << status;
        out.clear();
      }
    }
  } else {
    ADD_FAILURE() << "short write to " << path;
  }
  ::unlink(path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out.size(), 64u) << "unexpected b3sum output: " << out;
  return out;
}

// b3sum's answer for the i mod 251 pattern, asked once per length for all paths.
const std::string& reference_for_pattern(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, reference_hex(pattern(size))).first;
  return it->second;
}

// A fresh seed per run, unless ZOLVA_TEST_SEED repeats an earlier one.
std::uint64_t test_seed() {
  if (const char* text = std::getenv("ZOLVA_TEST_SEED")) return std::strtoull(text, nullptr, 10);
  return (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

// Feeds `data` in pieces of random size, from empty and single bytes up to large runs, so
// that every kind of boundary (inside a block, at a block, chunk or run) falls somewhere.
b3::Digest hash_in_pieces(const std::vector<std::uint8_t>& data, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, 3);
  b3::Hasher hasher;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t left = data.size() - pos;
    std::size_t limit = 0;
    switch (kind(rng)) {
      case 0: limit = 70; break;
      case 1: limit = 2100; break;
      case 2: limit = 70000; break;
      default: limit = left; break;
    }
    const std::size_t size =
        std::uniform_int_distribution<std::size_t>(0, std::min(limit, left))(rng);
    hasher.update(std::span(data).subspan(pos, size));
    pos += size;
  }
  return hasher.finalize();
}

// Switches the whole library to one path for the duration of a test.
class PathTest {
 protected:
  // Returns false (and the caller skips) when this processor or build lacks `backend`.
  bool use(Backend backend) {
    if (!b3::detail::set_backend(backend)) return false;
    switched_ = true;
    return true;
  }
  ~PathTest() {
    if (switched_) (void)b3::detail::set_backend(b3::detail::detected_backend());
  }

 private:
  bool switched_ = false;
};

#define ZOLVA_USE_BACKEND(backend)                                                        \
  do {                                                                                    \
    if (!use(backend)) {                                                                  \
      GTEST_SKIP() << "this processor (or build) has no "                                 \
                   << b3::detail::backend_name(backend) << " path; not tested here";      \
    }                                                                                     \
  } while (0)

std::string backend_label(Backend backend) {
  std::string name(b3::detail::backend_name(backend));
  std::erase(name, '.');
  return name;
}

// Lengths around every structural boundary: blocks, chunks, batch widths (4, 8, 16 and 32
// chunks), the largest run hashed at once (256 chunks) and trees several levels deep.
constexpr std::size_t kib = 1024;
const std::size_t pattern_lengths[] = {
    0,          1,           63,          64,          65,          1023,
    1024,       1025,        2048,        2049,        3072,        4096,
    8192,       31744,       102400,      4 * kib + 1, 8 * kib + 1, 15 * kib,
    16 * kib,   16 * kib + 1, 17 * kib,   23 * kib + 65, 32 * kib + 1, 33 * kib,
    48 * kib,   255 * kib,   256 * kib,   256 * kib + 1, 257 * kib + 513, 512 * kib,
    3 * kib * kib, 5 * kib * kib + 7,
};

class PatternTest : public PathTest,
                    public testing::TestWithParam<std::tuple<Backend, std::size_t>> {};

TEST_P(PatternTest, MatchesReferenceWholeAndInPieces) {
  const auto [backend, size] = GetParam();
  ZOLVA_USE_BACKEND(backend);
  const std::vector<std::uint8_t> data = pattern(size);
  const std::string& expected = reference_for_pattern(size);

  EXPECT_EQ(hex(b3::hash(data)), expected) << "one call";

  b3::Hasher whole;
  whole.update(data);
  EXPECT_EQ(hex(whole.finalize()), expected) << "one update";

  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ZOLVA_TEST_SEED repeats it)");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(hex(hash_in_pieces(data, rng)), expected) << "random pieces, round " << round;
  }

  if (size <= 102400) {
    b3::Hasher bytes;
    for (std::uint8_t byte : data) bytes.update(std::span(&byte, 1));
    EXPECT_EQ(hex(bytes.finalize()), expected) << "one byte at a time";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PatternTest,
    testing::Combine(testing::ValuesIn(b3::detail::all_backends),
                     testing::ValuesIn(pattern_lengths)),
    [](const auto& param_info) {
      return backend_label(std::get<0>(param_info.param)) + "_len" +
             std::to_string(std::get<1>(param_info.param));
    });

class PathOnlyTest : public PathTest, public testing::TestWithParam<Backend> {};

TEST_P(PathOnlyTest, RandomFilesMatchReference) {
  ZOLVA_USE_BACKEND(GetParam());
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ZOLVA_TEST_SEED repeats it)");
  std::mt19937_64 rng(seed);
  for (int file = 0; file < 6; ++file) {
    // Half the files short (a few chunks), half long enough for several full runs.
    const std::size_t max_size = file % 2 == 0 ? 9000 : 1500000;
    std::vector<std::uint8_t> data(std::uniform_int_distribution<std::size_t>(0, max_size)(rng));
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    const std::string expected = reference_hex(data);
    SCOPED_TRACE("file " + std::to_string(file) + " of " + std::to_string(data.size()) +
                 " bytes");
    EXPECT_EQ(hex(b3::hash(data)), expected);
    EXPECT_EQ(hex(hash_in_pieces(data, rng)), expected);
  }
}

// finalize() leaves the hasher usable: the same hasher gives the prefix's hash, then after
// more input the whole input's hash. The cut points sit where the hasher keeps something
// back for a possible root (a full chunk, a run ending exactly at the input's end).
TEST_P(PathOnlyTest, FinalizeMidwayThenContinue) {
  ZOLVA_USE_BACKEND(GetParam());
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0},          {0, 1},           {64, 65},         {1024, 1025},
      {1024, 2048},    {2048, 2049},     {2048, 4096},     {3072, 3073},
      {262144, 262145}, {263168, 600000}, {600000, 600000},
  };
  for (const auto& [prefix, total] : cases) {
    SCOPED_TRACE("prefix " + std::to_string(prefix) + ", total " + std::to_string(total));
    const std::vector<std::uint8_t> data = pattern(total);
    b3::Hasher hasher;
    hasher.update(std::span(data).first(prefix));
    EXPECT_EQ(hex(hasher.finalize()), reference_for_pattern(prefix));
    EXPECT_EQ(hex(hasher.finalize()), reference_for_pattern(prefix)) << "second finalize";
    hasher.update(std::span(data).subspan(prefix));
    EXPECT_EQ(hex(hasher.finalize()), reference_for_pattern(total));
  }
}

// The lane kernels against the one-at-a-time code, on what the hasher never reaches in a
// test: chunk counters crossing 2^32 in the middle of a batch, and every batch width with
// its leftovers handed to narrower kernels.
TEST_P(PathOnlyTest, BatchesMatchPortableAcrossCounterCarry) {
  ZOLVA_USE_BACKEND(GetParam());
  namespace d = b3::detail;
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> data(40 * d::chunk_len);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
  std::vector<const std::uint8_t*> inputs;
  for (std::size_t i = 0; i < 40; ++i) inputs.push_back(data.data() + i * d::chunk_len);

  struct Case {
    const char* what;
    std::size_t blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
  };
  const Case cases[] = {
      {"chunks from 0", 16, 0, true, 0, d::flag_chunk_start, d::flag_chunk_end},
      {"chunks across 2^32", 16, 0xFFFFFFFAull, true, 0, d::flag_chunk_start,
       d::flag_chunk_end},
      {"chunks in the high word", 16, 0x123456789ull, true, 0, d::flag_chunk_start,
       d::flag_chunk_end},
      {"parents", 1, 0, false, d::flag_parent, 0, 0},
      {"fixed counter, several blocks", 3, 0xFFFFFFFFull, false, 0, 0, d::flag_root},
  };
  for (const Case& c : cases) {
    for (std::size_t count = 1; count <= 40; ++count) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(count) + " inputs");
      std::vector<std::uint8_t> got(32 * count), want(32 * count);
      const d::HashMany job{inputs.data(), c.blocks, d::iv,  c.counter, c.increment,
                            c.flags,       c.start,  c.end, got.data()};
      d::hash_many(job, count);
      d::HashMany portable = job;
      portable.out = want.data();
      d::hash_many_portable(portable, count);
      EXPECT_EQ(zolva::base::to_hex(got), zolva::base::to_hex(want));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PathOnlyTest, testing::ValuesIn(b3::detail::all_backends),
                         [](const auto& param_info) { return backend_label(param_info.param); });

}  // namespace
