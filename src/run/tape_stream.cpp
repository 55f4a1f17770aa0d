#include "run/tape_stream.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "common/codes.h"
#include "common/tones.h"
#include "demod/tone_detect.h"
#include "tape/framing.h"
#include "tape/image.h"

namespace {

// Atoms on either side whose powers teach the tones' gains and noise: a
// stretch of some 40 bits, short enough for a level swing, long enough to
// average the noise (the demodulator learns over about 24 bits).
constexpr int32_t kLearnAtoms = 40;
// Leakage floor of the noise, as a part of the tone's amplitude: each
// atom's window (one whole bit, centred on the atom) reaches half into a
// neighbouring bit, so even a clean tape shows the other tone that much.
constexpr double kLeak = 0.25;
// Each atom's window is a whole bit centred on the atom, so the two atoms
// of a bit look at largely the same samples: their mean, not their sum, is
// the evidence of one bit window, as the demodulator's is.
constexpr float kBitWeight = 0.5f;
// A bit whose atoms' powers speak against the value the method gave it
// keeps that value, but with next to no weight.
constexpr float kContested = 0.05f;
// The tone powers cannot show a sync method's own errors (an atom put in
// the wrong place gives a sure but wrong bit), so what a bit is worth
// levels off: l becomes kKnee * ln(1 + l / kKnee). Measured against the
// truth on in-band hiss (12 tapes, 300,000 bits), bits the default method
// gave 8..16 were wrong 1 in 480 and those the PLL gave 1 in 110 (worth
// about 6 and 5), those over 24 about never; the demodulator's bits are
// worth what they say within a factor of two up to 16.
constexpr float kKnee = 5.5f;

// Samples per atom at a span's speed, as the FREXO reader takes it.
double atom_len(const tw_span_t& s, int rate) {
  const double v = static_cast<double>(s.speed);
  return rate / ((v > 0.25 && v < 4.0 ? v : 1.0) * TW_TONE1_HZ_D);
}

// A stretch of the tape as the FREXO text gives it: a gap, a leader's
// evenly spaced '1' atoms, or atoms of one value in a data span.
struct piece {
  char kind;               // tw_tape_run_kind
  int64_t count;           // atoms; 0 for a gap
  double start, end;       // the first atom (or the gap) .. just after the last atom
  double step;             // leader: samples per atom
  const tw_atom_t* atoms;  // data: the atoms, else null
  const float* llr;        // data: their soft values
};

// The atoms of consecutive pieces of one kind: one run of the image.
class atom_run {
 public:
  atom_run(const piece* p, size_t n) : p_(p), n_(n) {
    for (size_t k = 0; k < n; ++k) size_ += p[k].count;
  }
  int64_t size() const { return size_; }
  // Position of atom j; size() gives the end of the run.
  double pos(int64_t j) {
    if (j >= size_) return p_[n_ - 1].end;
    seek(j);
    const piece& q = p_[k_];
    const int64_t i = j - off_;
    return q.atoms ? static_cast<double>(q.atoms[i].smpnum)
                   : q.start + static_cast<double>(i) * q.step;
  }
  float llr(int64_t j) {
    seek(j);
    const piece& q = p_[k_];
    return q.llr ? q.llr[j - off_]
                 : (q.kind == TW_TAPE_RUN_ONE ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR);
  }
  bool from_leader(int64_t j) {
    seek(j);
    return p_[k_].llr == nullptr;
  }

 private:
  // Atoms are visited in ascending order, so the piece only moves on.
  void seek(int64_t j) {
    if (j < off_) k_ = 0, off_ = 0;
    while (j >= off_ + p_[k_].count && k_ + 1 < n_) off_ += p_[k_++].count;
  }
  const piece* p_;
  size_t n_;
  int64_t size_ = 0;
  size_t k_ = 0;
  int64_t off_ = 0;
};

float bit_llr(atom_run& r, int64_t j, int value) {
  // A leader's bits (a stop bit that went to the leader) are hard, as
  // the image gives them.
  if (r.from_leader(j) || r.from_leader(j + 1)) return value ? TW_TAPE_HARD_LLR : -TW_TAPE_HARD_LLR;
  const float sum = kBitWeight * (r.llr(j) + r.llr(j + 1));
  const float raw = std::clamp(value ? sum : -sum, kContested, TW_DEMOD_LLR_MAX);
  const float sure = kKnee * std::log1p(raw / kKnee);
  return value ? sure : -sure;
}

// One run framed as tw_tape_frame_image frames it: atoms pair into bits
// from the run's start; a '1' run's odd atom is carrier, a '0' run's is
// dropped.
void frame_run(tw_tape_framer_t* f, atom_run r, char kind) {
  const int64_t bits = r.size() / 2;
  for (int64_t b = 0; b < bits; ++b) {
    const int64_t j = 2 * b;
    if (kind == TW_TAPE_RUN_ONE && f->n == 0) {
      // With no byte being framed the rest is carrier, in one step.
      tw_tape_framer_ones(f, bits - b, r.pos(j),
                          (r.pos(2 * bits) - r.pos(j)) / static_cast<double>(bits - b));
      break;
    }
    const int value = kind == TW_TAPE_RUN_ONE;
    tw_tape_framer_bit(f, tw_tape_bit_t{static_cast<uint8_t>(value), bit_llr(r, j, value), r.pos(j),
                                        r.pos(j + 2)});
  }
  if (r.size() % 2 && kind == TW_TAPE_RUN_ONE)
    tw_tape_framer_carrier(f, 1, r.pos(r.size() - 1), r.pos(r.size()));
}

void add_piece(std::vector<piece>* ps, const piece& p) {
  // A length given by nominal spacing may overlap what follows.
  if (!ps->empty()) {
    piece& last = ps->back();
    if (last.kind != p.kind && last.end > p.start && p.start >= last.start) last.end = p.start;
  }
  ps->push_back(p);
  if (ps->back().end < ps->back().start) ps->back().end = ps->back().start;
}

void span_pieces(const tw_span_t& s, int rate, const float* llr, std::vector<piece>* ps) {
  const double start = static_cast<double>(tw_span_time(&s));
  switch (s.type) {
    case TW_SPAN_LEADER:
      if (s.num_cycs > 0) {
        const double step = atom_len(s, rate);
        add_piece(ps, piece{TW_TAPE_RUN_ONE, s.num_cycs, start, start + s.num_cycs * step, step,
                            nullptr, nullptr});
      }
      break;
    case TW_SPAN_SILENT:
      add_piece(ps, piece{TW_TAPE_RUN_GAP, 0, start, start + static_cast<double>(s.len), 0.0,
                          nullptr, nullptr});
      break;
    case TW_SPAN_DATA: {
      if (s.atoms == nullptr) break;
      const int32_t n = s.num_cycs;
      for (int32_t i = 0; i < n;) {
        const bool zero = s.atoms[i].value == '0';
        int32_t j = i;
        while (j < n && (s.atoms[j].value == '0') == zero) ++j;
        const double end = j < n ? static_cast<double>(s.atoms[j].smpnum)
                                 : static_cast<double>(s.atoms[n - 1].smpnum) + atom_len(s, rate);
        add_piece(ps,
                  piece{zero ? TW_TAPE_RUN_ZERO : TW_TAPE_RUN_ONE, j - i,
                        static_cast<double>(s.atoms[i].smpnum), end, 0.0, s.atoms + i, llr + i});
        i = j;
      }
      break;
    }
    default: break;
  }
}

// Running sums of what the atoms of a stretch show of the two tones.
struct tone_sums {
  double a0 = 0, a1 = 0;  // amplitude of the sent tone
  double q0 = 0, q1 = 0;  // mean square of the other
  int64_t n0 = 0, n1 = 0;
  void add(const float r[2], bool one, int sign) {
    if (one) {
      a1 += sign * r[1];
      q0 += sign * static_cast<double>(r[0]) * r[0];
      n1 += sign;
    } else {
      a0 += sign * r[0];
      q1 += sign * static_cast<double>(r[1]) * r[1];
      n0 += sign;
    }
  }
};

void magnitudes(const tw_atom_t& a, float r[2]) {
  const float p0 = std::isfinite(a.power0) ? std::max(a.power0, 0.0f) : 0.0f;
  const float p1 = std::isfinite(a.power1) ? std::max(a.power1, 0.0f) : 0.0f;
  r[0] = std::sqrt(p0);
  r[1] = std::sqrt(p1);
}

}  // namespace

void tw_span_atom_llrs(const tw_span_t& s, float* out) {
  const int32_t n = s.atoms ? s.num_cycs : 0;
  if (n <= 0) return;
  auto r_of = [&](int32_t k, float r[2]) { magnitudes(s.atoms[k], r); };
  auto one = [&](int32_t k) { return s.atoms[k].value != '0'; };
  tone_sums all, near;
  float r[2];
  for (int32_t k = 0; k < n; ++k) {
    r_of(k, r);
    all.add(r, one(k), 1);
  }
  for (int32_t k = 0; k < std::min(n, kLearnAtoms); ++k) {
    r_of(k, r);
    near.add(r, one(k), 1);
  }
  for (int32_t k = 0; k < n; ++k) {
    // The window [k - kLearnAtoms, k + kLearnAtoms].
    if (k + kLearnAtoms < n) {
      r_of(k + kLearnAtoms, r);
      near.add(r, one(k + kLearnAtoms), 1);
    }
    if (k - kLearnAtoms - 1 >= 0) {
      r_of(k - kLearnAtoms - 1, r);
      near.add(r, one(k - kLearnAtoms - 1), -1);
    }
    if (s.atoms[k].value == 'L') {
      out[k] = TW_TAPE_HARD_LLR;
      continue;
    }
    // Where the stretch has no atom of a kind, the whole span speaks; where
    // the span has none either, both tones are taken alike.
    const tone_sums& one_src = near.n1 > 0 ? near : all;
    const tone_sums& zero_src = near.n0 > 0 ? near : all;
    double a1 = one_src.n1 > 0 ? one_src.a1 / static_cast<double>(one_src.n1) : 0.0;
    double q0 = one_src.n1 > 0 ? one_src.q0 / static_cast<double>(one_src.n1) : 0.0;
    double a0 = zero_src.n0 > 0 ? zero_src.a0 / static_cast<double>(zero_src.n0) : 0.0;
    double q1 = zero_src.n0 > 0 ? zero_src.q1 / static_cast<double>(zero_src.n0) : 0.0;
    if (a1 <= 0.0) a1 = a0;
    if (a0 <= 0.0) a0 = a1;
    a0 = std::max(a0, 1e-6);
    a1 = std::max(a1, 1e-6);
    r_of(k, r);
    tw_demod_tones_t m;
    m.r0 = r[0];
    m.r1 = r[1];
    tw_demod_stats_t st;
    st.a0 = a0;
    st.a1 = a1;
    st.q0 = std::max(q0, kLeak * kLeak * a0 * a0);
    st.q1 = std::max(q1, kLeak * kLeak * a1 * a1);
    out[k] = tw_demod_llr(st, m);
  }
}

int tw_spans_to_stream(const tw_span_t* spans, int count, int rate, tw_tape_stream_t* out) {
  try {
    std::vector<std::vector<float>> llrs(static_cast<size_t>(count));
    std::vector<piece> ps;
    for (int i = 0; i < count; ++i) {
      const tw_span_t& s = spans[i];
      if (s.type == TW_SPAN_DATA && s.atoms && s.num_cycs > 0) {
        llrs[static_cast<size_t>(i)].resize(static_cast<size_t>(s.num_cycs));
        tw_span_atom_llrs(s, llrs[static_cast<size_t>(i)].data());
      }
      span_pieces(s, rate, llrs[static_cast<size_t>(i)].data(), &ps);
    }
    tw_tape_framer_t f;
    tw_tape_framer_begin(&f, out, rate);
    for (size_t i = 0; i < ps.size();) {
      size_t j = i;
      while (j < ps.size() && ps[j].kind == ps[i].kind) ++j;
      if (ps[i].kind == TW_TAPE_RUN_GAP) {
        double end = ps[i].end;
        for (size_t k = i; k < j; ++k) end = std::max(end, ps[k].end);
        tw_tape_framer_gap(&f, ps[i].start, end);
      } else
        frame_run(&f, atom_run(ps.data() + i, j - i), ps[i].kind);
      i = j;
    }
    tw_tape_framer_finish(&f, ps.empty() ? 0.0 : ps.back().end);
  } catch (const std::bad_alloc&) {
    *out = tw_tape_stream_t{};
    return TW_E_OOM;
  }
  return TW_OK;
}
