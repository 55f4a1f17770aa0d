// Walk method: the peaks of the waveform (features) and the sample-count
// limits, in half cycles of 2400 Hz, that tell the tones apart.
#pragma once
#include <cstdint>

#include "inspect/inspect.h"
#include "records/spans.h"

enum : uint8_t {
  TW_FEATURE_PEAK_POS = 4,
  TW_FEATURE_PEAK_NEG = 8,
};

struct tw_walk_feature_t {
  uint8_t kind;
  int64_t smpnum;
  double magnitude;
};

inline constexpr int64_t TW_FEATURES_CHUNK = 100001;

struct tw_walk_limits_t {
  int64_t t150;
  int64_t t220;
  int64_t t080;
  double t080_exact;
  int64_t t075;
  int64_t t125;
  int64_t t175;
  double half_cycle;
};

int tw_walk_limits_init(tw_walk_limits_t* lim, float speed, float rate);

// *features_out is a tw_alloc block owned by the caller.
int tw_walk_decode_features(const float* samples, int64_t n, tw_span_t* spans, int count,
                            tw_walk_feature_t** features_out, int64_t* count_out);

// Writes the walk-features inspection file (a spike per feature, padded
// with silence to nsamples).
int tw_inspect_write_features(tw_inspect_block_t* insp, const tw_walk_feature_t* features,
                              int64_t num_features, int64_t nsamples);
