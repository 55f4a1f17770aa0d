// A decoding run's span list as a tape stream: the same runs of equal
// atoms that its FREXO text holds (so the same bytes, carrier and gaps
// come out of the block layer's framer), at the atoms' own positions, with
// a soft value for every data bit made from the atoms' tone powers on the
// demodulator's scale.
#pragma once
#include <cstdint>

#include "records/spans.h"
#include "tape/stream.h"

// TW_OK, or TW_E_OOM.
int tw_spans_to_stream(const tw_span_t* spans, int count, int rate, tw_tape_stream_t* out);

// The soft value of each atom of a data span (> 0 means '1'): a
// non-coherent decision between the two tones in Gaussian noise, as the
// demodulator's, with the tones' gains and noise learnt from the span's
// own atoms around each one. Atoms with no measured powers (a synthetic
// leader) get TW_TAPE_HARD_LLR. out has room for span.num_cycs values.
void tw_span_atom_llrs(const tw_span_t& span, float* out);
