// Tone powers at the atoms. Each data span is first given the time shift
// (-2..+2 samples) at which its atoms' two powers are most clearly apart.
#include "bits/atom_powers.h"

#include <cmath>

#include "common/codes.h"
#include "common/console.h"
#include "common/parallel.h"

namespace {

constexpr int kShiftRange = 2;
constexpr int kEntriesPerLine = 18;

// Only atoms that cannot lie on the tracks at all are refused; a shifted
// position that falls off either end is handled by the caller. Silent, so
// that it can run on any thread; report_atom prints the refusal.
int check_atom(const tw_atom_t& a, int64_t track_len) {
  return (a.smpnum < 0 || a.smpnum >= track_len) ? TW_E_BUG : TW_OK;
}

int report_atom(const tw_atom_t& a, int32_t k, int64_t track_len) {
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
                     float* sum, int32_t* bad_atom) {
  float total = 0.0f;
  const int32_t n = (sp.atoms != nullptr) ? sp.num_cycs : 0;
  for (int32_t k = 0; k < n; k++) {
    if (check_atom(sp.atoms[k], track_len) != TW_OK) {
      *bad_atom = k;
      return TW_E_BUG;
    }
    const int64_t p = sp.atoms[k].smpnum + s;
    if (p < 0 || p >= track_len) continue;
    total += std::fabs(g->power0[p] - g->power1[p]);
  }
  *sum = total;
  return TW_OK;
}

int measure_span(tw_span_t* sp, int shift, int64_t track_len, const tw_goertzel_t* g,
                 int32_t* bad_atom) {
  const int32_t n = (sp->atoms != nullptr) ? sp->num_cycs : 0;
  for (int32_t k = 0; k < n; k++) {
    tw_atom_t& a = sp->atoms[k];
    if (check_atom(a, track_len) != TW_OK) {
      *bad_atom = k;
      return TW_E_BUG;
    }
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

// One entry of the shift report.
void report_shift(const tw_span_t* spans, int i, int last_data, int shift, int* reported,
                  bool* have_prev, int* prev_shift) {
  const char marker = tw_span_is_squawk(spans, i) ? 's' : ' ';
  if (*have_prev && shift == *prev_shift) {
    tw_printf("..%c ", marker);
  } else {
    tw_printf("%+d%c ", shift, marker);
  }
  *have_prev = true;
  *prev_shift = shift;
  ++*reported;
  if (*reported % kEntriesPerLine == 0) {
    tw_printf("\n");
    if (i != last_data) tw_printf("      ");
  }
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

  // Each data span is measured on its own (on the run's threads), a batch
  // at a time; the report and the first failure are taken in span order.
  struct span_result {
    int shift = 0;
    int rc = TW_OK;
    bool in_search = false;  // the failure came from the shift search
    int32_t bad_atom = 0;
  };
  constexpr int kBatch = 256;
  span_result results[kBatch];
  int reported = 0;
  bool have_prev = false;
  int prev_shift = 0;
  int rc = TW_OK;
  for (int base = 0; base < count && rc == TW_OK; base += kBatch) {
    const int batch = count - base < kBatch ? count - base : kBatch;
    tw_parallel_for(batch, [&](int64_t b) {
      tw_span_t* sp = &spans[base + b];
      span_result& r = results[b];
      r = span_result{};
      if (sp->type != TW_SPAN_DATA) return;
      r.shift = force_shift;
      if (!force_shift_set) {
        float best = 0.0f;
        r.shift = 0;
        for (int s = -kShiftRange; s <= kShiftRange; s++) {
          float sum = 0.0f;
          r.rc = shift_confidence(*sp, s, track_len, g, &sum, &r.bad_atom);
          if (r.rc != TW_OK) {
            r.in_search = true;
            return;
          }
          if (sum > best) {
            best = sum;
            r.shift = s;
          }
        }
      }
      r.rc = measure_span(sp, r.shift, track_len, g, &r.bad_atom);
    });
    for (int b = 0; b < batch && rc == TW_OK; b++) {
      const int i = base + b;
      if (spans[i].type != TW_SPAN_DATA) continue;
      const span_result& r = results[b];
      if (r.in_search) {
        rc = report_atom(spans[i].atoms[r.bad_atom], r.bad_atom, track_len);
        break;
      }
      if (!force_shift_set)
        report_shift(spans, i, last_data, r.shift, &reported, &have_prev, &prev_shift);
      if (r.rc != TW_OK) rc = report_atom(spans[i].atoms[r.bad_atom], r.bad_atom, track_len);
    }
  }

  if (!force_shift_set && reported % kEntriesPerLine != 0) tw_printf("\n");
  return rc;
}
