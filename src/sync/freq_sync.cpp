// Frequency-domain sync: inside a data span, follow which tone dominates,
// cut the span into runs where dominance changes and fill each run with
// equally spaced atom slots, one per 2400 Hz period.
#include <cmath>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/tones.h"
#include "inspect/writers.h"
#include "sync/freq_sync.h"

namespace {

constexpr int16_t kFlipsLevelOne = 20000;
constexpr int16_t kFlipsLevelZero = 2000;

void release_all_atoms(tw_span_t* spans, int count) {
  for (int i = 0; i < count; i++) {
    tw_free(spans[i].atoms);
    spans[i].atoms = nullptr;
    spans[i].num_cycs = 0;
  }
}

// Turns one run [last_change, j) of a data span into atoms. Every bit is
// two slots, so unless told otherwise the slot count is kept even.
int run_to_atoms(tw_span_t* spans, int i, int64_t last_change, int64_t j, double period,
                 bool forced_even, bool squawk, bool verbose, int64_t* capacity) {
  tw_span_t* sp = &spans[i];
  const int64_t diff = j - last_change;
  const double u = static_cast<double>(diff) / period;
  const int v = static_cast<int>(std::round(u));
  int n = v;
  if (forced_even && !squawk) {
    n = 2 * static_cast<int>(std::round(u * 0.5));
    if (n != v && verbose) {
      tw_printf("    W: [%lld] -> [%lld]: (%s %s) forced-even run [%d -> %d]\n",
                (long long)last_change, (long long)j, "-s", "freq", v, n);
    }
  }
  if (n <= 0) return TW_OK;

  const double w = static_cast<double>(diff) / static_cast<double>(n);
  double pos = static_cast<double>(last_change) + 0.5 * w;
  for (int k = 0; k < n; k++, pos += w) {
    const int64_t smp = static_cast<int64_t>(std::round(pos));
    if (i > 0) {
      const tw_span_t& before = spans[i - 1];
      const int64_t before_end = before.start + before.len;
      if (smp < before_end) {
        tw_printf("B: %s: attempt to write data cycle prior to end of previous span\n"
                  "B: (prev span #%d, ends @ %lld, cyc @ %lld, last_change_smps %lld)\n",
                  "tw_sync_freq", i - 1, (long long)before_end, (long long)smp,
                  (long long)last_change);
        return TW_E_BUG;
      }
    }
    if (sp->num_cycs > 0 && sp->atoms[sp->num_cycs - 1].smpnum == smp) {
      tw_printf("B: %s: [%lld]: %s span %d: adjacent cycs w/same smpnum\n", "tw_sync_freq",
                (long long)smp, tw_span_type_name(sp->type), i);
      return TW_E_BUG;
    }
    tw_atom_t atom{};
    atom.smpnum = smp;
    atom.lock = 1.0f;
    const int rc = tw_append_atom(&sp->atoms, &sp->num_cycs, capacity, &atom);
    if (rc != TW_OK) return rc;
  }
  return TW_OK;
}

// One data span: the dominance walk. `flips` (may be null) receives the
// followed state per sample for the inspection file.
int sync_data_span(tw_span_t* spans, int i, const tw_goertzel_t* g, float max_power, int rate,
                   bool forced_even, bool verbose, int16_t* flips) {
  tw_span_t* sp = &spans[i];
  const int64_t min_run =
      static_cast<int64_t>(std::roundf(static_cast<float>(rate) / (sp->speed * TW_TONE1_HALF_CYCLES_HZ)));
  const double period = static_cast<double>(rate) / static_cast<double>(sp->speed * TW_TONE1_HZ);
  const bool squawk = tw_span_is_squawk(spans, i);
  int64_t capacity = 0;

  bool one = true;
  int64_t last_change = sp->start;
  const int64_t end = sp->start + sp->len;
  for (int64_t j = sp->start; j < end; j++) {
    const float m = g->power0[j] / max_power;
    const float o = g->power1[j] / max_power;
    const bool flip = one ? (m > o) : (o > m);
    bool accepted = false;
    int64_t diff = 0;
    if (flip) {
      diff = j - last_change;
      if (diff < min_run) {
        // Too short to be a real change: split the difference.
        last_change += diff / 2;
        if (flips != nullptr) {
          const int16_t other = one ? kFlipsLevelZero : kFlipsLevelOne;
          for (int64_t t = 0; t < diff / 2; t++) flips[last_change - 1 - sp->start + t] = other;
        }
      } else {
        accepted = true;
        one = o > m;
      }
    }
    if (flips != nullptr) flips[j - sp->start] = one ? kFlipsLevelOne : kFlipsLevelZero;
    if (accepted) {
      const int rc =
          run_to_atoms(spans, i, last_change, j, period, forced_even, squawk, verbose, &capacity);
      if (rc != TW_OK) return rc;
      last_change = j;
    }
  }
  // The stretch after the last accepted change yields no atoms.
  return TW_OK;
}

}  // namespace

int tw_sync_freq(int rate, tw_span_t* spans, int count, const tw_goertzel_t* g, float max_power,
                 tw_inspect_block_t* insp, bool forced_even, bool verbose) {
  const bool inspecting = insp != nullptr && insp->inspect_enabled;
  tw_inspect_t* slot = inspecting ? &insp->inspect_files[TW_INSPECT_FREQ_POWER_FLIPS] : nullptr;

  for (int i = 0; i < count; i++) {
    tw_span_t* sp = &spans[i];
    tw_block<int16_t> flips;
    if (inspecting) {
      flips.reset(static_cast<int16_t*>(tw_calloc(static_cast<size_t>(sp->len) * sizeof(int16_t))));
      if (!flips) {
        tw_printf("E: Out of memory allocating frequency sync power flips buffer.\n");
        release_all_atoms(spans, count);
        return TW_E_OOM;
      }
    }
    if (sp->type == TW_SPAN_DATA) {
      const int rc =
          sync_data_span(spans, i, g, max_power, rate, forced_even, verbose, flips.get());
      if (rc != TW_OK) {
        release_all_atoms(spans, count);
        return rc;
      }
    }
    if (inspecting) {
      int rc = tw_inspect_file_init(slot);
      if (rc == TW_OK) rc = tw_inspect_append_s16(slot, flips.get(), sp->len);
      if (rc != TW_OK) {
        release_all_atoms(spans, count);
        return rc;
      }
    }
  }
  return TW_OK;
}
