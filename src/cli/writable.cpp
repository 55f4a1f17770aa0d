// The writability check that runs before the decode, so that an output
// in a read-only or missing folder fails in milliseconds rather than after
// the whole analysis.
#include "cli/writable.h"

#include "records/settings.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "files/safe_write.h"
#include "inspect/inspect.h"
#include "output/outputs.h"
#include "sync/methods.h"

namespace {

// A name that is not valid UTF-8 gets no line from here, so a failure shows one line or two.
void print_cannot_open(const char* name) {
  if (tw_utf8_valid(name)) tw_printf("E: Could not open file \"%s\".\n", name);
}

}  // namespace

// Stops at the first path that fails: inspection files in slot order, then the entries of
// tw_outputs.
int tw_check_outputs_writable(const tw_cli_t* s) {
  const tw_sync_method_t* m = tw_sync_method_by_id(s->sync_method);
  if (s->inspect.inspect_enabled && m != nullptr) {
    for (int slot = 0; slot < TW_INSPECT_NUM_SLOTS; ++slot) {
      // Files the chosen method and settings do not select are never tested, so they cannot stop
      // the run.
      if (!tw_inspect_slot_selected(slot, m->inspect_letter, tw_sync_prepares_carriers(m, s->phase_det),
                                    s->phase_scheme, s->prefilter))
        continue;
      char* path = nullptr;
      int rc = tw_inspect_build_and_stat_path(s->inspect.inspect_dir, tw_inspect_table[slot].filename, &path);
      if (rc != TW_OK) return rc;
      // Owns the path from here, so both the next iteration and the early return free it.
      tw_block<char> owned(path);
      if (tw_safe_check_writable(path) != TW_OK) {
        print_cannot_open(path);
        tw_printf("E: Could not open inspect file for writing: %s\n", path);
        return TW_E_CREATE;
      }
    }
  }
  // Each entry points to the settings member that holds its name; a null name is skipped.
  for (const tw_output_t& o : tw_outputs) {
    const char* name = s->*o.field;
    if (name == nullptr || tw_safe_check_writable(name) == TW_OK) continue;
    print_cannot_open(name);
    tw_printf("E: Could not open file for writing: \"%s\"\n", name);
    return TW_E_CREATE;
  }
  return TW_OK;
}
