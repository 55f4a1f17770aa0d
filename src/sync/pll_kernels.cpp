/*
 * Works on blocks of eight interleaved lanes, one float of each lane per row: squares and doubles
 * them, mixes them with a doubled row, or cuts them to -1 or +1 and lays them out lane after lane.
 * The first two jobs treat every float alike, so their portable forms see a flat array of nrows *
 * 8 values, while the AVX2 forms count rows. tw_simd_fast picks the form on each call.
 */
#include <cmath>

#include "common/simd.h"
#include "sync/pll_kernels.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

constexpr float kMixWeight = 0.48f;

void double_portable(const float* in, float* out, int64_t n) {
  for (int64_t j = 0; j < n; ++j) out[j] = (in[j] * in[j]) * 2.0f;
}

void mix_portable(const float* in, const float* sq, float* out, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    const float dbl = (sq[j] * sq[j]) * 2.0f;
    // std::fma rounds once, as the vector fused multiply-add does; a separate multiply and add
    // could differ in the last bit. With in and sq both 1, dbl is 2 and the result about 1.44.
    out[j] = std::fma(kMixWeight, in[j], kMixWeight * dbl);
  }
}

// Bit l of the result: lane l of the row is below zero (NaN and -0.0 are not).
uint8_t negative_lanes_portable(const float* row) {
  uint8_t m = 0;
  for (int l = 0; l < 8; ++l) m |= (uint8_t)((row[l] < 0.0f ? 1u : 0u) << l);
  return m;
}

using lanes_fn = uint8_t (*)(const float*);

void clip_to_lanes(lanes_fn negative, const float* rows, int8_t* out, int64_t lane_len,
                   int64_t first, int64_t nrows) {
  for (int64_t e = 0; e < nrows; ++e) {
    const uint8_t m = negative(rows + e * 8);
    // With lane_len 100 and first 10, lane 2 of row 3 goes to out[213]. Zero becomes 1. first +
    // nrows must not exceed lane_len, or a lane would run into the next.
    for (int l = 0; l < 8; ++l) out[l * lane_len + first + e] = (m >> l) & 1 ? -1 : 1;
  }
}

#if TW_HAVE_X86_SIMD
TW_TARGET_AVX2 void double_avx2(const float* in, float* out, int64_t nrows) {
  const __m256 two = _mm256_set1_ps(2.0f);
  for (int64_t r = 0; r < nrows; ++r) {
    __m256 x = _mm256_load_ps(in + r * 8);
    _mm256_store_ps(out + r * 8, _mm256_mul_ps(_mm256_mul_ps(x, x), two));
  }
}

TW_TARGET_AVX2 void mix_avx2(const float* in, const float* sq, float* out, int64_t nrows) {
  const __m256 w = _mm256_set1_ps(kMixWeight);
  const __m256 two = _mm256_set1_ps(2.0f);
  for (int64_t r = 0; r < nrows; ++r) {
    __m256 x = _mm256_load_ps(in + r * 8);
    __m256 y = _mm256_load_ps(sq + r * 8);
    __m256 d = _mm256_mul_ps(_mm256_mul_ps(y, y), two);
    _mm256_store_ps(out + r * 8, _mm256_fmadd_ps(w, x, _mm256_mul_ps(w, d)));
  }
}

TW_TARGET_AVX2 uint8_t negative_lanes_avx2(const float* row) {
  // Ordered compare: NaN and -0.0 are not below zero, as in the portable twin.
  const __m256 below = _mm256_cmp_ps(_mm256_load_ps(row), _mm256_setzero_ps(), _CMP_LT_OQ);
  return (uint8_t)_mm256_movemask_ps(below);
}
#endif

}  // namespace

void tw_pll_double_rows(const float* in, float* out, int64_t nrows) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return double_avx2(in, out, nrows);
#endif
  double_portable(in, out, nrows * 8);
}

void tw_pll_mix_doubled_rows(const float* in, const float* sq, float* out, int64_t nrows) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return mix_avx2(in, sq, out, nrows);
#endif
  mix_portable(in, sq, out, nrows * 8);
}

void tw_pll_clip_rows_to_lanes(const float* rows, int8_t* out, int64_t lane_len, int64_t first,
                               int64_t nrows) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return clip_to_lanes(negative_lanes_avx2, rows, out, lane_len, first, nrows);
#endif
  clip_to_lanes(negative_lanes_portable, rows, out, lane_len, first, nrows);
}
