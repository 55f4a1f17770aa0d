// Writers that turn analysis data into inspection-file samples.
#pragma once
#include <cstdint>

#include "inspect/inspect.h"
#include "records/spans.h"

int tw_inspect_write_powers(const float* power0, const float* power1, int64_t nsamples,
                            float max_power, float max_confidence, tw_inspect_block_t* insp);
// next may be null (last span).
int tw_inspect_append_bitsamples(const tw_span_t* span, const tw_span_t* next, int64_t* prev_pos,
                                 int span_ix, tw_inspect_t* slot);
int tw_inspect_append_halfbit_values(const tw_span_t* span, const tw_span_t* next, int span_ix,
                                     tw_inspect_t* slot, int16_t* level, int64_t* prev_pos);
// Appends n 16-bit samples to an open slot: 0, or 30 after the
// "Failed to append" message.
int tw_inspect_append_s16(tw_inspect_t* slot, const int16_t* samples, int64_t n);
