// Span phases by the walk method.
#pragma once
#include <cstdint>

#include "records/spans.h"
#include "sync/walk_features.h"

// Counts peak-gap patterns of the walk features per phase. Writes phase_ix
// of data spans only; the measurement cannot fail.
void tw_get_data_span_phases_by_walk(tw_span_t* spans, int count, const tw_walk_feature_t* features,
                                     int64_t num_features, float rate, bool progress);
