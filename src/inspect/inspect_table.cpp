// The 27 inspection slots, which of them a run can write, and the path of
// a slot's file inside the inspection directory.
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "inspect/inspect.h"
#include "records/settings.h"

// Selection code: sync method (its letter in the sync-method table: 'P'
// PLL, 'W' walk, 'F' freq; 'C' carrier preparation), phase ('0', '9', '1', '2' for 0, 90, 180, 270
// degrees), prefilter ('F'); '*' is any, a blank is never.
const tw_inspect_table_entry_t tw_inspect_table[TW_INSPECT_NUM_SLOTS] = {
    {"pll_output.wav", "P**"},
    {"pll_integral.wav", "P**"},
    {"pll_lock.wav", "P**"},
    {"pll_quad_ref.wav", "P**"},
    {"pll_carrier_1_freq_doubled.wav", "C**"},
    {"pll_carrier_2_mixed_phase_0.wav", "C0*"},
    {"pll_carrier_2_mixed_phase_90.wav", "C9*"},
    {"pll_carrier_2_mixed_phase_180.wav", "C1*"},
    {"pll_carrier_2_mixed_phase_270.wav", "C2*"},
    {"pll_carrier_3_filtered_phase_0.wav", "C0*"},
    {"pll_carrier_3_filtered_phase_90.wav", "C9*"},
    {"pll_carrier_3_filtered_phase_180.wav", "C1*"},
    {"pll_carrier_3_filtered_phase_270.wav", "C2*"},
    {"pll_cycle_times_pre_inserts.wav", "P**"},
    {"filtered.wav", "**F"},
    {"cycle_times_walk_uninterpolated.wav", "W**"},
    {"span_types.wav", "***"},
    {"power0.wav", "***"},
    {"power1.wav", "***"},
    {"confidence.wav", "***"},
    {"cycle_values.wav", "***"},
    {"cycle_times.wav", "***"},
    {"span_tapespeeds.wav", "***"},
    {"walk_features.wav", "W**"},
    {"freq_power_flips.wav", "F**"},
    {"walk_features_timing.wav", "W**"},
    {"spare_for_debugging.wav", "   "},
};

namespace {

// 'C' asks about carrier preparation and ignores the method letter, so it needs its own case ahead
// of the plain comparison. The blank case is what keeps the spare slot from being selected.
bool method_passes(char c, char method_letter, bool carrier_prep) {
  switch (c) {
    case '*': return true;
    case ' ': return false;
    case 'C': return carrier_prep;
    default: return c == method_letter;
  }
}

// The code holds only the first digit of the angle, so '1' is 180 and '2' is 270. TW_PHASE_AUTO
// and TW_PHASE_BLOCK let all four through. With carrier preparation on, that selects slots 5 to
// 12, while TW_PHASE_FIXED_90 leaves only 6 and 10 of them.
bool phase_passes(char c, uint8_t phase_scheme) {
  uint8_t fixed;
  switch (c) {
    case '*': return true;
    case '0': fixed = TW_PHASE_FIXED_0; break;
    case '9': fixed = TW_PHASE_FIXED_90; break;
    case '1': fixed = TW_PHASE_FIXED_180; break;
    case '2': fixed = TW_PHASE_FIXED_270; break;
    default: return false;
  }
  return phase_scheme == TW_PHASE_AUTO || phase_scheme == TW_PHASE_BLOCK || phase_scheme == fixed;
}

bool prefilter_passes(char c, uint8_t prefilter) {
  if (c == '*') return true;
  return c == 'F' && prefilter != 0;
}

}  // namespace

// All three characters must pass. Slot 14, "**F", therefore depends on the prefilter alone. An
// index outside the table is answered with false before the table is read.
bool tw_inspect_slot_selected(int slot, char method_letter, bool carrier_prep, uint8_t phase_scheme,
                              uint8_t prefilter) {
  if (slot < 0 || slot >= TW_INSPECT_NUM_SLOTS) return false;
  const char* code = tw_inspect_table[slot].code;
  return method_passes(code[0], method_letter, carrier_prep) &&
         phase_passes(code[1], phase_scheme) && prefilter_passes(code[2], prefilter);
}

// Joins dir and filename into a new block that the caller must free with tw_free. Only the
// directory is looked up here; tw_inspect_file_init checks the file itself. On an error *path_out
// is left untouched.
int tw_inspect_build_and_stat_path(const char* dir, const char* filename, char** path_out) {
  static const char kFn[] = "tw_inspect_build_and_stat_path";
  if (dir == nullptr) {
    tw_printf("B: %s: directory is NULL!\n", kFn);
    return TW_E_BUG;
  }
  if (filename == nullptr) {
    tw_printf("B: %s: filename is NULL!\n", kFn);
    return TW_E_BUG;
  }
  const size_t dir_len = std::strlen(dir);
  if (dir_len > 1000000) {
    tw_printf("B: %s: ridiculous pathlen (%zu)\n", kFn, dir_len);
    return TW_E_BUG;
  }
  tw_stat_t st{};
  // A missing directory is not created; the code from tw_stat_file goes back to the caller.
  int rc = tw_stat_file(dir, &st);
  if (rc != TW_OK) {
    tw_printf("W: Path for inspect files was not found: %s\n", dir);
    return rc;
  }
  if (!st.is_dir) {
    tw_printf("W: Path for inspect files is not a directory: %s\n", dir);
    return TW_E_NOT_DIR;
  }
  const size_t name_len = std::strlen(filename);
  // The 2 covers a separator and the terminator: "out" and "power0.wav" need 3 + 10 + 2 = 15
  // bytes. When dir already ends in '/', one byte stays unused.
  char* path = static_cast<char*>(tw_alloc(dir_len + name_len + 2));
  if (path == nullptr) {
    tw_printf("E: Out of memory allocating debug file path.\n");
    return TW_E_OOM;
  }
  std::memcpy(path, dir, dir_len);
  size_t n = dir_len;
  // The length test comes first so that an empty dir is not indexed at -1.
  if (dir_len == 0 || dir[dir_len - 1] != '/') path[n++] = '/';
  // The extra byte copies the terminator along with the name.
  std::memcpy(path + n, filename, name_len + 1);
  *path_out = path;
  return TW_OK;
}
