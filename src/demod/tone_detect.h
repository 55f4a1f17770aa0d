// Tone detection: the I/Q energy of each tone over one bit window, so the
// decision does not depend on the phase of the tones (azimuth, a polarity
// flip, a phase shift between bits leave it intact); and the soft value of
// a bit from magnitudes measured where the bits are known.
#pragma once
#include <complex>
#include <cstdint>

#include "demod/demod.h"

struct tw_demod_tones_t {
  float r0 = 0, r1 = 0;  // amplitude of the 0-bit and 1-bit tone in the window
  float power = 0;       // mean square of the window
  float kept = 1;        // the part of the window not blanked as a click; the
                         // magnitudes are scaled up to a whole window's
  // Each tone's correlation with the mixer's phase zero at the window's
  // centre: for a tone of frequency w its phase is w * centre + const, so
  // the phase advance between two windows of one tone measures w itself.
  std::complex<float> z0, z1;
};

// The window [t, t + len) of x (n samples; the edge samples weighted by the
// part of them inside), tones at the nominal frequencies times `speed`.
// blanked (may be null): non-zero for the samples a click took.
// skew: the 0-tone's window starts this many samples after the 1-tone's
// (a worn head's azimuth delays one tone more than the other).
void tw_demod_measure(const float* x, const uint8_t* blanked, int64_t n, int rate, double t,
                      double len, double speed, tw_demod_tones_t* out, double skew = 0.0);

// How far a tone's frequency lies above w (radians per sample), from its
// correlations a and b in two windows whose centres are dt samples apart
// (unambiguous while the error stays under half a turn per dt).
double tw_demod_freq_error(std::complex<float> a, std::complex<float> b, double dt, double w);

// What a tone looks like when it is sent (amplitude a) and when the other
// one is (mean square q), learnt on known bits.
struct tw_demod_stats_t {
  double a0 = 0, a1 = 0;   // amplitude of tone 0 in a 0-bit, of tone 1 in a 1-bit
  double q0 = 0, q1 = 0;   // mean square of tone 0 in a 1-bit, of tone 1 in a 0-bit
  int64_t n0 = 0, n1 = 0;  // known 0-bits and 1-bits learnt so far (capped)
  // The mean correlation of tone 0 in a 0-bit, of tone 1 in a 1-bit: every
  // bit starts at the same phase of its cycle, so once the windows sit on
  // the bits it has a steady phase (the channel's, per tone), and
  // |h| / a says how steady. Learnt only on windows placed on the bit grid.
  std::complex<double> h0, h1;
  int64_t m0 = 0, m1 = 0;  // bits in h0 and h1 (capped)
};

// Forgets everything but the tape's level: both tones assumed alike.
void tw_demod_stats_reset(tw_demod_stats_t* s, double a, double q);
// grid: the window sits on the bit grid (its phase teaches too).
void tw_demod_stats_learn(tw_demod_stats_t* s, const tw_demod_tones_t& m, int bit,
                          bool grid = false);
// A new block: what was learnt stays, but the next known bits weigh more
// (the level and the tones' balance may differ from the leader's).
void tw_demod_stats_refresh(tw_demod_stats_t* s);
// The tone's phase learnt and steady enough to decide by.
bool tw_demod_steady(const tw_demod_stats_t& s, int tone);
// The windows moved to a new bit grid: the tones' phases are unknown again.
void tw_demod_stats_unphase(tw_demod_stats_t* s);
// Log-likelihood ratio of a 1-bit: per tone, a matched filter against its
// learnt correlation where its phase is steady, else (the phase not yet
// learnt, or lost) non-coherent detection of the tone in Gaussian noise,
// with each tone's own gain and noise; a window that lost part of its
// samples to a click carries that much less evidence.
float tw_demod_llr(const tw_demod_stats_t& s, const tw_demod_tones_t& m);
// The tone magnitudes divided by their gains (1 = as strong as a sent tone).
float tw_demod_u0(const tw_demod_stats_t& s, const tw_demod_tones_t& m);
float tw_demod_u1(const tw_demod_stats_t& s, const tw_demod_tones_t& m);

// ln I0(x), the modified Bessel function, for x >= 0 (relative error < 1e-6).
double tw_demod_log_i0(double x);
