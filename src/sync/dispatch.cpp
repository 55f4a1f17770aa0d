// The one entry point of sync recovery: hands the data spans to the
// method chosen on the command line.
#include "records/settings.h"
#include "common/codes.h"
#include "common/console.h"
#include "sync/sync.h"
#include "sync/walk_sync.h"

int tw_get_sync_for_data_spans(uint8_t sync_method, int64_t nsamples, int rate, tw_span_t* spans,
                               int count, float* carriers[4], tw_inspect_block_t* insp,
                               bool progress, const tw_goertzel_t* g, float max_power,
                               const tw_walk_feature_t* features, int64_t num_features,
                               bool verbose, bool no_default_odd_fix) {
  switch (sync_method) {
    case TW_SYNC_FREQ:
      return tw_sync_freq(rate, spans, count, g, max_power, insp, !no_default_odd_fix, verbose);
    case TW_SYNC_PLL:
      return tw_derive_sync_pll(nsamples, rate, spans, count, carriers, insp, progress, verbose);
    case TW_SYNC_WALK:
      // A data span's features run up to the next span's first feature.
      for (int i = 0; i < count; ++i) {
        tw_span_t* s = &spans[i];
        if (s->type != TW_SPAN_DATA) continue;
        const int64_t end = i + 1 < count ? spans[i + 1].first_feature : num_features;
        const int e = tw_sync_walk_features_to_cycles(features + s->first_feature, end - s->first_feature, rate,
                                                      s->speed, s->phase_ix, &s->atoms, &s->num_cycs);
        if (e) return e;
      }
      return 0;
    default:
      tw_printf("B: %s: Unknown sync method %u.\n", "tw_get_sync_for_data_spans",
                (unsigned)sync_method);
      return TW_E_BUG;
  }
}
