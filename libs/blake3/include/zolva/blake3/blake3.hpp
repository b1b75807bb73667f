// BLAKE3 hashing with a 32-byte result, fed incrementally or in one call.
//
// Every transferred byte goes through this on both sides, so large inputs are hashed many
// chunks at a time with the widest vector instructions the processor offers (chosen once at
// run time); the result never depends on how the input was split across update() calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zolva::blake3 {

inline constexpr std::size_t digest_size = 32;
using Digest = std::array<std::uint8_t, digest_size>;

class Hasher {
 public:
  Hasher() noexcept;

  // Adds bytes to the input. Large updates take the many-chunks-at-once path.
  void update(std::span<const std::uint8_t> input) noexcept;

  // The hash of everything added so far. The hasher is left as it was, so more updates may
  // follow and a later finalize() covers those as well.
  [[nodiscard]] Digest finalize() const noexcept;

 private:
  static constexpr std::size_t cv_bytes = 32;
  // One entry per bit of a 64-bit chunk count, plus the pair kept unmerged at the top until
  // we know more input follows.
  static constexpr std::size_t max_stack = 56;

  [[nodiscard]] std::size_t chunk_bytes() const noexcept;
  void chunk_update(const std::uint8_t* data, std::size_t size) noexcept;
  void chunk_reset() noexcept;
  void chunk_chaining_value(std::uint8_t out[cv_bytes]) const noexcept;
  void merge_stack(std::uint64_t total_chunks) noexcept;
  void push_cv(const std::uint8_t cv[cv_bytes], std::uint64_t chunks_before) noexcept;

  // The chunk being filled: its chaining value so far, the block not yet compressed (kept
  // back because it may be the chunk's last) and how many blocks went in before it.
  std::uint32_t chunk_cv_[8];
  std::uint8_t block_[64];
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Completed chunks so far, which is also the index of the chunk being filled.
  std::uint64_t chunk_counter_ = 0;
  // Chaining values of completed subtrees, left to right, stored as bytes so that two
  // neighbours form a parent block as they lie.
  std::uint8_t stack_len_ = 0;
  std::uint8_t cv_stack_[max_stack * cv_bytes];
};

// The hash of `input` in one call.
[[nodiscard]] Digest hash(std::span<const std::uint8_t> input) noexcept;

}  // namespace zolva::blake3
