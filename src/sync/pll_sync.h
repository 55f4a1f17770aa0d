// PLL sync: atoms from a loop locked onto each data span's carrier.
#pragma once
#include <cstdint>

#include "inspect/inspect.h"
#include "records/spans.h"

int tw_derive_sync_pll(int64_t nsamples, int rate, tw_span_t* spans, int count, int8_t* carriers[4],
                       tw_inspect_block_t* insp, bool progress, bool verbose);
