/*
 * Bits enter one at a time and leave as carrier, junk or byte events. A 0 opens a ten-bit window
 * in buf; a 1 in the tenth slot closes it as a byte, otherwise the first 0 becomes junk and the
 * other nine bits are tried again. tw_tape_framer_begin must run first, since it binds the output,
 * and tw_tape_framer_finish last, since it empties the window and sets the duration.
 * tw_tape_frame_image drives these calls from atom runs. The remaining functions pack, print and
 * expand a one-byte framing code in which 0 stands for 8N1.
 */
#include "tape/framing.h"

#include <algorithm>
#include <cstdio>

namespace {

// The reference points into the events vector, so it holds only until the next push.
tw_tape_event_t& push(tw_tape_stream_t* s, uint8_t kind, double start, double end) {
  tw_tape_event_t e;
  e.start = start;
  e.end = end;
  e.kind = kind;
  s->events.push_back(e);
  return s->events.back();
}

// Only the last event can grow: its start stays, its end moves, and another kind of event in
// between starts a new carrier.
void carrier_event(tw_tape_stream_t* s, int64_t cycles, double start, double end) {
  if (!s->events.empty() && s->events.back().kind == TW_TAPE_CARRIER) {
    s->events.back().cycles += cycles;
    s->events.back().end = end;
  } else {
    push(s, TW_TAPE_CARRIER, start, end).cycles = cycles;
  }
}

void junk_event(tw_tape_stream_t* s, const tw_tape_bit_t& b) {
  if (!s->events.empty() && s->events.back().kind == TW_TAPE_JUNK) {
    s->events.back().end = b.end;
    ++s->events.back().cycles;
  } else {
    push(s, TW_TAPE_JUNK, b.start, b.end).cycles = 1;
  }
}

// A byte that cannot be finished: its bits framed into nothing.
void abandon(tw_tape_framer_t* f) {
  // Bits leave in arrival order, so 0, 1, 1 gives one junk bit, then four carrier cycles.
  for (int k = 0; k < f->n; ++k) {
    if (f->buf[k].value)
      carrier_event(f->out, 2, f->buf[k].start, f->buf[k].end);
    else
      junk_event(f->out, f->buf[k]);
  }
  f->n = 0;
}

}  // namespace

void tw_tape_framer_begin(tw_tape_framer_t* f, tw_tape_stream_t* out, int rate) {
  *f = tw_tape_framer_t{};
  f->out = out;
  *out = tw_tape_stream_t{};
  out->rate = rate;
}

void tw_tape_framer_bit(tw_tape_framer_t* f, const tw_tape_bit_t& b) {
  if (f->n == 0) {
    if (b.value)
      carrier_event(f->out, 2, b.start, b.end);
    else
      f->buf[f->n++] = b;
    return;
  }
  f->buf[f->n++] = b;
  if (f->n < 10) return;
  if (f->buf[9].value) {
    tw_tape_event_t& e = push(f->out, TW_TAPE_BYTE, f->buf[0].start, f->buf[9].end);
    for (int k = 0; k < 8; ++k) {
      // Slot 0 is the start bit, so slot 1 + k carries bit k: data slots 1,0,0,0,0,0,1,0 give
      // 0x41.
      e.value |= static_cast<uint8_t>(f->buf[1 + k].value << k);
      e.llr[k] = f->buf[1 + k].llr;
    }
    e.stop = f->buf[9].llr;
    f->n = 0;
    return;
  }
  tw_tape_bit_t again[9];
  // The replay below refills buf from slot 0, so the bits are copied out first. Nine bits cannot
  // fill ten slots, so the recursion goes one level deep.
  std::copy(f->buf + 1, f->buf + 10, again);
  f->n = 0;
  junk_event(f->out, f->buf[0]);
  for (const tw_tape_bit_t& a : again) tw_tape_framer_bit(f, a);
}

void tw_tape_framer_ones(tw_tape_framer_t* f, int64_t n, double start, double bit_len) {
  // Enough 1s always close an open byte, because its tenth slot then gets a 1. With three bits
  // held and n = 100, seven finish the byte and 93 become 186 cycles at once.
  while (n > 0 && f->n > 0) {
    tw_tape_framer_bit(f, tw_tape_bit_t{1, TW_TAPE_HARD_LLR, start, start + bit_len});
    start += bit_len;
    --n;
  }
  if (n > 0) carrier_event(f->out, 2 * n, start, start + static_cast<double>(n) * bit_len);
}

void tw_tape_framer_carrier(tw_tape_framer_t* f, int64_t cycles, double start, double end) {
  if (f->n == 0) carrier_event(f->out, cycles, start, end);
}

void tw_tape_framer_flush(tw_tape_framer_t* f) { abandon(f); }

void tw_tape_framer_gap(tw_tape_framer_t* f, double start, double end) {
  // The held bits came before the silence, so their events go out first.
  abandon(f);
  push(f->out, TW_TAPE_GAP, start, end);
}

void tw_tape_framer_finish(tw_tape_framer_t* f, double duration) {
  abandon(f);
  f->out->duration = duration;
}

void tw_tape_frame_image(const tw_tape_image_t& image, tw_tape_stream_t* out) {
  if (image.format == tw_tape_image_format::uef) {
    *out = image.stream;
    return;
  }
  tw_tape_framer_t f;
  tw_tape_framer_begin(&f, out, image.rate);
  for (const tw_tape_run_t& r : image.runs) {
    if (r.kind == TW_TAPE_RUN_GAP) {
      tw_tape_framer_gap(&f, r.start, r.end);
      continue;
    }
    if (r.count <= 0) continue;
    // Samples per atom. Five '1' atoms over 100..150 give step 10: two bits of 20 samples, and the
    // odd atom at 140..150.
    double step = (r.end - r.start) / static_cast<double>(r.count);
    int64_t bits = r.count / 2;
    if (r.kind == TW_TAPE_RUN_ONE) {
      tw_tape_framer_ones(&f, bits, r.start, 2 * step);
    } else {
      for (int64_t i = 0; i < bits; ++i) {
        double a = r.start + static_cast<double>(2 * i) * step;
        tw_tape_framer_bit(&f, tw_tape_bit_t{0, -TW_TAPE_HARD_LLR, a, a + 2 * step});
      }
    }
    // An odd run has lost or gained an atom; the left-over one is dropped so
    // that the next run pairs from its own start.
    if (r.count % 2 && r.kind == TW_TAPE_RUN_ONE)
      tw_tape_framer_carrier(&f, 1, r.end - step, r.end);
  }
  tw_tape_framer_finish(&f, image.duration);
}

uint8_t tw_tape_frame_code(int data_bits, char parity, int stop_bits, bool slow) {
  if (data_bits == 8 && parity == 'N' && stop_bits == 1 && !slow) return 0;
  auto code = static_cast<uint8_t>(data_bits & 0x0F);
  if (parity == 'E') code |= TW_TAPE_FRAME_PARITY_EVEN;
  if (parity == 'O') code |= TW_TAPE_FRAME_PARITY_ODD;
  if (stop_bits == 2) code |= TW_TAPE_FRAME_STOP2;
  if (slow) code |= TW_TAPE_FRAME_300;
  return code;
}

std::string tw_tape_frame_text(uint8_t frame) {
  const int data = frame == 0 ? 8 : frame & 0x0F;
  const char parity = frame & TW_TAPE_FRAME_PARITY_EVEN  ? 'E'
                      : frame & TW_TAPE_FRAME_PARITY_ODD ? 'O'
                                                         : 'N';
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d%c%d%s", data, parity, frame & TW_TAPE_FRAME_STOP2 ? 2 : 1,
                frame & TW_TAPE_FRAME_300 ? " at 300 baud" : "");
  return buf;
}

int tw_tape_frame_bits(uint8_t frame, uint8_t value, uint8_t bits[12]) {
  // The low four bits hold the data width. The longest code tw_tape_frame_code makes for 8 data
  // bits, with parity and two stops, takes 1 + 8 + 1 + 2 = 12 slots.
  const int data = frame == 0 ? 8 : std::clamp(frame & 0x0F, 1, 8);
  int n = 0, ones = 0;
  bits[n++] = 0;
  for (int k = 0; k < data; ++k) {
    bits[n] = static_cast<uint8_t>(value >> k & 1);
    ones += bits[n++];
  }
  // The parity bit makes the count of 1s even: 0x07 has three, so even parity sends 1 and odd
  // parity sends 0.
  if (frame & TW_TAPE_FRAME_PARITY_EVEN) bits[n++] = static_cast<uint8_t>(ones & 1);
  if (frame & TW_TAPE_FRAME_PARITY_ODD) bits[n++] = static_cast<uint8_t>(!(ones & 1));
  bits[n++] = 1;
  if (frame & TW_TAPE_FRAME_STOP2) bits[n++] = 1;
  return n;
}
