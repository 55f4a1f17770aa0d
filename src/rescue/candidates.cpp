#include "rescue/candidates.h"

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

namespace {

// Where a header whose CRC checks begins in bytes[from..]: a sync byte
// behind stray bytes (a loader's, a dummy byte, an image's format bytes
// played out) is where the machine's tape routine, waiting for it, starts
// a block. bytes.size() when there is none.
size_t checked_header_from(const std::vector<uint8_t>& bytes, size_t from) {
  for (size_t k = from; k + tw_tape_header_len(1) <= bytes.size(); ++k)
    if (bytes[k] == TW_TAPE_SYNC_BYTE &&
        tw_tape_parse_header(bytes.data() + k, bytes.size() - k).header_ok)
      return k;
  return bytes.size();
}

// Where the stretch's bytes are cut into candidates: at every sync byte
// whose header checks, except inside a block whose own header checked
// (its data may hold anything).
std::vector<size_t> cuts_of(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> cuts;
  size_t p = 0;
  while (p < bytes.size()) {
    const tw_tape_header_t h = tw_tape_parse_header(bytes.data() + p, bytes.size() - p);
    if (bytes[p] == TW_TAPE_SYNC_BYTE && h.header_ok) {
      if (p > 0) cuts.push_back(p);
      p += h.total();
      continue;
    }
    const size_t k = checked_header_from(bytes, p + 1);
    if (k < bytes.size()) cuts.push_back(k);
    p = k;
  }
  return cuts;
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
    tr_candidate all;
    std::vector<size_t> at;  // event of every byte
    while (j < ev.size() && (ev[j].kind == TW_TAPE_BYTE || ev[j].kind == TW_TAPE_JUNK)) {
      if (ev[j].kind == TW_TAPE_BYTE) {
        all.bytes.push_back(ev[j].value);
        all.llr.insert(all.llr.end(), ev[j].llr, ev[j].llr + 8);
        all.stop.push_back(ev[j].stop);
        at.push_back(j);
      }
      ++j;
    }
    std::vector<size_t> cuts = cuts_of(all.bytes);
    // A stray byte framed from the end of the leader may come before the
    // sync byte of a block whose header is damaged; the block starts at
    // the sync byte.
    if (cuts.empty() || cuts[0] > 2)
      for (size_t k = 1; k < 3 && k < all.bytes.size(); ++k) {
        if (all.bytes[0] == TW_TAPE_SYNC_BYTE || all.bytes[k] != TW_TAPE_SYNC_BYTE) continue;
        cuts.insert(cuts.begin(), k);
        break;
      }
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(all.bytes.size());
    const size_t lead = cuts.size() > 2 && cuts[1] < TR_CANDIDATE_MIN_BYTES ? 1 : 0;
    for (size_t piece = 0; piece + 1 < cuts.size(); ++piece) {
      const size_t a = cuts[piece], b = cuts[piece + 1];
      // Stray bytes before a block are no block of their own.
      if (piece < lead) continue;
      tr_candidate c;
      c.pass = run.pass;
      c.recording = run.recording;
      c.start = (ev[at[a]].start + shift) / rate;
      c.end = (ev[at[b - 1]].end + shift) / rate;
      c.bytes.assign(all.bytes.begin() + static_cast<std::ptrdiff_t>(a),
                     all.bytes.begin() + static_cast<std::ptrdiff_t>(b));
      c.llr.assign(all.llr.begin() + static_cast<std::ptrdiff_t>(8 * a),
                   all.llr.begin() + static_cast<std::ptrdiff_t>(8 * b));
      c.stop.assign(all.stop.begin() + static_cast<std::ptrdiff_t>(a),
                    all.stop.begin() + static_cast<std::ptrdiff_t>(b));
      const bool own =
          run.own_end <= run.own_start || (c.start >= run.own_start && c.start < run.own_end);
      if (!own || c.bytes.size() < TR_CANDIDATE_MIN_BYTES) continue;
      c.byte_seconds = (c.end - c.start) / static_cast<double>(c.bytes.size());
      size_t k = at[a];
      // The carrier around the stretch is the first piece's before (the
      // block's, behind stray bytes) and the last piece's after; a piece
      // behind another follows it at once.
      if (piece == lead) {
        c.carrier_before = carrier_run(ev, i, -1, rate, &k);
        if (k > 0 && ev[k - 1].kind == TW_TAPE_GAP)
          c.gap_before = (ev[k - 1].end - ev[k - 1].start) / rate;
      }
      if (b == all.bytes.size()) c.carrier_after = carrier_run(ev, j, 1, rate, &k);
      c.header = tw_tape_parse_header(c.bytes.data(), c.bytes.size());
      out->push_back(std::move(c));
    }
    i = j;
  }
}
