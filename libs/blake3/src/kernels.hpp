// Constants and compression kernels shared by the hasher and its instruction-set paths.
//
// The vector paths live in files compiled with their own -m flags. To keep the linker from
// ever picking a vector-compiled copy of a shared inline function for the baseline code, this
// header holds only plain declarations and constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolva::blake3::detail {

inline constexpr std::size_t block_len = 64;
inline constexpr std::size_t chunk_len = 1024;
inline constexpr std::size_t blocks_per_chunk = chunk_len / block_len;

inline constexpr std::uint8_t flag_chunk_start = 1;
inline constexpr std::uint8_t flag_chunk_end = 2;
inline constexpr std::uint8_t flag_parent = 4;
inline constexpr std::uint8_t flag_root = 8;

inline constexpr std::uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: the fixed permutation applied round after
// round, written out so that every path indexes with constants.
inline constexpr std::uint8_t msg_schedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Compresses one block into `cv` (the chaining value, updated in place). Bytes of the block
// beyond `length` must be zero.
void compress_portable(std::uint32_t cv[8], const std::uint8_t block[block_len],
                       std::uint8_t length, std::uint64_t counter, std::uint8_t flags) noexcept;

// A batch of equally long inputs hashed from the same key: each input's 32-byte chaining value
// goes to out + 32 * i. Input i uses counter + i when `increment_counter` (chunks), else
// `counter` (parents). Every block gets `flags`, the first also `flags_start`, the last also
// `flags_end`. Inputs are whole blocks only.
struct HashMany {
  const std::uint8_t* const* inputs;
  std::size_t blocks;
  const std::uint32_t* key;
  std::uint64_t counter;
  bool increment_counter;
  std::uint8_t flags;
  std::uint8_t flags_start;
  std::uint8_t flags_end;
  std::uint8_t* out;
  // How many more inputs follow in `inputs` after those of this call: a kernel prefetches
  // into them while it finishes its own.
  std::size_t following = 0;
};

// Any number of inputs, one after another.
void hash_many_portable(const HashMany& job, std::size_t count) noexcept;

// Exactly as many inputs as the name says: one per lane (4, 8, 16 lanes), or two independent
// batches of lanes side by side (16 for AVX2, 32 for AVX-512), see lanes.hpp.
void hash4_sse41(const HashMany& job) noexcept;
void hash8_avx2(const HashMany& job) noexcept;
void hash16_avx2(const HashMany& job) noexcept;
void hash16_avx512(const HashMany& job) noexcept;
void hash32_avx512(const HashMany& job) noexcept;

// Any number of inputs on the active path: its widest kernel first, narrower ones for the rest.
void hash_many(HashMany job, std::size_t count) noexcept;

}  // namespace zolva::blake3::detail
