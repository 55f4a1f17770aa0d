// Odd runs: every bit is two atoms, so a run of equal atom values of odd
// length means an atom is missing or extra. Counted always; with the PLL
// method repaired by inserting one atom at the start of the run.
#include "bits/odd_runs.h"

#include <cmath>
#include <limits>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/tones.h"
#include "records/atom_moves.h"

namespace {

bool atom_is_one(const tw_atom_t& a) { return a.power1 > a.power0; }

}  // namespace

int tw_spans_fix_odd_runs(tw_span_t* spans, int count, int64_t nsamples, int rate, bool insert,
                          int64_t* data0, int64_t* data1, int64_t* squawk0, int64_t* squawk1,
                          bool verbose) {
  *data0 = 0;
  *data1 = 0;
  *squawk0 = 0;
  *squawk1 = 0;
  int inserted = 0;
  int rc = TW_OK;

  for (int i = 0; i < count && rc == TW_OK; i++) {
    tw_span_t* sp = &spans[i];
    if (sp->type != TW_SPAN_DATA || sp->atoms == nullptr) continue;
    const bool squawk = tw_span_is_squawk(spans, i);
    const bool fixing = insert && !squawk;
    if (fixing) {
      for (int32_t k = 0; k < sp->num_cycs; k++) {
        sp->atoms[k].smpnum_dbl = static_cast<double>(sp->atoms[k].smpnum);
      }
    }
    int64_t* odd0 = squawk ? squawk0 : data0;
    int64_t* odd1 = squawk ? squawk1 : data1;
    tw_span_t* next = (i + 1 < count) ? &spans[i + 1] : nullptr;
    const int64_t room = static_cast<int64_t>(static_cast<double>(rate) /
                                              static_cast<double>(sp->speed * TW_TONE1_HZ));

    // A run's first atom is where its missing atom goes; the scan reads
    // only powers, so the places are found first and inserted in one go.
    int32_t* places = nullptr;
    int32_t found = 0;
    const int first = fixing ? 0 : 1;  // the pass that counts
    for (int pass = first; pass < 2 && rc == TW_OK; pass++) {
      bool run_val = true;
      int64_t run_len = 0;
      int32_t run_first = 0;
      bool leading = true;
      found = 0;
      for (int32_t k = 0; k < sp->num_cycs; k++) {
        const bool b = atom_is_one(sp->atoms[k]);
        if (leading) {
          if (b) continue;
          leading = false;
        }
        if (b == run_val) {
          run_len++;
          continue;
        }
        if (run_len % 2 != 0) {
          if (pass == first) (*(run_val ? odd1 : odd0))++;
          if (places != nullptr) places[found] = run_first;
          found++;
        }
        run_val = b;
        run_len = 1;
        run_first = k;
      }
      if (pass == 0 && found > 0) {
        places = static_cast<int32_t*>(tw_alloc(static_cast<size_t>(found) * sizeof(int32_t)));
        if (places == nullptr) {
          tw_printf("  E: Out of memory extending span atoms buffer.\n");
          rc = TW_E_OOM;
        }
      }
    }
    if (fixing && rc == TW_OK && found > 0) {
      rc = tw_span_insert_atoms_rounded(sp, next, nsamples, places, found, room, '1', verbose);
      if (rc == TW_OK) inserted += found;
    }
    tw_free(places);

    if (fixing) {
      for (int32_t k = 0; k < sp->num_cycs; k++) {
        sp->atoms[k].smpnum = tw_round_pos(sp->atoms[k].smpnum_dbl);
        sp->atoms[k].smpnum_dbl = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }

  if (insert) tw_printf("    Odd runs (correction): Inserted %d atoms.\n", inserted);
  return rc;
}
