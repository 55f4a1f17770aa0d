// The one entry point of sync recovery: hands the data spans to the
// method chosen on the command line.
#include "cli/settings.h"
#include "common/codes.h"
#include "common/console.h"
#include "sync/sync.h"

int tw_get_sync_for_data_spans(uint8_t sync_method, int64_t nsamples, int rate, tw_span_t* spans,
                               int count, float* carriers[4], tw_inspect_block_t* insp,
                               bool progress, const tw_goertzel_t* g, float max_power,
                               const tw_walk_feature_t* features, int64_t num_features,
                               bool verbose, bool no_default_odd_fix) {
  (void)features;
  (void)num_features;
  switch (sync_method) {
    case TW_SYNC_FREQ:
      return tw_sync_freq(rate, spans, count, g, max_power, insp, !no_default_odd_fix, verbose);
    case TW_SYNC_PLL:
      return tw_derive_sync_pll(nsamples, rate, spans, count, carriers, insp, progress, verbose);
    case TW_SYNC_WALK:
      // Walk sync: the per-span feature loop lands with the walk method.
      tw_printf("E: The walk sync method is not available in this build yet.\n");
      return TW_E_BUG;
    default:
      tw_printf("B: %s: Unknown sync method %u.\n", "tw_get_sync_for_data_spans",
                (unsigned)sync_method);
      return TW_E_BUG;
  }
}
