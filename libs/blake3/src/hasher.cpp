// The incremental hasher: a chunk being filled, and a stack of chaining values of completed
// subtrees that is merged into parents as the tree grows.
//
// Large updates are cut into the biggest power-of-two runs of whole chunks that keep the tree
// shape (a run must start at a multiple of its own size). Each run is hashed chunks-in-lanes
// and then reduced level by level, every level again many parents at a time, down to its two
// halves. Those two go on the stack unmerged: when no more input follows they are the
// children of the root, which needs its own flag. For the same reason the stack is only
// merged when the next chaining value or the next byte arrives.
#include <algorithm>
#include <bit>
#include <cstring>

#include "kernels.hpp"
#include "zolva/blake3/blake3.hpp"

namespace zolva::blake3 {
namespace {

using detail::block_len;
using detail::chunk_len;

// Largest run hashed at once: bounds what a run keeps on the thread's stack (its chaining
// values and input pointers, about 14 KiB) while leaving the merges above runs a negligible
// share of the work.
constexpr std::size_t max_run_chunks = 256;

void store_cv(std::uint8_t* out, const std::uint32_t cv[8]) {
  for (int w = 0; w < 8; ++w) {
    for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<std::uint8_t>(cv[w] >> (8 * b));
  }
}

// A node not compressed yet: its chaining value as a child, or the hash as the root.
struct Node {
  std::uint32_t cv[8];
  std::uint8_t block[block_len];
  std::uint8_t length;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t result[8];
    std::memcpy(result, cv, sizeof result);
    detail::compress_portable(result, block, length, counter, flags);
    store_cv(out, result);
  }

  Digest root() const {
    std::uint32_t result[8];
    std::memcpy(result, cv, sizeof result);
    detail::compress_portable(result, block, length, counter, flags | detail::flag_root);
    Digest digest;
    store_cv(digest.data(), result);
    return digest;
  }
};

Node parent_node(const std::uint8_t left[32], const std::uint8_t right[32]) {
  Node node{};
  std::memcpy(node.cv, detail::iv, sizeof node.cv);
  std::memcpy(node.block, left, 32);
  std::memcpy(node.block + 32, right, 32);
  node.length = block_len;
  node.counter = 0;
  node.flags = detail::flag_parent;
  return node;
}

// Hashes `chunks` whole chunks (a power of two, at least 2, at most max_run_chunks) starting
// at chunk index `counter`, and writes the chaining values of the run's two halves to out.
void hash_run(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter,
              std::uint8_t out[64]) {
  const std::uint8_t* inputs[max_run_chunks];
  std::uint8_t level_a[max_run_chunks * 32];
  std::uint8_t level_b[max_run_chunks / 2 * 32];

  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = data + i * chunk_len;
  detail::hash_many({inputs, detail::blocks_per_chunk, detail::iv, counter, true, 0,
                     detail::flag_chunk_start, detail::flag_chunk_end, level_a},
                    chunks);

  // Neighbouring chaining values lie next to each other, so parent i's block is simply
  // the 64 bytes at 64 * i of the level below.
  std::uint8_t* below = level_a;
  std::uint8_t* above = level_b;
  for (std::size_t count = chunks; count > 2; count /= 2) {
    for (std::size_t i = 0; i < count / 2; ++i) inputs[i] = below + i * 64;
    detail::hash_many({inputs, 1, detail::iv, 0, false, detail::flag_parent, 0, 0, above},
                      count / 2);
    std::swap(below, above);
  }
  std::memcpy(out, below, 64);
}

std::uint8_t chunk_start_flag(std::uint8_t blocks_compressed) {
  return blocks_compressed == 0 ? detail::flag_chunk_start : 0;
}

// The last block of a chunk, which closes it.
Node chunk_node(const std::uint32_t cv[8], const std::uint8_t block[block_len],
                std::uint8_t length, std::uint8_t blocks_compressed, std::uint64_t counter) {
  Node node{};
  std::memcpy(node.cv, cv, sizeof node.cv);
  std::memcpy(node.block, block, block_len);
  node.length = length;
  node.counter = counter;
  node.flags = static_cast<std::uint8_t>(chunk_start_flag(blocks_compressed) |
                                         detail::flag_chunk_end);
  return node;
}

void chunk_cv(const std::uint8_t* data, std::uint64_t counter, std::uint8_t out[32]) {
  const std::uint8_t* inputs[1] = {data};
  detail::hash_many({inputs, detail::blocks_per_chunk, detail::iv, counter, true, 0,
                     detail::flag_chunk_start, detail::flag_chunk_end, out},
                    1);
}

}  // namespace

Hasher::Hasher() noexcept { chunk_reset(); }

std::size_t Hasher::chunk_bytes() const noexcept {
  return std::size_t{blocks_compressed_} * block_len + block_len_;
}

void Hasher::chunk_reset() noexcept {
  std::memcpy(chunk_cv_, detail::iv, sizeof chunk_cv_);
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Callers never pass more than what completes the chunk. The chunk's last block stays in
// block_ because only finishing the chunk tells which block that is.
void Hasher::chunk_update(const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    if (block_len_ == block_len) {
      detail::compress_portable(chunk_cv_, block_, block_len, chunk_counter_,
                                chunk_start_flag(blocks_compressed_));
      ++blocks_compressed_;
      block_len_ = 0;
      std::memset(block_, 0, sizeof block_);
    }
    if (block_len_ == 0) {
      while (size > block_len) {
        detail::compress_portable(chunk_cv_, data, block_len, chunk_counter_,
                                  chunk_start_flag(blocks_compressed_));
        ++blocks_compressed_;
        data += block_len;
        size -= block_len;
      }
    }
    const std::size_t take = std::min(block_len - block_len_, size);
    std::memcpy(block_ + block_len_, data, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    data += take;
    size -= take;
  }
}

void Hasher::chunk_chaining_value(std::uint8_t out[cv_bytes]) const noexcept {
  chunk_node(chunk_cv_, block_, block_len_, blocks_compressed_, chunk_counter_)
      .chaining_value(out);
}

// Merges completed pairs until the stack holds one subtree per set bit of `total_chunks`,
// the shape of a tree that more input will extend.
void Hasher::merge_stack(std::uint64_t total_chunks) noexcept {
  const auto target = static_cast<std::size_t>(std::popcount(total_chunks));
  while (stack_len_ > target) {
    std::uint8_t* left = cv_stack_ + (stack_len_ - 2) * cv_bytes;
    parent_node(left, left + cv_bytes).chaining_value(left);
    --stack_len_;
  }
}

void Hasher::push_cv(const std::uint8_t cv[cv_bytes], std::uint64_t chunks_before) noexcept {
  merge_stack(chunks_before);
  std::memcpy(cv_stack_ + stack_len_ * cv_bytes, cv, cv_bytes);
  ++stack_len_;
}

void Hasher::update(std::span<const std::uint8_t> input) noexcept {
  const std::uint8_t* data = input.data();
  std::size_t size = input.size();
  if (size == 0) return;

  if (chunk_bytes() > 0) {
    const std::size_t take = std::min(chunk_len - chunk_bytes(), size);
    chunk_update(data, take);
    data += take;
    size -= take;
    // A full chunk with nothing after it may still turn out to be the root.
    if (size == 0) return;
    std::uint8_t cv[cv_bytes];
    chunk_chaining_value(cv);
    push_cv(cv, chunk_counter_);
    ++chunk_counter_;
    chunk_reset();
  }

  // Whole chunks while more than one chunk's worth remains; the rest, up to a full chunk,
  // goes into the chunk state. A run may take everything (then the stack's top pair is what
  // finalize joins under the root).
  while (size > chunk_len) {
    std::size_t run = std::min<std::size_t>(std::bit_floor(size / chunk_len), max_run_chunks);
    while ((chunk_counter_ & (run - 1)) != 0) run /= 2;
    if (run == 1) {
      std::uint8_t cv[cv_bytes];
      chunk_cv(data, chunk_counter_, cv);
      push_cv(cv, chunk_counter_);
    } else {
      std::uint8_t halves[2 * cv_bytes];
      hash_run(data, run, chunk_counter_, halves);
      push_cv(halves, chunk_counter_);
      push_cv(halves + cv_bytes, chunk_counter_ + run / 2);
    }
    chunk_counter_ += run;
    data += run * chunk_len;
    size -= run * chunk_len;
  }

  if (size > 0) {
    // More input after the stack's top: the top pair can no longer be the root's children.
    merge_stack(chunk_counter_);
    chunk_update(data, size);
  }
}

Digest Hasher::finalize() const noexcept {
  Node node{};
  std::size_t below;  // stack entries still to join, from the top down
  if (chunk_bytes() > 0 || stack_len_ == 0) {
    // The chunk being filled is the rightmost node (or, for an empty input, the only one).
    node = chunk_node(chunk_cv_, block_, block_len_, blocks_compressed_, chunk_counter_);
    below = stack_len_;
  } else {
    // Input ended exactly at the end of a run or chunk: the top pair are the last children.
    const std::uint8_t* left = cv_stack_ + (stack_len_ - 2) * cv_bytes;
    node = parent_node(left, left + cv_bytes);
    below = stack_len_ - 2u;
  }
  while (below > 0) {
    --below;
    std::uint8_t right[cv_bytes];
    node.chaining_value(right);
    node = parent_node(cv_stack_ + below * cv_bytes, right);
  }
  return node.root();
}

Digest hash(std::span<const std::uint8_t> input) noexcept {
  Hasher hasher;
  hasher.update(input);
  return hasher.finalize();
}

}  // namespace zolva::blake3
