// Worn-tape effects of the test-tape generator (see tw_tape_wear).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tapegen/tapegen.h"

inline constexpr double TW_TAPEGEN_TWO_PI = 6.283185307179586476925286766559;

// splitmix64 + Box-Muller: our own generator so files stay byte-identical
// whatever the standard library's distributions do.
class tw_tapegen_rng {
 public:
  explicit tw_tapegen_rng(uint64_t seed) : state_(seed) {}
  double next() {
    if (have_spare_) {
      have_spare_ = false;
      return spare_;
    }
    double u1 = uniform();
    double u2 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(TW_TAPEGEN_TWO_PI * u2);
    have_spare_ = true;
    return r * std::cos(TW_TAPEGEN_TWO_PI * u2);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0); }
  // Exponentially distributed with this mean.
  double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

 private:
  uint64_t next_u64() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t state_;
  double spare_ = 0.0;
  bool have_spare_ = false;
};

// The random streams of the wear, one per effect.
enum tw_wear_stream : uint64_t {
  TW_WEAR_DRIFT = 1,
  TW_WEAR_STEPS,
  TW_WEAR_FLUTTER,
  TW_WEAR_SWING,
  TW_WEAR_DROPOUTS,
  TW_WEAR_BAND_NOISE,
  TW_WEAR_CLICKS,
  TW_WEAR_CRACKLE,
  TW_WEAR_BURSTS,
};
tw_tapegen_rng tw_wear_rng(const tw_tape_spec& spec, tw_wear_stream stream);

bool tw_wear_moves_timing(const tw_tape_wear& w);

// The speed factor of the worn transport at time t (in samples); called
// with t never decreasing.
class tw_wear_speed {
 public:
  explicit tw_wear_speed(const tw_tape_spec& spec);
  double factor(double t);

 private:
  const tw_tape_wear& w_;
  double rate_;
  double drift_phase_;
  double flutter_phase_[2];
  tw_tapegen_rng steps_rng_;
  double next_step_ = 0.0;  // time of the next speed step, samples
  double step_level_ = 0.0;
};

// Playback head and transport on the rendered tape signal: print-through,
// azimuth, treble loss, level swings and dropouts.
void tw_wear_shape(const tw_tape_spec& spec, std::vector<double>& tape);
// Damage on the played signal: in-band noise, clicks, crackle, clipping
// and quantisation.
void tw_wear_damage(const tw_tape_spec& spec, std::vector<double>& tape);
