// A recording's samples in memory: the record of one channel and its
// swizzled buffer, the memory file libsndfile reads from, and the
// policies every reader shares (legal rates, wild samples).
#pragma once
#include <cstdint>

#include "audio/vec_buf.h"

inline constexpr int64_t TW_FRAMES_MAX = 345600000;

struct tw_pcm_t {
  int32_t rate;
  int32_t channels;
};

struct tw_audio_t {
  tw_pcm_t pcm;
  float* samples;    // frames floats, 512-byte aligned, owned
  tw_vec_buf_t vec;  // the same samples, swizzled, 1000 margin rows each side
  int64_t frames;
};

// The memory file libsndfile reads from.
struct tw_vio_mem_t {
  const uint8_t* data;
  int64_t len;
  int64_t pos;
  int64_t cap;
};

// 0 when rate is 22050, 44100 or 48000; else prints the warning and
// returns 4.
int tw_test_rate_legal(int rate);

// A float recording's sample this far beyond full scale is no level of
// any real signal but a fault; one such sample would set every level
// measured after it.
inline constexpr float TW_WILD_SAMPLE = 16.0f;
// Makes each wild sample a clipped one at full scale (not a number:
// silence) and returns how many there were.
int64_t tw_clip_wild_samples(float* x, int64_t n);

// Releases samples and vec and clears the record.
void tw_audio_free(tw_audio_t* a);
// A block for the samples of a recording of `frames` frames, rounded up to
// whole rows of eight, so that a stage done with the samples can reuse it
// for a track of one value per row lane (lane_len * 8 floats).
float* tw_audio_alloc_samples(int64_t frames);
