// Four loops stepped side by side, for the phase measurement. The loops are
// independent, so the fast path keeps one loop per lane of a four-double
// vector; every operation is the same IEEE operation in the same order as
// in tw_pll_step (no fused operations), so both paths give the same bits.
#include <algorithm>
#include <cmath>

#include "common/simd.h"
#include "sync/pll_four.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

void run_four_portable(tw_pll_t* pll, const float* const carriers[4], int64_t start,
                       int64_t len, int64_t nsamples, double sums[4]) {
  const int64_t end = start + len;
  const int64_t in_end = std::max(start, std::min(end, nsamples));
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int64_t k = start;
  for (; k < in_end; ++k) {
    tw_pll_step(&pll[0], (double)carriers[0][k]);
    tw_pll_step(&pll[1], (double)carriers[1][k]);
    tw_pll_step(&pll[2], (double)carriers[2][k]);
    tw_pll_step(&pll[3], (double)carriers[3][k]);
    s0 += pll[0].lock;
    s1 += pll[1].lock;
    s2 += pll[2].lock;
    s3 += pll[3].lock;
  }
  for (; k < end; ++k) {
    for (int p = 0; p < 4; ++p) tw_pll_step(&pll[p], 0.0);
    s0 += pll[0].lock;
    s1 += pll[1].lock;
    s2 += pll[2].lock;
    s3 += pll[3].lock;
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
  sums[3] = s3;
}

#if TW_HAVE_X86_SIMD

// One biquad per lane.
struct biquad4 {
  __m256d b0, b1, b2, a1, a2, in1, in2, out1, out2;
};

#define TW_GATHER4(field) _mm256_set_pd(pll[3].field, pll[2].field, pll[1].field, pll[0].field)

TW_TARGET_AVX2 inline biquad4 load_biquad(const tw_pll_t* pll, tw_pll_biquad_t tw_pll_t::*f) {
  biquad4 q;
  q.b0 = _mm256_set_pd((pll[3].*f).b0, (pll[2].*f).b0, (pll[1].*f).b0, (pll[0].*f).b0);
  q.b1 = _mm256_set_pd((pll[3].*f).b1, (pll[2].*f).b1, (pll[1].*f).b1, (pll[0].*f).b1);
  q.b2 = _mm256_set_pd((pll[3].*f).b2, (pll[2].*f).b2, (pll[1].*f).b2, (pll[0].*f).b2);
  q.a1 = _mm256_set_pd((pll[3].*f).a1, (pll[2].*f).a1, (pll[1].*f).a1, (pll[0].*f).a1);
  q.a2 = _mm256_set_pd((pll[3].*f).a2, (pll[2].*f).a2, (pll[1].*f).a2, (pll[0].*f).a2);
  q.in1 = _mm256_set_pd((pll[3].*f).in1, (pll[2].*f).in1, (pll[1].*f).in1, (pll[0].*f).in1);
  q.in2 = _mm256_set_pd((pll[3].*f).in2, (pll[2].*f).in2, (pll[1].*f).in2, (pll[0].*f).in2);
  q.out1 = _mm256_set_pd((pll[3].*f).out1, (pll[2].*f).out1, (pll[1].*f).out1, (pll[0].*f).out1);
  q.out2 = _mm256_set_pd((pll[3].*f).out2, (pll[2].*f).out2, (pll[1].*f).out2, (pll[0].*f).out2);
  return q;
}

TW_TARGET_AVX2 inline void store_lanes(__m256d v, double* d0, double* d1, double* d2,
                                       double* d3) {
  alignas(32) double t[4];
  _mm256_store_pd(t, v);
  *d0 = t[0];
  *d1 = t[1];
  *d2 = t[2];
  *d3 = t[3];
}

TW_TARGET_AVX2 inline void store_biquad(const biquad4& q, tw_pll_t* pll,
                                        tw_pll_biquad_t tw_pll_t::*f) {
  store_lanes(q.in1, &(pll[0].*f).in1, &(pll[1].*f).in1, &(pll[2].*f).in1, &(pll[3].*f).in1);
  store_lanes(q.in2, &(pll[0].*f).in2, &(pll[1].*f).in2, &(pll[2].*f).in2, &(pll[3].*f).in2);
  store_lanes(q.out1, &(pll[0].*f).out1, &(pll[1].*f).out1, &(pll[2].*f).out1,
              &(pll[3].*f).out1);
  store_lanes(q.out2, &(pll[0].*f).out2, &(pll[1].*f).out2, &(pll[2].*f).out2,
              &(pll[3].*f).out2);
}

// y = ((b1 * in1 + b0 * x) + b2 * in2) - (a1 * out1 + a2 * out2)
TW_TARGET_AVX2 inline __m256d biquad_step(biquad4& q, __m256d x) {
  __m256d ff = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(q.b1, q.in1), _mm256_mul_pd(q.b0, x)),
                             _mm256_mul_pd(q.b2, q.in2));
  __m256d fb = _mm256_add_pd(_mm256_mul_pd(q.a1, q.out1), _mm256_mul_pd(q.a2, q.out2));
  __m256d y = _mm256_sub_pd(ff, fb);
  q.in2 = q.in1;
  q.in1 = x;
  q.out2 = q.out1;
  q.out1 = y;
  return y;
}

TW_TARGET_AVX2 void run_four_avx2(tw_pll_t* pll, const float* const carriers[4], int64_t start,
                                  int64_t len, int64_t nsamples, double sums[4]) {
  biquad4 loop = load_biquad(pll, &tw_pll_t::loop);
  biquad4 lockf = load_biquad(pll, &tw_pll_t::lock_filter);
  const __m256d fs = _mm256_cvtps_pd(_mm_set_ps(pll[3].rate, pll[2].rate, pll[1].rate, pll[0].rate));
  const __m256d fc = TW_GATHER4(fc);
  const __m256d kd = TW_GATHER4(kd);
  const __m256d two_pi = _mm256_set1_pd(TW_PLL_TWO_PI);
  const __m256d quad_den = _mm256_mul_pd(fc, two_pi);
  const __m128 two_pi_f = _mm_set1_ps(6.2831855f);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d toff = TW_GATHER4(time_offset);
  __m256d osc = TW_GATHER4(osc_out);
  __m256d prev = TW_GATHER4(osc_prev);
  __m256d lock = TW_GATHER4(lock);
  __m256d quad = TW_GATHER4(quad);
  // The counters as doubles: exact, like the conversion of the 32-bit
  // counter in every step.
  __m256d n = _mm256_set_pd((double)pll[3].n, (double)pll[2].n, (double)pll[1].n, (double)pll[0].n);
  __m256d sum = _mm256_setzero_pd();

  const int64_t end = start + len;
  const int64_t in_end = std::max(start, std::min(end, nsamples));
  alignas(16) float arg[4];
  for (int64_t k = start; k < end; ++k) {
    __m256d x;
    if (k < in_end)
      x = _mm256_cvtps_pd(_mm_set_ps(carriers[3][k], carriers[2][k], carriers[1][k], carriers[0][k]));
    else
      x = _mm256_setzero_pd();
    __m256d e = _mm256_mul_pd(_mm256_mul_pd(x, osc), kd);
    __m256d y = biquad_step(loop, e);
    toff = _mm256_add_pd(toff, _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_div_pd(y, fs))));
    __m256d phi = _mm256_mul_pd(_mm256_add_pd(_mm256_div_pd(n, fs), toff), fc);
    _mm_store_ps(arg, _mm_mul_ps(_mm256_cvtpd_ps(phi), two_pi_f));
    __m128 c = _mm_set_ps(std::cos(arg[3]), std::cos(arg[2]), std::cos(arg[1]), std::cos(arg[0]));
    __m256d out = _mm256_cvtps_pd(c);
    quad = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(out, prev), fs), quad_den);
    prev = out;
    osc = out;
    lock = biquad_step(lockf, _mm256_mul_pd(_mm256_xor_pd(quad, sign), x));
    n = _mm256_add_pd(n, one);
    sum = _mm256_add_pd(sum, lock);
  }

  store_biquad(loop, pll, &tw_pll_t::loop);
  store_biquad(lockf, pll, &tw_pll_t::lock_filter);
  store_lanes(toff, &pll[0].time_offset, &pll[1].time_offset, &pll[2].time_offset,
              &pll[3].time_offset);
  store_lanes(osc, &pll[0].osc_out, &pll[1].osc_out, &pll[2].osc_out, &pll[3].osc_out);
  store_lanes(prev, &pll[0].osc_prev, &pll[1].osc_prev, &pll[2].osc_prev, &pll[3].osc_prev);
  store_lanes(lock, &pll[0].lock, &pll[1].lock, &pll[2].lock, &pll[3].lock);
  store_lanes(quad, &pll[0].quad, &pll[1].quad, &pll[2].quad, &pll[3].quad);
  for (int p = 0; p < 4; ++p) pll[p].n += (int32_t)std::max<int64_t>(len, 0);
  _mm256_storeu_pd(sums, sum);
}

#undef TW_GATHER4
#endif

}  // namespace

void tw_pll_run_four(tw_pll_t pll[4], const float* const carriers[4], int64_t start, int64_t len,
                     int64_t nsamples, double sums[4]) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return run_four_avx2(pll, carriers, start, len, nsamples, sums);
#endif
  run_four_portable(pll, carriers, start, len, nsamples, sums);
}
