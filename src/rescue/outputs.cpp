/*
 * Lays the matched blocks out as one timed run of tape events, then prints such a run as FREXO
 * text. Both work on the same event list: the first keeps a running position in samples, so each
 * event starts where the one before it ended, and the second divides by the rate to get seconds.
 * Blocks left out take up no time.
 */
#include "rescue/outputs.h"

#include <cmath>
#include <cstdio>

#include "common/tones.h"

namespace {

// Null when the block has no valid source index; the caller then uses no gap and default carriers.
const tr_candidate* source_of(const tr_result& r, const tr_block& b) {
  if (b.source < 0 || static_cast<size_t>(b.source) >= r.candidates.size()) return nullptr;
  return &r.candidates[static_cast<size_t>(b.source)];
}

}  // namespace

tr_tape_out tr_assemble(const tr_result& r, bool keep_bad) {
  tr_tape_out t;
  if (!r.recordings.empty() && r.recordings[0].rate > 0) t.rate = r.recordings[0].rate;
  const double rate = t.rate;
  double pos = 0;
  auto carrier = [&](double cycles) {
    // Rounded before the position moves, so the event's length matches its whole cycle count.
    auto n = static_cast<int64_t>(std::llround(cycles));
    if (n <= 0) return;
    tw_tape_event_t e;
    e.kind = TW_TAPE_CARRIER;
    e.cycles = n;
    e.start = pos;
    pos += static_cast<double>(n) * rate / TW_TONE1_HZ_D;
    e.end = pos;
    t.events.push_back(e);
  };
  auto gap = [&](double seconds) {
    if (seconds <= 0) return;
    tw_tape_event_t e;
    e.kind = TW_TAPE_GAP;
    e.start = pos;
    pos += seconds * rate;
    e.end = pos;
    t.events.push_back(e);
  };
  // Overwritten by each block written, so only the last one's value is used; it stays 0, and adds
  // no carrier, when none is.
  double trailing = 0;
  for (const tr_file& f : r.files) {
    for (int bi : f.blocks) {
      const tr_block& b = r.blocks[static_cast<size_t>(bi)];
      const bool whole = b.state == tr_state::good || b.state == tr_state::repaired;
      if (!whole && !(keep_bad && b.state == tr_state::bad)) continue;
      if (b.bytes.empty()) continue;
      const tr_candidate* c = source_of(r, b);
      gap(c ? c->gap_before : 0);
      // A block needs carrier before it to be found at all.
      carrier(c && c->carrier_before >= 100 ? c->carrier_before : 1440);
      for (uint8_t v : b.bytes) {
        tw_tape_event_t e;
        e.kind = TW_TAPE_BYTE;
        e.value = v;
        e.start = pos;
        // Ten bits at 1200 baud: 367.5 samples at 44100 Hz, which is why positions are fractional.
        pos += rate / 120.0;
        e.end = pos;
        t.events.push_back(e);
      }
      trailing = c && c->carrier_after >= 100 ? c->carrier_after : 1440;
    }
  }
  carrier(trailing);
  return t;
}

std::string tr_frexo_text(const tr_tape_out& t) {
  std::string s =
      "# tarnwick-rescue: the merged tape\n# Rate: " + std::to_string(t.rate) + "\n\nfrexo 0.5\n\n";
  char line[128];
  size_t i = 0;
  while (i < t.events.size()) {
    const tw_tape_event_t& e = t.events[i];
    std::snprintf(line, sizeof line, "/time %lf\n", e.start / t.rate);
    s += line;
    if (e.kind == TW_TAPE_CARRIER) {
      std::snprintf(line, sizeof line, "/speed %lf\nleader %lld\n\n", 1.0,
                    static_cast<long long>(e.cycles));
      s += line;
      ++i;
    } else if (e.kind == TW_TAPE_GAP) {
      std::snprintf(line, sizeof line, "silence %lf\n\n", (e.end - e.start) / t.rate);
      s += line;
      ++i;
    } else {
      s += "/speed 1.000000\ndata\n";
      int col = 0;
      // Consecutive bytes share one data section; this loop moves the outer index past them.
      for (; i < t.events.size() && t.events[i].kind == TW_TAPE_BYTE; ++i) {
        const uint8_t v = t.events[i].value;
        // Start bit, eight data bits lowest first, stop bit, two atoms each: 0x01 gives "--",
        // "..", seven "--", "..".
        std::string atoms = "--";
        for (int k = 0; k < 8; ++k) atoms += (v >> k & 1) ? ".." : "--";
        atoms += "..";
        for (char a : atoms) {
          s += a;
          // The column carries over between bytes, so a line may end inside one: 64 atoms hold
          // three bytes and four atoms.
          if (++col == 64) {
            s += '\n';
            col = 0;
          }
        }
      }
      if (col) s += '\n';
      s += "end\n\n";
    }
  }
  return s;
}
