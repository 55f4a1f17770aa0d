// The one entry point of sync recovery: hands the data spans to the
// method chosen on the command line.
#include "sync/dispatch.h"

#include "common/codes.h"
#include "common/console.h"
#include "sync/methods.h"

int tw_get_sync_for_data_spans(uint8_t sync_method, int64_t nsamples, int rate, tw_span_t* spans,
                               int count, int8_t* carriers[4], tw_inspect_block_t* insp,
                               bool progress, const tw_goertzel_t* g, float max_power,
                               const tw_walk_feature_t* features, int64_t num_features,
                               bool verbose, bool no_default_odd_fix) {
  const tw_sync_method_t* m = tw_sync_method_by_id(sync_method);
  // An id that matches no method ends in TW_E_BUG before a job is built or a span is touched.
  if (m == nullptr) {
    tw_printf("B: %s: Unknown sync method %u.\n", "tw_get_sync_for_data_spans",
              (unsigned)sync_method);
    return TW_E_BUG;
  }
  // The initialiser is positional, so its order must follow the fields of tw_sync_job_t; swapping
  // neighbours of one type, such as verbose and no_default_odd_fix, would still compile. The job
  // lives in this stack frame, so its address is valid only until the method returns.
  const tw_sync_job_t job = {nsamples,          rate, spans,     count,    carriers,     insp,
                             progress,          g,    max_power, features, num_features, verbose,
                             no_default_odd_fix};
  return m->sync(&job);
}
