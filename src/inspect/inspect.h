// Inspection files: diagnostic WAVs (mono, unsigned 8-bit PCM, the run's
// rate) that show intermediate signals on the recording's time axis.
#pragma once
#include <sndfile.h>
#include <cstdint>
#include <cstdio>

#include "inspect/slots.h"

struct tw_inspect_table_entry_t {
  const char* filename;
  char code[4];  // selection code, three characters
};
extern const tw_inspect_table_entry_t tw_inspect_table[TW_INSPECT_NUM_SLOTS];

// Selection rule: can a run with these settings write this slot? The
// method letter is the sync method's (its row in sync/methods.h), and
// carrier_prep whether the run prepares PLL carriers.
bool tw_inspect_slot_selected(int slot, char method_letter, bool carrier_prep, uint8_t phase_scheme,
                              uint8_t prefilter);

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
