// Many insertions into one span in time linear in its atoms. One by one,
// every insertion moves every atom of the span by a running sum of
// doubles, and the next insertion reads the rounded result; only the
// rounded positions are kept. So each position is estimated from prefix
// sums of the steps, with a bound on how far the doubles can stray from
// the estimate, and only an atom whose rounding (or a span guard) the
// bound leaves open is followed through every insertion exactly.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "records/atom_moves.h"
#include "records/spans.h"

namespace {

uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace

double tw_run_sum(int64_t m, double s) {
  if (m <= 0 || s == 0.0) return 0.0;
  // Round to nearest is symmetric: the sum of -s is the negated sum of s.
  if (s < 0.0) return -tw_run_sum(m, -s);
  double o = s;  // 0 + s is exact
  int64_t i = 1;
  if (!std::isfinite(s) || s < 0x1p-900 || s > 0x1p900) {
    for (; i < m; i++) o += s;
    return o;
  }
  // A double of this binade is its exponent and an integer mantissa x in
  // [2^52, 2^53): adding s adds q = floor(s / ulp), plus one when the
  // rest is over half an ulp, or half of one and x + q is odd (to even).
  constexpr uint64_t kLow = uint64_t{1} << 52;
  constexpr uint64_t kTop = uint64_t{1} << 53;
  const uint64_t sb = bits_of(s);
  const int es = static_cast<int>(sb >> 52);
  const uint64_t sm = (sb & (kLow - 1)) | kLow;
  while (i < m) {
    const uint64_t ob = bits_of(o);
    const int eo = static_cast<int>(ob >> 52);
    uint64_t x = (ob & (kLow - 1)) | kLow;
    const int sh = eo - es;
    uint64_t q = 0, rest = 0, half = 1;
    if (sh == 0) {
      q = sm;
    } else if (sh < 64) {
      q = sm >> sh;
      rest = sm & ((uint64_t{1} << sh) - 1);
      half = uint64_t{1} << (sh - 1);
    }
    if (x + q > kTop - 1) {  // this addition leaves the binade: the FPU rounds it
      o += s;
      i++;
      continue;
    }
    auto step = [&](uint64_t from) {
      return q + ((rest > half || (rest == half && ((from + q) & 1) != 0)) ? 1 : 0);
    };
    x += step(x);  // may settle a tie; from here on every step is the same
    i++;
    if (i < m) {
      const uint64_t d = step(x);
      if (d == 0) {
        i = m;  // s is below half an ulp: o stays put
      } else if (x + q <= kTop - 1) {
        const uint64_t t = std::min((kTop - 1 - q - x) / d + 1, static_cast<uint64_t>(m - i));
        x += t * d;
        i += static_cast<int64_t>(t);
      }
    }
    o = double_of((static_cast<uint64_t>(eo) << 52) + (x - kLow));
  }
  return o;
}

namespace {

// A guard that stopped one move, as the one-by-one loops print it: by
// insertion, the atoms before the new one first (ascending), then those
// after it from the span's end.
struct guard_event {
  int32_t j;
  int32_t phase;  // 0 before the insertion point, 1 after it
  int64_t order;
  int64_t value;
};

struct spreader {
  // The insertions.
  int32_t n = 0, count = 0;
  const int32_t* before = nullptr;
  std::vector<int32_t> slot;   // before[j] + j
  std::vector<double> sa, sb;  // the step before and after the insertion point
  std::vector<int64_t> ph;     // the rounded position of the atom it goes before
  // The estimates: prefix sums of sb and suffix sums of sa, and of their
  // positive and negative parts for the range an atom passes through.
  std::vector<long double> sb_pre, sb_pos_pre, sb_neg_pre;
  std::vector<long double> sa_suf, sa_pos_suf, sa_neg_suf;
  std::vector<double> birth;  // where each new atom is made
  std::vector<uint8_t> birth_exact;
  const double* x0 = nullptr;  // the positions as given
  int64_t start = 0, span_end = 0;
  double err = 0.0;      // bound on |double - estimate| of any position so far
  double err_est = 0.0;  // and on the estimate's own rounding
  // Exact replays, counted so that a span full of them goes the plain way.
  int64_t work = 0, budget = 0;
  bool record = false;
  std::vector<guard_event> events;

  // A move before the insertion point of j, as the loop makes it.
  double move_earlier(double v, int32_t j, int64_t rank, int32_t index) {
    const double moved = v - tw_run_sum(rank, sa[j]);
    if (!tw_leaves_start(moved, start)) return moved;
    if (record) events.push_back({j, 0, index, tw_round_pos(moved)});
    return v;
  }
  double move_later(double v, int32_t j, int64_t rank, int32_t index) {
    const double moved = v + tw_run_sum(rank, sb[j]);
    if (!tw_leaves_end(moved, span_end)) return moved;
    if (record) events.push_back({j, 1, -static_cast<int64_t>(index), tw_round_pos(moved)});
    return v;
  }

  // Original atom k after insertions 0 .. t-1, exactly.
  double orig_exact(int32_t k, int32_t t) {
    int32_t placed = 0;  // insertions before it
    while (placed < count && before[placed] <= k) placed++;
    const int32_t f = k + placed;
    double v = x0[k];
    for (int32_t j = 0; j < t; j++) {
      v = before[j] <= k ? move_later(v, j, n - k, f) : move_earlier(v, j, f + 1, f);
    }
    work += t + 1;
    return v;
  }

  // The new atom of insertion j where it is made, exactly.
  double birth_of(int32_t j) {
    if (birth_exact[j]) return birth[j];
    int32_t i = j;  // a run of neighbouring insertions is made from its first
    while (i > 0 && slot[i - 1] == slot[i] - 1 && !birth_exact[i - 1]) i--;
    const bool keep = record;
    record = false;
    for (; i <= j; i++) {
      double v;
      if (slot[i] == 0) {
        v = static_cast<double>(ph[i]);
      } else {
        const double right = orig_exact(before[i], i + 1);
        const double left = (i > 0 && slot[i - 1] == slot[i] - 1)
                                ? move_earlier(birth[i - 1], i, slot[i], slot[i] - 1)
                                : orig_exact(before[i] - 1, i + 1);
        v = (left + right) * 0.5;
      }
      birth[i] = v;
      birth_exact[i] = 1;
    }
    record = keep;
    return birth[j];
  }

  // The new atom of insertion j after insertions up to t-1, exactly.
  double inserted_exact(int32_t j, int32_t t) {
    double v = birth_of(j);
    for (int32_t i = j + 1; i < t; i++) v = move_earlier(v, i, slot[j] + 1, slot[j]);
    work += t - j;
    return v;
  }

  // Whether a position estimated at v, passing through [lo, hi], rounds
  // to one integer whatever the doubles did, and no guard can have held
  // it; gives that integer.
  bool settled(long double v, long double lo, long double hi, int64_t* out) const {
    const long double e = 2.0L * (static_cast<long double>(err) + err_est);
    if (lo - e < static_cast<long double>(start) - 0.5L) return false;
    if (hi + e >= static_cast<long double>(span_end) - 0.5L) return false;
    // Rounded in long double: halves away from zero, as tw_round_pos.
    const long double r0 = std::round(v - e);
    if (r0 != std::round(v + e)) return false;
    *out = static_cast<int64_t>(r0);
    return true;
  }
};

}  // namespace

int tw_span_insert_atoms_rounded(tw_span_t* span, const tw_span_t* next, int64_t nsamples,
                                 const int32_t* before, int32_t count, int64_t room, char value,
                                 bool verbose) {
  const int32_t n = span->num_cycs;
  if (count <= 0) return TW_OK;
  if (!tw_insert_places_ok(span, before, count)) return TW_E_BUG;
  // A few insertions cost no more one by one.
  if (count < 8)
    return tw_span_insert_atoms(span, next, nsamples, before, count, room, value, verbose);
  const tw_atom_t* at = span->atoms;
  const int32_t total = n + count;

  spreader sp;
  sp.n = n;
  sp.count = count;
  sp.before = before;
  sp.start = span->start;
  sp.span_end = span->start + span->len;
  std::vector<double> x0(static_cast<size_t>(n));
  double xmax = 0.0;
  for (int32_t k = 0; k < n; k++) {
    x0[k] = at[k].smpnum_dbl;
    if (!std::isfinite(x0[k]) || std::fabs(x0[k]) > 0x1p50) {
      return tw_span_insert_atoms(span, next, nsamples, before, count, room, value, verbose);
    }
    xmax = std::max(xmax, std::fabs(x0[k]));
  }
  sp.x0 = x0.data();
  sp.budget = 64 * static_cast<int64_t>(total) + 200000;
  const size_t c = static_cast<size_t>(count);
  sp.slot.resize(c);
  sp.sa.resize(c);
  sp.sb.resize(c);
  sp.ph.resize(c);
  sp.sb_pre.assign(c + 1, 0.0L);
  sp.sb_pos_pre.assign(c + 1, 0.0L);
  sp.sb_neg_pre.assign(c + 1, 0.0L);
  for (int32_t j = 0; j < count; j++) sp.slot[j] = before[j] + j;

  const int64_t end = tw_span_room_end(next, nsamples);

  constexpr double u = DBL_EPSILON / 2;
  constexpr double uld = LDBL_EPSILON / 2;  // the estimates are summed in long double
  const double rank_max = static_cast<double>(total);
  double pmax = xmax + 2.0;  // bound on |position| so far
  double shift_max = 1.0;    // bound on |a|, |b| so far
  bool plain = false;

  // The steps, insertion by insertion; the only positions they read are
  // the first atom's (followed exactly: it moves by one step each time)
  // and the one the new atom goes before.
  double first = x0[0];
  for (int32_t j = 0; j < count && !plain; j++) {
    const int32_t h = sp.slot[j];
    const int32_t k = before[j];
    const int64_t r = n - k;
    // The atom it goes before has only moved later so far.
    sp.err_est = 2.0 * uld * (pmax + static_cast<double>(j) * j * shift_max);
    const long double est = x0[k] + r * sp.sb_pre[j];
    int64_t phj;
    if (!sp.settled(est, x0[k] + r * sp.sb_neg_pre[j], x0[k] + r * sp.sb_pos_pre[j], &phj)) {
      phj = tw_round_pos(sp.orig_exact(k, j));
    }
    sp.ph[j] = phj;
    const int64_t p0 = tw_round_pos(h > 0 ? first : x0[0]);
    const double d = static_cast<double>(end - p0);
    const double lf = static_cast<double>(room);
    const int64_t a = d != 0.0 ? tw_round_pos(static_cast<double>(phj - p0) / d * lf) : 0;
    const int64_t b = d != 0.0 ? tw_round_pos(static_cast<double>(end - phj) / d * lf) : 0;
    sp.sa[j] = h > 0 ? static_cast<double>(a) / static_cast<double>(h) : 0.0;
    sp.sb[j] = static_cast<double>(b) / static_cast<double>(n + j - h);
    if (h > 0) {
      const double moved = first - sp.sa[j];
      if (!tw_leaves_start(moved, sp.start)) first = moved;
    } else {
      first = static_cast<double>(phj);
    }
    sp.sb_pre[j + 1] = sp.sb_pre[j] + sp.sb[j];
    sp.sb_pos_pre[j + 1] = sp.sb_pos_pre[j] + std::max(sp.sb[j], 0.0);
    sp.sb_neg_pre[j + 1] = sp.sb_neg_pre[j] + std::min(sp.sb[j], 0.0);
    // What this insertion can add to the distance between a double and its
    // estimate: the rounding of the move, and the running sum's own drift.
    const double shift = static_cast<double>(std::max(std::llabs(a), std::llabs(b))) + 1.0;
    shift_max = std::max(shift_max, shift);
    pmax += shift;
    // (A running sum of m steps drifts at most u (m + 1) / 2 times its total;
    // the move itself rounds by at most u times the position.)
    sp.err += u * pmax + 0.5 * (rank_max + 1.0) * u * shift;
    if (sp.work > sp.budget) plain = true;
  }

  sp.err_est = 2.0 * uld * (pmax + static_cast<double>(count) * count * shift_max);

  if (!plain) {
    sp.sa_suf.assign(c + 1, 0.0L);
    sp.sa_pos_suf.assign(c + 1, 0.0L);
    sp.sa_neg_suf.assign(c + 1, 0.0L);
    for (int32_t j = count - 1; j >= 0; j--) {
      sp.sa_suf[j] = sp.sa_suf[j + 1] + sp.sa[j];
      sp.sa_pos_suf[j] = sp.sa_pos_suf[j + 1] + std::max(sp.sa[j], 0.0);
      sp.sa_neg_suf[j] = sp.sa_neg_suf[j + 1] + std::min(sp.sa[j], 0.0);
    }
    // Each new atom halves a sum: one more rounding per ancestor.
    sp.err += u * pmax * static_cast<double>(count);
    sp.birth.assign(c, 0.0);
    sp.birth_exact.assign(c, 0);
    // Where each new atom is made: halfway between its neighbours once
    // this insertion has moved them.
    for (int32_t j = 0; j < count && !plain; j++) {
      const int32_t h = sp.slot[j];
      if (h == 0) {
        sp.birth[j] = static_cast<double>(sp.ph[j]);
        sp.birth_exact[j] = 1;
        continue;
      }
      const int32_t k = before[j];
      const long double r = n - k;
      const long double right = x0[k] + r * sp.sb_pre[j + 1];
      const long double right_hi = x0[k] + r * sp.sb_pos_pre[j + 1];
      const long double move_a = h * static_cast<long double>(sp.sa[j]);
      const long double ea = h * static_cast<long double>(std::max(sp.sa[j], 0.0));
      const long double la = h * static_cast<long double>(std::min(sp.sa[j], 0.0));
      long double left, left_lo, left_hi;
      if (j > 0 && sp.slot[j - 1] == h - 1) {
        left = sp.birth[j - 1] - move_a;
        left_lo = sp.birth[j - 1] - ea;
        left_hi = sp.birth[j - 1] - la;
      } else {
        const long double rl = n - (k - 1);
        left = x0[k - 1] + rl * sp.sb_pre[j] - move_a;
        left_lo = x0[k - 1] + rl * sp.sb_neg_pre[j] - ea;
        left_hi = x0[k - 1] + rl * sp.sb_pos_pre[j] - la;
      }
      const long double e = 2.0L * (static_cast<long double>(sp.err) + sp.err_est);
      const bool guarded = right_hi + e >= static_cast<long double>(sp.span_end) - 0.5L ||
                           left_lo - e < static_cast<long double>(sp.start) - 0.5L ||
                           left_hi + e >= static_cast<long double>(sp.span_end) - 0.5L;
      if (guarded) {
        sp.birth_of(j);
      } else {
        sp.birth[j] = static_cast<double>((left + right) * 0.5L);
      }
      if (sp.work > sp.budget) plain = true;
    }
  }

  // Every atom in its final place.
  std::vector<double> pos;
  if (!plain) {
    pos.resize(static_cast<size_t>(total));
    sp.record = verbose;
    for (int32_t k = 0, j = 0, f = 0; k < n && !plain; k++) {
      if (j < count && before[j] == k) {
        // The new atom of insertion j: only later insertions move it, earlier.
        const long double g1 = f + 1;
        const long double est = sp.birth[j] - g1 * sp.sa_suf[j + 1];
        int64_t r;
        if (!sp.settled(est, sp.birth[j] - g1 * sp.sa_pos_suf[j + 1],
                        sp.birth[j] - g1 * sp.sa_neg_suf[j + 1], &r)) {
          r = tw_round_pos(sp.inserted_exact(j, count));
        }
        pos[f++] = static_cast<double>(r);
        j++;
      }
      const long double g1 = f + 1;
      const long double rk = n - k;
      const long double est = x0[k] + rk * sp.sb_pre[j] - g1 * sp.sa_suf[j];
      int64_t r;
      if (!sp.settled(est, x0[k] + rk * sp.sb_neg_pre[j] - g1 * sp.sa_pos_suf[j],
                      x0[k] + rk * sp.sb_pos_pre[j] - g1 * sp.sa_neg_suf[j], &r)) {
        r = tw_round_pos(sp.orig_exact(k, count));
      }
      pos[f++] = static_cast<double>(r);
      if (sp.work > sp.budget) plain = true;
    }
  }
  if (plain) return tw_span_insert_atoms(span, next, nsamples, before, count, room, value, verbose);

  auto* out = static_cast<tw_atom_t*>(tw_alloc(static_cast<size_t>(total) * sizeof(tw_atom_t)));
  if (out == nullptr) {
    tw_printf("  E: Out of memory extending span atoms buffer.\n");
    return TW_E_OOM;
  }
  if (verbose) {
    std::sort(sp.events.begin(), sp.events.end(), [](const guard_event& x, const guard_event& y) {
      if (x.j != y.j) return x.j < y.j;
      if (x.phase != y.phase) return x.phase < y.phase;
      return x.order < y.order;
    });
    for (const guard_event& ev : sp.events) {
      if (ev.phase == 0) {
        tw_printf("  W: insertion would move atom off span start [%lld < %lld]; ignoring\n",
                  (long long)ev.value, (long long)sp.start);
      } else {
        tw_printf("  W: insertion would move atom off span end [%lld >= %lld]; ignoring\n",
                  (long long)ev.value, (long long)sp.span_end);
      }
    }
  }
  tw_span_place_inserted(span, before, count, pos.data(), value, out);
  return TW_OK;
}
