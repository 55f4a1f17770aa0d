#include "rescue/output_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/tones.h"
#include "rescue/stretches.h"
#include "tape/framing.h"

namespace {

const tr_candidate* source_of(const tr_result& r, const tr_block& b) {
  if (b.source < 0 || static_cast<size_t>(b.source) >= r.candidates.size()) return nullptr;
  return &r.candidates[static_cast<size_t>(b.source)];
}

}  // namespace

namespace {

// The longest carrier any copy measured before a block (from its sync
// byte), or after it (to its end): noise and dropouts only ever shorten a
// measured carrier, and the time between the blocks bounds it.
double carrier_before(const tr_result& r, const tr_block& b) {
  double best = 0;
  for (int k : b.candidates) {
    const tr_candidate& c = r.candidates[static_cast<size_t>(k)];
    if (c.offset == 0) best = std::max(best, c.carrier_before);
  }
  return best;
}

double carrier_after(const tr_result& r, const tr_block& b) {
  double best = 0;
  for (int k : b.candidates) {
    const tr_candidate& c = r.candidates[static_cast<size_t>(k)];
    if (static_cast<size_t>(c.offset) + c.bytes.size() >= b.bytes.size())
      best = std::max(best, c.carrier_after);
  }
  return best;
}

// Seconds of tape from the end of block `a` to the start of block `b`, on
// a recording that holds both (b's timing source first); false when none
// does.
bool seconds_between(const tr_result& r, const tr_block& a, const tr_block& b, double* out) {
  std::vector<int> order = b.candidates;
  std::stable_partition(order.begin(), order.end(), [&](int k) { return k == b.source; });
  for (int kb : order) {
    const tr_candidate& y = r.candidates[static_cast<size_t>(kb)];
    if (y.offset != 0) continue;
    bool found = false;
    double end = 0;
    for (int ka : a.candidates) {
      const tr_candidate& x = r.candidates[static_cast<size_t>(ka)];
      if (x.recording != y.recording || x.end > y.start ||
          static_cast<size_t>(x.offset) + x.bytes.size() < a.bytes.size())
        continue;
      if (!found || x.end > end) end = x.end;
      found = true;
    }
    if (found) {
      *out = y.start - end;
      return true;
    }
  }
  return false;
}

}  // namespace

tr_tape_out tr_assemble(const tr_result& r, bool keep_bad) {
  tr_tape_out t;
  if (!r.recordings.empty() && r.recordings[0].rate > 0) t.rate = r.recordings[0].rate;
  const double rate = t.rate;
  double pos = 0;
  auto carrier = [&](double cycles) {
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
  // A block needs carrier before it to be found at all; a file's end on
  // tape has some too.
  constexpr double MIN_CYCLES = 100, DEFAULT_CYCLES = 1440;
  // A silence shorter than this between two carriers is a dropout: the
  // carrier goes on.
  constexpr double GAP_MIN_S = 0.1;
  const tr_block* prev = nullptr;
  // Stretches of data go in at their time, each in its own framing after
  // its carrier (which is also the carrier after what came before it);
  // only those read surely are written.
  size_t next_stretch = 0;
  const tr_stretch* last_stretch = nullptr;
  auto stretches_until = [&](double time) {
    for (; next_stretch < r.stretches.size() && r.stretches[next_stretch].time < time;
         ++next_stretch) {
      const tr_stretch& s = r.stretches[next_stretch];
      if (!s.sure || s.bytes.empty()) continue;
      carrier(s.carrier_before >= MIN_CYCLES ? s.carrier_before : DEFAULT_CYCLES);
      uint8_t bits[12];
      const double bit = rate / (s.frame & TW_TAPE_FRAME_300 ? 300.0 : 1200.0);
      for (uint8_t v : s.bytes) {
        tw_tape_event_t e;
        e.kind = TW_TAPE_BYTE;
        e.value = v;
        e.frame = s.frame;
        e.start = pos;
        pos += bit * tw_tape_frame_bits(s.frame, v, bits);
        e.end = pos;
        t.events.push_back(e);
      }
      prev = nullptr;
      last_stretch = &s;
    }
  };
  for (const tr_file& f : r.files) {
    for (int bi : f.blocks) {
      const tr_block& b = r.blocks[static_cast<size_t>(bi)];
      const bool whole = b.state == tr_state::good || b.state == tr_state::repaired;
      if (!whole && !(keep_bad && b.state == tr_state::bad)) continue;
      if (b.bytes.empty()) continue;
      stretches_until(tr_first_clock(r, b.recording, b.time));
      const tr_candidate* c = source_of(r, b);
      double before = carrier_before(r, b);
      double between = 0;
      if (prev && seconds_between(r, *prev, b, &between) && between > 0) {
        // The time between the two blocks on tape is the previous block's
        // trailing carrier, a gap and this block's leader, in that order;
        // the time no carrier covers is the gap.
        const double hz = TW_TONE1_HZ_D;
        before = std::min(before, between * hz);
        if (before < MIN_CYCLES)
          before = std::min(DEFAULT_CYCLES, std::max(MIN_CYCLES, between * hz));
        const double left = std::max(0.0, between - before / hz);
        double after = std::min(carrier_after(r, *prev), left * hz);
        double silence = left - after / hz;
        if (silence < GAP_MIN_S) {
          before += silence * hz;
          silence = 0;
        }
        carrier(after);
        gap(silence);
      } else {
        // Copies on different recordings only: each side as measured.
        if (prev) {
          const double after = carrier_after(r, *prev);
          carrier(after >= MIN_CYCLES ? after : DEFAULT_CYCLES);
        }
        gap(c ? c->gap_before : 0);
        if (before < MIN_CYCLES) before = DEFAULT_CYCLES;
      }
      carrier(before);
      for (uint8_t v : b.bytes) {
        tw_tape_event_t e;
        e.kind = TW_TAPE_BYTE;
        e.value = v;
        e.start = pos;
        pos += rate / 120.0;
        e.end = pos;
        t.events.push_back(e);
      }
      prev = &b;
      last_stretch = nullptr;
    }
  }
  stretches_until(INFINITY);
  if (last_stretch) {
    const double after = last_stretch->carrier_after;
    carrier(after >= MIN_CYCLES ? after : DEFAULT_CYCLES);
  } else if (prev) {
    const double after = carrier_after(r, *prev);
    carrier(after >= MIN_CYCLES ? after : DEFAULT_CYCLES);
  }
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
      for (; i < t.events.size() && t.events[i].kind == TW_TAPE_BYTE; ++i) {
        const tw_tape_event_t& b = t.events[i];
        // Two atoms a bit at 1200 baud, eight at 300.
        uint8_t bits[12];
        const int n = tw_tape_frame_bits(b.frame, b.value, bits);
        const size_t per = b.frame & TW_TAPE_FRAME_300 ? 8 : 2;
        std::string atoms;
        for (int k = 0; k < n; ++k) atoms.append(per, bits[k] ? '.' : '-');
        for (char a : atoms) {
          s += a;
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
