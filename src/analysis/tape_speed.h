#pragma once
#include <cstdint>

#include "audio/vec_buf.h"
#include "inspect/inspect.h"
#include "records/spans.h"

int tw_span_measure_speed_vector(int rate, const float* first_sample, int64_t len, float lo_freq,
                                 float hi_freq, float nominal_freq, float* speed_out);
int tw_spans_populate_tape_speeds(tw_span_t* spans, int count, int rate, const float* samples,
                                  float* lowest_out, float* highest_out, bool progress,
                                  bool verbose, tw_inspect_block_t* insp);
// The same, reading the samples from the eight-lane buffer of the
// recording, so that the plain copy need not be kept for it.
int tw_spans_populate_tape_speeds_vec(tw_span_t* spans, int count, int rate,
                                      const tw_vec_buf_t* vec, float* lowest_out,
                                      float* highest_out, bool progress, bool verbose,
                                      tw_inspect_block_t* insp);
