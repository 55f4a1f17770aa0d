// Four loops stepped side by side (one per carrier phase), as the phase
// measurement runs them.
#pragma once
#include <cstdint>

#include "sync/pll_loop.h"

// Steps four loops over the same samples of four carriers (0.0 from
// nsamples on), as tw_pll_step does one by one; sums[p] receives the sum of
// loop p's lock values after each step.
void tw_pll_run_four(tw_pll_t pll[4], const int8_t* const carriers[4], int64_t start, int64_t len,
                     int64_t nsamples, double sums[4]);
