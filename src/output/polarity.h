/*
 * The scan marks spans; the correction then inserts the pulses.
 */
#pragma once
#include "records/spans.h"

int tw_spans_scan_polarities(tw_span_t* spans, int count, bool verbose);
int tw_correct_polarities(tw_span_t* spans, int count, int rate, bool verbose);
