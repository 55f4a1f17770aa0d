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

// The carriers are clipped: one signed byte per sample, +1 or -1, over
// lane_len * 8 samples.

// The doubling stage: mixing doubles the samples as it reads them, so this
// only shows the stage and, when inspecting, writes the doubled signal.
int tw_pll_freq_double(const tw_vec_buf_t* in, tw_inspect_block_t* insp, bool progress);
// Makes the wanted carriers and releases `in` once the last one no longer
// reads it (on success; on failure it may be released or not).
int tw_pll_make_carriers(tw_vec_buf_t* in, const uint8_t wanted[4], int rate, int8_t* carriers[4],
                         bool progress, tw_inspect_block_t* insp);
// One carrier; `last` releases `in` once mixed.
int tw_pll_make_carrier(tw_vec_buf_t* in, int8_t shift, int phase_ix, int8_t** carrier,
                        tw_fir_t* fir, bool progress, tw_inspect_block_t* insp, bool last);

// The mixing stage: out (rows x 8 floats) = 0.48 * input row i fused onto
// 0.48 * the doubled input row i + shift, or 0 where that row is outside
// the buffer (and at row i + shift = 0).
void tw_pll_mix(const tw_vec_buf_t* in, int8_t shift, float* out, bool progress);
