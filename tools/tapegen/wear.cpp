/*
 * Applies tape wear to a synthesised recording by three routes: tw_wear_speed::factor gives the
 * speed at a moment, tw_wear_shape alters the recorded signal in place, and tw_wear_damage adds
 * noise and distortion in place. The speed object keeps its place among the random steps between
 * calls, while the other two work on a whole buffer at once. Each random effect gets its own
 * generator from tw_wear_rng, and a setting left at zero skips its stage without drawing.
 */
#include "tapegen/wear.h"

#include <algorithm>
#include <complex>

namespace {

// A biquad section (normalised, a0 = 1), run forwards like the hardware.
struct biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

  // Filters in place from a zero state on each call, so a signal must be passed whole; splitting
  // it into chunks would restart the filter at every join.
  void run(std::vector<double>& x) const {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (double& v : x) {
      double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = y;
    }
  }
  // Evaluates the transfer function on the unit circle at f, giving a linear gain without running
  // any samples.
  double gain_at(double f, int rate) const {
    const std::complex<double> z1 = std::polar(1.0, -TW_TAPEGEN_TWO_PI * f / rate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
  }
};

biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Second-order sections after the audio-EQ cookbook.
biquad allpass(double fc, double q, int rate) {
  const double w0 = TW_TAPEGEN_TWO_PI * fc / rate, c = std::cos(w0),
               alpha = std::sin(w0) / (2.0 * q);
  // The numerator is the denominator's coefficients in reverse order, which makes the gain exactly
  // 1 at every frequency and leaves only a phase shift.
  return normalised(1.0 - alpha, -2.0 * c, 1.0 + alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

biquad lowpass(double fc, int rate) {
  const double w0 = TW_TAPEGEN_TWO_PI * fc / rate, c = std::cos(w0),
               alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));
  return normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

biquad highpass(double fc, int rate) {
  const double w0 = TW_TAPEGEN_TWO_PI * fc / rate, c = std::cos(w0),
               alpha = std::sin(w0) / (2.0 * std::sqrt(0.5));
  return normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c,
                    1.0 - alpha);
}

biquad high_shelf(double f0, double gain_db, int rate) {
  // Dividing by 40 makes A the square root of the linear gain; the shelf's far end reaches A
  // squared.
  const double A = std::pow(10.0, gain_db / 40.0), w0 = TW_TAPEGEN_TWO_PI * f0 / rate,
               c = std::cos(w0);
  const double alpha = std::sin(w0) / 2.0 * std::sqrt(2.0), sa = 2.0 * std::sqrt(A) * alpha;
  return normalised(A * ((A + 1) + (A - 1) * c + sa), -2.0 * A * ((A - 1) + (A + 1) * c),
                    A * ((A + 1) + (A - 1) * c - sa), (A + 1) - (A - 1) * c + sa,
                    2.0 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - sa);
}

// A shelf whose 2400 Hz tone comes out treble_db weaker than its 1200 Hz
// tone (the shelf's depth found by bisection), with 1200 Hz kept at its level.
void treble_loss(std::vector<double>& x, double treble_db, double speed, int rate) {
  const double f0 = TW_TAPEGEN_F0 * speed, f1 = TW_TAPEGEN_F1 * speed, corner = 0.5 * (f0 + f1);
  // At speed 1 this leaves the signal untouched for rates up to 5341 Hz, where the upper tone sits
  // too close to half the rate.
  if (f1 >= 0.45 * rate) return;
  // The corner lies between the tones, so both are partly cut and the loss between them differs
  // from the shelf depth g; hence the search.
  auto loss = [&](double g) {
    biquad s = high_shelf(corner, -g, rate);
    return 20.0 * std::log10(s.gain_at(f0, rate) / s.gain_at(f1, rate));
  };
  // hi only moves to a depth whose loss reaches the target; if none does, it stays at 200 dB.
  double lo = 0.0, hi = 200.0;
  for (int i = 0; i < 60; ++i) {
    double mid = 0.5 * (lo + hi);
    (loss(mid) < treble_db ? lo : hi) = mid;
  }
  biquad s = high_shelf(corner, -hi, rate);
  // Scaling only the numerator shifts the gain equally at all frequencies, so the ratio just found
  // between the tones survives.
  const double k = 1.0 / s.gain_at(f0, rate);
  s.b0 *= k, s.b1 *= k, s.b2 *= k;
  s.run(x);
}

double sign_of(tw_tapegen_rng& r) { return r.uniform() < 0.5 ? -1.0 : 1.0; }

// Decaying impulses at random instants (clicks, crackle).
void impulses(std::vector<double>& x, tw_tapegen_rng r, double per_s, double level,
              double tau_lo_ms, double tau_hi_ms, int rate) {
  const double n = static_cast<double>(x.size());
  // Gaps average rate / per_s samples, for example 22050 for 2 per second at 44100 Hz. per_s must
  // be above zero, which the callers check.
  for (double t = r.exponential(rate / per_s); t < n; t += r.exponential(rate / per_s)) {
    const double a = level * (0.3 + 0.7 * r.uniform()) * sign_of(r);
    const double tau = (tau_lo_ms + (tau_hi_ms - tau_lo_ms) * r.uniform()) * 1e-3 * rate;
    const auto n0 = static_cast<size_t>(t);
    // After six time constants about 0.25 % of the peak is left, so the tail can be dropped.
    const size_t len = static_cast<size_t>(std::ceil(6.0 * tau)) + 1;
    for (size_t k = 0; k < len && n0 + k < x.size(); ++k)
      x[n0 + k] += a * std::exp(-static_cast<double>(k) / tau);
  }
}

}  // namespace

// Every call with the same seed and stream restarts the same sequence, so an effect that needs
// more draws must keep its generator.
tw_tapegen_rng tw_wear_rng(const tw_tape_spec& spec, tw_wear_stream stream) {
  const uint64_t seed = spec.wear.seed != 0 ? spec.wear.seed : spec.seed;
  return tw_tapegen_rng(seed * 0x100000001B3ull + 0x5EED0000ull + static_cast<uint64_t>(stream));
}

bool tw_wear_moves_timing(const tw_tape_wear& w) {
  return w.drift > 0.0 || w.steps > 0.0 || w.flutter > 0.0 ||
         (w.step_at_s >= 0.0 && w.step_by != 0.0);
}

// Drift and flutter need only fixed starting phases, so their generators are temporary; the one
// for steps is a member because factor() goes on drawing from it.
tw_wear_speed::tw_wear_speed(const tw_tape_spec& spec)
    : w_(spec.wear), rate_(spec.rate), steps_rng_(tw_wear_rng(spec, TW_WEAR_STEPS)) {
  tw_tapegen_rng d = tw_wear_rng(spec, TW_WEAR_DRIFT);
  drift_phase_ = TW_TAPEGEN_TWO_PI * d.uniform();
  tw_tapegen_rng f = tw_wear_rng(spec, TW_WEAR_FLUTTER);
  flutter_phase_[0] = TW_TAPEGEN_TWO_PI * f.uniform();
  flutter_phase_[1] = TW_TAPEGEN_TWO_PI * f.uniform();
  if (w_.steps > 0.0) next_step_ = steps_rng_.exponential(w_.step_every_s * rate_);
}

// t is in samples and must not go backwards between calls, since passed steps are not undone. The
// effects multiply: 3 % drift with a 5 % step gives 1.03 * 1.05 = 1.0815.
double tw_wear_speed::factor(double t) {
  double k = 1.0;
  if (w_.drift > 0.0 && w_.drift_s > 0.0)
    k *= 1.0 + w_.drift * std::sin(TW_TAPEGEN_TWO_PI * t / (w_.drift_s * rate_) + drift_phase_);
  if (w_.flutter > 0.0) {
    // Two incommensurate rates: irregular, like a worn capstan and pinch roller.
    const double a = TW_TAPEGEN_TWO_PI * w_.flutter_hz * t / rate_;
    // The weights add up to 1, so the swing stays within the flutter setting.
    k *= 1.0 + w_.flutter * (0.6 * std::sin(a + flutter_phase_[0]) +
                             0.4 * std::sin(1.618 * a + flutter_phase_[1]));
  }
  if (w_.steps > 0.0) {
    while (t >= next_step_) {
      // Alternate slow and fast, so every step is a real jump of at least the step size.
      const double sign = step_level_ > 0.0 ? -1.0 : step_level_ < 0.0 ? 1.0 : sign_of(steps_rng_);
      // With steps at 0.04 the level's size is 0.02 to 0.04, so a change of sign jumps by 0.04 to
      // 0.08; the first step starts from 0 and may be only 0.02.
      step_level_ = sign * w_.steps * (0.5 + 0.5 * steps_rng_.uniform());
      // The floor of 0.05 s keeps steps apart and guarantees that the loop advances.
      next_step_ += std::max(0.05 * rate_, steps_rng_.exponential(w_.step_every_s * rate_));
    }
    k *= 1.0 + step_level_;
  }
  if (w_.step_at_s >= 0.0 && t >= w_.step_at_s * rate_) k *= 1.0 + w_.step_by;
  return k;
}

void tw_wear_shape(const tw_tape_spec& spec, std::vector<double>& tape) {
  const tw_tape_wear& w = spec.wear;
  const int rate = spec.rate;
  if (w.print > 0.0 && w.print_s > 0.0) {
    // The neighbouring turns on both sides leave their faint copy.
    const auto d = static_cast<size_t>(std::llround(w.print_s * rate));
    // Echoes are taken from an untouched copy; reading the buffer being written would make echoes
    // of echoes.
    const std::vector<double> x = tape;
    for (size_t n = 0; n < tape.size(); ++n) {
      if (n + d < x.size()) tape[n] += w.print * x[n + d];
      if (n >= d) tape[n] += w.print * x[n - d];
    }
  }
  if (w.azimuth > 0) {
    // A tilted head gap delays the tones by different amounts: all-pass
    // sections spread around the two tones keep the level, bend the phase.
    static const double corners[] = {1.0, 1.4, 0.75, 1.2, 0.9, 1.6, 0.65, 1.1};
    for (int i = 0; i < w.azimuth; ++i) {
      // Corners run from 1170 to 2880 Hz at speed 1, and a ninth section starts the list again.
      const double fc = 1800.0 * spec.speed * corners[i % 8];
      if (fc < 0.45 * rate) allpass(fc, 0.8, rate).run(tape);
    }
  }
  if (w.treble_db > 0.0) treble_loss(tape, w.treble_db, spec.speed, rate);
  if (w.swing_db > 0.0) {
    tw_tapegen_rng r = tw_wear_rng(spec, TW_WEAR_SWING);
    const double p0 = TW_TAPEGEN_TWO_PI * r.uniform(), p1 = TW_TAPEGEN_TWO_PI * r.uniform();
    for (size_t n = 0; n < tape.size(); ++n) {
      const double a = TW_TAPEGEN_TWO_PI * w.swing_hz * static_cast<double>(n) / rate;
      const double db = w.swing_db * (0.7 * std::sin(a + p0) + 0.3 * std::sin(2.3 * a + p1));
      tape[n] *= std::pow(10.0, db / 20.0);
    }
  }
  if (w.dropouts > 0.0 && w.dropout_ms > 0.0) {
    tw_tapegen_rng r = tw_wear_rng(spec, TW_WEAR_DROPOUTS);
    const double n_all = static_cast<double>(tape.size()), edge = 1e-3 * rate;
    // The next start is counted from the last start, not its end, so dropouts may overlap and
    // their losses then multiply.
    for (double t = r.exponential(rate / w.dropouts); t < n_all;
         t += r.exponential(rate / w.dropouts)) {
      // The 2 ms minimum leaves room for both 1 ms edges.
      const double len = std::max(2e-3 * rate, r.exponential(w.dropout_ms * 1e-3 * rate));
      const double depth = std::clamp(w.dropout_depth, 0.0, 1.0);
      const auto n0 = static_cast<size_t>(t);
      for (size_t n = n0; n < tape.size() && static_cast<double>(n) < t + len; ++n) {
        // Soft edges of a millisecond: oxide thins, it does not switch off.
        const double in = static_cast<double>(n) - t, out = t + len - static_cast<double>(n);
        const double ramp = std::min({1.0, in / edge, out / edge});
        tape[n] *= 1.0 - depth * ramp;
      }
    }
  }
}

// Order matters: bursts replace noise and clicks already added, clipping then limits the sum, and
// quantising comes last so the result stays on its grid.
void tw_wear_damage(const tw_tape_spec& spec, std::vector<double>& tape) {
  const tw_tape_wear& w = spec.wear;
  const int rate = spec.rate;
  if (w.band_noise > 0.0 && !tape.empty()) {
    tw_tapegen_rng r = tw_wear_rng(spec, TW_WEAR_BAND_NOISE);
    std::vector<double> noise(tape.size());
    for (double& v : noise) v = r.next();
    highpass(700.0, rate).run(noise);
    if (3500.0 < 0.45 * rate) lowpass(3500.0, rate).run(noise);
    double sum = 0.0;
    for (double v : noise) sum += v * v;
    // Filtering removes part of the noise power, so the level is set from the measured RMS
    // afterwards.
    const double k =
        sum > 0.0 ? w.band_noise / std::sqrt(sum / static_cast<double>(noise.size())) : 0.0;
    for (size_t n = 0; n < tape.size(); ++n) tape[n] += k * noise[n];
  }
  if (w.clicks > 0.0)
    impulses(tape, tw_wear_rng(spec, TW_WEAR_CLICKS), w.clicks, w.click_level, 0.1, 0.5, rate);
  if (w.crackle > 0.0)
    impulses(tape, tw_wear_rng(spec, TW_WEAR_CRACKLE), w.crackle, w.crackle_level, 0.02, 0.08,
             rate);
  if (!w.bursts_s.empty()) {
    // A burst drowns the signal: noise as loud as the tone, nothing of the tape left.
    tw_tapegen_rng r = tw_wear_rng(spec, TW_WEAR_BURSTS);
    const auto n = static_cast<int64_t>(tape.size());
    for (double at : w.bursts_s) {
      const int64_t a = std::clamp<int64_t>(std::llround(at * rate), 0, n);
      const int64_t b = std::clamp<int64_t>(std::llround((at + w.burst_ms * 1e-3) * rate), a, n);
      for (int64_t k = a; k < b; ++k) tape[static_cast<size_t>(k)] = spec.amplitude * r.next();
    }
  }
  if (w.clip > 0.0) {
    const double c = std::clamp(w.clip, 0.0, 1.0), peak = spec.amplitude;
    // With amplitude 0.5 and clip 0.3 the limits are 0.35 and -0.45.
    const double hi = peak * (1.0 - c), lo = -peak * (1.0 - c / 3.0);
    for (double& v : tape) v = std::clamp(v, lo, hi);
  }
  if (w.bits > 0 && w.bits < 32) {
    // For 8 bits the step is 1/128 and the range -1 to 127/128, which makes 256 levels.
    const double step = std::ldexp(1.0, 1 - w.bits);
    for (double& v : tape) v = std::clamp(std::round(v / step) * step, -1.0, 1.0 - step);
  }
}
