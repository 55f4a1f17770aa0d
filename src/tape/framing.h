// Framing: atoms pair into bits, bits frame into 8N1 bytes (a 0 start bit,
// eight data bits LSB first, a 1 stop bit). A missing stop bit rejects the
// start bit, and the search for a start bit resumes right after it. What
// comes out is the stream of stream.h: carrier, gaps, junk 0-bits that
// framed into nothing (`cycles` holds their count) and framed bytes with
// the soft value of each data bit.
//
// A source of bits with soft values (a demodulator) feeds the framer bit by
// bit; an image's atom runs go through tw_tape_frame_image, whose bits are
// hard (+/-TW_TAPE_HARD_LLR).
#pragma once
#include <cstdint>
#include <string>

#include "tape/image.h"
#include "tape/stream.h"

struct tw_tape_bit_t {
  uint8_t value;  // 0 or 1
  float llr;      // > 0 means 1
  double start, end;
};

struct tw_tape_framer_t {
  tw_tape_stream_t* out = nullptr;
  tw_tape_bit_t buf[10] = {};
  int n = 0;  // bits of the byte being framed
};

// Starts a stream of the given rate; the framer appends to *out.
void tw_tape_framer_begin(tw_tape_framer_t* f, tw_tape_stream_t* out, int rate);
void tw_tape_framer_bit(tw_tape_framer_t* f, const tw_tape_bit_t& bit);
// `n` idle 1-bits in a row, each `bit_len` samples long (a leader in bulk).
void tw_tape_framer_ones(tw_tape_framer_t* f, int64_t n, double start, double bit_len);
// Cycles of carrier that are no whole bit (a left-over '1' atom); carrier
// only when no byte is being framed.
void tw_tape_framer_carrier(tw_tape_framer_t* f, int64_t cycles, double start, double end);
// The bits of a byte that is being framed go as carrier and junk (before
// a byte that arrives already framed).
void tw_tape_framer_flush(tw_tape_framer_t* f);
// Silence: the byte being framed is abandoned.
void tw_tape_framer_gap(tw_tape_framer_t* f, double start, double end);
// The end of the recording at sample `duration`.
void tw_tape_framer_finish(tw_tape_framer_t* f, double duration);

// An image's atom runs as a stream.
void tw_tape_frame_image(const tw_tape_image_t& image, tw_tape_stream_t* out);

// A framing (stream.h) from its parts: `data_bits` 5..8, `parity` 'N', 'E'
// or 'O', `stop_bits` 1 or 2, at 300 baud when `slow`.
uint8_t tw_tape_frame_code(int data_bits, char parity, int stop_bits, bool slow);
// "8E1", and " at 300 baud" when it is so.
std::string tw_tape_frame_text(uint8_t frame);
// A byte's bits as sent, start bit first: data LSB first, parity, stop
// bits. Returns how many (at most 12).
int tw_tape_frame_bits(uint8_t frame, uint8_t value, uint8_t bits[12]);
