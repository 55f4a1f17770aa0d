/*
 * Cuts a recording, by its two Goertzel power tracks, into spans that join end to start without
 * gaps.
 */
#pragma once
#include <cstdint>

#include "analysis/goertzel.h"
#include "records/spans.h"

int append_span(tw_span_t** spans, int* count, int* capacity, const tw_span_t* span);
int tw_mark_spans(const tw_goertzel_t* g, float max_power, int64_t n, int rate, double low_factor,
                  double high_factor, double hush_factor, tw_span_t** spans_out, int* count_out);
