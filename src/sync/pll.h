// The phase-locked loop: a numerically controlled oscillator locked onto a
// clipped 2400 Hz carrier, with a lock detector, and the routine that turns
// its oscillator phase into atom instants.
#pragma once
#include <cmath>
#include <cstdint>

#include "records/spans.h"
#include "inspect/inspect.h"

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
inline double tw_pll_centre_freq(float speed) { return (double)(speed * 2403.8f); }

// Sets up a loop with the constants every caller uses.
inline void tw_pll_init_for_speed(tw_pll_t* pll, int rate, float speed) {
  tw_pll_init(pll, rate, 900.0, 50.0, 0.2, tw_pll_centre_freq(speed), 0.11);
}

inline double tw_pll_biquad_step(tw_pll_biquad_t* bq, double x) {
  double y = ((bq->b1 * bq->in1 + bq->b0 * x) + bq->b2 * bq->in2) -
             (bq->a1 * bq->out1 + bq->a2 * bq->out2);
  bq->in2 = bq->in1;
  bq->in1 = x;
  bq->out2 = bq->out1;
  bq->out1 = y;
  return y;
}

// Advances the loop by one sample of carrier x; returns the oscillator
// phase as a fraction of a cycle. The single-precision roundings decide
// exact atom positions, so each one stays where it is.
inline float tw_pll_step(tw_pll_t* pll, double x) {
  const double fs = (double)pll->rate;
  double e = x * pll->osc_out * pll->kd;
  double y = tw_pll_biquad_step(&pll->loop, e);
  pll->time_offset += (double)(float)(y / fs);
  double phi = ((double)pll->n / fs + pll->time_offset) * pll->fc;
  double out = (double)std::cos((float)phi * 6.2831855f);
  pll->quad = (out - pll->osc_prev) * fs / (pll->fc * TW_PLL_TWO_PI);
  pll->osc_prev = out;
  pll->osc_out = out;
  pll->lock = tw_pll_biquad_step(&pll->lock_filter, -pll->quad * x);
  pll->n += 1;
  return (float)(phi - (double)(int32_t)phi);
}

// Steps four loops over the same samples of four carriers (0.0 from
// nsamples on), as tw_pll_step does one by one; sums[p] receives the sum of
// loop p's lock values after each step.
void tw_pll_run_four(tw_pll_t pll[4], const float* const carriers[4], int64_t start, int64_t len,
                     int64_t nsamples, double sums[4]);

// Runs the loop over one span of a carrier (forwards, or backwards from
// its last sample) and collects an atom at every phase boundary. The atoms
// always come out in ascending sample order. atoms_out and count_out may be
// null: the loop still runs (to stay locked) but nothing is collected.
int pll_span_get_cycs(float** carrier, int64_t nsamples, int64_t len, int64_t start,
                      bool reversed, int rate, tw_pll_t* pll, int phase_ix,
                      tw_atom_t** atoms_out, int32_t* count_out, tw_inspect_block_t* insp,
                      float* mean_lock, bool progress);
