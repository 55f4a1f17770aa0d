// Sync dispatch: gives data spans their atoms by the chosen method.
#pragma once
#include <cstdint>

#include "analysis/goertzel.h"
#include "inspect/inspect.h"
#include "records/spans.h"
#include "sync/walk_features.h"

// Returns the chosen method's own code unchanged, or TW_E_BUG after a printed message when no
// method has the id sync_method. carriers decays to a pointer, so the 4 is not enforced.
int tw_get_sync_for_data_spans(uint8_t sync_method, int64_t nsamples, int rate, tw_span_t* spans,
                               int count, int8_t* carriers[4], tw_inspect_block_t* insp,
                               bool progress, const tw_goertzel_t* g, float max_power,
                               const tw_walk_feature_t* features, int64_t num_features,
                               bool verbose, bool no_default_odd_fix);
