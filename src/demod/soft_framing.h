// Framing on soft bits: carrier, gaps, junk bits and 8N1 bytes as a tape
// stream, and the spans (leader, data, silence) they make up.
#pragma once
#include <vector>

#include "demod/demod.h"

// A block's bytes follow each other without a gap, so after a sync byte
// that ends a leader (or follows a few stray bytes behind one) the bytes
// are read every ten bits, a damaged start or
// stop bit notwithstanding; elsewhere (and once that grid is lost) a byte
// begins at the next 0-bit whose frame ends in a 1-bit.
void tw_demod_frame(const std::vector<tw_demod_bit_t>& bits, int rate, double duration,
                    tw_tape_stream_t* stream, std::vector<float>* byte_confidence);

void tw_demod_spans(const tw_tape_stream_t& stream, std::vector<tw_demod_span_t>* spans);
