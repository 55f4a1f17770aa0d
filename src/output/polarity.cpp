/*
 * Keeps pulse polarity consistent across spans by adding one '0' atom after each span that would
 * leave it inverted. The scan counts pulses and leaves its result in the spans' flips_polarity and
 * need_to_invert flags; the correction consumes need_to_invert and respaces the atoms of the
 * marked spans. The scan must therefore run first, on the same list.
 */
#include "output/polarity.h"

#include <cmath>
#include <limits>

#include "common/codes.h"
#include "common/console.h"
#include "common/tones.h"
#include "records/spans.h"

namespace {

const char* scan_type_name(const tw_span_t* spans, int i) {
  if (tw_span_is_squawk(spans, i)) return "squawk";
  return tw_span_type_name(spans[i].type);
}

}  // namespace

int tw_spans_scan_polarities(tw_span_t* spans, int count, bool verbose) {
  // A span's single pulses are its runs of '0' atoms; an odd number of odd
  // runs leaves every later pulse inverted.
  for (int i = 1; i < count; ++i) {
    tw_span_t& s = spans[i];
    s.flips_polarity = 0;
    long long odd_runs = 0, silent_cycs = 0, run = 0;
    int32_t n = s.atoms ? s.num_cycs : 0;
    for (int32_t k = 0; k < n; ++k) {
      char v = s.atoms[k].value;
      if (v == '0' || v == 'S') {
        ++run;
        if (v == 'S') ++silent_cycs;
      } else {
        // Values 0 0 1 0 0 0 have runs of 2 and 3, one of them odd, so the span flips; 0 1 0 has
        // two odd runs, which cancel out.
        if (run % 2) ++odd_runs;
        run = 0;
      }
    }
    // A run that reaches the span's end has no other value after it to close it.
    if (run % 2) ++odd_runs;
    if (odd_runs % 2 == 0) continue;
    s.flips_polarity = 1;
    if (verbose)
      tw_printf("  W: [%lld] %s span #%d flips polarity; %lld odd run%s, %lld silent cyc%s\n",
                static_cast<long long>(tw_span_time(&s)), scan_type_name(spans, i), i, odd_runs,
                odd_runs == 1 ? "" : "s", silent_cycs, silent_cycs == 1 ? "" : "s");
  }

  // The span after a flipping one takes an extra pulse; a flip in the last
  // span has nothing after it to correct.
  for (int i = 0; i < count - 1; ++i) {
    if (!spans[i].flips_polarity) continue;
    if (spans[i + 1].type == TW_SPAN_DATA) {
      tw_printf("B: %s: Two adjacent data spans?!\n", "tw_spans_scan_polarities");
      return TW_E_BUG;
    }
    // Toggled and not cleared first, so a second scan before the correction would undo these
    // marks.
    spans[i + 1].need_to_invert ^= 1;
  }

  for (int i = 0; i < count; ++i) {
    const tw_span_t& s = spans[i];
    if (!s.need_to_invert) continue;
    if (s.type == TW_SPAN_DATA) {
      tw_printf("B: %s: somehow trying to reverse polarity on a data span? should be impossible\n",
                "tw_spans_scan_polarities");
      return TW_E_BUG;
    }
    if (verbose)
      tw_printf("    - [%lld] squeeze extra cycle into %s span #%d\n",
                static_cast<long long>(tw_span_time(&s)), tw_span_type_name(s.type), i);
  }
  return TW_OK;
}

int tw_correct_polarities(tw_span_t* spans, int count, int rate, bool verbose) {
  // The spans cover the recording, so the last one ends at its final sample.
  int64_t nsamples = count > 0 ? spans[count - 1].start + spans[count - 1].len : 0;
  for (int i = 0; i < count; ++i) {
    tw_span_t& s = spans[i];
    if (!s.need_to_invert) continue;
    int32_t n = s.atoms ? s.num_cycs : 0;
    // The insertion computes on smpnum_dbl, which may be stale (synthetic leader atoms hold 0
    // there), so it is seeded from smpnum.
    for (int32_t k = 0; k < n; ++k) s.atoms[k].smpnum_dbl = static_cast<double>(s.atoms[k].smpnum);
    s.need_to_invert = 0;

    int rc = TW_OK;
    if (s.type == TW_SPAN_DATA) {
      tw_printf("B: %s: [%lld] need_to_invert is set on data span #%d!\n", "tw_correct_polarities",
                static_cast<long long>(tw_span_time(&s)), i);
      rc = TW_E_BUG;
    } else {
      int64_t room;
      if (s.type == TW_SPAN_LEADER) {
        float cycle_rate = s.speed * TW_TONE1_HZ;
        // One leader cycle in samples at this span's speed, rounded down.
        room = static_cast<int64_t>(static_cast<double>(rate) / static_cast<double>(cycle_rate));
      } else {
        if (s.len < 3) {
          tw_printf(
              "E: [%lld] silent span #%d has len < 3 smps; no room to insert inverting pulse!\n",
              static_cast<long long>(tw_span_time(&s)), i);
          return TW_E_CSW_SQUEEZE;
        }
        // With len 300, atoms at 1001 and 1150 and the next span's first atom at 1300, room is 100
        // and the atoms end up at 1001, 1101 and 1200.
        room = s.len / 3;
      }
      // At index 0 the new atom takes the old first position and the others only move later. A
      // span without atoms gives TW_E_BUG.
      rc = tw_span_insert_atom(&s, i + 1 < count ? &spans[i + 1] : nullptr, nsamples, 0, room, '0',
                               verbose);
    }

    // Read again because a successful insertion replaces the array with one that is an atom
    // longer.
    n = s.atoms ? s.num_cycs : 0;
    for (int32_t k = 0; k < n; ++k) {
      s.atoms[k].smpnum = std::llround(s.atoms[k].smpnum_dbl);
      s.atoms[k].smpnum_dbl = std::numeric_limits<double>::quiet_NaN();
    }
    if (rc) return rc;
  }
  return TW_OK;
}
