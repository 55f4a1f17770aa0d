// The phase-locked loop: a numerically controlled oscillator locked onto a
// clipped 2400 Hz carrier, with a lock detector.
#pragma once
#include <cmath>
#include <cstdint>

#include "common/tones.h"

// Second-order low-pass biquad: normalised coefficients and state.
struct tw_pll_biquad_t {
  double b0, b1, b2, a1, a2;
  double in1, in2;
  double out1, out2;
};

struct tw_pll_t {
  float rate;
  double fc;  // centre frequency, Hz
  double kd;  // detector gain
  tw_pll_biquad_t loop;
  tw_pll_biquad_t lock_filter;
  double time_offset;  // accumulated loop-filter output / rate, seconds
  double osc_out;
  double osc_prev;
  double lock;
  int32_t n;  // steps since set-up
  double quad;
};

// 2*pi rounded to single precision, widened.
inline constexpr double TW_PLL_TWO_PI = 6.2831854820251465;

// Fills a biquad's coefficients for a Butterworth low-pass at cutoff_hz
// and clears its state.
void tw_pll_biquad_init(tw_pll_biquad_t* bq, double cutoff_hz, double fs);

// lock_threshold is accepted for the callers' sake; nothing depends on it.
void tw_pll_init(tw_pll_t* pll, int rate, double loop_cutoff, double lock_cutoff,
                 double detector_gain, double centre_freq, double lock_threshold);

// Centre frequency for a span's tape speed: the product is formed in
// single precision.
inline double tw_pll_centre_freq(float speed) { return (double)(speed * TW_TONE1_HZ); }

// Sets up a loop with the constants every caller uses.
inline void tw_pll_init_for_speed(tw_pll_t* pll, int rate, float speed) {
  tw_pll_init(pll, rate, 900.0, 50.0, 0.2, tw_pll_centre_freq(speed), 0.11);
}

// The arithmetic of a loop, written once for any number type V: double
// for one loop, and four lanes of doubles for four loops side by side
// (pll_four.cpp). V supplies + - * / and unary -, construction from a
// double, tw_pll_through_float (round to single precision and back) and
// tw_pll_cos_turns. The single-precision roundings decide exact atom
// positions, so each one stays where it is; nothing may be fused.
inline double tw_pll_through_float(double v) { return (double)(float)v; }
// cos((float)phi * 2 pi in single precision), widened.
inline double tw_pll_cos_turns(double phi) { return (double)std::cos((float)phi * 6.2831855f); }

// One step of a biquad whose coefficients and state are of type V.
template <class V, class Biquad>
[[gnu::always_inline]] inline V tw_pll_biquad_core(Biquad& bq, const V& x) {
  V y = ((bq.b1 * bq.in1 + bq.b0 * x) + bq.b2 * bq.in2) - (bq.a1 * bq.out1 + bq.a2 * bq.out2);
  bq.in2 = bq.in1;
  bq.in1 = x;
  bq.out2 = bq.out1;
  bq.out1 = y;
  return y;
}

// One step of a loop state S (loop, lock_filter, time_offset, osc_out,
// osc_prev, lock and quad, of type V) for carrier sample x at step n of
// rate fs; returns the oscillator phase in cycles. The caller counts n.
template <class V, class S>
[[gnu::always_inline]] inline V tw_pll_step_core(S& s, const V& x, const V& n, const V& fs,
                                                 const V& fc, const V& kd) {
  V e = x * s.osc_out * kd;
  V y = tw_pll_biquad_core(s.loop, e);
  s.time_offset = s.time_offset + tw_pll_through_float(y / fs);
  V phi = (n / fs + s.time_offset) * fc;
  V out = tw_pll_cos_turns(phi);
  s.quad = (out - s.osc_prev) * fs / (fc * V(TW_PLL_TWO_PI));
  s.osc_prev = out;
  s.osc_out = out;
  s.lock = tw_pll_biquad_core(s.lock_filter, -s.quad * x);
  return phi;
}

inline double tw_pll_biquad_step(tw_pll_biquad_t* bq, double x) {
  return tw_pll_biquad_core(*bq, x);
}

// Advances the loop by one sample of carrier x; returns the oscillator
// phase as a fraction of a cycle.
inline float tw_pll_step(tw_pll_t* pll, double x) {
  const double phi =
      tw_pll_step_core<double>(*pll, x, (double)pll->n, (double)pll->rate, pll->fc, pll->kd);
  pll->n += 1;
  return (float)(phi - (double)(int32_t)phi);
}
