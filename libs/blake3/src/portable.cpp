// The reference path: one block at a time in plain integer code, any architecture and byte
// order. Every other path is checked against it.
#include "kernels.hpp"

namespace zolva::blake3::detail {
namespace {

// Hashes inputs one at a time by chaining each block through compress_portable, which updates the
// chaining value in place. Words are assembled and split with byte shifts, so the result depends
// on neither the host's byte order nor the alignment of the input. No state survives a call: key,
// counter and flags all come from the caller.
constexpr std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

constexpr void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// n must stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// word.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

constexpr void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t mx,
                 std::uint32_t my) {
  v[a] = v[a] + mx + v[b];
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + my + v[b];
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

void compress_portable(std::uint32_t cv[8], const std::uint8_t block[block_len],
                       std::uint8_t length, std::uint64_t counter, std::uint8_t flags) noexcept {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  // The counter enters as two words, low half first: 2^32 + 5 gives 5, then 1.
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         iv[0],
                         iv[1],
                         iv[2],
                         iv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         length,
                         flags};
  // The first four calls mix the columns of the 4x4 state, the last four its diagonals. Calls
  // within a group touch separate words, but the diagonals build on the columns' results, so the
  // two groups cannot be swapped.
  for (const auto& s : msg_schedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void hash_many_portable(const HashMany& job, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w) cv[w] = job.key[w];
    const std::uint64_t counter = job.increment_counter ? job.counter + i : job.counter;
    for (std::size_t b = 0; b < job.blocks; ++b) {
      // Flags are rebuilt for each block. An input of a single block is both first and last, so it
      // gets both extra sets.
      std::uint8_t flags = job.flags;
      if (b == 0) flags |= job.flags_start;
      if (b + 1 == job.blocks) flags |= job.flags_end;
      compress_portable(cv, job.inputs[i] + b * block_len, block_len, counter, flags);
    }
    for (int w = 0; w < 8; ++w) store32(job.out + 32 * i + 4 * w, cv[w]);
  }
}

}  // namespace zolva::blake3::detail
