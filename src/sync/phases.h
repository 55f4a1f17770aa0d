// Span phases: which quarter-cycle shift of the 2400 Hz waveform each data
// span shows (phase index 0..3 = 0, 90, 180, 270 degrees; -1 none). The
// PLL and walk sync methods need it.
#pragma once
#include <cstdint>

#include "records/spans.h"
#include "sync/walk_features.h"

// Sets phase_ix on every span by the chosen scheme: forced, measured per
// data span (PLL or walk method), then kept per span (block) or replaced by
// the majority (auto). Releases the carriers unless PLL sync needs them.
int determine_span_phases(int64_t nsamples, int8_t* carriers[4], const tw_walk_feature_t* features,
                          int64_t num_features, int count, int rate, bool use_pll_method,
                          bool use_walk_method, uint8_t phase_scheme, uint8_t sync_method,
                          uint8_t phase_det, bool progress, tw_span_t* spans);

// A run whose sync method measures no phases must leave every span at
// phase -1; 0, or 5 after naming the first span that breaks it (caller
// names the stage that checks).
int tw_spans_check_unphased(const tw_span_t* spans, int count, const char* caller);

// Four loops, one per carrier phase; each data span takes the phase whose
// loop locks best. Writes phase_ix of data spans only.
int tw_get_data_span_phases_by_pll(int64_t nsamples, tw_span_t* spans, int count, int rate,
                                   bool progress, int8_t* carriers[4]);

// Index of the largest of four scores; ties and scores not above zero keep
// the lower index (so all-zero gives phase 0).
template <class T>
int8_t tw_phase_strict_argmax(const T (&v)[4]) {
  T best = 0;
  int8_t best_ix = 0;
  for (int8_t p = 0; p < 4; ++p) {
    if (v[p] > best) {
      best = v[p];
      best_ix = p;
    }
  }
  return best_ix;
}
