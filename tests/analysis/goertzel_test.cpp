/*
 * Checks tw_goertzel_oversample, which computes two tone powers at each sample position, and
 * tw_goertzel_tracks, which delivers the same powers as plain arrays. Most tests go through run,
 * which loads samples into an eight-lane buffer, calls the kernel with constants from consts_for,
 * and copies the results back into recording order beside the captured console text. Expected
 * values come from a scalar double-precision model, from arithmetic on tones and impulses, or from
 * the portable path compared bit for bit with the fast one. The forced path, pass size, allocation
 * failure and TW_THREADS outlast a call, so tests put them back at their end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/goertzel.h"
#include "analysis/kernel_tuning.h"
#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/simd.h"

namespace {

struct tone_consts {
  int window;
  float c0, c1;
};

// The window is about one period of the low tone in whole samples: 36.69 rounds to 37 at 44100,
// 18.35 to 18 at 22050 and 39.94 to 40 at 48000. The numerators are pi times 1201.9 and pi times
// 2403.8, so dividing by half the rate gives the phase step per sample, and each coefficient is
// twice its cosine.
tone_consts consts_for(int rate) {
  tone_consts t;
  t.window = static_cast<int>(roundf(static_cast<float>(rate) * 0.00083201594f));
  float h = static_cast<float>(rate) * 0.5f;
  t.c0 = 2.0f * cosf(3775.8804f / h);
  t.c1 = 2.0f * cosf(7551.7607f / h);
  return t;
}

// The -1 defaults lie outside the range of a power maximum, so a value the kernel never wrote
// stands out.
struct g_result {
  int code = -1;
  std::string text;
  std::vector<float> p0, p1;  // recording order, lane_len * 8 values
  float max0 = -1, max1 = -1, max = -1, conf = -1;
};

g_result run(const std::vector<float>& x, int rate, float hf = 0.9f, bool progress = false,
             int64_t margin = 1000) {
  g_result r;
  tw_vec_buf_t in;
  // Loading the buffer has a capture of its own, so that r.text holds just what the kernel prints.
  tw_console_capture_begin();
  EXPECT_EQ(
      tw_vec_buf_init(&in, x.data(), static_cast<int64_t>(x.size()), margin, margin, false, "  "),
      0);
  tw_console_capture_end();
  tone_consts t = consts_for(rate);
  tw_v8f c0 = tw_v8f_set1(t.c0), c1 = tw_v8f_set1(t.c1), sc = tw_v8f_set1(hf);
  tw_vec_buf_t out[2];
  std::memset(out, 0, sizeof out);
  tw_console_capture_begin();
  r.code = tw_goertzel_oversample(&in, t.window, &c0, &c1, &sc, &r.max0, &r.max1, &r.max, &r.conf,
                                  out, progress);
  r.text = tw_console_capture_end();
  const int64_t L = in.lane_len;
  r.p0.resize(L * 8);
  r.p1.resize(L * 8);
  // Sample k sits in lane k / L at row k % L, and the eight lanes of a row are adjacent in memory.
  // With L = 1000, sample 3333 is lane 3, row 333, stored at 333 * 8 + 3 = 2667. Padding slots are
  // copied too, so p0 and p1 can be longer than x.
  for (int l = 0; l < 8; l++) {
    for (int64_t e = 0; e < L; e++) {
      r.p0[l * L + e] = out[0].data[e * 8 + l];
      r.p1[l * L + e] = out[1].data[e * 8 + l];
    }
  }
  tw_vec_buf_free(&out[0]);
  tw_vec_buf_free(&out[1]);
  tw_vec_buf_free(&in);
  return r;
}

std::vector<float> sine(double freq, int rate, int64_t n, double amp = 0.5) {
  std::vector<float> v(n);
  for (int64_t k = 0; k < n; k++) v[k] = static_cast<float>(amp * sin(2 * M_PI * freq * k / rate));
  return v;
}

// Independent double-precision Goertzel power over the centred window,
// zeros outside the recording.
double ref_power(const std::vector<float>& x, int64_t k, int window, double coef) {
  double s1 = 0, s2 = 0;
  for (int j = 0; j < window; j++) {
    // An even window reaches one sample further back than forward: 40 gives 20 before and 19
    // after, while 37 gives 18 on both sides.
    int64_t i = k - window / 2 + j;
    double v = (i >= 0 && i < static_cast<int64_t>(x.size())) ? x[i] : 0.0;
    double s = coef * s1 + v - s2;
    s2 = s1;
    s1 = s;
  }
  // s1 is the newest state and s2 the one before it; this form gives the squared magnitude without
  // needing the phase.
  return s2 * s2 + s1 * s1 - coef * s1 * s2;
}

// Comparing patterns lets two NaNs count as equal and tells -0 from +0, neither of which == does.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

TEST(Goertzel, PureTonesSeparate) {
  const int rate = 44100;
  // Scale 1.0 keeps the two tracks comparable. The window holds about one cycle of the low tone
  // and two of the high one, so each nearly cancels in the other's sum.
  g_result lo = run(sine(1201.9, rate, 8000), rate, 1.0f);
  g_result hi = run(sine(2403.8, rate, 8000), rate, 1.0f);
  ASSERT_EQ(lo.code, 0);
  ASSERT_EQ(hi.code, 0);
  for (int64_t k : {1000, 3333, 5000, 7001}) {
    EXPECT_GT(lo.p0[k], 20 * lo.p1[k]) << k;
    EXPECT_GT(hi.p1[k], 20 * hi.p0[k]) << k;
  }
  // Window of one 1201.9 Hz period, amplitude 0.5: power about (37 * 0.5 / 2)^2.
  EXPECT_NEAR(lo.max0, 85.6, 3.0);
  EXPECT_EQ(lo.max, lo.max0);
  EXPECT_EQ(hi.max, hi.max1);
}

TEST(Goertzel, MatchesReferenceIncludingEdgesAndLaneSeams) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int rate : {22050, 44100, 48000}) {
    const int64_t n = 8 * 700 + 5;  // last row part-filled
    std::vector<float> x(n);
    for (auto& v : x) v = u(rng);
    g_result r = run(x, rate, 1.0f);
    ASSERT_EQ(r.code, 0);
    tone_consts t = consts_for(rate);
    // 5605 samples give 701 rows, or 5608 slots, so three slots lie past the recording. Positions
    // n and L * 8 - 1 check that these hold the power of a window running out into zeros.
    const int64_t L = (n + 7) / 8;
    std::vector<int64_t> ks = {0, 1, t.window / 2, n / 2, n - 1, n, L * 8 - 1};
    // The last position of a lane and the first of the next, such as 700 and 701, have windows
    // that need samples from both lanes.
    for (int l = 1; l < 8; l++) {
      ks.push_back(l * L - 1);
      ks.push_back(l * L);
    }
    for (int64_t k : ks) {
      // The tolerance is relative with an absolute floor: 0.001 at power 0, 0.1 at power 99.
      EXPECT_NEAR(r.p0[k], ref_power(x, k, t.window, t.c0), 1e-3 * (1 + r.p0[k]))
          << rate << " " << k;
      EXPECT_NEAR(r.p1[k], ref_power(x, k, t.window, t.c1), 1e-3 * (1 + r.p1[k]))
          << rate << " " << k;
    }
  }
}

TEST(Goertzel, ImpulseShowsWindowPlacement) {
  // An impulse at k0 has power 1 exactly at positions whose window holds it.
  struct {
    int rate;
    int before, after;  // samples of the window before and after its position
  } cases[] = {{22050, 9, 8}, {44100, 18, 18}, {48000, 20, 19}};
  for (const auto& c : cases) {
    const int64_t n = 8 * 300;
    // With 300 rows to a lane, 899 is the last sample of lane 2 and 1500 the first of lane 5; the
    // other two are the ends of the recording.
    for (int64_t k0 : {int64_t{0}, int64_t{300 * 3 - 1}, int64_t{300 * 5}, n - 1}) {
      std::vector<float> x(n, 0.0f);
      x[k0] = 1.0f;
      g_result r = run(x, c.rate, 1.0f);
      for (int64_t k = 0; k < n; k++) {
        // At 44100 with k0 = 1500, the positions 1482 to 1518 see the impulse, 37 in all, as many
        // as the window has samples.
        bool inside = k - c.before <= k0 && k0 <= k + c.after;
        if (inside) {
          // Once the impulse is in, zero input leaves s1 * s1 + s2 * s2 - coef * s1 * s2
          // unchanged, so the power stays 1 wherever in the window the impulse falls, apart from
          // rounding.
          ASSERT_NEAR(r.p0[k], 1.0, 1e-3) << c.rate << " k0 " << k0 << " k " << k;
        } else {
          // A state that starts at zero and is fed zeros stays exactly zero, so any residue means
          // that a sample outside the window was read.
          ASSERT_EQ(r.p0[k], 0.0f) << c.rate << " k0 " << k0 << " k " << k;
        }
      }
    }
  }
}

TEST(Goertzel, ScaleDoublesOnlyTheHighTone) {
  const int rate = 44100;
  auto x = sine(2403.8, rate, 4000);
  g_result a = run(x, rate, 1.0f);
  g_result b = run(x, rate, 2.0f);
  ASSERT_EQ(b.code, 0);
  for (size_t k = 0; k < x.size(); k++) {
    // Doubling is exact in binary floating point, so equality can be demanded here; a factor such
    // as 0.9 would round.
    ASSERT_EQ(b.p1[k], 2.0f * a.p1[k]);
    ASSERT_EQ(b.p0[k], a.p0[k]);
  }
  EXPECT_EQ(b.max1, 2.0f * a.max1);
  EXPECT_EQ(b.max0, a.max0);
  EXPECT_EQ(b.text.rfind("    Scaling 2400 Hz Goertzel power by fixed value of 2.0.\n", 0), 0u);
}

TEST(Goertzel, ConsoleTextAndProgress) {
  const int rate = 44100;
  // Below 100 rows: only the place holder and its backspaces.
  g_result q = run(sine(1201.9, rate, 700), rate, 0.9f, true);
  char m[256];
  std::snprintf(m, sizeof m,
                "      Maximum 0-value power:   %f\n      Maximum 1-value power:   %f\n"
                "      Maximum confidence:      %f\n",
                q.max0, q.max1, q.conf);
  // 700 samples make 88 rows, and the window at this rate is 37.
  EXPECT_EQ(q.text,
            "    Scaling 2400 Hz Goertzel power by fixed value of 0.9.\n"
            "    Computing Goertzel oversamples (window 37):    \b\b\bdone.\n" +
                std::string(m));
  // 1000 rows: percentages 0..99, then done.
  g_result p = run(sine(1201.9, rate, 8000), rate, 0.9f, true);
  // 8000 samples make 1000 rows, ten to a percent. The three spaces are the place holder that the
  // first three backspaces step over.
  std::string prog = "   ";
  for (int i = 0; i < 100; i++) {
    char b[16];
    std::snprintf(b, sizeof b, "\b\b\b%2d%%", i);
    prog += b;
  }
  prog += "\b\b\bdone.\n";
  EXPECT_NE(p.text.find("(window 37): " + prog), std::string::npos);
}

TEST(Goertzel, SilenceIsRefused) {
  // A constant 1e-4 sums to at most 40 * 1e-4 = 0.004 over the window, so its power cannot exceed
  // 0.000016, far below the 0.001 checked at the end.
  for (float level : {0.0f, 1e-4f}) {
    g_result r = run(std::vector<float>(3000, level), 48000);
    EXPECT_EQ(r.code, TW_E_NO_SIGNAL);
    EXPECT_EQ(r.text,
              "    Scaling 2400 Hz Goertzel power by fixed value of 0.9.\n"
              "    Computing Goertzel oversamples (window 40): done.\n"
              "E: No signal detected anywhere. Unable to continue.\n");
    EXPECT_LT(r.max, 0.001f);
  }
}

TEST(Goertzel, NonFiniteSamplesNeverBecomeMaxima) {
  const int rate = 44100;
  auto x = sine(1201.9, rate, 6000);
  x[1000] = std::numeric_limits<float>::quiet_NaN();
  x[4000] = std::numeric_limits<float>::infinity();
  g_result r = run(x, rate, 1.0f);
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(std::isnan(r.p0[1000]));
  EXPECT_TRUE(std::isnan(r.p0[4000]));  // inf - inf inside the recurrence
  // The maxima are rebuilt from the stored powers. A comparison with NaN is false, so those
  // positions drop out by themselves. Confidence is the largest gap between the tracks at one
  // position, not the gap between their maxima.
  float m0 = 0, m1 = 0, mc = 0;
  for (size_t k = 0; k < r.p0.size(); k++) {
    if (r.p0[k] > m0) m0 = r.p0[k];
    if (r.p1[k] > m1) m1 = r.p1[k];
    float c = std::fabs(r.p0[k] - r.p1[k]);
    if (c > mc) mc = c;
  }
  EXPECT_EQ(r.max0, m0);
  EXPECT_EQ(r.max1, m1);
  EXPECT_EQ(r.conf, mc);
  // A recording of nothing but NaN has no signal.
  g_result all = run(std::vector<float>(800, std::numeric_limits<float>::quiet_NaN()), rate);
  EXPECT_EQ(all.code, TW_E_NO_SIGNAL);
}

TEST(Goertzel, FastPathIsBitIdenticalToPortable) {
  tw_simd_force_portable(false);
  if (!tw_simd_fast()) GTEST_SKIP() << "no AVX2+FMA on this machine";
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.05f);
  const int rate = 44100;
  auto x = sine(1201.9, rate, 20000 + 13, 0.3);
  auto y = sine(2403.8, rate, x.size(), 0.2);
  // The high tone sounds during the first 1500 of each 3000 samples, so the balance between the
  // tracks keeps changing.
  for (size_t k = 0; k < x.size(); k++) x[k] += y[k] * (k % 3000 < 1500) + noise(rng);
  x[777] = std::numeric_limits<float>::quiet_NaN();
  x[9000] = -std::numeric_limits<float>::infinity();
  // Finite itself, but its square is beyond the float limit of about 3.4e38, so the power
  // overflows.
  x[12000] = 1e30f;

  for (int64_t margin : {int64_t{1000}, int64_t{3}}) {  // 3 < half window: zero-read edges
    // The reference must be made while the portable path is forced, and the force lifted before
    // the loop, or the portable path would be compared with itself.
    tw_simd_force_portable(true);
    g_result ref = run(x, rate, 0.9f, false, margin);
    tw_simd_force_portable(false);
    // A lane has 2502 rows here, which 4, 5, 7 and 8 do not divide, so leftover rows are covered
    // as well as full passes.
    for (int rows = 1; rows <= 8; rows++) {
      tw_goertzel_set_rows_per_pass(rows);
      g_result f = run(x, rate, 0.9f, false, margin);
      ASSERT_EQ(f.code, ref.code);
      ASSERT_EQ(f.p0.size(), ref.p0.size());
      for (size_t k = 0; k < ref.p0.size(); k++) {
        ASSERT_EQ(bits(f.p0[k]), bits(ref.p0[k])) << "rows " << rows << " k " << k;
        ASSERT_EQ(bits(f.p1[k]), bits(ref.p1[k])) << "rows " << rows << " k " << k;
      }
      EXPECT_EQ(bits(f.max0), bits(ref.max0));
      EXPECT_EQ(bits(f.max1), bits(ref.max1));
      EXPECT_EQ(bits(f.max), bits(ref.max));
      EXPECT_EQ(bits(f.conf), bits(ref.conf));
      EXPECT_EQ(f.text, ref.text);
    }
  }
  tw_goertzel_set_rows_per_pass(0);
}

TEST(Goertzel, SecondResultBufferFailureReleasesTheFirst) {
  std::vector<float> x = sine(1201.9, 44100, 4000);
  tw_vec_buf_t in;
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&in, x.data(), 4000, 1000, 1000, false, "  "), 0);
  tw_console_capture_end();
  tone_consts t = consts_for(44100);
  tw_v8f c0 = tw_v8f_set1(t.c0), c1 = tw_v8f_set1(t.c1), sc = tw_v8f_set1(0.9f);
  tw_vec_buf_t out[2];
  std::memset(out, 0, sizeof out);
  float m0 = -1, m1 = -1, m = -1, mc = -1;
  // Armed after the input buffer is built, so that the count starts with the results: the first
  // allocation succeeds and the second fails.
  tw_alloc_fail_at(2);
  tw_console_capture_begin();
  EXPECT_EQ(tw_goertzel_oversample(&in, t.window, &c0, &c1, &sc, &m0, &m1, &m, &mc, out, false),
            TW_E_OOM);
  EXPECT_EQ(tw_console_capture_end(), "E: Out of memory allocating vector data.\n");
  tw_alloc_fail_at(0);
  // The first result had already been allocated; a zero type and null data show that it was
  // released and cleared.
  EXPECT_EQ(out[0].type, 0);
  EXPECT_EQ(out[0].data, nullptr);
  EXPECT_EQ(out[1].data, nullptr);
  EXPECT_EQ(m, 0.0f);
  tw_vec_buf_free(&in);
}

namespace {

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The tracks written straight from the kernels hold, bit for bit, what
// unswizzling the eight-lane results gives, with the same text, whichever
// path, thread count and first block.
TEST(GoertzelTracks, SameValuesAndTextAsRowsThenUnswizzling) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 0.2f);
  // Five samples make a single row, 100 make 13 rows with four spare slots, and 70001 make 8751
  // rows with seven.
  for (int64_t n : {int64_t{5}, int64_t{100}, int64_t{9000}, int64_t{70001}}) {
    std::vector<float> x = sine(2403.8, 44100, n);
    for (float& v : x) v += noise(rng);
    for (bool portable : {false, true}) {
      for (const char* threads : {"1", "8"}) {
        for (bool reuse : {false, true}) {
          SCOPED_TRACE(std::to_string(n) + (portable ? " portable " : " fast ") + threads +
                       (reuse ? " reuse" : ""));
          tw_simd_force_portable(portable);
          setenv("TW_THREADS", threads, 1);
          tw_vec_buf_t in;
          tw_console_capture_begin();
          ASSERT_EQ(tw_vec_buf_init(&in, x.data(), n, 1000, 1000, false, ""), 0);
          tw_console_capture_end();
          const tone_consts t = consts_for(44100);
          tw_v8f c0 = tw_v8f_set1(t.c0), c1 = tw_v8f_set1(t.c1), sc = tw_v8f_set1(0.9f);
          float m0, m1, m, mc, k0, k1, k, kc;

          tw_vec_buf_t out[2];
          std::memset(out, 0, sizeof out);
          float* want0 = nullptr;
          float* want1 = nullptr;
          tw_console_capture_begin();
          const int want_code =
              tw_goertzel_oversample(&in, t.window, &c0, &c1, &sc, &m0, &m1, &m, &mc, out, true);
          if (want_code == TW_OK) {
            tw_vec_buf_unswizzle(&out[0], &want0, true, "    ", " (1200 Hz)");
            tw_vec_buf_unswizzle(&out[1], &want1, true, "    ", " (2400 Hz)");
          }
          const std::string want_text = tw_console_capture_end();

          tw_goertzel_t g{};
          // On success the supplied block comes back as g.power0, so freeing g.power0 below
          // releases it and block needs no free of its own.
          float* block =
              reuse ? tw_alloc_array<float>(static_cast<size_t>(in.lane_len) * 8) : nullptr;
          tw_console_capture_begin();
          const int code =
              tw_goertzel_tracks(&in, t.window, &c0, &c1, &sc, &k0, &k1, &k, &kc, &g, block, true);
          EXPECT_EQ(tw_console_capture_end(), want_text);
          // want0 and want1 are filled only after TW_OK, so the codes must agree before the tracks
          // are read.
          ASSERT_EQ(code, want_code);
          EXPECT_EQ(bits_of(k0), bits_of(m0));
          EXPECT_EQ(bits_of(k1), bits_of(m1));
          EXPECT_EQ(bits_of(kc), bits_of(mc));
          if (code == TW_OK) {
            if (reuse) {
              EXPECT_EQ(g.power0, block);
            }
            for (int64_t i = 0; i < in.lane_len * 8; i++) {
              ASSERT_EQ(bits_of(g.power0[i]), bits_of(want0[i])) << i;
              ASSERT_EQ(bits_of(g.power1[i]), bits_of(want1[i])) << i;
            }
          } else {
            EXPECT_EQ(g.power0, nullptr);
          }
          tw_free(g.power0);
          tw_free(g.power1);
          tw_free(want0);
          tw_free(want1);
          tw_vec_buf_free(&out[0]);
          tw_vec_buf_free(&out[1]);
          tw_vec_buf_free(&in);
        }
      }
    }
  }
  tw_simd_force_portable(false);
  unsetenv("TW_THREADS");
}

}  // namespace
