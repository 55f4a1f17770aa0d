// Frequency sync: atoms from the Goertzel power tracks alone.
#pragma once
#include <cstdint>

#include "analysis/goertzel.h"
#include "inspect/inspect.h"
#include "records/spans.h"

int tw_sync_freq(int rate, tw_span_t* spans, int count, const tw_goertzel_t* g, float max_power,
                 tw_inspect_block_t* insp, bool forced_even, bool verbose);
