#include "demod/tone_detect.h"

#include <algorithm>
#include <cmath>

#include "demod/demod.h"

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kLeak = 0.07;  // leakage floor, as a part of the tone's amplitude
// A tone's phase is followed over about this many of its known bits, and
// trusted once this many were seen and their mean keeps this part of
// their mean magnitude.
constexpr int64_t kPhaseSpan = 24;
constexpr int64_t kPhaseBits = 6;
constexpr double kSteady = 0.85;
// The stronger tone must lie within 60 degrees of its learnt phase.
constexpr double kLockCos = 0.5;
}  // namespace

double tw_demod_freq_error(std::complex<float> a, std::complex<float> b, double dt, double w) {
  if (!(dt > 0.0)) return 0.0;
  const std::complex<double> c =
      std::complex<double>(b) * std::conj(std::complex<double>(a)) * std::polar(1.0, -w * dt);
  if (std::abs(c) <= 0.0) return 0.0;
  return std::arg(c) / dt;
}

void tw_demod_measure(const float* x, const uint8_t* blanked, int64_t n, int rate, double t,
                      double len, double speed, tw_demod_tones_t* out, double skew) {
  *out = tw_demod_tones_t{};
  if (len <= 0.0) return;
  // Each tone's window: the 0-tone's skew/2 later, the 1-tone's skew/2
  // earlier; the power over the window between them.
  const double s0t = t + 0.5 * skew, s1t = t - 0.5 * skew;
  const double lo = std::min(s0t, s1t), hi = std::max(s0t, s1t) + len;
  int64_t a = static_cast<int64_t>(std::floor(lo + 0.5));
  int64_t b = static_cast<int64_t>(std::ceil(hi - 0.5));  // last sample touched, inclusive
  a = std::max<int64_t>(a, 0);
  b = std::min<int64_t>(b, n - 1);
  if (b < a) return;
  const double w0 = kTwoPi * TW_DEMOD_F0 * speed / rate;
  // Mixer phases zero at each window's centre.
  const double p0 = w0 * (static_cast<double>(a) - (s0t + 0.5 * len));
  const double p1 = 2.0 * w0 * (static_cast<double>(a) - (s1t + 0.5 * len));
  double c0 = std::cos(p0), sn0 = -std::sin(p0), c1 = std::cos(p1), sn1 = -std::sin(p1);
  const double dc0 = std::cos(w0), ds0 = -std::sin(w0), dc1 = std::cos(2.0 * w0),
               ds1 = -std::sin(2.0 * w0);
  double i0 = 0, q0 = 0, i1 = 0, q1 = 0, pw = 0, wsum = 0, lost = 0;
  // Weight: the part of sample m's cell [m - 1/2, m + 1/2) inside a window.
  auto weight = [&](int64_t m, double from) {
    const double w = std::min(static_cast<double>(m) + 0.5, from + len) -
                     std::max(static_cast<double>(m) - 0.5, from);
    return std::clamp(w, 0.0, 1.0);
  };
  for (int64_t m = a; m <= b; ++m) {
    const double wt0 = weight(m, s0t), wt1 = skew == 0.0 ? wt0 : weight(m, s1t),
                 wt = skew == 0.0 ? wt0 : weight(m, t);
    const double v = x[m];
    i0 += wt0 * v * c0, q0 += wt0 * v * sn0, i1 += wt1 * v * c1, q1 += wt1 * v * sn1;
    pw += wt * v * v;
    wsum += wt;
    if (blanked != nullptr && blanked[m]) lost += wt;
    double nc = c0 * dc0 - sn0 * ds0;
    sn0 = c0 * ds0 + sn0 * dc0, c0 = nc;
    nc = c1 * dc1 - sn1 * ds1;
    sn1 = c1 * ds1 + sn1 * dc1, c1 = nc;
  }
  if (wsum <= 0.0) return;
  // A tone of amplitude A filling the window gives r = A (also when a
  // click took part of it).
  const double kept = std::max(1.0 - lost / wsum, 0.05);
  out->kept = static_cast<float>(kept);
  const double g = 2.0 / (len * kept);
  out->r0 = static_cast<float>(g * std::sqrt(i0 * i0 + q0 * q0));
  out->r1 = static_cast<float>(g * std::sqrt(i1 * i1 + q1 * q1));
  out->power = static_cast<float>(pw / (wsum * kept));
  out->z0 = std::complex<float>(static_cast<float>(g * i0), static_cast<float>(g * q0));
  out->z1 = std::complex<float>(static_cast<float>(g * i1), static_cast<float>(g * q1));
}

double tw_demod_log_i0(double x) {
  // Abramowitz and Stegun 9.8.1 and 9.8.2.
  if (x < 3.75) {
    const double t = (x / 3.75) * (x / 3.75);
    const double p =
        1.0 +
        t * (3.5156229 +
             t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    return std::log(p);
  }
  const double u = 3.75 / x;
  const double p =
      0.39894228 +
      u * (0.01328592 +
           u * (0.00225319 +
                u * (-0.00157565 +
                     u * (0.00916281 +
                          u * (-0.02057706 +
                               u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
  return x - 0.5 * std::log(x) + std::log(p);
}

void tw_demod_stats_reset(tw_demod_stats_t* s, double a, double q) {
  *s = tw_demod_stats_t{};
  s->a0 = s->a1 = std::max(a, 1e-6);
  s->q0 = s->q1 = std::max(q, 1e-9);
}

void tw_demod_stats_learn(tw_demod_stats_t* s, const tw_demod_tones_t& m, int bit, bool grid) {
  if (m.kept < 0.9f) return;  // a click's leftovers teach nothing
  // Running means: exact over the first bits, then over about the last 24
  // (fast enough for a level swing, slow enough to average the noise).
  constexpr int64_t kSpan = 24;
  if (bit) {
    s->n1 = std::min(s->n1 + 1, kSpan);
    const double k = 1.0 / static_cast<double>(s->n1);
    s->a1 += k * (m.r1 - s->a1);
    s->q0 += k * (static_cast<double>(m.r0) * m.r0 - s->q0);
    if (grid) {
      s->m1 = std::min(s->m1 + 1, kPhaseSpan);
      s->h1 += (std::complex<double>(m.z1) - s->h1) / static_cast<double>(s->m1);
    }
  } else {
    s->n0 = std::min(s->n0 + 1, kSpan);
    const double k = 1.0 / static_cast<double>(s->n0);
    s->a0 += k * (m.r0 - s->a0);
    s->q1 += k * (static_cast<double>(m.r1) * m.r1 - s->q1);
    if (grid) {
      s->m0 = std::min(s->m0 + 1, kPhaseSpan);
      s->h0 += (std::complex<double>(m.z0) - s->h0) / static_cast<double>(s->m0);
    }
  }
}

bool tw_demod_steady(const tw_demod_stats_t& s, int tone) {
  return tone ? s.m1 >= kPhaseBits && std::abs(s.h1) >= kSteady * s.a1
              : s.m0 >= kPhaseBits && std::abs(s.h0) >= kSteady * s.a0;
}

void tw_demod_stats_unphase(tw_demod_stats_t* s) {
  s->h0 = s->h1 = 0.0;
  s->m0 = s->m1 = 0;
}

void tw_demod_stats_refresh(tw_demod_stats_t* s) {
  constexpr int64_t kKeep = 3;
  s->n0 = std::min(s->n0, kKeep);
  s->n1 = std::min(s->n1, kKeep);
}

float tw_demod_u0(const tw_demod_stats_t& s, const tw_demod_tones_t& m) {
  return static_cast<float>(m.r0 / std::max(s.a0, 1e-6));
}
float tw_demod_u1(const tw_demod_stats_t& s, const tw_demod_tones_t& m) {
  return static_cast<float>(m.r1 / std::max(s.a1, 1e-6));
}

float tw_demod_llr(const tw_demod_stats_t& s, const tw_demod_tones_t& m) {
  // sigma^2 of one quadrature of the noise, floored: inside a block each
  // tone leaks into the other's window from the neighbouring bits (more so
  // on a worn head), which the leader, where it is learnt first, does not
  // show; and a clean, digitally made tape claims no infinite confidence.
  // The tones as strong as they are in this window when that is weaker
  // than learnt: a dropout or a quick fall of the level is no more certain
  // than its own signal (with the learnt level the noise would look like a
  // confident decision).
  const double here =
      std::clamp(static_cast<double>(std::max(tw_demod_u0(s, m), tw_demod_u1(s, m))), 0.02, 1.0);
  const double a0 = std::max(s.a0, 1e-6) * here, a1 = std::max(s.a1, 1e-6) * here;
  const double v0 = std::max(0.5 * s.q0, 0.5 * kLeak * kLeak * s.a0 * s.a0);
  const double v1 = std::max(0.5 * s.q1, 0.5 * kLeak * kLeak * s.a1 * s.a1);
  // Coherent where each tone's phase is steady and the stronger tone of
  // this window lies near its learnt phase (a window off its bit, or noise
  // stronger than the tone, loses the phase: then energy decides).
  const bool c0 = tw_demod_steady(s, 0), c1 = tw_demod_steady(s, 1);
  const bool one = tw_demod_u1(s, m) >= tw_demod_u0(s, m);
  const std::complex<double> zs = one ? std::complex<double>(m.z1) : std::complex<double>(m.z0);
  const std::complex<double> hs = one ? s.h1 : s.h0;
  const bool locked =
      (one ? c1 : c0) && std::real(zs * std::conj(hs)) >= kLockCos * std::abs(zs) * std::abs(hs);
  // Per tone, log p(window | its tone sent) - log p(window | the other sent).
  auto term = [&](double a, double r, std::complex<float> z, std::complex<double> h, bool steady,
                  double v) {
    if (locked && steady) {
      const std::complex<double> hh = h * here;
      return (2.0 * std::real(std::complex<double>(z) * std::conj(hh)) - std::norm(hh)) / (2.0 * v);
    }
    return tw_demod_log_i0(a * r / v) - a * a / (2.0 * v);
  };
  const double l = term(a1, m.r1, m.z1, s.h1, c1, v1) - term(a0, m.r0, m.z0, s.h0, c0, v0);
  const double lim = TW_DEMOD_LLR_MAX;
  return static_cast<float>(m.kept * std::clamp(l, -lim, lim));
}
