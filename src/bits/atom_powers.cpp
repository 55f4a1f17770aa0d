// Tone powers at the atoms. Each data span is first given the time shift
// (-2..+2 samples) at which its atoms' two powers are most clearly apart.
#include "bits/atom_powers.h"

#include <cmath>

#include "common/codes.h"
#include "common/console.h"

namespace {

constexpr int kShiftRange = 2;
constexpr int kEntriesPerLine = 18;

// Only atoms that cannot lie on the tracks at all are refused; a shifted
// position that falls off either end is handled by the caller.
int check_atom(const tw_atom_t& a, int32_t k, int64_t track_len) {
  if (a.smpnum < 0) {
    tw_printf("B: %s: atoms list element %d uninitialised??\n", "tw_span_measure_atom_powers", k);
    return TW_E_BUG;
  }
  if (a.smpnum >= track_len) {
    tw_printf("B: %s: atom %d sample number (%lld) exceeds length of Goertzel data (%lld)!\n",
              "tw_span_measure_atom_powers", k, (long long)a.smpnum, (long long)track_len);
    return TW_E_BUG;
  }
  return TW_OK;
}

// Summed confidence of the span's atoms at one shift; positions pushed
// off the tracks by the shift add nothing.
int shift_confidence(const tw_span_t& sp, int s, int64_t track_len, const tw_goertzel_t* g,
                     float* sum) {
  float total = 0.0f;
  const int32_t n = (sp.atoms != nullptr) ? sp.num_cycs : 0;
  for (int32_t k = 0; k < n; k++) {
    const int rc = check_atom(sp.atoms[k], k, track_len);
    if (rc != TW_OK) return rc;
    const int64_t p = sp.atoms[k].smpnum + s;
    if (p < 0 || p >= track_len) continue;
    total += std::fabs(g->power0[p] - g->power1[p]);
  }
  *sum = total;
  return TW_OK;
}

int measure_span(tw_span_t* sp, int shift, int64_t track_len, const tw_goertzel_t* g) {
  const int32_t n = (sp->atoms != nullptr) ? sp->num_cycs : 0;
  for (int32_t k = 0; k < n; k++) {
    tw_atom_t& a = sp->atoms[k];
    const int rc = check_atom(a, k, track_len);
    if (rc != TW_OK) return rc;
    int64_t p = a.smpnum + shift;
    // Near the ends of the recording the nearest sample stands in.
    if (p < 0) p = 0;
    if (p >= track_len) p = track_len - 1;
    a.power0 = g->power0[p];
    a.power1 = g->power1[p];
    a.confidence = std::fabs(a.power0 - a.power1);
  }
  return TW_OK;
}

}  // namespace

int tw_span_measure_atom_powers(int64_t track_len, tw_span_t* spans, int count,
                                bool force_shift_set, int8_t force_shift, const tw_goertzel_t* g) {
  int last_data = 0;
  for (int i = 0; i < count; i++) {
    if (spans[i].type == TW_SPAN_DATA) last_data = i;
  }

  if (force_shift_set) {
    tw_printf("    Using fixed shift value of %d samples.\n", (int)force_shift);
  } else {
    tw_printf("    Data span optimum shift search (+/- %d samples):\n      ", kShiftRange);
  }

  int reported = 0;
  bool have_prev = false;
  int prev_shift = 0;
  int rc = TW_OK;
  for (int i = 0; i < count && rc == TW_OK; i++) {
    tw_span_t* sp = &spans[i];
    if (sp->type != TW_SPAN_DATA) continue;

    int shift = force_shift;
    if (!force_shift_set) {
      float best = 0.0f;
      shift = 0;
      for (int s = -kShiftRange; s <= kShiftRange && rc == TW_OK; s++) {
        float sum = 0.0f;
        rc = shift_confidence(*sp, s, track_len, g, &sum);
        if (rc == TW_OK && sum > best) {
          best = sum;
          shift = s;
        }
      }
      if (rc != TW_OK) break;

      const char marker = tw_span_is_squawk(spans, i) ? 's' : ' ';
      if (have_prev && shift == prev_shift) {
        tw_printf("..%c ", marker);
      } else {
        tw_printf("%+d%c ", shift, marker);
      }
      have_prev = true;
      prev_shift = shift;
      reported++;
      if (reported % kEntriesPerLine == 0) {
        tw_printf("\n");
        if (i != last_data) tw_printf("      ");
      }
    }
    rc = measure_span(sp, shift, track_len, g);
  }

  if (!force_shift_set && reported % kEntriesPerLine != 0) tw_printf("\n");
  return rc;
}
