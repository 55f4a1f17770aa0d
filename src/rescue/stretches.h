// Stretches: bytes between leaders that form no standard block (a
// protected loader's data, a dummy byte inside a carrier, a sync byte and
// zeros), found in the demodulator's bits with the framing and baud rate
// the tape gave them, or in a tape image's stream; gathered over the
// recordings in tape order for the outputs and the report.
#pragma once
#include <vector>

#include "demod/demod.h"
#include "rescue/rescue.h"
#include "tape/image.h"

// Carrier this long (in 1200-baud bit times, 40 ms) on both sides sets a
// stretch apart from the bytes of a block and from the noise of a gap.
inline constexpr int TR_STRETCH_CARRIER_BITS = 48;

// The stretches between carriers in a demodulator run's bits (positions at
// the run's stream rate, from sample run->first) whose bytes form no
// block, those that start in the run's own stretch, into run->stretches.
// The framing is the one of 7 or 8 data bits, parity none, even or odd,
// 1 or 2 stop bits, at 1200 or 300 baud, that alone frames every byte; a
// stretch with a bit in doubt, or that more than one framing fits, is not
// sure.
void tr_stretches_of_bits(const std::vector<tw_demod_bit_t>& bits, tr_pass_run* run);

// ... of a tape image's stream: bytes in a framing of their own, and 8N1
// bytes outside every block, as the image holds them.
void tr_stretches_of_stream(tr_pass_run* run);
// ... of a tape image read into run->stream: a UEF's stream as it is, the
// pulses of a CSW or the atoms of a FREXO as hard bits.
void tr_stretches_of_image(const tw_tape_image_t& image, tr_pass_run* run);

// The runs' stretches into result->stretches, one per place on the tape in
// tape order, on the first recording's clock. A stretch where a block was
// read is the block's; copies from other recordings are compared (read
// differently, a stretch is not sure); unplaced damaged data inside a
// stretch is the stretch's.
void tr_gather_stretches(tr_result* result);

// The time of `seconds` in recording `rec` on the first recording's clock.
double tr_first_clock(const tr_result& r, int rec, double seconds);
