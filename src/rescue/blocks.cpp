#include "rescue/blocks.h"

#include <algorithm>

#include "common/tones.h"

const char* tr_state_name(tr_state s) {
  switch (s) {
    case tr_state::good: return "good";
    case tr_state::repaired: return "repaired";
    case tr_state::bad: return "bad";
    default: return "missing";
  }
}

namespace {

// A leader broken by a dropout or a burst of noise is still one leader:
// walking away from a block (from event `at`, towards `dir`), pieces of
// carrier add up across junk and short silences, each counted as the
// carrier it hid, as long as carrier of some length lies beyond them.
// *edge gets the index of the event where the carrier begins (before) or
// ends (after).
double carrier_run(const std::vector<tw_tape_event_t>& ev, size_t at, int dir, double rate,
                   size_t* edge) {
  constexpr double DROPOUT_MAX_S = 0.1;
  constexpr int64_t PIECE_MIN_CYCLES = 48;  // 20 ms: noise rarely holds the tone so long
  double total = 0, pending = 0;
  *edge = at;
  for (size_t k = at; dir < 0 ? k > 0 : k < ev.size();) {
    const tw_tape_event_t& e = ev[dir < 0 ? k - 1 : k];
    if (e.kind == TW_TAPE_CARRIER) {
      if (pending > 0 && e.cycles < PIECE_MIN_CYCLES) break;
      total += static_cast<double>(e.cycles) + pending;
      pending = 0;
    } else if (e.kind == TW_TAPE_BYTE) {
      break;
    } else {
      pending += (e.end - e.start) / rate * TW_TONE1_HZ_D;
      if (pending > DROPOUT_MAX_S * TW_TONE1_HZ_D) break;
    }
    k = dir < 0 ? k - 1 : k + 1;
    if (pending == 0) *edge = k;
  }
  return total;
}

}  // namespace

void tr_candidates_of(const tr_pass_run& run, std::vector<tr_candidate>* out) {
  const std::vector<tw_tape_event_t>& ev = run.stream.events;
  const double rate = run.stream.rate > 0 ? run.stream.rate : 1.0;
  const double shift = static_cast<double>(run.first);
  size_t i = 0;
  while (i < ev.size()) {
    if (ev[i].kind != TW_TAPE_BYTE) {
      ++i;
      continue;
    }
    // A stretch: bytes (and junk bits between them) up to carrier or silence.
    size_t j = i;
    tr_candidate c;
    c.pass = run.pass;
    c.recording = run.recording;
    c.start = (ev[i].start + shift) / rate;
    bool junk = false;
    while (j < ev.size() && (ev[j].kind == TW_TAPE_BYTE || ev[j].kind == TW_TAPE_JUNK)) {
      if (ev[j].kind == TW_TAPE_BYTE) {
        c.bytes.push_back(ev[j].value);
        c.llr.insert(c.llr.end(), ev[j].llr, ev[j].llr + 8);
        c.stop.push_back(ev[j].stop);
        c.at.push_back((ev[j].start + shift) / rate);
        c.after_junk.push_back(junk ? 1 : 0);
        c.end = (ev[j].end + shift) / rate;
      }
      junk = ev[j].kind == TW_TAPE_JUNK;
      ++j;
    }
    // A stray byte framed from the end of the leader may come before the
    // sync byte; the block starts at the sync byte.
    for (size_t k = 1; k < 3 && k < c.bytes.size(); ++k) {
      if (c.bytes[0] == TW_TAPE_SYNC_BYTE || c.bytes[k] != TW_TAPE_SYNC_BYTE) continue;
      c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(k));
      c.llr.erase(c.llr.begin(), c.llr.begin() + static_cast<std::ptrdiff_t>(8 * k));
      c.stop.erase(c.stop.begin(), c.stop.begin() + static_cast<std::ptrdiff_t>(k));
      c.at.erase(c.at.begin(), c.at.begin() + static_cast<std::ptrdiff_t>(k));
      c.after_junk.erase(c.after_junk.begin(),
                         c.after_junk.begin() + static_cast<std::ptrdiff_t>(k));
      c.start +=
          static_cast<double>(k) * (c.end - c.start) / static_cast<double>(c.bytes.size() + k);
      break;
    }
    const bool own =
        run.own_end <= run.own_start || (c.start >= run.own_start && c.start < run.own_end);
    if (own && c.bytes.size() >= TR_CANDIDATE_MIN_BYTES) {
      c.byte_seconds = (c.end - c.start) / static_cast<double>(c.bytes.size());
      size_t k = i;
      c.carrier_before = carrier_run(ev, i, -1, rate, &k);
      if (k > 0 && ev[k - 1].kind == TW_TAPE_GAP)
        c.gap_before = (ev[k - 1].end - ev[k - 1].start) / rate;
      c.carrier_after = carrier_run(ev, j, 1, rate, &k);
      c.header = tw_tape_parse_header(c.bytes.data(), c.bytes.size());
      out->push_back(std::move(c));
    }
    i = j;
  }
}
