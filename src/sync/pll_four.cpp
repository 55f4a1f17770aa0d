// Four loops stepped side by side, for the phase measurement. The loops are
// independent, so the fast path keeps one loop per lane of a four-double
// vector and runs tw_pll_step_core, the arithmetic of tw_pll_step, on the
// lanes: the same IEEE operations in the same order (nothing fused), so
// both paths give the same bits.
#include <algorithm>
#include <cmath>

#include "common/simd.h"
#include "sync/pll_four.h"

#if TW_HAVE_X86_SIMD
#include <immintrin.h>
#endif

namespace {

// The reference path: one tw_pll_step per loop and sample, each loop's lock added in step order.
// The AVX2 path keeps that order too, since a floating-point sum depends on it.
void run_four_portable(tw_pll_t* pll, const int8_t* const carriers[4], int64_t start, int64_t len,
                       int64_t nsamples, double sums[4]) {
  const int64_t end = start + len;
  // Where the real samples end. With start 90, len 20 and nsamples 100 this is 100: ten carrier
  // samples, then ten zeros. A start past nsamples reads no carrier at all; a len of zero or less
  // runs neither loop and leaves the sums at 0.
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
  // Past the recording the loops still step, on zeros, so their counters and filters advance by
  // the full len.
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

// Four lanes of doubles, with the operations tw_pll_step_core needs.
struct d4 {
  __m256d v;
  TW_TARGET_AVX2 d4() : v(_mm256_setzero_pd()) {}
  TW_TARGET_AVX2 d4(__m256d x) : v(x) {}
  TW_TARGET_AVX2 explicit d4(double x) : v(_mm256_set1_pd(x)) {}
};
TW_TARGET_AVX2 inline d4 operator+(d4 a, d4 b) { return _mm256_add_pd(a.v, b.v); }
TW_TARGET_AVX2 inline d4 operator-(d4 a, d4 b) { return _mm256_sub_pd(a.v, b.v); }
TW_TARGET_AVX2 inline d4 operator*(d4 a, d4 b) { return _mm256_mul_pd(a.v, b.v); }
TW_TARGET_AVX2 inline d4 operator/(d4 a, d4 b) { return _mm256_div_pd(a.v, b.v); }
// Flips the sign bits, as scalar negation does; 0 - a would turn +0.0 into +0.0 instead of -0.0.
TW_TARGET_AVX2 inline d4 operator-(d4 a) { return _mm256_xor_pd(a.v, _mm256_set1_pd(-0.0)); }
TW_TARGET_AVX2 inline d4 tw_pll_through_float(d4 a) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(a.v));
}
// The cosine is taken lane by lane with the scalar std::cos, because a vector cosine could round
// differently and break the bit-for-bit match. The phase is rounded to float before the
// multiplication, as in the double overload.
TW_TARGET_AVX2 inline d4 tw_pll_cos_turns(d4 phi) {
  alignas(16) float arg[4];
  _mm_store_ps(arg, _mm_mul_ps(_mm256_cvtpd_ps(phi.v), _mm_set1_ps(6.2831855f)));
  return _mm256_cvtps_pd(
      _mm_set_ps(std::cos(arg[3]), std::cos(arg[2]), std::cos(arg[1]), std::cos(arg[0])));
}

// The four loops' state, a lane each.
struct biquad4 {
  d4 b0, b1, b2, a1, a2, in1, in2, out1, out2;
};
// The field names must match those of tw_pll_t, because tw_pll_step_core reaches the state by name
// whichever type it is given.
struct pll4 {
  biquad4 loop, lock_filter;
  d4 time_offset, osc_out, osc_prev, lock, quad;
};

// _mm256_set_pd takes the highest lane first, so loop 0 lands in lane 0, where store_lanes expects
// it. The macro reads the pll of the function that uses it.
#define TW_GATHER4(field) d4(_mm256_set_pd(pll[3].field, pll[2].field, pll[1].field, pll[0].field))

TW_TARGET_AVX2 inline void store_lanes(d4 v, double tw_pll_t::*field, tw_pll_t* pll) {
  alignas(32) double t[4];
  _mm256_store_pd(t, v.v);
  for (int p = 0; p < 4; ++p) pll[p].*field = t[p];
}

TW_TARGET_AVX2 inline void store_lanes(d4 v, tw_pll_biquad_t tw_pll_t::*bq,
                                       double tw_pll_biquad_t::*field, tw_pll_t* pll) {
  alignas(32) double t[4];
  _mm256_store_pd(t, v.v);
  for (int p = 0; p < 4; ++p) pll[p].*bq.*field = t[p];
}

TW_TARGET_AVX2 inline biquad4 load_biquad(const tw_pll_t* pll, tw_pll_biquad_t tw_pll_t::*f) {
  biquad4 q;
  // The two tables run in parallel: entry k of each must name the same field, or a coefficient
  // would land in the wrong place.
  d4 biquad4::*to[9] = {&biquad4::b0,  &biquad4::b1,  &biquad4::b2,   &biquad4::a1,  &biquad4::a2,
                        &biquad4::in1, &biquad4::in2, &biquad4::out1, &biquad4::out2};
  double tw_pll_biquad_t::*from[9] = {
      &tw_pll_biquad_t::b0,  &tw_pll_biquad_t::b1,   &tw_pll_biquad_t::b2,
      &tw_pll_biquad_t::a1,  &tw_pll_biquad_t::a2,   &tw_pll_biquad_t::in1,
      &tw_pll_biquad_t::in2, &tw_pll_biquad_t::out1, &tw_pll_biquad_t::out2};
  for (int k = 0; k < 9; ++k)
    q.*to[k] = d4(_mm256_set_pd(pll[3].*f.*from[k], pll[2].*f.*from[k], pll[1].*f.*from[k],
                                pll[0].*f.*from[k]));
  return q;
}

TW_TARGET_AVX2 inline void store_biquad(const biquad4& q, tw_pll_t* pll,
                                        tw_pll_biquad_t tw_pll_t::*f) {
  // Just the delayed inputs and outputs go back; a step reads the coefficients but does not change
  // them.
  store_lanes(q.in1, f, &tw_pll_biquad_t::in1, pll);
  store_lanes(q.in2, f, &tw_pll_biquad_t::in2, pll);
  store_lanes(q.out1, f, &tw_pll_biquad_t::out1, pll);
  store_lanes(q.out2, f, &tw_pll_biquad_t::out2, pll);
}

// tw_pll_step_core on four lanes: the same IEEE operations in the same order.
TW_TARGET_AVX2 void run_four_avx2(tw_pll_t* pll, const int8_t* const carriers[4], int64_t start,
                                  int64_t len, int64_t nsamples, double sums[4]) {
  pll4 s;
  s.loop = load_biquad(pll, &tw_pll_t::loop);
  s.lock_filter = load_biquad(pll, &tw_pll_t::lock_filter);
  s.time_offset = TW_GATHER4(time_offset);
  s.osc_out = TW_GATHER4(osc_out);
  s.osc_prev = TW_GATHER4(osc_prev);
  s.lock = TW_GATHER4(lock);
  s.quad = TW_GATHER4(quad);
  const d4 fs = d4(_mm256_cvtps_pd(_mm_set_ps(pll[3].rate, pll[2].rate, pll[1].rate, pll[0].rate)));
  const d4 fc = TW_GATHER4(fc);
  const d4 kd = TW_GATHER4(kd);
  // The counters as doubles: exact, like the conversion of the 32-bit
  // counter in every step.
  d4 n = d4(_mm256_set_pd((double)pll[3].n, (double)pll[2].n, (double)pll[1].n, (double)pll[0].n));
  const d4 one(1.0);
  d4 sum;

  const int64_t end = start + len;
  const int64_t in_end = std::max(start, std::min(end, nsamples));
  for (int64_t k = start; k < end; ++k) {
    // The carriers are read only below in_end; after that x is four zeros. An int8_t passes
    // through float to double exactly, so x equals the portable path's cast.
    const d4 x = k < in_end ? d4(_mm256_cvtps_pd(_mm_set_ps(carriers[3][k], carriers[2][k],
                                                            carriers[1][k], carriers[0][k])))
                            : d4();
    tw_pll_step_core(s, x, n, fs, fc, kd);
    // Counted after the step, as in tw_pll_step, so the first step sees the stored n.
    n = n + one;
    sum = sum + s.lock;
  }

  store_biquad(s.loop, pll, &tw_pll_t::loop);
  store_biquad(s.lock_filter, pll, &tw_pll_t::lock_filter);
  store_lanes(s.time_offset, &tw_pll_t::time_offset, pll);
  store_lanes(s.osc_out, &tw_pll_t::osc_out, pll);
  store_lanes(s.osc_prev, &tw_pll_t::osc_prev, pll);
  store_lanes(s.lock, &tw_pll_t::lock, pll);
  store_lanes(s.quad, &tw_pll_t::quad, pll);
  // A negative len ran no steps, so it must not turn the counters back.
  for (int p = 0; p < 4; ++p) pll[p].n += (int32_t)std::max<int64_t>(len, 0);
  // The store is unaligned because sums is a plain double array with no promise of 32-byte
  // alignment.
  _mm256_storeu_pd(sums, sum.v);
}

#undef TW_GATHER4
#endif

}  // namespace

void tw_pll_run_four(tw_pll_t pll[4], const int8_t* const carriers[4], int64_t start, int64_t len,
                     int64_t nsamples, double sums[4]) {
#if TW_HAVE_X86_SIMD
  if (tw_simd_fast()) return run_four_avx2(pll, carriers, start, len, nsamples, sums);
#endif
  run_four_portable(pll, carriers, start, len, nsamples, sums);
}
