/*
 * Evens out neighbouring odd runs in one span and counts flips by side and direction.
 */
#pragma once
#include <cstdint>

#include "records/spans.h"

int do_error_correction_for_span(tw_span_t* span, uint8_t ec_policy, uint32_t* early,
                                 uint32_t* late, uint32_t* zero_to_one, uint32_t* one_to_zero,
                                 uint32_t* skipped, bool verbose);
