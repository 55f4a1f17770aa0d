// Timing: bit windows that follow the tape. A timing loop, not a search
// over all bit boundaries: the loop needs one pass and a window per bit
// (the speed budget), and on these tapes the timing is lost to noise far
// less often than the bits are; what the loop cannot do, find where a
// block's bits begin, is done by a search at each leader-to-start-bit edge.
#pragma once
#include <cstdint>
#include <vector>

#include "demod/demod.h"
#include "demod/front_end.h"

struct tw_demod_timing_t {
  int64_t relocks = 0;
};

// Every bit of the conditioned signal where the tape carries signal, in
// order, with its window and soft value.
void tw_demod_timing(const tw_demod_front_t& fe, int rate, std::vector<tw_demod_bit_t>* bits,
                     tw_demod_timing_t* info);
