// The settings record: one per run, filled by the option parser and only
// read after it (the run's own state is in its run record).
#pragma once
#include <cstdint>

enum tw_sync_method : uint8_t {
  TW_SYNC_WALK = 1,
  TW_SYNC_FREQ = 2,
  TW_SYNC_PLL = 3,
};

enum tw_phase_det : uint8_t {
  TW_PHASEDET_NONE = 0,
  TW_PHASEDET_PLL = 1,
  TW_PHASEDET_WALK = 2,
};

enum tw_phase_scheme : uint8_t {
  TW_PHASE_NONE = 0,
  TW_PHASE_AUTO = 1,
  TW_PHASE_FIXED_0 = 2,
  TW_PHASE_FIXED_90 = 3,
  TW_PHASE_FIXED_180 = 4,
  TW_PHASE_FIXED_270 = 5,
  TW_PHASE_BLOCK = 6,
};

enum tw_ec_policy : uint8_t {
  TW_EC_NONE = 0,
  TW_EC_SINGLETON = 1,
  TW_EC_CONFIDENCE = 2,
  TW_EC_ZERO = 3,
  TW_EC_ONE = 4,
  TW_EC_EARLY = 5,
  TW_EC_LATE = 6,
};

inline constexpr char TW_DEFAULT_FREXO_NAME[] = "tw.frexo";
// The switch that sets allow_overwrite; a refusal to overwrite names it.
inline constexpr char TW_OPT_OVERWRITE[] = "-!";

// The thresholds a run takes when its command line names none (the
// rescue's passes take them too).
inline constexpr double TW_DEFAULT_LOW_FACTOR = static_cast<double>(0.00015f);
inline constexpr double TW_DEFAULT_HIGH_FACTOR = 0.02;
inline constexpr double TW_DEFAULT_HUSH_FACTOR = 2e-05;

struct tw_cli_t {
  uint8_t sync_method;
  char* input_filename;
  char* csw_filename;
  char* frexo_filename;
  char* frexoz_filename;
  uint8_t allow_overwrite;
  uint8_t prefilter;
  uint8_t phase_scheme;
  uint8_t phase_det;
  uint8_t default_frexo;
  uint8_t quiet;
  char* inspect_dir;  // null: no inspection files
  uint8_t inspect_allow_overwrite;
  uint8_t ec_policy;
  uint8_t force_shift_set;
  int8_t force_shift;
  uint8_t hf_scale_set;
  float hf_scale;
  uint8_t verbose;
  uint8_t normalise;
  uint8_t right_channel;
  uint8_t no_csw_phase_fix;
  uint8_t no_default_odd_fix;
  double low_factor;
  double high_factor;
  double hush_factor;
};
