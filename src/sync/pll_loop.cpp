/*
 * Sets up a loop's starting state: tw_pll_init clears everything, then has tw_pll_biquad_init
 * derive both low-pass filters from the sample rate.
 */
#include <cmath>
#include <cstring>

#include "sync/pll_loop.h"

void tw_pll_biquad_init(tw_pll_biquad_t* bq, double cutoff_hz, double fs) {
  std::memset(bq, 0, sizeof *bq);
  double w = cutoff_hz * TW_PLL_TWO_PI / fs;
  double cw = std::cos(w);
  double alpha = std::sin(w) / (2.0 * (1.0 / std::sqrt(2.0)));
  double a0 = 1.0 + alpha;
  // Dividing by a0 here spares each step the division. The coefficients give a gain of 1 for a
  // constant input.
  bq->b0 = (1.0 - cw) * 0.5 / a0;
  bq->b1 = (1.0 - cw) / a0;
  bq->b2 = bq->b0;
  bq->a1 = -2.0 * cw / a0;
  bq->a2 = (1.0 - alpha) / a0;
}

void tw_pll_init(tw_pll_t* pll, int rate, double loop_cutoff, double lock_cutoff,
                 double detector_gain, double centre_freq, double lock_threshold) {
  (void)lock_threshold;
  std::memset(pll, 0, sizeof *pll);
  pll->rate = (float)rate;
  pll->fc = centre_freq;
  pll->kd = detector_gain;
  tw_pll_biquad_init(&pll->loop, loop_cutoff, (double)rate);
  tw_pll_biquad_init(&pll->lock_filter, lock_cutoff, (double)rate);
}
