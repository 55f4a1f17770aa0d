#include "demod/timing.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include "demod/tone_detect.h"
#include "tape/block_format.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kSpeedMin = 0.75, kSpeedMax = 1.3;
// Inside a block a run of 1-bits is at most nine long (a start bit comes
// every ten), so ten or more are leader; only then is the timing re-locked
// (re-locking on shorter runs slips bits).
constexpr int kLeaderBits = 10;
// Presence: the local level above 30 dB under the tape's loud part, and
// one tone holding most of the window's energy; entered and left after a
// few windows so that one noisy window changes nothing.
constexpr float kLevelMin = 0.05f;
constexpr float kToneIn = 0.55f, kToneOut = 0.35f;
// To leave silence one tone must also be well above the other (noise
// lifts both alike), at one of a few speeds (the last block's speed need
// not be this one's).
constexpr float kToneRatioIn = 3.0f;
constexpr double kHuntSpeeds[] = {0.0, 0.88, 1.0, 1.12};  // 0: the current speed
// A 0 this sure ends a leader; weaker ones in a noisy leader do not.
constexpr float kTriggerLlr = 1.0f;
// Fewer leader bits than this (after the first ten) leave the speed as it was.
constexpr int kSpeedBits = 16;
// How well (mean dominance of the expected tone, 1 = perfect) the frame of
// the sync byte that opens every block must fit to place the edge.
constexpr double kFrameFit = 0.3;
// What that frame holds at `bit`: -2, -1 leader; 0 start; 1..8 data; 9 stop.
int sync_frame_bit(int bit) {
  return bit < 0 || bit == 9 ? 1 : bit == 0 ? 0 : (TW_TAPE_SYNC_BYTE >> (bit - 1)) & 1;
}
// Skews tried (in steps of this part of a bit, each way) and how much
// better than none one must fit.
constexpr int kSkewSteps = 8;
constexpr double kSkewStep = 0.05, kSkewGain = 0.05;
constexpr int kPresentRun = 4, kAbsentRun = 4;
// Inside a block a dropout does not end it: its bits go on (weak, and
// teaching nothing) for up to this long before the block counts as over,
// so the bytes after it keep their place.
constexpr int kDropoutBits = 120;
// Within a block the level may fall this far (40 dB) before a bit is absent.
constexpr float kLevelMinData = 0.01f;
// The loop: per transition, a part of the measured timing error goes into
// the phase and a smaller part into the speed (poles at |z| ~ 0.7).
constexpr double kPhaseGain = 0.5, kSpeedGain = 0.05;
// The speed follows the tones themselves: the phase advance of a tone over
// two bits that both carry it measures its frequency. Unlike the timing
// error this has no bias from the shape of a transition, so the speed does
// not wander with the data pattern; this part of each measurement is taken.
constexpr double kFreqGain = 0.4, kFreqStep = 0.06;
constexpr double kBlockSpeedRange = 0.12;
// Transitions weaker than this (in |llr|) do not steer the loop.
constexpr float kSteerLlr = 2.0f;
// Leader bits before a block's first start bit that teach the 1-tone's
// phase on the block's bit grid.
constexpr int kRephaseBits = 8;

enum class mode { silence, hunt, data };

struct loop {
  const tw_demod_front_t& fe;
  const float* x;
  int64_t n;
  int rate;
  std::vector<tw_demod_bit_t>* bits;
  std::vector<std::complex<float>> z;  // per emitted bit: the 1-tone correlation
  tw_demod_stats_t st{};
  double t = 0, T = 0;       // window start and length
  double block_speed = 1.0;  // the speed at the last re-lock
  double skew = 0.0;         // the 0-tone's window this much after the 1-tone's
  // Near the Nyquist limit (a tape image played out at 4800 Hz) the 1-bit
  // tone's mirror image falls inside a window's main lobe, and its phase
  // advance no longer measures its frequency.
  bool tone1_freq = true;

  double speed() const { return rate / (TW_DEMOD_F0 * T); }
  void set_speed(double s) { T = rate / (TW_DEMOD_F0 * std::clamp(s, kSpeedMin, kSpeedMax)); }
  // Inside a block the loop stays near the speed its leader had: no step
  // of a real tape goes further, and a loop fed by bad bits cannot run off
  // to where the next leader's speed could no longer be read.
  void steer_speed(double s) {
    set_speed(std::clamp(s, block_speed * (1.0 - kBlockSpeedRange),
                         block_speed * (1.0 + kBlockSpeedRange)));
  }

  void measure(double at, tw_demod_tones_t* m) const {
    tw_demod_measure(x, fe.blanked.empty() ? nullptr : fe.blanked.data(), n, rate, at, T, speed(),
                     m, skew);
  }

  bool present(const tw_demod_tones_t& m, double at, float tone_min, float level_min) const {
    const int64_t c = std::clamp<int64_t>(static_cast<int64_t>(at + 0.5 * T), 0, n - 1) / fe.block;
    if (c >= static_cast<int64_t>(fe.level.size()) || fe.level[c] < level_min) return false;
    const float r = std::max(m.r0, m.r1);
    return m.power > 0.0f && r * r > tone_min * 2.0f * m.power;
  }

  void emit(double at, float llr, std::complex<float> z1) {
    bits->push_back({at, T, llr});
    z.push_back(z1);
  }
  void pop_after(double limit) {
    while (!bits->empty() && bits->back().start > limit) bits->pop_back(), z.pop_back();
  }

  // Speed from the phase advance of the 1-bit tone over the leader that
  // ends at the last emitted bit: the run of 1-bits (lone weak 0s in noise
  // allowed), its first bits left out, as they may still belong to the
  // block before at its own speed.
  void leader_speed() {
    if (!tone1_freq) return;
    const int64_t end = static_cast<int64_t>(bits->size());
    int64_t k = end;
    while (k > 0) {
      const tw_demod_bit_t& b = (*bits)[k - 1];
      const bool weak_zero =
          b.llr > -3.0f && k >= 2 && k < end && (*bits)[k - 2].llr > 0 && (*bits)[k].llr > 0;
      if (b.llr <= 0.0f && !weak_zero) break;
      if (k < end && std::fabs((*bits)[k].start - b.start - b.len) > 0.25)
        break;  // not one step apart
      --k;
    }
    const int64_t from = k + kLeaderBits;
    if (end - from < kSpeedBits) return;
    // Mean frequency error over the run, each pair weighted by its strength.
    double num = 0, den = 0;
    for (int64_t i = from + 1; i < end; ++i) {
      const tw_demod_bit_t& p = (*bits)[i - 1];
      const tw_demod_bit_t& c = (*bits)[i];
      const double w1 = kTwoPi * TW_DEMOD_F1 * rate / (TW_DEMOD_F0 * c.len) / rate;
      const double wt = std::abs(z[i]) * std::abs(z[i - 1]);
      num += wt * tw_demod_freq_error(z[i - 1], z[i],
                                      (c.start + 0.5 * c.len) - (p.start + 0.5 * p.len), w1);
      den += wt;
    }
    if (!(den > 0.0)) return;
    const double s_mix = rate / (TW_DEMOD_F0 * (*bits)[end - 1].len);
    const double w1 = kTwoPi * TW_DEMOD_F1 * s_mix / rate;
    set_speed(s_mix * (1.0 + num / den / w1));
  }

  // Where the start bit after a leader begins, near a window that read a
  // 0: the boundary with the most 1-tone before and 0-tone after.
  double find_edge(double trig) const {
    auto d = [&](double at) {
      tw_demod_tones_t m;
      measure(at, &m);
      const float u0 = tw_demod_u0(st, m), u1 = tw_demod_u1(st, m);
      return (u0 - u1) / (u0 + u1 + 1e-12f);
    };
    // Two ways to score a boundary: the most 1-tone before and 0-tone
    // after; and, as a block's first byte is its sync byte, the whole
    // frame of that byte after two leader bits (twelve windows, so the
    // noise of one window hardly moves it). The frame wins when it fits.
    constexpr int kSteps = 32;  // candidates over two bits
    constexpr double kSpan = 2.0;
    constexpr int kFrame = 12;
    double edge[kSteps + 1], frame[kSteps + 1];
    for (int i = 0; i <= kSteps; ++i) {
      const double e = trig - 1.5 * T + i * (kSpan * T / kSteps);
      double f = 0;
      double dk[kFrame];
      for (int k = 0; k < kFrame; ++k) {
        const int bit = k - 2;  // -2, -1: leader; 0: start; 1..8: data; 9: stop
        const int want = sync_frame_bit(bit);
        dk[k] = d(e + bit * T);
        f += want ? -dk[k] : dk[k];
      }
      edge[i] = dk[2] - dk[1];
      frame[i] = f / kFrame;
    }
    auto peak = [&](const double* v) {
      int bi = 0;
      for (int i = 1; i <= kSteps; ++i)
        if (v[i] > v[bi]) bi = i;
      double off = 0;
      if (bi > 0 && bi < kSteps) {
        const double a = v[bi - 1], b = v[bi], c = v[bi + 1];
        const double den = a - 2 * b + c;
        if (den < 0) off = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
      }
      return std::make_pair(bi, off);
    };
    const auto pf = peak(frame);
    const auto pe = frame[pf.first] >= kFrameFit ? pf : peak(edge);
    return trig - 1.5 * T + (pe.first + pe.second) * (kSpan * T / kSteps);
  }

  // How well the sync byte's frame (two leader bits, start bit, 0x2A, stop
  // bit) fits windows from e on: the mean dominance of the expected tone.
  double frame_fit(double e) const {
    double f = 0;
    for (int bit = -2; bit < 10; ++bit) {
      const int want = sync_frame_bit(bit);
      tw_demod_tones_t m;
      measure(e + bit * T, &m);
      const float u0 = tw_demod_u0(st, m), u1 = tw_demod_u1(st, m);
      const double d = (u0 - u1) / (u0 + u1 + 1e-12f);
      f += want ? -d : d;
    }
    return f / 12.0;
  }

  // A worn head's azimuth delays one tone against the other: the skew of
  // the tones' windows that fits the sync byte's frame best, kept only when
  // it fits clearly better than none.
  void find_skew(double e) {
    const double keep = skew;
    skew = 0.0;
    double best = frame_fit(e), best_skew = 0.0;
    const double fit0 = best;
    for (int k = -kSkewSteps; k <= kSkewSteps; ++k) {
      if (k == 0) continue;
      skew = k * kSkewStep * T;
      const double f = frame_fit(e);
      if (f > best) best = f, best_skew = skew;
    }
    skew =
        best > fit0 + kSkewGain && best >= kFrameFit ? best_skew : (fit0 >= kFrameFit ? 0.0 : keep);
  }
};

}  // namespace

void tw_demod_timing(const tw_demod_front_t& fe, int rate, std::vector<tw_demod_bit_t>* bits,
                     tw_demod_timing_t* info) {
  bits->clear();
  *info = tw_demod_timing_t{};
  const int64_t n = static_cast<int64_t>(fe.x.size());
  loop L{fe, fe.x.data(), n, rate, bits, {}, {}, 0.0, 0.0};
  L.set_speed(1.0);
  {
    const double w1 = kTwoPi * TW_DEMOD_F1 * kSpeedMax / rate;
    L.tone1_freq = (kTwoPi / 2 - w1) * (rate / TW_DEMOD_F0) > kTwoPi / 2;
  }
  bool fresh_stats = true;
  mode md = mode::silence;
  int run = 0;    // silence: present windows in a row; else absent bits in a row
  int ones = 0;   // 1-bits in a row
  int64_t j = 0;  // data: bits since the re-lock
  int prev = 1;
  float prev_llr = 0;
  double prev_centre = -1e300;
  tw_demod_tones_t m, pm;
  tw_demod_tones_t frame_start;  // the start bit of the frame being read
  int frame_value = 0;
  bool frame_start_ok = false;

  while (L.t + L.T <= static_cast<double>(n)) {
    L.measure(L.t, &m);
    if (md == mode::silence) {
      double found = 0.0;
      const double keep = L.speed();
      for (double sp : kHuntSpeeds) {
        if (sp != 0.0) L.set_speed(sp);
        tw_demod_tones_t h;
        L.measure(L.t, &h);
        L.set_speed(keep);
        if (L.present(h, L.t, kToneIn, kLevelMin) &&
            std::max(h.r0, h.r1) > kToneRatioIn * std::min(h.r0, h.r1)) {
          found = sp == 0.0 ? keep : sp;
          break;
        }
      }
      if (found > 0.0) {
        if (++run >= kPresentRun) {
          L.t -= (kPresentRun - 1) * 0.5 * L.T;
          L.set_speed(found);
          md = mode::hunt;
          run = 0, ones = 0;
          if (fresh_stats) {
            L.measure(L.t, &m);
            const double a = std::max(m.r0, m.r1);
            tw_demod_stats_reset(&L.st, a, 0.01 * a * a);
            fresh_stats = false;
          }
          continue;
        }
      } else {
        run = 0;
      }
      L.t += 0.5 * L.T;
      continue;
    }

    const bool pres = L.present(m, L.t, kToneOut, md == mode::data ? kLevelMinData : kLevelMin);
    const float llr = tw_demod_llr(L.st, m);
    const int b = llr > 0.0f;
    if (!pres) {
      L.emit(L.t, llr, m.z1);
      ++j;  // the bit counts for the place of start and stop bits
      if (++run >= (md == mode::data && ones < kLeaderBits ? kDropoutBits : kAbsentRun)) {
        // Back to silence from the first absent window.
        const double from = (*bits)[bits->size() - run].start;
        L.pop_after(from - 0.5);
        L.t = from + 0.5 * L.T;  // past where silence was left, so the scan moves on
        md = mode::silence;
        run = 0, ones = 0;
        continue;
      }
      L.t += L.T;
      continue;
    }
    run = 0;

    if (b == 0 && llr < -kTriggerLlr && (md == mode::hunt || ones >= kLeaderBits)) {
      // A start bit after leader (or the first 0 after a silence): lock the
      // bit timing on its edge, with a fresh speed from that leader.
      if (ones >= kLeaderBits) L.leader_speed();
      L.block_speed = L.speed();
      // Before any 0-bit was learnt the 0-tone's gain is a guess (the
      // 1-tone's); this window's will do for finding the edge.
      if (L.st.n0 == 0) L.st.a0 = std::max(L.st.a0, static_cast<double>(m.r0));
      double e = L.find_edge(L.t);
      L.find_skew(e);
      e = L.find_edge(L.t);
      L.pop_after(e - 0.5 * L.T);
      L.t = e;
      md = mode::data;
      tw_demod_stats_refresh(&L.st);
      // The tones' phases on the new grid: the leader bits just before it.
      tw_demod_stats_unphase(&L.st);
      for (int k = kRephaseBits; k >= 1; --k) {
        if (e - k * L.T < 0.0) continue;
        tw_demod_tones_t lm;
        L.measure(e - k * L.T, &lm);
        if (lm.r1 > 2.0f * lm.r0) tw_demod_stats_learn(&L.st, lm, 1, true);
      }
      j = 0, ones = 0, prev = 1, prev_llr = 0, prev_centre = -1e300;
      ++info->relocks;
      continue;
    }

    L.emit(L.t, llr, m.z1);
    // Known bits teach the tone gains and noise: leader, start and stop bits.
    if (md == mode::hunt || ones >= kLeaderBits) {
      if (b) tw_demod_stats_learn(&L.st, m, 1, md == mode::data);
    } else if (j % 10 == 0) {
      // A start bit teaches once its frame has shown a stop bit, and the
      // first one after a re-lock only when its byte is the sync byte: a
      // noisy leader's lone 0 would otherwise pass for one and teach the
      // 0-tone the leader's tone as noise.
      frame_start = m, frame_value = 0, frame_start_ok = b == 0;
    } else if (j % 10 == 9) {
      if (b == 1 && frame_start_ok && (j >= 10 || frame_value == TW_TAPE_SYNC_BYTE))
        tw_demod_stats_learn(&L.st, frame_start, 0, true);
      if (b == 1) tw_demod_stats_learn(&L.st, m, 1, true);
    } else if (b) {
      frame_value |= 1 << (j % 10 - 1);
    }
    double step = L.T;
    const double centre = L.t + 0.5 * L.T;
    const bool follows = centre - prev_centre < 1.5 * L.T;  // the last window ended here
    if (md == mode::data && follows && b != prev && std::fabs(llr) >= kSteerLlr &&
        std::fabs(prev_llr) >= kSteerLlr) {
      // Timing error at a transition: a window across the boundary holds
      // as much of each tone when the boundary is where we think it is.
      // (Windows either side of it would be unbiased, but a piece of the
      // other tone leaks into a window's magnitude about as much as is
      // lost, so they hardly see the error; this one sees it strongly, with
      // a small bias that depends on the tones' phases and mostly changes
      // sign between 0-to-1 and 1-to-0 edges.)
      tw_demod_tones_t sw;
      L.measure(L.t - 0.5 * L.T, &sw);
      const float uc = b ? tw_demod_u1(L.st, sw) : tw_demod_u0(L.st, sw);
      const float up = prev ? tw_demod_u1(L.st, sw) : tw_demod_u0(L.st, sw);
      const double err = (uc - up) / std::max(uc + up, 1e-6f);
      const double late = std::clamp(err * 0.5 * L.T, -0.25 * L.T, 0.25 * L.T);
      step -= kPhaseGain * late;
      L.steer_speed(rate / (TW_DEMOD_F0 * (L.T - kSpeedGain * late)));
    }
    if (md == mode::data && follows && b == prev && (b == 0 || L.tone1_freq) &&
        std::fabs(llr) >= kSteerLlr && std::fabs(prev_llr) >= kSteerLlr) {
      const double s0 = L.speed();
      const double w = kTwoPi * (b ? TW_DEMOD_F1 : TW_DEMOD_F0) * s0 / rate;
      const double dw = b ? tw_demod_freq_error(pm.z1, m.z1, centre - prev_centre, w)
                          : tw_demod_freq_error(pm.z0, m.z0, centre - prev_centre, w);
      // One pair says little when a window strays across a neighbour: a
      // step of the speed is followed over a few pairs, never in one.
      L.steer_speed(s0 * (1.0 + kFreqGain * std::clamp(dw / w, -kFreqStep, kFreqStep)));
    }
    prev_centre = centre;
    pm = m;
    ones = b ? ones + 1 : 0;
    prev = b, prev_llr = llr;
    ++j;
    L.t += step;
  }
}
