#include "demod/front_end.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "demod/demod.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kInputMax = 1000.0f;  // full scale is 1
// The low-pass's corner must lie this far above the tones (1.3 x 2400 Hz).
constexpr double kBandMin = 3120.0;

// Second-order Butterworth sections (bilinear transform), run forwards.
struct biquad {
  double b0, b1, b2, a1, a2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double step(double v) {
    double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = v, y2 = y1, y1 = y;
    return y;
  }
};

// Group delay in samples at angular frequency w (radians per sample).
double group_delay(const biquad& q, double w) {
  auto phase = [&](double v) {
    const std::complex<double> z1 = std::polar(1.0, -v), z2 = std::polar(1.0, -2.0 * v);
    return std::arg((q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2));
  };
  const double h = 1e-4;
  double d = phase(w + h) - phase(w - h);
  if (d > kPi) d -= 2 * kPi;
  if (d < -kPi) d += 2 * kPi;
  return -d / (2 * h);
}

biquad design(double fc, int rate, bool high) {
  const double w0 = 2.0 * kPi * fc / rate;
  const double alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));
  const double c = std::cos(w0);
  const double a0 = 1.0 + alpha;
  biquad q{};
  if (high) {
    q.b0 = (1.0 + c) / 2.0 / a0, q.b1 = -(1.0 + c) / a0, q.b2 = q.b0;
  } else {
    q.b0 = (1.0 - c) / 2.0 / a0, q.b1 = (1.0 - c) / a0, q.b2 = q.b0;
  }
  q.a1 = -2.0 * c / a0, q.a2 = (1.0 - alpha) / a0;
  return q;
}

// Sum of squares with eight fixed lanes (the same bits on every machine).
double energy(const float* x, int64_t n, int stride) {
  double lane[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) {
      double v = x[(i + k) * stride];
      lane[k] += v * v;
    }
  for (; i < n; ++i) lane[0] += static_cast<double>(x[i * stride]) * x[i * stride];
  double s = 0;
  for (double v : lane) s += v;
  return s;
}

float dot(const float* a, const float* b, int64_t n) {
  float lane[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) lane[k] += a[i + k] * b[i + k];
  for (; i < n; ++i) lane[0] += a[i] * b[i];
  float s = 0;
  for (float v : lane) s += v;
  return s;
}

// Running median of v over [i - before, i + after] (clamped to v): the
// window kept sorted, one value in and one out per step.
std::vector<float> running_median(const std::vector<float>& v, int64_t before, int64_t after) {
  const int64_t n = static_cast<int64_t>(v.size());
  std::vector<float> out(v.size()), win;
  win.reserve(static_cast<size_t>(before + after + 1));
  auto insert = [&](float x) { win.insert(std::upper_bound(win.begin(), win.end(), x), x); };
  for (int64_t k = 0; k <= std::min(after, n - 1); ++k) insert(v[k]);
  for (int64_t i = 0; i < n; ++i) {
    out[i] = win[win.size() / 2];
    if (i + 1 + after < n) insert(v[i + 1 + after]);
    if (i - before >= 0) win.erase(std::lower_bound(win.begin(), win.end(), v[i - before]));
  }
  return out;
}

// The larger of the medians just before and just after each point.
std::vector<float> louder_side_median(const std::vector<float>& v, int64_t half) {
  std::vector<float> a = running_median(v, half, 0), b = running_median(v, 0, half);
  for (size_t i = 0; i < a.size(); ++i) a[i] = std::max(a[i], b[i]);
  return a;
}

}  // namespace

double tw_demod_xcorr(const float* a, const float* b, int64_t n, int64_t max_lag, int64_t* lag,
                      int* sign) {
  *lag = 0;
  *sign = 1;
  if (n <= 2 * max_lag + 16) return 0.0;
  const int64_t m = n - 2 * max_lag;  // compared stretch: a[max_lag .. max_lag+m)
  const float* ac = a + max_lag;
  double best = 0.0;
  for (int64_t l = -max_lag; l <= max_lag; ++l) {
    double c = dot(ac, b + max_lag + l, m);
    if (std::fabs(c) > std::fabs(best)) best = c, *lag = l;
  }
  const double ea = energy(ac, m, 1), eb = energy(b + max_lag + *lag, m, 1);
  if (!(ea > 0.0 && eb > 0.0)) return 0.0;
  *sign = best < 0.0 ? -1 : 1;
  return std::fabs(best) / std::sqrt(ea * eb);
}

void tw_demod_front_end(const float* samples, int64_t frames, int channels, int rate,
                        tw_demod_front_t* out) {
  out->x.assign(static_cast<size_t>(frames), 0.0f);
  out->channel = 0;
  out->lag = 0;
  out->clicks = 0;
  out->level.clear();
  out->blanked.clear();
  out->block = 1;
  if (frames <= 0) return;
  std::vector<float>& x = out->x;

  // Hum and DC: a high-pass well below the lowest tone (0.85 x 1200 Hz).
  auto highpass = [&](int ch, std::vector<float>* dst) {
    biquad h = design(400.0, rate, true);
    dst->resize(static_cast<size_t>(frames));
    for (int64_t n = 0; n < frames; ++n) {
      // A float recording may hold anything: no NaN or infinity goes on.
      const float v = samples[n * channels + ch];
      (*dst)[n] = static_cast<float>(
          h.step(std::isfinite(v) ? std::clamp(v, -kInputMax, kInputMax) : 0.0f));
    }
  };
  highpass(0, &x);
  if (channels == 2) {
    std::vector<float> r;
    highpass(1, &r);
    const double el = energy(x.data(), frames, 1), er = energy(r.data(), frames, 1);
    // Both channels carry the tape when the weaker is within 10 dB; then
    // they are aligned on the loudest half second and summed if they agree.
    bool summed = false;
    if (el > 0.0 && er > 0.0 && std::min(el, er) > 0.1 * std::max(el, er)) {
      const int64_t chunk = std::min<int64_t>(frames, rate / 2);
      int64_t best_at = 0;
      double best_e = -1.0;
      for (int64_t at = 0; at + chunk <= frames; at += chunk) {
        double e = energy(x.data() + at, chunk, 1) + energy(r.data() + at, chunk, 1);
        if (e > best_e) best_e = e, best_at = at;
      }
      const int64_t max_lag = std::min<int64_t>(rate / 100, chunk / 4);
      int64_t lag = 0;
      int sign = 1;
      const double rho =
          tw_demod_xcorr(x.data() + best_at, r.data() + best_at, chunk, max_lag, &lag, &sign);
      if (rho > 0.3) {
        const double g = std::sqrt(el / er) * sign;
        for (int64_t n = 0; n < frames; ++n) {
          const int64_t m = n + lag;
          if (m >= 0 && m < frames) x[n] = static_cast<float>(x[n] + g * r[m]);
        }
        out->channel = 2;
        out->lag = lag;
        summed = true;
      }
    }
    if (!summed && er > el) {
      x.swap(r);
      out->channel = 1;
    }
  }

  // The level: mean |x| over blocks of one 2400 Hz period (a whole cycle,
  // whatever its phase), then running medians of those, which clicks do
  // not move.
  const int64_t blk = std::max<int64_t>(4, std::llround(rate / TW_DEMOD_F1));
  const int64_t nb = (frames + blk - 1) / blk;
  std::vector<float> level(static_cast<size_t>(nb));
  for (int64_t b = 0; b < nb; ++b) {
    const int64_t n0 = b * blk, n1 = std::min(frames, n0 + blk);
    float s = 0;
    for (int64_t n = n0; n < n1; ++n) s += std::fabs(x[n]);
    level[b] = s / static_cast<float>(n1 - n0);
  }
  // Quietest level followed: 40 dB under the loud part of the tape; below
  // that is silence, which is not lifted.
  std::vector<float> tmp(level);
  std::nth_element(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(nb * 9 / 10), tmp.end());
  const float floor = std::max(tmp[nb * 9 / 10] * 0.01f, 1e-7f);

  constexpr int64_t kHalf = 16;  // blocks each side (about seven bits)
  // Against clicks the louder side counts, so a tone that starts or stops
  // is not taken for one.
  const std::vector<float> med_side = louder_side_median(level, kHalf);

  // The gain follows a slower level: medians of groups of four blocks over
  // about 50 ms, long enough that the data's mix of tones (one of them
  // weaker on a dull head) does not move it, short enough for a swing.
  constexpr int64_t kGroup = 4, kGroupHalf = 16;
  const int64_t ng = (nb + kGroup - 1) / kGroup;
  std::vector<float> group(static_cast<size_t>(ng)), med_g(static_cast<size_t>(ng));
  for (int64_t g = 0; g < ng; ++g) {
    float sum = 0;
    int64_t c = 0;
    for (int64_t b = g * kGroup; b < std::min(nb, (g + 1) * kGroup); ++b) sum += level[b], ++c;
    group[g] = sum / static_cast<float>(c);
  }
  med_g = running_median(group, kGroupHalf, kGroupHalf);

  // Clicks: steps from one sample to the next far above their running
  // level (a click is an impulse; the tones' steps differ only by their
  // frequency ratio, even where one tone is much weaker), with their
  // neighbours.
  std::vector<float> step(static_cast<size_t>(nb));
  for (int64_t bi = 0; bi < nb; ++bi) {
    const int64_t n0 = std::max<int64_t>(1, bi * blk), n1 = std::min(frames, bi * blk + blk);
    float sum = 0;
    for (int64_t n = n0; n < n1; ++n) sum += std::fabs(x[n] - x[n - 1]);
    step[bi] = n1 > n0 ? sum / static_cast<float>(n1 - n0) : 0.0f;
  }
  constexpr float kClick = 6.0f;
  const float step_floor = floor * static_cast<float>(2.0 * kPi * TW_DEMOD_F0 / rate);
  std::vector<float> step_lim = louder_side_median(step, kHalf);
  for (float& v : step_lim) v = kClick * std::max(v, step_floor);
  std::vector<uint8_t>& mark = out->blanked;
  mark.assign(static_cast<size_t>(frames), 0);
  for (int64_t n = 1; n < frames; ++n)
    if (std::fabs(x[n] - x[n - 1]) > step_lim[n / blk])
      for (int64_t k = std::max<int64_t>(0, n - 2); k <= std::min(frames - 1, n + 2); ++k)
        mark[k] = 1;
  for (int64_t n = 0; n < frames; ++n)
    if (mark[n]) x[n] = 0.0f, ++out->clicks;

  // Gain: the running level, interpolated between block centres, brought
  // to 1; then the band limited above the highest tone.
  // Below about 7 kHz the band ends too near the 1-bit tone (at 4800 Hz it
  // lies on the Nyquist limit, where the low-pass has its zero): there the
  // rate itself limits the band.
  const bool band = 0.45 * rate > kBandMin;
  biquad lp = design(std::min(4000.0, 0.45 * rate), rate, false);
  const double mid = 2.0 * kPi * 0.5 * (TW_DEMOD_F0 + TW_DEMOD_F1) / rate;
  out->delay = (band ? group_delay(lp, mid) : 0.0) + group_delay(design(400.0, rate, true), mid);
  const double span = static_cast<double>(blk * kGroup);
  for (int64_t n = 0; n < frames; ++n) {
    const double pos = (static_cast<double>(n) + 0.5) / span - 0.5;
    int64_t g = static_cast<int64_t>(std::floor(pos));
    double f = pos - g;
    if (g < 0) g = 0, f = 0;
    if (g >= ng - 1) g = ng - 1, f = 0;
    const double l = g + 1 < ng ? med_g[g] * (1.0 - f) + med_g[g + 1] * f : med_g[g];
    const double v = x[n] / std::max(l, static_cast<double>(floor));
    x[n] = static_cast<float>(band ? lp.step(v) : v);
  }
  const float ref = floor * 100.0f;
  out->block = blk;
  out->level.resize(static_cast<size_t>(nb));
  for (int64_t b = 0; b < nb; ++b) out->level[b] = med_side[b] / ref;
}
