// Oversampled Goertzel power tracks at 1201.9 Hz and 2403.8 Hz.
#pragma once
#include <cstdint>

#include "audio/vec_buf.h"
#include "common/simd.h"

struct tw_goertzel_t {
  float* power0;  // one per sample (rounded up to a whole row)
  float* power1;  // scaled by hf_scale
};

int tw_goertzel_oversample(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                           const tw_v8f* hf_scale, float* max_power0, float* max_power1,
                           float* max_power, float* max_confidence, tw_vec_buf_t out[2],
                           bool progress);

// The same powers straight into g's two tracks (one value per sample in
// recording order, lane_len * 8 of them, the caller's to free), with the
// text of the oversampling and of unswizzling both results. `reuse`, when
// not null, is a block of at least lane_len * 8 floats that becomes the
// first track (it is taken over on every path).
int tw_goertzel_tracks(const tw_vec_buf_t* in, int window, const tw_v8f* c0, const tw_v8f* c1,
                       const tw_v8f* hf_scale, float* max_power0, float* max_power1,
                       float* max_power, float* max_confidence, tw_goertzel_t* g, float* reuse,
                       bool progress);
