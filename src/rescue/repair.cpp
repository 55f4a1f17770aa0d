#include "rescue/repair.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tape/block_format.h"

// Why the search is bounded as it is. A CRC-16 check passes a wrong block
// with a chance of about 1 in 65536 per check, whatever was guessed; a
// block that could have been accepted by N checks (each candidate's own,
// each guess of the combined block, the unflipped one included, in its
// header and in its data) is wrong with a chance of at most N / 65536 when
// the truth is not among them. TR_REPAIR_TESTS keeps N under 1 in 1000;
// the candidates' own checks come first, and the search gets what they
// leave, at most TR_REPAIR_PATTERNS. (The polynomial's Hamming distance of
// 4 also means two accepted guesses of the same stretch differ in at
// least four bits: a guess one or two flips away from what the passes read
// is not confusable with another such guess that differs in one bit.)
//
// The bound above is the chance that a search accepts a wrong block; a
// block searched in vain spends it too, so every guess must be worth it.
// Only bits in doubt (read much less surely than the rest) are flipped,
// and a block with many more of them than the search can cover is not
// searched at all: guessing among bits read alike, or among too many,
// finds the truth rarely and collisions at the full rate, and would make
// the chance stated for the blocks it does accept untrue.
//
// A header is whole only when its own CRC confirms it, as read or after
// flips of its own bytes: the data CRC does not cover the header, so a
// header rebuilt from the neighbours could carry a wrong flag, length or
// address that nothing checks. The neighbours may still say where the
// data lies, for a bad block kept with --keep-bad, but never what a
// written header holds.
//
// The stop bit: a byte whose stop bit read 0 with confidence was framed
// out of step, so its bits are no weak reading of the truth; the search
// does not flip them, and a CRC passed by flipping them would more likely
// be a collision than a repair.

namespace {

constexpr double CRC_PASS_CHANCE = 1.0 / 65536.0;

struct soft_block {
  std::vector<float> llr;   // summed, 8 per byte
  std::vector<float> stop;  // summed, 1 per byte
  std::vector<int> cover;   // candidates that gave each byte
  std::vector<uint8_t> hard;

  size_t size() const { return hard.size(); }
  void decide() {
    hard.assign(cover.size(), 0);
    for (size_t i = 0; i < hard.size(); ++i)
      for (int b = 0; b < 8; ++b)
        if (llr[8 * i + static_cast<size_t>(b)] > 0) hard[i] |= static_cast<uint8_t>(1 << b);
  }
  bool covered(size_t from, size_t to) const {
    if (to > cover.size()) return false;
    for (size_t i = from; i < to; ++i)
      if (cover[i] == 0) return false;
    return true;
  }
};

// A byte framed out of step with the block's bits (from a false start bit
// in the noise, or framed anew after stray bits) holds the soft values of
// other bits: added by its count to the copies read in step, it outvotes
// them, and more so the more takes there are. So every byte is placed by
// the bits it holds: one that follows the byte before directly starts ten
// bits after it; one after stray bits (or the first of a piece) where its
// time says, when that is within BIT_TOLERANCE of a byte's start on the
// block's grid, else it is left out. Times are counted against the bytes
// placed before in the same recording, starting with its copy that begins
// at the sync byte and holds the most bytes, each pass's times shifted by
// how far its sync byte lay from that copy's.
constexpr double BIT_TOLERANCE = 0.35;
constexpr int BYTE_BITS = 10;  // a start bit, eight data bits, a stop bit

// Bits are counted from a time only this near a byte already placed: over
// longer stretches the speed moves the count by a bit or more.
constexpr double NEAR_BITS = 40;

struct grid {
  std::vector<std::pair<double, int>> at;  // byte starts placed so far, by time: the block's bit
  double bit_seconds = 0;
  void add(double t, int bit) {
    at.insert(std::lower_bound(at.begin(), at.end(), std::pair{t, bit}), {t, bit});
  }
  // The block's bit (as a fraction) at which something starting at t
  // starts; NAN when nothing placed is near.
  double locate(double t) const {
    auto it = std::lower_bound(at.begin(), at.end(), std::pair{t, -1});
    if (it == at.end() || (it != at.begin() && t - std::prev(it)->first < it->first - t)) --it;
    const double d = (t - it->first) / bit_seconds;
    return std::fabs(d) <= NEAR_BITS ? it->second + d : NAN;
  }
};

bool timed(const tr_candidate& c) {
  return c.at.size() == c.bytes.size() && c.after_junk.size() == c.bytes.size();
}

// The length of a bit where c's bytes follow each other directly.
double bit_length(const tr_candidate& c) {
  std::vector<double> d;
  for (size_t i = 1; i < c.bytes.size(); ++i)
    if (!c.after_junk[i]) d.push_back(c.at[i] - c.at[i - 1]);
  if (d.empty()) return c.byte_seconds / BYTE_BITS;
  std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
  return d[d.size() / 2] / BYTE_BITS;
}

// Where a member's bytes start: the block's bit (-1: not placed), and for
// a byte not placed, where its time alone puts it (NAN: nothing near).
struct placement {
  std::vector<int> start;
  std::vector<double> guess;
};

// c's bytes placed, measured against g (c's times less `shift` are the
// grid's) and added to it; `first`: the start of byte 0 when known.
placement place_bytes(const tr_candidate& c, grid* g, double shift, int first) {
  placement p;
  std::vector<int>& start = p.start;
  start.assign(c.bytes.size(), -1);
  p.guess.assign(c.bytes.size(), NAN);
  int last = -1;
  for (size_t i = 0; i < c.bytes.size(); ++i) {
    if (i == 0 && first >= 0) {
      start[0] = first;
    } else if (i > 0 && !c.after_junk[i] && start[i - 1] >= 0) {
      start[i] = start[i - 1] + BYTE_BITS;
    } else {
      const double x = g->locate(c.at[i] - shift);
      if (std::isnan(x)) {
        // Nothing placed near: where c's own last byte placed, else its
        // count, puts it (a guess only, for the slide and the fallback).
        const double bs = bit_length(c);
        const size_t l = static_cast<size_t>(last);
        p.guess[i] = last >= 0 && bs > 0 ? start[l] + (c.at[i] - c.at[l]) / bs
                                         : BYTE_BITS * (c.offset + static_cast<double>(i));
        continue;
      }
      p.guess[i] = x;
      // Only on a byte of the block: a byte out of step by some bits may
      // be as likely as one in step to the decoder's timing, which
      // places bits a fraction of one apart from pass to pass.
      const double n = BYTE_BITS * std::round(x / BYTE_BITS);
      // Never over bits a byte of c already holds.
      const int floor = last >= 0 ? start[static_cast<size_t>(last)] + BYTE_BITS : 0;
      if (n >= floor && std::fabs(x - n) <= BIT_TOLERANCE) start[i] = static_cast<int>(n);
    }
    if (start[i] >= 0) {
      last = static_cast<int>(i);
      g->add(c.at[i] - shift, start[i]);
    }
  }
  return p;
}

// A copy that begins at the block's sync byte: bit 0 of the block is its
// first byte's start bit. (A copy that lost the sync byte and the name may
// still parse as one at the block's start.)
bool anchored(const tr_candidate& c) {
  return c.offset == 0 && timed(c) && !c.bytes.empty() && c.bytes[0] == TW_TAPE_SYNC_BYTE;
}

// Every member's bytes placed (see above). A recording none of whose
// copies begins at the sync byte has no grid of its own: while another
// has, its bytes are left out, each with where its count puts it (they
// are slid against the others' sum, below); else they go where their
// count puts them.
std::vector<placement> place(const std::vector<tr_candidate>& cands,
                             const std::vector<int>& members, bool count, std::vector<bool>* far) {
  std::vector<placement> out(members.size());
  far->assign(members.size(), false);
  std::map<int, size_t> ref_of;  // recording -> member whose times the grid keeps
  for (size_t k = 0; k < members.size(); ++k) {
    const tr_candidate& c = cands[static_cast<size_t>(members[k])];
    if (!anchored(c)) continue;
    auto it = ref_of.find(c.recording);
    if (it == ref_of.end() ||
        c.bytes.size() > cands[static_cast<size_t>(members[it->second])].bytes.size())
      ref_of[c.recording] = k;
  }
  std::map<std::pair<int, int>, double> shift;  // (recording, pass) -> seconds
  for (size_t k = 0; k < members.size(); ++k) {
    const tr_candidate& c = cands[static_cast<size_t>(members[k])];
    auto r = ref_of.find(c.recording);
    if (anchored(c) && r != ref_of.end())
      shift.emplace(std::pair{c.recording, c.pass},
                    c.at[0] - cands[static_cast<size_t>(members[r->second])].at[0]);
  }
  // The reference first, then the copies that begin at the sync byte,
  // then the pieces in the order they start: each placed against all
  // placed before it.
  std::vector<size_t> order(members.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto rank = [&](size_t k) {
    const tr_candidate& c = cands[static_cast<size_t>(members[k])];
    auto r = ref_of.find(c.recording);
    return r != ref_of.end() && r->second == k ? 0 : anchored(c) ? 1 : 2;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return cands[static_cast<size_t>(members[a])].start <
           cands[static_cast<size_t>(members[b])].start;
  });
  std::map<int, grid> grids;
  for (size_t k : order) {
    const tr_candidate& c = cands[static_cast<size_t>(members[k])];
    if (c.offset < 0) continue;
    placement& p = out[k];
    const bool by_count = count || !timed(c) || ref_of.empty();
    if (by_count || !ref_of.count(c.recording)) {
      for (size_t i = 0; i < c.bytes.size(); ++i) {
        const int at = BYTE_BITS * (c.offset + static_cast<int>(i));
        p.start.push_back(by_count ? at : -1);
        p.guess.push_back(by_count ? NAN : at);
      }
      (*far)[k] = !by_count;
      continue;
    }
    grid& g = grids[c.recording];
    if (!(g.bit_seconds > 0)) g.bit_seconds = bit_length(c);
    if (!(g.bit_seconds > 0)) continue;
    auto sh = shift.find({c.recording, c.pass});
    p = place_bytes(c, &g, sh != shift.end() ? sh->second : 0.0, anchored(c) ? 0 : -1);
  }
  return out;
}

// A stretch left out for want of a byte's start near its time may still
// be the block's bits, out of step by some bits (framed from a false start
// bit): its bits are then the sum's, read a few bits along. Each shift
// within SLIDE_BITS of where its time puts it is tried against the sum of
// the bytes placed; one shift that agrees on at least SLIDE_AGREE of the
// bits the sum is sure of, where every other agrees on SLIDE_MARGIN less
// at least (bits of no relation agree on half; a header's runs of zero
// bytes on more), places the stretch there, each bit on the block's bit
// it was read from.
constexpr int SLIDE_BITS = 4;
// ... and for a recording with no grid of its own, within this many of
// where the count of its bytes puts it (the matching placed it by time).
constexpr int SLIDE_FAR_BITS = 120;
constexpr int SLIDE_MIN_BYTES = 4;
constexpr double SLIDE_AGREE = 0.9;
constexpr double SLIDE_MARGIN = 0.15;

// Bit j of a byte's frame (0 its start bit) starting at the block's bit
// `start`: where its soft value goes in s (null: a start bit, or past s).
float* frame_bit(soft_block* s, int start, int j) {
  const int at = start + j;
  if (at < 0) return nullptr;
  const size_t byte = static_cast<size_t>(at / BYTE_BITS), q = static_cast<size_t>(at % BYTE_BITS);
  if (byte >= s->cover.size()) return nullptr;
  if (q >= 1 && q <= 8) return &s->llr[8 * byte + q - 1];
  return q == 9 ? &s->stop[byte] : nullptr;
}

void add_byte(soft_block* s, const tr_candidate& c, size_t i, int start) {
  for (int b = 0; b < 8; ++b)
    if (float* v = frame_bit(s, start, 1 + b)) *v += c.llr[8 * i + static_cast<size_t>(b)];
  if (c.stop.size() == c.bytes.size())
    if (float* v = frame_bit(s, start, 9)) *v += c.stop[i];
  // A byte counts as read where most of its data bits were.
  const size_t at = static_cast<size_t>((start + 5) / BYTE_BITS);
  if (at < s->cover.size()) ++s->cover[at];
}

// The shift of bytes [from, to) of c (guess: where its time puts byte
// `from`) that the sum s agrees with, or -1.
int slide(soft_block* s, const tr_candidate& c, size_t from, size_t to, double guess, int within) {
  const int centre = static_cast<int>(std::lround(guess));
  double best = -1, other = 0;
  int at = -1;
  for (int n = std::max(0, centre - within); n <= centre + within; ++n) {
    int sure = 0, agree = 0;
    for (size_t i = from; i < to; ++i)
      for (int b = 0; b < 8; ++b) {
        const float* v = frame_bit(s, n + BYTE_BITS * static_cast<int>(i - from), 1 + b);
        if (!v || *v == 0.0f) continue;
        ++sure;
        agree += (*v > 0) == (c.llr[8 * i + static_cast<size_t>(b)] > 0);
      }
    if (sure < 8 * SLIDE_MIN_BYTES) continue;
    const double f = static_cast<double>(agree) / sure;
    if (f > best) {
      other = std::max(other, best);
      best = f;
      at = n;
    } else {
      other = std::max(other, f);
    }
  }
  return best >= SLIDE_AGREE && other <= best - SLIDE_MARGIN ? at : -1;
}

// count: every byte where the count of its copy's bytes puts it, as the
// passes framed them.
soft_block combine(const std::vector<tr_candidate>& cands, const std::vector<int>& members,
                   bool count) {
  soft_block s;
  std::vector<bool> far;
  const std::vector<placement> places = place(cands, members, count, &far);
  size_t len = 0;
  for (const placement& p : places)
    for (size_t i = 0; i < p.start.size(); ++i) {
      const double at = p.start[i] >= 0 ? p.start[i] : p.guess[i] + SLIDE_FAR_BITS;
      if (at >= 0) len = std::max(len, static_cast<size_t>(at / BYTE_BITS + 2));
    }
  s.llr.assign(8 * len, 0.0f);
  s.stop.assign(len, 0.0f);
  s.cover.assign(len, 0);
  for (size_t k = 0; k < members.size(); ++k) {
    const tr_candidate& c = cands[static_cast<size_t>(members[k])];
    for (size_t i = 0; i < places[k].start.size(); ++i)
      if (places[k].start[i] >= 0) add_byte(&s, c, i, places[k].start[i]);
  }
  // The stretches left out, each measured against the sum of those placed
  // (never against another one slid: the order then matters not).
  soft_block placed = s;
  for (size_t k = 0; k < members.size(); ++k) {
    const tr_candidate& c = cands[static_cast<size_t>(members[k])];
    const placement& p = places[k];
    if (count || !timed(c)) continue;
    for (size_t i = 0; i < p.start.size();) {
      size_t j = i;
      while (j < p.start.size() && p.start[j] < 0 && !std::isnan(p.guess[j]) &&
             (j == i || !c.after_junk[j]))
        ++j;
      int n = -1;
      if (j - i >= static_cast<size_t>(SLIDE_MIN_BYTES))
        n = slide(&placed, c, i, j, p.guess[i], far[k] ? SLIDE_FAR_BITS : SLIDE_BITS);
      if (n >= 0) {
        for (size_t r = i; r < j; ++r) add_byte(&s, c, r, n + BYTE_BITS * static_cast<int>(r - i));
      } else if (j > i) {
        // Neither its time nor its bits place it: where no copy placed
        // says anything, at the nearest byte its time puts it (better a
        // guess the CRC checks than nothing there at all).
        const double at = BYTE_BITS * std::round(p.guess[i] / BYTE_BITS);
        for (size_t r = i; r < j; ++r) {
          const double b = at + BYTE_BITS * static_cast<double>(r - i);
          if (b < 0) continue;  // before the block's first bit
          const size_t byte = static_cast<size_t>(b / BYTE_BITS);
          if (byte < placed.cover.size() && placed.cover[byte] == 0)
            add_byte(&s, c, r, static_cast<int>(b));
        }
      }
      i = std::max(j, i + 1);
    }
  }
  while (!s.cover.empty() && s.cover.back() == 0) {
    s.cover.pop_back();
    s.stop.pop_back();
    s.llr.resize(8 * s.cover.size());
  }
  s.decide();
  return s;
}

// Bytes whose stop bit read 0 more surely than half the block's average
// bit was read: whatever the scale of the soft values.
std::vector<bool> out_of_step(const soft_block& s) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!s.cover[i]) continue;
    for (size_t b = 0; b < 8; ++b) sum += std::fabs(s.llr[8 * i + b]);
    n += 8;
  }
  const double sure = n ? 0.5 * sum / static_cast<double>(n) : 0.0;
  std::vector<bool> v(s.size(), false);
  for (size_t i = 0; i < s.size(); ++i) v[i] = s.cover[i] && s.stop[i] < 0 && -s.stop[i] >= sure;
  return v;
}

// Flips bits of s.hard in [from, to) (bytes) until check() passes, trying
// the cheapest patterns first; spends at most *budget checks. The bits
// stay flipped on success.
template <class Check>
bool search(soft_block* s, size_t from, size_t to, const std::vector<bool>& skip, int* budget,
            int* flips, Check check) {
  if (*budget <= 0) return false;
  --*budget;
  if (check()) return true;
  // Only bits in doubt are flipped: read less than half as surely as the
  // stretch's median bit. Many more of them than the search can cover, and the
  // block is beyond it; every guess would only be another chance of a
  // collision.
  std::vector<float> mag;
  for (size_t i = 8 * from; i < 8 * to; ++i) mag.push_back(std::fabs(s->llr[i]));
  if (mag.empty()) return false;
  std::nth_element(mag.begin(), mag.begin() + static_cast<std::ptrdiff_t>(mag.size() / 2),
                   mag.end());
  const float doubt = 0.5f * mag[mag.size() / 2];
  std::vector<size_t> bits;
  for (size_t i = 8 * from; i < 8 * to; ++i)
    if (std::fabs(s->llr[i]) < doubt && !skip[i / 8]) bits.push_back(i);
  if (bits.size() > static_cast<size_t>(TR_REPAIR_DOUBT)) return false;
  auto weak = [&](size_t a, size_t b) { return std::fabs(s->llr[a]) < std::fabs(s->llr[b]); };
  std::stable_sort(bits.begin(), bits.end(), weak);
  bits.resize(std::min<size_t>(bits.size(), TR_REPAIR_BITS));
  const size_t k = bits.size();
  struct pattern {
    float cost;
    size_t a, b;  // b == a: one flip
  };
  std::vector<pattern> pats;
  for (size_t i = 0; i < k; ++i) {
    pats.push_back({std::fabs(s->llr[bits[i]]), bits[i], bits[i]});
    if (TR_REPAIR_FLIPS >= 2)
      for (size_t j = i + 1; j < k; ++j)
        pats.push_back({std::fabs(s->llr[bits[i]]) + std::fabs(s->llr[bits[j]]), bits[i], bits[j]});
  }
  std::stable_sort(pats.begin(), pats.end(),
                   [](const pattern& x, const pattern& y) { return x.cost < y.cost; });
  auto flip = [&](size_t bit) { s->hard[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8)); };
  for (const pattern& p : pats) {
    if (*budget <= 0) return false;
    --*budget;
    flip(p.a);
    if (p.b != p.a) flip(p.b);
    if (check()) {
      *flips += p.b != p.a ? 2 : 1;
      return true;
    }
    flip(p.a);
    if (p.b != p.a) flip(p.b);
  }
  return false;
}

bool same_identity(const tw_tape_header_t& a, const tw_tape_header_t& b) {
  return a.name == b.name && a.number == b.number;
}

}  // namespace

tr_block tr_resolve(const std::vector<tr_candidate>& cands, const std::vector<int>& members,
                    const tw_tape_header_t* ctx, bool repair) {
  tr_block out;
  out.candidates = members;
  if (!members.empty()) {
    const tr_candidate& f = cands[static_cast<size_t>(members[0])];
    out.recording = f.recording;
    out.time = f.start;
    out.source = members[0];
  }

  // Good copies: the one most passes and recordings agree on wins. The
  // sync byte is not covered by a CRC and not compared.
  std::map<std::vector<uint8_t>, std::vector<int>> copies;
  std::vector<const std::vector<uint8_t>*> order;
  for (int m : members) {
    const tr_candidate& c = cands[static_cast<size_t>(m)];
    if (c.offset != 0 || !c.header.good()) continue;
    if (ctx && !same_identity(c.header, *ctx)) continue;
    std::vector<uint8_t> body(c.bytes.begin() + 1,
                              c.bytes.begin() + static_cast<std::ptrdiff_t>(c.header.total()));
    auto it = copies.find(body);
    if (it == copies.end()) {
      it = copies.emplace(std::move(body), std::vector<int>{}).first;
      order.push_back(&it->first);
    }
    it->second.push_back(m);
  }
  if (!copies.empty()) {
    const std::vector<uint8_t>* best = order[0];
    for (const auto* o : order)
      if (copies[*o].size() > copies[*best].size()) best = o;
    out.good_from = copies[*best];
    out.votes = static_cast<int>(out.good_from.size());
    for (const auto& [k, v] : copies)
      if (&k != best) out.rivals += static_cast<int>(v.size());
    out.bytes.push_back(TW_TAPE_SYNC_BYTE);
    out.bytes.insert(out.bytes.end(), best->begin(), best->end());
    out.header = tw_tape_parse_header(out.bytes.data(), out.bytes.size());
    out.header_crc_ok = out.data_crc_ok = true;
    out.state = tr_state::good;
    out.source = out.good_from[0];
    out.recording = cands[static_cast<size_t>(out.source)].recording;
    out.time = cands[static_cast<size_t>(out.source)].start;
    return out;
  }

  out.state = tr_state::bad;
  if (!repair) {
    for (int m : members) {
      const tr_candidate& c = cands[static_cast<size_t>(m)];
      if (c.offset != 0 || !c.header.header_len) continue;
      out.header = c.header;
      out.header_crc_ok = c.header.header_ok;
      out.bytes = c.bytes;
      out.source = m;
      break;
    }
    if (!out.header.header_len && ctx) out.header = *ctx;
    return out;
  }

  // No good copy: line the candidates up and add their soft values. Every
  // candidate whose CRC was checked above could have passed a wrong copy.
  int tests = 0;
  for (int m : members) {
    const tr_candidate& c = cands[static_cast<size_t>(m)];
    if (c.offset == 0 && c.header.header_complete) ++tests;
  }
  int budget = std::max(0, std::min(TR_REPAIR_PATTERNS, TR_REPAIR_TESTS - tests));
  const int start_budget = budget;
  int share = budget / 2;  // the data keeps the rest
  soft_block s;
  std::vector<bool> skip;
  tw_tape_header_t as_read;
  // The header: its CRC as read, or after flips of its own bytes. Its
  // length comes from the name as read, else from the neighbours' name.
  auto header_of = [&](soft_block&& guess) {
    s = std::move(guess);
    skip = out_of_step(s);
    if (s.size() > 0) s.hard[0] = TW_TAPE_SYNC_BYTE;
    as_read = tw_tape_parse_header(s.hard.data(), s.size());
    std::vector<size_t> lengths;
    if (as_read.header_len) lengths.push_back(as_read.header_len);
    if (ctx && ctx->header_len && ctx->header_len != as_read.header_len)
      lengths.push_back(ctx->header_len);
    for (size_t hl : lengths) {
      if (s.size() < hl || !s.covered(1, hl)) continue;
      auto check = [&] {
        tw_tape_header_t t = tw_tape_parse_header(s.hard.data(), hl);
        if (!t.header_ok || t.header_len != hl) return false;
        if (ctx && !same_identity(t, *ctx)) return false;
        return t.length <= TW_TAPE_DATA_MAX;  // a longer header is wrong
      };
      const int given = share;
      const bool ok = search(&s, 1, hl, skip, &share, &out.flips, check);
      budget -= given - share;
      if (ok) return true;
    }
    return false;
  };
  // The bytes by their place on the block's bits first. Where a burst
  // took a byte from every copy but one (and that one read it wrong), the
  // copies framed anew after it, taken by their count, may stand a byte
  // early on a header's run of zero bytes and so read it right: the
  // second guess, from what the search has left, every check counted.
  soft_block by_bits = combine(cands, members, false), by_count = combine(cands, members, true);
  const bool two = by_count.hard != by_bits.hard || by_count.cover != by_bits.cover;
  const int second = two ? share / 2 : 0;  // kept for the second guess
  share -= second;
  bool header_ok = header_of(std::move(by_bits));
  share += second;
  if (!header_ok && two && share > 0) {
    soft_block first = s;
    const tw_tape_header_t first_read = as_read;
    const std::vector<bool> first_skip = skip;
    header_ok = header_of(std::move(by_count));
    if (!header_ok) {
      s = std::move(first);
      as_read = first_read;
      skip = first_skip;
    }
  }
  if (!header_ok) {
    // Bad: the bytes as read, as far as the neighbours (else the damaged
    // header) say the block goes, for --keep-bad; the fields for the
    // report only.
    const tw_tape_header_t& where = ctx ? *ctx : as_read;
    out.header = where;
    out.header_from_context = ctx != nullptr;
    out.header_crc_ok = false;
    size_t end = where.header_complete ? where.total() : s.size();
    out.bytes.assign(s.hard.begin(),
                     s.hard.begin() + static_cast<std::ptrdiff_t>(std::min(end, s.size())));
    if (where.header_complete && where.length && end <= s.size() &&
        s.covered(where.header_len, end)) {
      const size_t d0 = where.header_len;
      out.data_crc_ok = tw_tape_stored_crc(s.hard.data() + end - 2) ==
                        tw_tape_crc16(s.hard.data() + d0, where.length);
    }
    out.patterns = start_budget - budget;
    return out;
  }
  const tw_tape_header_t h = tw_tape_parse_header(s.hard.data(), s.size());
  out.header = h;
  out.header_crc_ok = true;

  // The data.
  const size_t d0 = h.header_len, d1 = h.total();
  bool data_ok = h.length == 0;
  if (!data_ok && s.covered(d0, d1)) {
    auto check = [&] {
      return tw_tape_stored_crc(s.hard.data() + d1 - 2) ==
             tw_tape_crc16(s.hard.data() + d0, h.length);
    };
    data_ok = search(&s, d0, d1, skip, &budget, &out.flips, check);
  }
  out.data_crc_ok = data_ok;
  out.patterns = start_budget - budget;
  out.bytes.assign(s.hard.begin(),
                   s.hard.begin() + static_cast<std::ptrdiff_t>(std::min(d1, s.size())));
  if (!data_ok) return out;
  out.state = tr_state::repaired;
  out.header = tw_tape_parse_header(out.bytes.data(), out.bytes.size());
  out.p_wrong = (tests + out.patterns) * CRC_PASS_CHANCE;
  int whole = 0;
  for (int m : members) {
    const tr_candidate& c = cands[static_cast<size_t>(m)];
    if (c.offset == 0 && c.bytes.size() >= d1) ++whole;
  }
  out.joined = whole == 0;
  return out;
}
