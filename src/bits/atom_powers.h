/*
 * Gives each data-span atom its two tone powers, at a per-span shift.
 */
#pragma once
#include <cstdint>

#include "analysis/goertzel.h"
#include "records/spans.h"

int tw_span_measure_atom_powers(int64_t track_len, tw_span_t* spans, int count,
                                bool force_shift_set, int8_t force_shift, const tw_goertzel_t* g);
