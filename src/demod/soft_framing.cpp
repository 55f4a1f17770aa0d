#include "demod/soft_framing.h"

#include <algorithm>
#include <cmath>

#include "tape/block_format.h"

namespace {

constexpr int kLeaderBits = 10;
// A start bit read as a 1 this weakly is still taken for a start bit
// inside a block.
constexpr float kWeakStart = 6.0f;
// Stray bytes between a leader and a sync byte that still lets the block
// be read on its grid.
constexpr int kStrayBytesMax = 16;

struct framer {
  const std::vector<tw_demod_bit_t>& bits;
  tw_tape_stream_t* s;
  std::vector<float>* conf;

  void add(uint8_t kind, double start, double end, int64_t cycles = 0) {
    // Neighbours of one kind (not bytes) join.
    if (kind != TW_TAPE_BYTE && !s->events.empty() && s->events.back().kind == kind) {
      s->events.back().end = end;
      s->events.back().cycles += cycles;
      return;
    }
    tw_tape_event_t e;
    e.start = start, e.end = end, e.cycles = cycles, e.kind = kind;
    s->events.push_back(e);
    conf->push_back(0.0f);
  }
  double end_of(size_t i) const { return bits[i].start + bits[i].len; }
  // A gap before bit i when it does not follow its predecessor.
  bool gap_before(size_t i) const {
    return i > 0 && bits[i].start - end_of(i - 1) > 0.5 * bits[i].len;
  }
  // Bits i .. i+9 follow each other.
  bool whole_frame(size_t i) const {
    if (i + 10 > bits.size()) return false;
    for (size_t k = i + 1; k < i + 10; ++k)
      if (gap_before(k)) return false;
    return true;
  }
  void add_byte(size_t i) {
    tw_tape_event_t e;
    e.start = bits[i].start, e.end = end_of(i + 9), e.kind = TW_TAPE_BYTE;
    e.stop = bits[i + 9].llr;
    float c = std::min(std::max(0.0f, -bits[i].llr), std::max(0.0f, bits[i + 9].llr));
    for (int k = 0; k < 8; ++k) {
      const float l = bits[i + 1 + k].llr;
      e.llr[k] = l;
      if (l > 0.0f) e.value |= static_cast<uint8_t>(1u << k);
      c = std::min(c, std::fabs(l));
    }
    s->events.push_back(e);
    conf->push_back(c);
  }
};

}  // namespace

void tw_demod_frame(const std::vector<tw_demod_bit_t>& bits, int rate, double duration,
                    tw_tape_stream_t* stream, std::vector<float>* byte_confidence) {
  stream->rate = rate;
  stream->duration = duration;
  stream->events.clear();
  byte_confidence->clear();
  framer f{bits, stream, byte_confidence};
  if (!bits.empty() && bits[0].start > 0.0) f.add(TW_TAPE_GAP, 0.0, bits[0].start);
  size_t i = 0;
  int64_t ones = 0;
  bool grid = false;  // reading a block every ten bits
  // Bytes framed one after another since a leader ended (-1: none ended,
  // or junk came between): a sync byte behind a few of them (a dummy byte,
  // a loader's or an image's format bytes) still opens a block.
  int behind_leader = -1;
  while (i < bits.size()) {
    if (f.gap_before(i)) {
      f.add(TW_TAPE_GAP, f.end_of(i - 1), bits[i].start);
      ones = 0, grid = false, behind_leader = -1;
    }
    if (grid) {
      if (!f.whole_frame(i)) {
        grid = false;
        continue;
      }
      bool all_ones = true;
      for (size_t k = i; k < i + 10; ++k) all_ones = all_ones && bits[k].llr > 0.0f;
      const bool start =
          bits[i].llr <= 0.0f || (bits[i].llr < kWeakStart && bits[i + 9].llr > 0.0f);
      if (all_ones || !start) {
        grid = false;
        continue;
      }
      f.add_byte(i);
      i += 10;
      continue;
    }
    if (bits[i].llr > 0.0f) {
      f.add(TW_TAPE_CARRIER, bits[i].start, f.end_of(i), 2);
      ++ones, ++i;
      continue;
    }
    if (f.whole_frame(i) && bits[i + 9].llr > 0.0f) {
      f.add_byte(i);
      if (ones >= kLeaderBits)
        behind_leader = 0;
      else if (behind_leader >= 0 && ones == 0)
        ++behind_leader;
      else
        behind_leader = -1;
      grid = behind_leader >= 0 && behind_leader <= kStrayBytesMax &&
             stream->events.back().value == TW_TAPE_SYNC_BYTE;
      if (grid) behind_leader = -1;
      ones = 0;
      i += 10;
      continue;
    }
    f.add(TW_TAPE_JUNK, bits[i].start, f.end_of(i));
    ones = 0, behind_leader = -1, ++i;
  }
  if (!bits.empty() && f.end_of(bits.size() - 1) < duration)
    f.add(TW_TAPE_GAP, f.end_of(bits.size() - 1), duration);
}

void tw_demod_spans(const tw_tape_stream_t& stream, std::vector<tw_demod_span_t>* spans) {
  spans->clear();
  const double bit = stream.rate / TW_DEMOD_F0;
  for (const tw_tape_event_t& e : stream.events) {
    uint8_t kind = TW_DEMOD_DATA;
    if (e.kind == TW_TAPE_GAP) kind = TW_DEMOD_SILENCE;
    // Carrier of a few bits between bytes is idle time inside the data.
    if (e.kind == TW_TAPE_CARRIER && e.end - e.start >= kLeaderBits * bit * 0.8)
      kind = TW_DEMOD_LEADER;
    if (!spans->empty() && spans->back().kind == kind) {
      spans->back().end = e.end;
    } else {
      spans->push_back({e.start, e.end, kind});
    }
  }
}
