// The inspection slots of a run: one record per diagnostic WAV file and
// the block of all 27 that the run record carries.
#pragma once
#include <cstdint>
#include <cstdio>

#include "files/safe_write.h"

// libsndfile's handle, declared as the library declares it.
typedef struct sf_private_tag SNDFILE;

// What the write-mode virtual-I/O callbacks receive as user data.
struct tw_inspect_priv_t {
  char* path;  // owned; built on opening, null when closed
  uint8_t is_open;
  int64_t pos;          // byte position as seen by libsndfile
  int64_t len;          // furthest end of any write so far
  FILE* f;              // opened for binary writing (safe.f)
  tw_safe_file_t safe;  // the file is renamed into place when closed
  uint8_t failed;       // a write or seek failed: the file is not kept
};

struct tw_inspect_t {
  SNDFILE* sf;
  tw_inspect_priv_t priv;
  const char* dir;       // not owned (the options' inspect_dir)
  const char* filename;  // not owned (the slot table's name)
  int32_t rate;
  uint8_t allow_overwrite;
};

inline constexpr int TW_INSPECT_NUM_SLOTS = 27;

// Slot indices, in table order.
enum tw_inspect_slot : int {
  TW_INSPECT_PLL_OUTPUT = 0,
  TW_INSPECT_PLL_INTEGRAL = 1,
  TW_INSPECT_PLL_LOCK = 2,
  TW_INSPECT_PLL_QUAD_REF = 3,
  TW_INSPECT_PLL_CARRIER_DOUBLED = 4,
  TW_INSPECT_PLL_CARRIER_MIXED_0 = 5,     // phases 0, 90, 180, 270 at 5..8
  TW_INSPECT_PLL_CARRIER_FILTERED_0 = 9,  // phases 0, 90, 180, 270 at 9..12
  TW_INSPECT_PLL_CYCLE_TIMES_PRE_INSERTS = 13,
  TW_INSPECT_FILTERED = 14,
  TW_INSPECT_CYCLE_TIMES_WALK_UNINTERPOLATED = 15,
  TW_INSPECT_SPAN_TYPES = 16,
  TW_INSPECT_POWER0 = 17,
  TW_INSPECT_POWER1 = 18,
  TW_INSPECT_CONFIDENCE = 19,
  TW_INSPECT_CYCLE_VALUES = 20,
  TW_INSPECT_CYCLE_TIMES = 21,
  TW_INSPECT_SPAN_TAPESPEEDS = 22,
  TW_INSPECT_WALK_FEATURES = 23,
  TW_INSPECT_FREQ_POWER_FLIPS = 24,
  TW_INSPECT_WALK_FEATURES_TIMING = 25,
  TW_INSPECT_SPARE = 26,
};

// The inspection block of the run record; stages receive it whole. Each
// slot carries the folder, rate and overwrite permission it is opened with.
struct tw_inspect_block_t {
  uint8_t inspect_enabled;
  tw_inspect_t inspect_files[TW_INSPECT_NUM_SLOTS];
};
