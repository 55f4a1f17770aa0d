// TEMPORARY: the walk phase measurement arrives with the walk sync method,
// which replaces this file. Until then a run that asks for it stops with an
// internal-failure code instead of pretending to have measured phases.
#include "common/codes.h"
#include "common/console.h"
#include "sync/phases.h"

int tw_get_data_span_phases_by_walk(tw_span_t* spans, int count,
                                    const tw_walk_feature_t* features, int64_t num_features,
                                    float rate, bool progress) {
  (void)spans;
  (void)count;
  (void)features;
  (void)num_features;
  (void)rate;
  (void)progress;
  tw_printf("E: Walk phase detection is not available in this build yet.\n");
  return TW_E_BUG;
}
