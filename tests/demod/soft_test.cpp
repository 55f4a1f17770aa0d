// Soft values: bits damaged by clicks come out least sure; the soft value
// follows the measured signal and noise, and the tones' learnt phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "demod/tone_detect.h"
#include "demod_fixtures.h"

namespace {

TEST(DemodSoft, ClickDamagedBitsRankBelowTheRest) {
  tw_tape_spec s = demod_test::tape();
  s.noise = 0.08;
  tw_tape_marks marks;
  std::vector<float> x = tw_tapegen_render(s, &marks);
  // A crackle burst (half a millisecond, ringing, decaying) inside every
  // 97th byte's fourth data bit.
  const double bit = s.rate / TW_TAPEGEN_F0;
  std::vector<double> hits;
  for (size_t i = 50; i < marks.byte_start.size(); i += 97) {
    const double at = marks.byte_start[i] + 4.3 * bit;
    for (int k = 0; k < 22; ++k) {
      const size_t n = static_cast<size_t>(at) + k;
      x[n] =
          std::clamp(x[n] + 0.95f * ((k & 1) ? -1.0f : 1.0f) * std::exp(-k / 10.0f), -1.0f, 1.0f);
    }
    hits.push_back(at);
  }
  ASSERT_GE(hits.size(), 10u);
  tw_demod_result_t r;
  ASSERT_EQ(tw_demod_run(x.data(), static_cast<int64_t>(x.size()), 1, s.rate, &r), 0);
  EXPECT_GT(r.clicks, 0);

  // Every damaged bit (a click inside its window) is less sure than nine
  // in ten of the others.
  std::vector<float> damaged, clean;
  for (const tw_demod_bit_t& b : r.bits) {
    bool hit = false;
    for (double h : hits) hit = hit || (h + 22 > b.start && h < b.start + b.len);
    (hit ? damaged : clean).push_back(std::fabs(b.llr));
  }
  ASSERT_GE(damaged.size(), hits.size());
  std::sort(clean.begin(), clean.end());
  const float low = clean[clean.size() / 10];
  for (float d : damaged) EXPECT_LT(d, low);
}

TEST(DemodSoft, ValueFollowsSignalAndNoise) {
  tw_demod_stats_t st;
  tw_demod_stats_reset(&st, 1.0, 0.02);
  tw_demod_tones_t one, weak, zero;
  one.r1 = 1.0f, one.r0 = 0.1f;
  weak.r1 = 0.6f, weak.r0 = 0.3f;
  zero.r1 = 0.1f, zero.r0 = 1.0f;
  EXPECT_GT(tw_demod_llr(st, one), tw_demod_llr(st, weak));
  EXPECT_GT(tw_demod_llr(st, weak), 0.0f);
  EXPECT_FLOAT_EQ(tw_demod_llr(st, zero), -tw_demod_llr(st, one));
  // More noise, less confidence.
  tw_demod_stats_t noisy;
  tw_demod_stats_reset(&noisy, 1.0, 0.2);
  EXPECT_LT(tw_demod_llr(noisy, one), tw_demod_llr(st, one));
  // A tone that comes weaker (a dull head) counts as present at its own level.
  tw_demod_stats_t dull = st;
  for (int i = 0; i < 30; ++i) {
    tw_demod_tones_t k;
    k.r1 = 0.25f, k.r0 = 0.3f;  // the strong tone's leakage outweighs the weak one
    tw_demod_stats_learn(&dull, k, 1);
    k.r1 = 0.05f, k.r0 = 1.0f;
    tw_demod_stats_learn(&dull, k, 0);
  }
  tw_demod_tones_t dull_one;
  dull_one.r1 = 0.25f, dull_one.r0 = 0.3f;
  EXPECT_LT(tw_demod_llr(st, dull_one), 0.0f);
  EXPECT_GT(tw_demod_llr(dull, dull_one), 0.0f);
  // ln I0 against its series near 0 and its asymptote far out.
  EXPECT_NEAR(tw_demod_log_i0(0.5), std::log(1.0634833707413236), 1e-6);
  EXPECT_NEAR(tw_demod_log_i0(20.0), std::log(4.355828255955353e7), 1e-5);
}

TEST(DemodSoft, LearntPhaseDecidesAndALostPhaseFallsBackToEnergy) {
  // Known bits on the grid: each tone with its own steady phase.
  const std::complex<float> p0 = std::polar(1.0f, 2.0f), p1 = std::polar(0.5f, -0.7f);
  auto window = [](std::complex<float> z0, std::complex<float> z1) {
    tw_demod_tones_t m;
    m.z0 = z0, m.z1 = z1, m.r0 = std::abs(z0), m.r1 = std::abs(z1);
    return m;
  };
  tw_demod_stats_t energy, coherent;
  tw_demod_stats_reset(&energy, 1.0, 0.05);
  for (int i = 0; i < 30; ++i) {
    // The absent tone: noise, a different phase each time.
    const std::complex<float> n = std::polar(0.15f, 1.3f * static_cast<float>(i));
    tw_demod_stats_learn(&energy, window(n, p1), 1);
    tw_demod_stats_learn(&energy, window(p0, n), 0);
  }
  coherent = energy;
  for (int i = 0; i < 30; ++i) {
    const std::complex<float> n = std::polar(0.15f, 1.3f * static_cast<float>(i));
    tw_demod_stats_learn(&coherent, window(n, p1), 1, true);
    tw_demod_stats_learn(&coherent, window(p0, n), 0, true);
  }
  ASSERT_FALSE(tw_demod_steady(energy, 0) || tw_demod_steady(energy, 1));
  ASSERT_TRUE(tw_demod_steady(coherent, 0) && tw_demod_steady(coherent, 1));
  // A weak 1-bit whose 0-tone window holds noise as strong as the 1-tone,
  // at right angles to the 0-tone's phase: energy cannot tell, the phase can.
  const std::complex<float> j(0.0f, 1.0f);
  const tw_demod_tones_t weak_one = window(0.5f * j * p0, 0.55f * p1);
  EXPECT_GT(tw_demod_llr(coherent, weak_one), tw_demod_llr(energy, weak_one) + 2.0f);
  EXPECT_GT(tw_demod_llr(coherent, weak_one), 0.0f);
  // A clear 1-bit a quarter turn off its learnt phase (the window off its
  // bit): energy decides, as without a phase.
  const tw_demod_tones_t turned = window(0.1f * p0, j * p1);
  EXPECT_FLOAT_EQ(tw_demod_llr(coherent, turned), tw_demod_llr(energy, turned));
  EXPECT_GT(tw_demod_llr(coherent, turned), 0.0f);
  // A new bit grid forgets the phases.
  tw_demod_stats_unphase(&coherent);
  EXPECT_FALSE(tw_demod_steady(coherent, 0) || tw_demod_steady(coherent, 1));
}

}  // namespace
