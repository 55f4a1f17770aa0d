// Carrier preparation for the PLL: the recording is frequency-doubled,
// mixed with itself per phase, band-passed around 2400 Hz and clipped, so
// that the loop sees one steady 2400 Hz tone through both bit values.
#pragma once
#include <cstdint>

#include "audio/fir.h"
#include "audio/vec_buf.h"
#include "inspect/inspect.h"

// Samples by which the doubled signal is moved before mixing, per rate and
// phase index; 0 for any other rate.
int8_t tw_pll_pre_carrier_shift(int rate, int phase_ix);

int tw_pll_freq_double(const tw_vec_buf_t* in, tw_inspect_block_t* insp, bool progress,
                       tw_vec_buf_t* doubled);
int tw_pll_make_carriers(const tw_vec_buf_t* in, const tw_vec_buf_t* doubled,
                         const uint8_t wanted[4], int rate, float* carriers[4], bool progress,
                         tw_inspect_block_t* insp);
int tw_pll_make_carrier(const tw_vec_buf_t* in, const tw_vec_buf_t* doubled, int8_t shift,
                        int phase_ix, float** carrier, tw_fir_t* fir, bool progress,
                        tw_inspect_block_t* insp);

// The mixing stage: out (rows x 8 floats) = 0.48 * input row i fused onto
// 0.48 * doubled row i + shift, or 0 where that row is outside the buffer
// (and at row i + shift = 0).
void tw_pll_mix(const tw_vec_buf_t* in, const tw_vec_buf_t* doubled, int8_t shift, float* out,
                bool progress);
