// The analysis: from the samples of one channel to the checked span list.
// deferred_code (may be null) receives the code of an inspection write that
// failed without ending the analysis; 0 when there was none.
#pragma once
#include <cstdint>

#include "records/spans.h"
#include "audio/vec_buf.h"
#include "inspect/inspect.h"

int process_buffer_get_atoms(const float* samples, const tw_vec_buf_t* vec, int64_t nsamples,
                             int rate, uint8_t sync_method, uint8_t ec_policy,
                             bool no_default_odd_fix, bool force_shift_set, int8_t force_shift,
                             uint8_t phase_scheme, float hf_scale, tw_inspect_block_t* insp,
                             bool progress, uint8_t phase_det, bool verbose, double low_factor,
                             double high_factor, double hush_factor, tw_span_t** spans_out,
                             int* count_out, int* deferred_code);
