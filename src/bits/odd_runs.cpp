// Odd runs: every bit is two atoms, so a run of equal atom values of odd
// length means an atom is missing or extra. Counted always; with the PLL
// method repaired by inserting one atom at the start of the run.
#include "bits/odd_runs.h"

#include <cmath>
#include <limits>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"

namespace {

// Halves away from zero; a position that is not a number stays put (0).
int64_t round_to_i64(double x) {
  if (!std::isfinite(x)) return 0;
  return static_cast<int64_t>(std::round(x));
}

bool atom_is_one(const tw_atom_t& a) { return a.power1 > a.power0; }

}  // namespace

int tw_span_insert_atom(tw_span_t* span, tw_span_t* next, int64_t nsamples, int32_t h,
                        int64_t room, char value, bool verbose) {
  const int32_t n = span->num_cycs;
  if (span->atoms == nullptr || n <= 0 || h < 0 || h >= n) {
    tw_printf("B: %s: insertion index %d outside span of %d atoms\n", "tw_span_insert_atom", h, n);
    return TW_E_BUG;
  }
  tw_atom_t* at = span->atoms;

  const int64_t ph = round_to_i64(at[h].smpnum_dbl);
  const int64_t p0 = round_to_i64(at[0].smpnum_dbl);
  int64_t end;
  if (next == nullptr) {
    end = nsamples;
  } else if (next->atoms != nullptr && next->num_cycs > 0) {
    end = next->atoms[0].smpnum;
  } else {
    end = next->start;
  }
  const double d = static_cast<double>(end - p0);
  const double lf = static_cast<double>(room);
  // With no distance to share out there is nothing to spread.
  const int64_t a = d != 0.0 ? round_to_i64(static_cast<double>(ph - p0) / d * lf) : 0;
  const int64_t b = d != 0.0 ? round_to_i64(static_cast<double>(end - ph) / d * lf) : 0;

  // Atoms before the insertion point move earlier, the nearest by a.
  const int64_t span_end = span->start + span->len;
  double offset = 0.0;
  for (int32_t k = 0; k < h; k++) {
    offset += static_cast<double>(a) / static_cast<double>(h);
    const double moved = at[k].smpnum_dbl - offset;
    const int64_t r = round_to_i64(moved);
    if (r < span->start) {
      if (verbose) {
        tw_printf("  W: insertion would move atom off span start [%lld < %lld]; ignoring\n",
                  (long long)r, (long long)span->start);
      }
    } else {
      at[k].smpnum_dbl = moved;
    }
  }
  // Atoms from the insertion point on move later, the nearest by b.
  offset = 0.0;
  for (int32_t k = n - 1; k >= h; k--) {
    offset += static_cast<double>(b) / static_cast<double>(n - h);
    const double moved = at[k].smpnum_dbl + offset;
    const int64_t r = round_to_i64(moved);
    if (r >= span_end) {
      if (verbose) {
        tw_printf("  W: insertion would move atom off span end [%lld >= %lld]; ignoring\n",
                  (long long)r, (long long)span_end);
      }
    } else {
      at[k].smpnum_dbl = moved;
    }
  }

  auto* grown = static_cast<tw_atom_t*>(tw_realloc(at, static_cast<size_t>(n) * sizeof(tw_atom_t),
                                                   static_cast<size_t>(n + 1) * sizeof(tw_atom_t)));
  if (grown == nullptr) {
    tw_printf("  E: Out of memory extending span atoms buffer.\n");
    return TW_E_OOM;
  }
  span->atoms = grown;
  for (int32_t k = n; k > h; k--) grown[k] = grown[k - 1];
  tw_atom_t& fresh = grown[h];  // already a copy of the atom after it
  fresh.smpnum_dbl = (h > 0) ? (grown[h - 1].smpnum_dbl + grown[h + 1].smpnum_dbl) * 0.5
                             : static_cast<double>(ph);
  fresh.value = value;
  fresh.inserted = 1;
  span->num_cycs = n + 1;
  return TW_OK;
}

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
                                              static_cast<double>(sp->speed * 2403.8f));

    bool run_val = true;
    int64_t run_len = 0;
    int32_t run_first = 0;
    bool leading = true;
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
        (*(run_val ? odd1 : odd0))++;
        if (fixing) {
          rc = tw_span_insert_atom(sp, next, nsamples, run_first, room, '1', verbose);
          if (rc != TW_OK) break;
          k++;  // this atom moved up by one place
          inserted++;
        }
      }
      run_val = b;
      run_len = 1;
      run_first = k;
    }

    if (fixing) {
      for (int32_t k = 0; k < sp->num_cycs; k++) {
        sp->atoms[k].smpnum = round_to_i64(sp->atoms[k].smpnum_dbl);
        sp->atoms[k].smpnum_dbl = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }

  if (insert) tw_printf("    Odd runs (correction): Inserted %d atoms.\n", inserted);
  return rc;
}
