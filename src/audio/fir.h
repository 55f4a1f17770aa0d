// The fixed FIR filter bank: input bandpass (type 3) and 2400 Hz carrier
// bandpass (type 1) for each legal rate; clamping 16-bit converters.
#pragma once
#include <cstdint>

#include "audio/vec_buf.h"

inline constexpr uint32_t TW_FIR_MAX_TAPS = 1000;

enum tw_fir_type : uint32_t {
  TW_FIR_CARRIER = 1,
  TW_FIR_INPUT = 3,
};

struct tw_fir_t {
  alignas(32) float ring[TW_FIR_MAX_TAPS][8];
  uint32_t pos;
  uint32_t taps;
  alignas(32) float coef[TW_FIR_MAX_TAPS][8];
  uint32_t delay;
};

// Sample-rate index: 1 for 22050, 2 for 44100, 3 for 48000; 0 otherwise.
uint32_t tw_rate_index(int rate);

int tw_fir_vec_init(tw_fir_t* f, uint32_t type, uint32_t rate_ix);
void tw_fir_vec_run(tw_vec_buf_t* vb, tw_fir_t* f, bool progress);
