/*
 * Counts odd runs by value, squawks apart from data, and optionally repairs data spans.
 */
#pragma once
#include <cstdint>

#include "records/spans.h"

int tw_spans_fix_odd_runs(tw_span_t* spans, int count, int64_t nsamples, int rate, bool insert,
                          int64_t* data0, int64_t* data1, int64_t* squawk0, int64_t* squawk1,
                          bool verbose);
