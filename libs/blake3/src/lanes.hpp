// The lane-parallel compression shared by the vector paths: one input per 32-bit lane, the
// whole batch advancing block by block. Each path supplies its register type and a handful
// of operations (Ops) and instantiates hash_lanes<Ops, Groups>, Groups being how many
// independent batches of lanes run interleaved in one call.
//
// Only the vector path files include this, each compiled with its own -m flags. Everything
// here has internal linkage, so no copy built for one instruction set can be linked in
// place of another's.
#pragma once

#include <cstring>

#include "kernels.hpp"

#define ZOLVA_INLINE inline __attribute__((always_inline))

namespace zolva::blake3::detail {
namespace {

// Inputs a chunk apart are more streams than the hardware prefetcher follows on its own:
// each lane fetches a few blocks ahead, running on into the input it gets next when this
// call's own inputs end.
constexpr std::size_t prefetch_blocks = 4;

// The message word is added to `a` first: `b` is the value computed last, so only one
// addition waits for it.
template <class Ops, class V = typename Ops::V>
ZOLVA_INLINE void g(V& a, V& b, V& c, V& d, V mx, V my) {
  a = Ops::add(Ops::add(a, mx), b);
  d = Ops::rotr16(Ops::xor_(d, a));
  c = Ops::add(c, d);
  b = Ops::rotr12(Ops::xor_(b, c));
  a = Ops::add(Ops::add(a, my), b);
  d = Ops::rotr8(Ops::xor_(d, a));
  c = Ops::add(c, d);
  b = Ops::rotr7(Ops::xor_(b, c));
}

// One round for `Groups` independent batches, their mixing steps interleaved: a mixing step
// is a chain of dependent instructions, and on processors where those take more than a cycle
// one batch alone leaves the vector units waiting.
template <class Ops, int R, int Groups, class V = typename Ops::V>
ZOLVA_INLINE void round(V (&v)[Groups][16], const V (&m)[Groups][16]) {
  constexpr const std::uint8_t* s = msg_schedule[R];
  constexpr int columns[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                 {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14}};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 4
    for (int k = 0; k < Groups; ++k) {
      g<Ops>(v[k][columns[i][0]], v[k][columns[i][1]], v[k][columns[i][2]],
             v[k][columns[i][3]], m[k][s[2 * i]], m[k][s[2 * i + 1]]);
    }
  }
}

template <class Ops>
ZOLVA_INLINE void prefetch(const HashMany& job, int lanes, std::size_t block) {
  const std::uint8_t* const* inputs = job.inputs;
  if (block >= job.blocks) {
    if (job.following < static_cast<std::size_t>(lanes)) return;
    inputs += lanes;
    block -= job.blocks;
    if (block >= job.blocks) return;
  }
#pragma GCC unroll 32
  for (int i = 0; i < lanes; ++i) {
    __builtin_prefetch(inputs[i] + block * block_len, 0, 3);
  }
}

// Hashes Groups * Ops::lanes inputs.
template <class Ops, int Groups = 1>
ZOLVA_INLINE void hash_lanes(const HashMany& job) {
  using V = typename Ops::V;
  constexpr int lanes = Ops::lanes;
  constexpr int inputs = Groups * lanes;

  alignas(64) std::uint32_t counter_low[Groups][lanes];
  alignas(64) std::uint32_t counter_high[Groups][lanes];
  for (int i = 0; i < inputs; ++i) {
    const std::uint64_t c = job.counter + (job.increment_counter ? std::uint64_t(i) : 0);
    counter_low[i / lanes][i % lanes] = static_cast<std::uint32_t>(c);
    counter_high[i / lanes][i % lanes] = static_cast<std::uint32_t>(c >> 32);
  }

  V h[Groups][8];
  for (int k = 0; k < Groups; ++k) {
    for (int i = 0; i < 8; ++i) h[k][i] = Ops::splat(job.key[i]);
  }
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint8_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    prefetch<Ops>(job, inputs, b + prefetch_blocks);
    V m[Groups][16];
    V v[Groups][16];
    for (int k = 0; k < Groups; ++k) {
      Ops::load_transposed(job.inputs + k * lanes, b * block_len, m[k]);
      for (int i = 0; i < 8; ++i) v[k][i] = h[k][i];
      for (int i = 0; i < 4; ++i) v[k][8 + i] = Ops::splat(iv[i]);
      v[k][12] = Ops::load_aligned(counter_low[k]);
      v[k][13] = Ops::load_aligned(counter_high[k]);
      v[k][14] = Ops::splat(block_len);
      v[k][15] = Ops::splat(flags);
    }
    round<Ops, 0>(v, m);
    round<Ops, 1>(v, m);
    round<Ops, 2>(v, m);
    round<Ops, 3>(v, m);
    round<Ops, 4>(v, m);
    round<Ops, 5>(v, m);
    round<Ops, 6>(v, m);
    for (int k = 0; k < Groups; ++k) {
      for (int i = 0; i < 8; ++i) h[k][i] = Ops::xor_(v[k][i], v[k][i + 8]);
    }
  }

  // Back from word-per-register to input-per-row: once per input, so plain stores do. The
  // vector paths exist only on x86, which is little-endian like the output.
  for (int k = 0; k < Groups; ++k) {
    alignas(64) std::uint32_t words[8][lanes];
    for (int i = 0; i < 8; ++i) Ops::store_aligned(words[i], h[k][i]);
    for (int lane = 0; lane < lanes; ++lane) {
      std::uint32_t cv[8];
      for (int i = 0; i < 8; ++i) cv[i] = words[i][lane];
      std::memcpy(job.out + 32 * (k * lanes + lane), cv, sizeof cv);
    }
  }
}

}  // namespace
}  // namespace zolva::blake3::detail
