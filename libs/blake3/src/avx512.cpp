// Sixteen inputs per batch, one per lane of the 512-bit registers (compiled with
// -mavx512f); the native rotate keeps each mixing step at three instructions. Large inputs
// go two batches at a time (hash32), which keeps the vector units busy while one batch's
// dependent steps wait on each other.
#include <immintrin.h>

#include "lanes.hpp"

namespace zolva::blake3::detail {
namespace {

struct Avx512 {
  using V = __m512i;
  static constexpr int lanes = 16;

  static ZOLVA_INLINE V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static ZOLVA_INLINE V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static ZOLVA_INLINE V rotr16(V x) { return _mm512_ror_epi32(x, 16); }
  static ZOLVA_INLINE V rotr12(V x) { return _mm512_ror_epi32(x, 12); }
  static ZOLVA_INLINE V rotr8(V x) { return _mm512_ror_epi32(x, 8); }
  static ZOLVA_INLINE V rotr7(V x) { return _mm512_ror_epi32(x, 7); }
  static ZOLVA_INLINE V splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static ZOLVA_INLINE V load_aligned(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static ZOLVA_INLINE void store_aligned(std::uint32_t* p, V x) { _mm512_store_si512(p, x); }

  // Block `offset` of all sixteen inputs, transposed so that m[w] holds message word w of
  // every input: 4x4 transposes inside each 128-bit lane, then a 4x4 transpose of the
  // 128-bit lanes themselves.
  static ZOLVA_INLINE void load_transposed(const std::uint8_t* const* inputs,
                                           std::size_t offset, V m[16]) {
    V a[4][4];  // a[group][j]: 128-bit lane k holds word 4k + j of the group's four inputs
#pragma GCC unroll 4
    for (int group = 0; group < 4; ++group) {
      const V r0 = _mm512_loadu_si512(inputs[4 * group + 0] + offset);
      const V r1 = _mm512_loadu_si512(inputs[4 * group + 1] + offset);
      const V r2 = _mm512_loadu_si512(inputs[4 * group + 2] + offset);
      const V r3 = _mm512_loadu_si512(inputs[4 * group + 3] + offset);
      const V t0 = _mm512_unpacklo_epi32(r0, r1);
      const V t1 = _mm512_unpackhi_epi32(r0, r1);
      const V t2 = _mm512_unpacklo_epi32(r2, r3);
      const V t3 = _mm512_unpackhi_epi32(r2, r3);
      a[group][0] = _mm512_unpacklo_epi64(t0, t2);
      a[group][1] = _mm512_unpackhi_epi64(t0, t2);
      a[group][2] = _mm512_unpacklo_epi64(t1, t3);
      a[group][3] = _mm512_unpackhi_epi64(t1, t3);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const V u0 = _mm512_shuffle_i32x4(a[0][j], a[1][j], 0x44);
      const V u1 = _mm512_shuffle_i32x4(a[0][j], a[1][j], 0xEE);
      const V u2 = _mm512_shuffle_i32x4(a[2][j], a[3][j], 0x44);
      const V u3 = _mm512_shuffle_i32x4(a[2][j], a[3][j], 0xEE);
      m[0 + j] = _mm512_shuffle_i32x4(u0, u2, 0x88);
      m[4 + j] = _mm512_shuffle_i32x4(u0, u2, 0xDD);
      m[8 + j] = _mm512_shuffle_i32x4(u1, u3, 0x88);
      m[12 + j] = _mm512_shuffle_i32x4(u1, u3, 0xDD);
    }
  }
};

}  // namespace

void hash16_avx512(const HashMany& job) noexcept { hash_lanes<Avx512>(job); }
void hash32_avx512(const HashMany& job) noexcept { hash_lanes<Avx512, 2>(job); }

}  // namespace zolva::blake3::detail
