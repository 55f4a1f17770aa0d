#pragma once
#include <cstdint>

#include "records/spans.h"

int tw_spans_fix_odd_runs(tw_span_t* spans, int count, int64_t nsamples, int rate, bool insert,
                          int64_t* data0, int64_t* data1, int64_t* squawk0, int64_t* squawk1,
                          bool verbose);
// next may be null (last span).
int tw_span_insert_atom(tw_span_t* span, tw_span_t* next, int64_t nsamples, int32_t h,
                        int64_t room, char value, bool verbose);
