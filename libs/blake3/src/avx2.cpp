// Eight inputs per batch, one per lane of the 256-bit registers (compiled with -mavx2).
// Rotations by whole bytes are byte shuffles; the others two shifts and an or. Large inputs
// go two batches at a time (hash16): the extra register spills cost less than the idle
// vector units of one batch's dependency chains.
#include <immintrin.h>

#include "lanes.hpp"

namespace zolva::blake3::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr int lanes = 8;

  static ZOLVA_INLINE V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static ZOLVA_INLINE V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static ZOLVA_INLINE V rotr16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1,
                                                  0, 3, 2, 13, 12, 15, 14, 9, 8, 11, 10, 5, 4,
                                                  7, 6, 1, 0, 3, 2));
  }
  static ZOLVA_INLINE V rotr8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0,
                                                  3, 2, 1, 12, 15, 14, 13, 8, 11, 10, 9, 4, 7,
                                                  6, 5, 0, 3, 2, 1));
  }
  static ZOLVA_INLINE V rotr12(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static ZOLVA_INLINE V rotr7(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }
  static ZOLVA_INLINE V splat(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static ZOLVA_INLINE V load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static ZOLVA_INLINE V load_aligned(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const V*>(p));
  }
  static ZOLVA_INLINE void store_aligned(std::uint32_t* p, V x) {
    _mm256_store_si256(reinterpret_cast<V*>(p), x);
  }

  // Block `offset` of all eight inputs, transposed so that m[w] holds message word w of
  // every input: for each half of the block, 4x4 transposes inside the 128-bit lanes, then
  // the lanes of the two groups of four inputs paired up.
  static ZOLVA_INLINE void load_transposed(const std::uint8_t* const* inputs,
                                           std::size_t offset, V m[16]) {
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      const std::size_t at = offset + 32 * static_cast<std::size_t>(half);
      V a[2][4];  // a[group][j]: 128-bit lane k holds word 8 * half + 4k + j of the group
#pragma GCC unroll 2
      for (int group = 0; group < 2; ++group) {
        const V r0 = load(inputs[4 * group + 0] + at);
        const V r1 = load(inputs[4 * group + 1] + at);
        const V r2 = load(inputs[4 * group + 2] + at);
        const V r3 = load(inputs[4 * group + 3] + at);
        const V t0 = _mm256_unpacklo_epi32(r0, r1);
        const V t1 = _mm256_unpackhi_epi32(r0, r1);
        const V t2 = _mm256_unpacklo_epi32(r2, r3);
        const V t3 = _mm256_unpackhi_epi32(r2, r3);
        a[group][0] = _mm256_unpacklo_epi64(t0, t2);
        a[group][1] = _mm256_unpackhi_epi64(t0, t2);
        a[group][2] = _mm256_unpacklo_epi64(t1, t3);
        a[group][3] = _mm256_unpackhi_epi64(t1, t3);
      }
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        m[8 * half + j] = _mm256_permute2x128_si256(a[0][j], a[1][j], 0x20);
        m[8 * half + 4 + j] = _mm256_permute2x128_si256(a[0][j], a[1][j], 0x31);
      }
    }
  }
};

}  // namespace

void hash8_avx2(const HashMany& job) noexcept { hash_lanes<Avx2>(job); }
void hash16_avx2(const HashMany& job) noexcept { hash_lanes<Avx2, 2>(job); }

}  // namespace zolva::blake3::detail
