// Inspection files: diagnostic WAVs (mono, unsigned 8-bit PCM, the run's
// rate) that show intermediate signals on the recording's time axis.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sndfile.h>

#include "files/safe_write.h"

// What the write-mode virtual-I/O callbacks receive as user data.
struct tw_inspect_priv_t {
  char* path;       // owned; built on opening, null when closed
  uint8_t is_open;
  int64_t pos;      // byte position as seen by libsndfile
  int64_t len;      // furthest end of any write so far
  FILE* f;          // opened for binary writing (safe.f)
  tw_safe_file_t safe;  // the file is renamed into place when closed
  uint8_t failed;   // a write or seek failed: the file is not kept
};

struct tw_inspect_t {
  SNDFILE* sf;
  tw_inspect_priv_t priv;
  const char* dir;       // not owned (the settings' inspect_dir)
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
  TW_INSPECT_PLL_CARRIER_MIXED_0 = 5,  // phases 0, 90, 180, 270 at 5..8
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

// The inspection block of the settings record; stages receive it whole.
struct tw_inspect_block_t {
  char* inspect_dir;  // owned by the settings record
  uint8_t inspect_enabled;
  tw_inspect_t inspect_files[TW_INSPECT_NUM_SLOTS];
  uint8_t inspect_allow_overwrite;
};

struct tw_inspect_table_entry_t {
  const char* filename;
  char code[4];  // selection code, three characters
};
extern const tw_inspect_table_entry_t tw_inspect_table[TW_INSPECT_NUM_SLOTS];

// Selection rule: can a run with these settings write this slot?
bool tw_inspect_slot_selected(int slot, uint8_t sync_method, uint8_t phase_det,
                              uint8_t phase_scheme, uint8_t prefilter);

// Directory + '/' (unless it already ends with one) + file name, after
// checking that the directory exists and is one. New owned path in *path_out.
int tw_inspect_build_and_stat_path(const char* dir, const char* filename, char** path_out);

// Opens the slot unless it is open already.
int tw_inspect_file_init(tw_inspect_t* slot);

// Closes every open slot (completing the WAV headers) and clears it. A
// file whose writes all succeeded replaces any earlier one; the others
// leave the earlier file as it was. Returns 0, or 12 after "E: Error
// writing file" when a file that was written whole could not be put in place.
int tw_inspect_close_all(tw_inspect_block_t* blk);

// Largest inspection file, in bytes.
inline constexpr int64_t TW_INSPECT_MAX_BYTES = 345600000;

// Write-mode virtual-I/O callbacks; the user data is the slot's priv.
sf_count_t sfcb_inspect_get_filelen(void* user);
sf_count_t sfcb_inspect_seek(sf_count_t offset, int whence, void* user);
sf_count_t sfcb_inspect_read(void* ptr, sf_count_t count, void* user);
sf_count_t sfcb_alpha2_write(const void* data, sf_count_t count, void* user);
sf_count_t sfcb_inspect_tell(void* user);
