/*
 * Places atoms from pairs of opposite peaks, then fills overlong gaps between atoms with evenly
 * spaced ones. The first step returns a new atom array for one feature list and phase; the later
 * one runs over finished spans and swaps each data span's array for a longer or equal one. Both
 * take their gap thresholds from tw_walk_limits_init, so speed and rate must be those of the span.
 */
#include "sync/walk_sync.h"

#include <cmath>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "inspect/writers.h"

namespace {

tw_atom_t walk_atom(int64_t smpnum) {
  tw_atom_t a = {};
  a.smpnum = smpnum;
  a.lock = 1.0f;
  return a;
}

}  // namespace

int tw_sync_walk_features_to_cycles(const tw_walk_feature_t* f, int64_t n, int rate, float speed,
                                    int8_t phase_ix, tw_atom_t** atoms_out, int32_t* count_out) {
  *atoms_out = nullptr;
  *count_out = 0;
  tw_walk_limits_t lim;
  int e = tw_walk_limits_init(&lim, speed, static_cast<float>(rate));
  if (e) return e;
  // A pair needs two features; fewer is a success with no atoms, and the outputs keep the null and
  // zero set above.
  if (n - 1 <= 0) return TW_OK;

  // Phase 2 is the inverted waveform: its cycles start with the negative peak.
  const uint8_t leading = phase_ix == 2 ? TW_FEATURE_PEAK_NEG : TW_FEATURE_PEAK_POS;
  const uint8_t trailing = phase_ix == 2 ? TW_FEATURE_PEAK_POS : TW_FEATURE_PEAK_NEG;
  tw_atom_t* atoms = nullptr;
  int32_t fill = 0;
  int64_t capacity = 0;
  auto fail = [&](int code) {
    tw_free(atoms);
    return code;
  };

  int64_t i = 0;
  while (i < n - 1) {
    if (f[i].kind != leading) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (j < n - 1 && f[j].kind != trailing) ++j;
    const int64_t c = f[i].smpnum, d = f[j].smpnum, gap = d - c;
    // Features must come in order of smpnum; a negative gap shows that the list is not sorted.
    if (gap < 0) {
      tw_printf("B: %s: gap < 0\n", "tw_sync_walk_features_to_cycles");
      return fail(TW_E_BUG);
    }
    // Both limits are exclusive. Only the leading peak is dropped, so the trailing one can still
    // pair with a later leading peak: with limits 8 and 22, leading peaks at 0 and 30 and a
    // trailing one at 40, the gap of 40 fails and the gap of 10 passes.
    if (gap <= lim.t080 || gap >= lim.t220) {
      ++i;
      continue;
    }
    const bool is_long = gap >= lim.t150;
    const int64_t m = c + gap / 2;
    int64_t pos[2];
    int np = 1;
    // Phases 1 and 3 give one atom per pair, the others two for a long gap. Long peaks at 100 and
    // 120 give 110 in phases 1 and 3, but 100 and 120 in phases 0 and 2. Short peaks at 100 and
    // 110 give 110 in phase 1, 100 in phase 3 and 105 in phases 0 and 2.
    if (phase_ix == 1 || phase_ix == 3) {
      pos[0] = is_long ? m : (phase_ix == 1 ? d : c);
    } else if (is_long) {
      pos[0] = c;
      pos[1] = d;
      np = 2;
    } else {
      pos[0] = m;
    }
    for (int k = 0; k < np; ++k) {
      const tw_atom_t a = walk_atom(pos[k]);
      e = tw_append_atom(&atoms, &fill, &capacity, &a);
      if (e) return fail(e);
    }
    // An accepted pair uses up both peaks, so neither can be part of another pair.
    i = j + 1;
  }
  *atoms_out = atoms;
  *count_out = fill;
  return TW_OK;
}

// Builds the new list in a separate array and touches the span only after the last append, so a
// failure leaves its atoms and num_cycs as they were. Sample numbers must rise strictly from atom
// to atom.
int walk_span_cycs_interpolate_sync(tw_span_t* span, int rate) {
  const int32_t n = span->num_cycs;
  if (n < 2) {
    tw_printf("B: %s: num_cycs_inout is < 2 (%d)\n", "walk_span_cycs_interpolate_sync", n);
    return TW_E_BUG;
  }
  tw_atom_t* out = tw_alloc_array<tw_atom_t>(static_cast<size_t>(n));
  if (!out) {
    tw_printf("E: Out of memory allocating cycle interpolation buffer.\n");
    return TW_E_OOM;
  }
  int32_t fill = 0;
  int64_t capacity = n;
  auto fail = [&](int code) {
    tw_free(out);
    return code;
  };

  tw_walk_limits_t lim;
  int e = tw_walk_limits_init(&lim, span->speed, static_cast<float>(rate));
  if (e) return fail(e);
  const double g = std::round(lim.t080_exact * 4.0);
  const tw_atom_t* a = span->atoms;

  if ((e = tw_append_atom(&out, &fill, &capacity, &a[0]))) return fail(e);
  for (int32_t j = 1; j < n; ++j) {
    const int64_t gap = a[j].smpnum - a[j - 1].smpnum;
    if (gap < 1) {
      tw_printf("B: %s: gap_smps is bad (%lld)\n", "walk_span_cycs_interpolate_sync",
                static_cast<long long>(gap));
      return fail(TW_E_BUG);
    }
    // With half_cycle 10 and t080_exact 8, g is 32. A gap of 60 then gives m = 3, k = 2 and step
    // 20, so atoms go in at 20 and 40 past the earlier one.
    if (static_cast<double>(gap) > g) {
      const int32_t m =
          static_cast<int32_t>(std::round(static_cast<double>(gap) / (2.0 * lim.half_cycle)));
      const int32_t k = m - 1;  // atoms the waveform did not show
      const int64_t step =
          m > 0 ? static_cast<int64_t>(std::round(static_cast<double>(gap) / m)) : 0;
      // Long gaps at low rates can round the step up so far that the
      // inserted atoms would reach or pass the next one (say 27 x 10 in a
      // gap of 267): such a gap stays open like one that needs too many.
      if (k > 0 && k <= 30 && static_cast<int64_t>(k) * step < gap) {
        // An inserted atom takes every other field from the atom before the gap.
        tw_atom_t copy = a[j - 1];
        for (int32_t q = 0; q < k; ++q) {
          copy.smpnum += step;
          copy.interpolated = 1;
          if ((e = tw_append_atom(&out, &fill, &capacity, &copy))) return fail(e);
        }
      }
    }
    if ((e = tw_append_atom(&out, &fill, &capacity, &a[j]))) return fail(e);
  }
  // The loop reads the old array through a, so it can be freed only now; the span then owns the
  // new one.
  tw_free(span->atoms);
  span->atoms = out;
  span->num_cycs = fill;
  return TW_OK;
}

int tw_spans_walk_interp_absent_cycs(tw_inspect_block_t* insp, tw_span_t* spans, int count,
                                     int rate) {
  // This pass must finish before the loop below, which replaces the atoms that the uninterpolated
  // file has to show. prev carries the position from span to span and may not go back.
  if (insp->inspect_enabled) {
    int64_t prev = 0;
    for (int i = 0; i < count; ++i) {
      const int64_t before = prev;
      const int e = tw_inspect_append_bitsamples(
          &spans[i], i + 1 < count ? &spans[i + 1] : nullptr, &prev, i,
          &insp->inspect_files[TW_INSPECT_CYCLE_TIMES_WALK_UNINTERPOLATED]);
      if (e) return e;
      if (prev < before) {
        tw_printf(
            "B: %s: Catastrophic: prev_smpnum shrank in tw_inspect_append_bitsamples call (%lld -> "
            "%lld)?!\n",
            "tw_spans_walk_interp_absent_cycs", static_cast<long long>(before),
            static_cast<long long>(prev));
        return TW_E_BUG;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    tw_span_t* s = &spans[i];
    if (s->type != TW_SPAN_DATA) continue;
    // The interpolation treats fewer than two atoms as a bug, so such spans are passed over here
    // with a warning and keep what they have.
    if (s->num_cycs < 2) {
      tw_printf("    W: [%lld] interp. walk cycs: %s span #%d (len %lld) has <2 cycs! skip\n",
                static_cast<long long>(tw_span_time(s)), "data", i, static_cast<long long>(s->len));
      continue;
    }
    const int e = walk_span_cycs_interpolate_sync(s, rate);
    if (e) {
      tw_printf("E: [%lld] tw_walk_span_cycs_interpolate_sync failed on %s span #%d (len %lld)\n",
                static_cast<long long>(tw_span_time(s)), "data", i, static_cast<long long>(s->len));
      return e;
    }
  }
  return TW_OK;
}
