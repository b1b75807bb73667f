// Four inputs at once in the 128-bit registers (compiled with -msse4.1). Rotations by whole
// bytes are byte shuffles; the others two shifts and an or.
#include <immintrin.h>

#include "lanes.hpp"

namespace zolva::blake3::detail {
namespace {

struct Sse41 {
  using V = __m128i;
  static constexpr int lanes = 4;

  static ZOLVA_INLINE V add(V a, V b) { return _mm_add_epi32(a, b); }
  static ZOLVA_INLINE V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static ZOLVA_INLINE V rotr16(V x) {
    return _mm_shuffle_epi8(x,
                            _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static ZOLVA_INLINE V rotr8(V x) {
    return _mm_shuffle_epi8(x,
                            _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static ZOLVA_INLINE V rotr12(V x) {
    return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
  }
  static ZOLVA_INLINE V rotr7(V x) {
    return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
  }
  static ZOLVA_INLINE V splat(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static ZOLVA_INLINE V load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
  }
  static ZOLVA_INLINE V load_aligned(const std::uint32_t* p) {
    return _mm_load_si128(reinterpret_cast<const V*>(p));
  }
  static ZOLVA_INLINE void store_aligned(std::uint32_t* p, V x) {
    _mm_store_si128(reinterpret_cast<V*>(p), x);
  }

  // Block `offset` of all four inputs, transposed so that m[w] holds message word w of
  // every input: one 4x4 transpose per quarter of the block.
  static ZOLVA_INLINE void load_transposed(const std::uint8_t* const* inputs,
                                           std::size_t offset, V m[16]) {
#pragma GCC unroll 4
    for (int quarter = 0; quarter < 4; ++quarter) {
      const std::size_t at = offset + 16 * static_cast<std::size_t>(quarter);
      const V r0 = load(inputs[0] + at);
      const V r1 = load(inputs[1] + at);
      const V r2 = load(inputs[2] + at);
      const V r3 = load(inputs[3] + at);
      const V t0 = _mm_unpacklo_epi32(r0, r1);
      const V t1 = _mm_unpackhi_epi32(r0, r1);
      const V t2 = _mm_unpacklo_epi32(r2, r3);
      const V t3 = _mm_unpackhi_epi32(r2, r3);
      m[4 * quarter + 0] = _mm_unpacklo_epi64(t0, t2);
      m[4 * quarter + 1] = _mm_unpackhi_epi64(t0, t2);
      m[4 * quarter + 2] = _mm_unpacklo_epi64(t1, t3);
      m[4 * quarter + 3] = _mm_unpackhi_epi64(t1, t3);
    }
  }
};

}  // namespace

void hash4_sse41(const HashMany& job) noexcept { hash_lanes<Sse41>(job); }

}  // namespace zolva::blake3::detail
