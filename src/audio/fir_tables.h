// The coefficient tables of the fixed FIR filters (see tools/fir_design).
#pragma once
#include <cstdint>

struct tw_fir_table_t {
  uint32_t type;     // 1 carrier bandpass, 3 input bandpass
  uint32_t rate_ix;  // 1: 22050, 2: 44100, 3: 48000
  uint32_t taps;
  uint32_t delay;  // output lag in rows used to compensate the filter
  const double* coef;
};

inline constexpr int TW_FIR_NUM_TABLES = 6;
extern const tw_fir_table_t tw_fir_tables[TW_FIR_NUM_TABLES];
