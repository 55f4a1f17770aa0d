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

void mix_portable(const float* in, const float* dbl, float* out, int64_t n) {
  for (int64_t j = 0; j < n; ++j) out[j] = std::fma(kMixWeight, in[j], kMixWeight * dbl[j]);
}

void clip_portable(float* v, int64_t n) {
  for (int64_t j = 0; j < n; ++j) v[j] = v[j] < 0.0f ? -1.0f : 1.0f;
}

#if TW_HAVE_X86_SIMD
TW_TARGET_AVX2 void double_avx2(const float* in, float* out, int64_t nrows) {
  const __m256 two = _mm256_set1_ps(2.0f);
  for (int64_t r = 0; r < nrows; ++r) {
    __m256 x = _mm256_load_ps(in + r * 8);
    _mm256_store_ps(out + r * 8, _mm256_mul_ps(_mm256_mul_ps(x, x), two));
  }
}

TW_TARGET_AVX2 void mix_avx2(const float* in, const float* dbl, float* out, int64_t nrows) {
  const __m256 w = _mm256_set1_ps(kMixWeight);
  for (int64_t r = 0; r < nrows; ++r) {
    __m256 x = _mm256_load_ps(in + r * 8);
    __m256 d = _mm256_load_ps(dbl + r * 8);
    _mm256_store_ps(out + r * 8, _mm256_fmadd_ps(w, x, _mm256_mul_ps(w, d)));
  }
}

TW_TARGET_AVX2 void clip_avx2(float* v, int64_t nrows) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 neg = _mm256_set1_ps(-1.0f);
  const __m256 pos = _mm256_set1_ps(1.0f);
  for (int64_t r = 0; r < nrows; ++r) {
    __m256 x = _mm256_load_ps(v + r * 8);
    // Ordered compare: NaN and -0.0 are not below zero, as in the portable twin.
    __m256 below = _mm256_cmp_ps(x, zero, _CMP_LT_OQ);
    _mm256_store_ps(v + r * 8, _mm256_blendv_ps(pos, neg, below));
  }
}
#endif

}  // namespace

void tw_pll_double_rows(const float* in, float* out, int64_t nrows) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return double_avx2(in, out, nrows);
#endif
  double_portable(in, out, nrows * 8);
}

void tw_pll_mix_rows(const float* in, const float* dbl, float* out, int64_t nrows) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return mix_avx2(in, dbl, out, nrows);
#endif
  mix_portable(in, dbl, out, nrows * 8);
}

void tw_pll_clip_rows(float* data, int64_t nrows) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return clip_avx2(data, nrows);
#endif
  clip_portable(data, nrows * 8);
}
