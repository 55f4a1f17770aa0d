// The inspection files a run will write, as the pre-run checks see them.
#pragma once

#include "common/codes.h"
#include "inspect/inspect.h"
#include "records/settings.h"
#include "sync/methods.h"

// Calls fn(path) for each inspection slot the settings select, in slot
// order, with the built path as a new block that fn then owns. The first
// code other than TW_OK, from building a path or from fn, ends the walk.
template <typename F>
int tw_for_each_inspect_path(const tw_cli_t* s, F&& fn) {
  const tw_sync_method_t* m = tw_sync_method_by_id(s->sync_method);
  if (s->inspect_dir == nullptr || m == nullptr) return TW_OK;
  for (int slot = 0; slot < TW_INSPECT_NUM_SLOTS; ++slot) {
    if (!tw_inspect_slot_selected(slot, m->inspect_letter,
                                  tw_sync_prepares_carriers(m, s->phase_det), s->phase_scheme,
                                  s->prefilter))
      continue;
    char* path = nullptr;
    int rc = tw_inspect_build_and_stat_path(s->inspect_dir, tw_inspect_table[slot].filename,
                                            &path);
    if (rc != TW_OK) return rc;
    rc = fn(path);
    if (rc != TW_OK) return rc;
  }
  return TW_OK;
}
