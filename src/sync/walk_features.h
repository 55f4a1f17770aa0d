#pragma once
#include <cstdint>

#include "analysis/spans.h"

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

// Filled by the walk helper: tw_walk_limits_t, tw_walk_limits_init,
// tw_walk_decode_features.
