/*
 * Tests the eight-lane FIR filter and the conversion of samples to 16 bits. Set-up is checked
 * against a table of expected taps, delays and gains; the running filter is checked against a
 * plain row-by-row model, then with an impulse and with sine tones. A filter keeps its last input
 * rows in a ring, with pos as the next slot to write, so output depends on earlier runs until the
 * filter is set up again. A run rewrites the buffer in place and moves its offset on by the
 * filter's delay, which is where the aligned output starts.
 */
#include "audio/fir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/fir_tables.h"
#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/s16.h"
#include "common/simd.h"

namespace {

// What one type and rate should load. centre is the coefficient at (taps - 1) / 2, first holds the
// opening three, and response is the gain at each entry of kFreqs. The delay is listed separately
// because it need not be the centre tap: 77 taps have their centre at 38 but a delay of 41.
struct filter_row {
  uint32_t type, rate_ix;
  int rate;
  uint32_t taps, delay;
  float centre, first[3];
  double response[11];
};
const double kFreqs[11] = {0, 300, 600, 1200, 1800, 2200, 2400, 2600, 3000, 3600, 4800};
const filter_row kRows[] = {
    {3,
     1,
     22050,
     77,
     41,
     0.27785942f,
     {0.0140447384f, 0.0239313897f, 0.0317508578f},
     {0.010, 0.376, 1.234, 1.235, 1.230, 0.822, 1.214, 0.999, 1.178, 0.008, 0.010}},
    {3,
     2,
     44100,
     147,
     73,
     0.13845472f,
     {0.00768505875f, 0.00674718944f, 0.00892988127f},
     {0.010, 0.348, 1.276, 1.205, 1.034, 0.849, 0.782, 1.172, 1.049, 0.010, 0.004}},
    {3,
     3,
     48000,
     167,
     82,
     0.128456265f,
     {0.00704032835f, 0.00690075941f, 0.00946470629f},
     {0.008, 0.365, 1.244, 1.244, 1.236, 0.801, 1.212, 1.027, 1.158, 0.000, 0.008}},
    {1,
     1,
     22050,
     91,
     45,
     0.0270713717f,
     {0.00468395697f, -0.000838064589f, -0.00244653691f},
     {0.010, 0.009, 0.008, 0.001, 0.007, 0.368, 0.726, 0.373, 0.008, 0.002, 0.002}},
    {1,
     2,
     44100,
     221,
     110,
     0.023864612f,
     {0.00304303505f, 0.000180349365f, 0.000166981801f},
     {0.006, 0.004, 0.002, 0.000, 0.005, 0.609, 1.391, 0.609, 0.005, 0.000, 0.006}},
    {1,
     3,
     48000,
     207,
     104,
     0.0145796454f,
     {-0.00204613013f, 0.00359481736f, 0.0022611625f},
     {0.009, 0.005, 0.002, 0.007, 0.008, 0.428, 0.870, 0.427, 0.008, 0.007, 0.009}},
};

tw_fir_t g_fir;  // large; kept off the test's stack

TEST(Fir, SetUpLoadsTheTableRowForEachTypeAndRate) {
  for (const filter_row& r : kRows) {
    EXPECT_EQ(tw_rate_index(r.rate), r.rate_ix);
    ASSERT_EQ(tw_fir_vec_init(&g_fir, r.type, r.rate_ix), TW_OK);
    EXPECT_EQ(g_fir.taps, r.taps);
    EXPECT_EQ(g_fir.delay, r.delay);
    EXPECT_EQ(g_fir.pos, 0u);
    // For example, 147 taps have their centre at 73.
    const uint32_t c = (r.taps - 1) / 2;
    EXPECT_EQ(g_fir.coef[c][0], r.centre) << r.type << "/" << r.rate;
    for (int j = 0; j < 3; ++j) EXPECT_EQ(g_fir.coef[j][0], r.first[j]) << r.type << "/" << r.rate;
    for (uint32_t j = 0; j < r.taps; ++j) {
      // Taps that mirror around the centre delay all frequencies equally, so one offset shift can
      // line up the whole signal.
      EXPECT_EQ(g_fir.coef[j][0], g_fir.coef[r.taps - 1 - j][0]) << "not symmetric at " << j;
      // Each coefficient is repeated across the eight lanes, so that a whole row can be multiplied
      // at once.
      for (int l = 1; l < 8; ++l) ASSERT_EQ(g_fir.coef[j][l], g_fir.coef[j][0]);
    }
  }
  // Index 0 means an unsupported rate, and set-up refuses it, as the next test shows.
  EXPECT_EQ(tw_rate_index(32000), 0u);
}

TEST(Fir, SetUpRefusesUnknownTypesAndRates) {
  struct c {
    uint32_t type, rate_ix;
    const char* msg;
  };
  const c cases[] = {{2, 2, "B: tw_fir_vec_init: unknown filter type 2\n"},
                     {3, 0, "B: tw_fir_vec_init: bad sample rate ix 0\n"},
                     {3, 4, "B: tw_fir_vec_init: bad sample rate ix 4\n"},
                     {1, 4, "B: tw_fir_vec_init: bad sample rate ix 4\n"}};
  for (const c& x : cases) {
    tw_console_capture_begin();
    EXPECT_EQ(tw_fir_vec_init(&g_fir, x.type, x.rate_ix), TW_E_BUG);
    EXPECT_EQ(tw_console_capture_end(), x.msg);
    // A refused set-up leaves no taps from an earlier filter behind.
    EXPECT_EQ(g_fir.taps, 0u);
  }
}

// |H(f)| of the single-precision taps.
double magnitude(const tw_fir_t& f, double freq, double rate) {
  double re = 0, im = 0;
  for (uint32_t j = 0; j < f.taps; ++j) {
    // Tap j sees the input j samples late, which turns the phase by this angle. At 2400 Hz and
    // 48000 Hz that is a twentieth of a turn, about 0.314 radian, per tap.
    double w = 2 * M_PI * freq / rate * j;
    re += f.coef[j][0] * std::cos(w);
    im -= f.coef[j][0] * std::sin(w);
  }
  return std::hypot(re, im);
}

TEST(Fir, ResponseMatchesTheWantedCurve) {
  for (const filter_row& r : kRows) {
    ASSERT_EQ(tw_fir_vec_init(&g_fir, r.type, r.rate_ix), TW_OK);
    for (int i = 0; i < 11; ++i) {
      double m = magnitude(g_fir, kFreqs[i], r.rate);
      // Listed gains have three decimals, so for tiny ones a ratio would mostly measure rounding;
      // those get a fixed ceiling instead.
      if (r.response[i] > 0.05)
        EXPECT_NEAR(m / r.response[i], 1.0, 0.02) << r.type << "/" << r.rate << " at " << kFreqs[i];
      else
        EXPECT_LT(m, 0.0105) << r.type << "/" << r.rate << " at " << kFreqs[i];
    }
    // The whole stop band, not just the listed points.
    const double lo = r.type == 1 ? 1800 : 0, hi = r.type == 1 ? 3000 : 3600;
    // Steps through the range up to half the sample rate. Type 1 must be quiet up to 1800 Hz and
    // from 3000 Hz; the other type is held to this only at 0 Hz and from 3600 Hz, since it already
    // lets some of 300 Hz through.
    for (double f = 0; f <= r.rate / 2.0; f += 5)
      if (f <= lo || f >= hi) {
        ASSERT_LT(magnitude(g_fir, f, r.rate), 0.0105) << r.rate << " " << f;
      }
  }
}

// The row-by-row ring filter exactly as described, as the reference for
// the blocked kernels.
void reference_run(std::vector<float>& rows, int64_t nrows, tw_fir_t* f) {
  for (int64_t r = 0; r < nrows; ++r) {
    uint32_t newest = f->pos;
    // The new row replaces the oldest one, and pos then points at the next oldest, wrapping to 0
    // after the last tap.
    std::memcpy(f->ring[f->pos], &rows[r * 8], 32);
    if (++f->pos == f->taps) f->pos = 0;
    for (int l = 0; l < 8; ++l) {
      float acc = 0.0f;
      uint32_t s = newest;
      for (uint32_t j = 0; j < f->taps; ++j) {
        // fma rounds once per step, so the last bits depend on the order of the sum: newest row
        // first, with coefficient 0. The kernels must add in this same order to match bit for bit.
        acc = std::fma(f->ring[s][l], f->coef[j][l], acc);
        // Goes back in time through the ring; with 77 taps and the newest row in slot 1, the slots
        // read are 1, 0, 76, 75 and so on.
        s = s == 0 ? f->taps - 1 : s - 1;
      }
      rows[r * 8 + l] = acc;
    }
  }
}

std::vector<float> noise(int64_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same sequence on each run. Read as
    // signed and divided by 2^31, the values lie between -1 and 1.
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
  }
  return v;
}

TEST(Fir, BothKernelsGiveTheRowByRowResultBitForBit) {
  static tw_fir_t ref;
  const int64_t count = 8 * 700 + 5;  // several passes, a ragged last row
  std::vector<float> s = noise(count, 7);
  for (const filter_row& r : kRows) {
    ASSERT_EQ(tw_fir_vec_init(&ref, r.type, r.rate_ix), TW_OK);
    tw_vec_buf_t vb;
    tw_console_capture_begin();
    ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), count, 1000, 1000, false, ""), TW_OK);
    tw_console_capture_end();
    std::vector<float> want(vb.data, vb.data + vb.rows * 8);
    reference_run(want, vb.rows, &ref);
    for (bool portable : {false, true}) {
      // A shallow copy with its own data: the run moves run.offset and overwrites the copy, while
      // vb stays unfiltered for the second kernel.
      tw_vec_buf_t run = vb;
      tw_block<float> copy(tw_alloc_array<float>(vb.rows * 8));
      std::memcpy(copy.get(), vb.data, vb.rows * 32);
      run.data = copy.get();
      // Needed for each kernel, because the run before it left its own rows and position in the
      // ring.
      ASSERT_EQ(tw_fir_vec_init(&g_fir, r.type, r.rate_ix), TW_OK);
      tw_simd_force_portable(portable);
      tw_console_capture_begin();
      tw_fir_vec_run(&run, &g_fir, false);
      EXPECT_EQ(tw_console_capture_end(), "done.\n");
      tw_simd_force_portable(false);
      EXPECT_EQ(run.offset, 1000 + static_cast<int64_t>(r.delay));
      EXPECT_EQ(std::memcmp(copy.get(), want.data(), want.size() * 4), 0)
          << r.type << "/" << r.rate << (portable ? " portable" : " fast");
      EXPECT_EQ(g_fir.pos, ref.pos);
      // The ring is part of the result, as a following buffer would continue from it. Only the
      // first taps rows are in use.
      EXPECT_EQ(std::memcmp(g_fir.ring, ref.ring, sizeof(float) * 8 * r.taps), 0);
    }
    tw_vec_buf_free(&vb);
  }
}

// Long buffers are filtered in pieces on several threads, in rounds; the
// result, the ring and the progress text are those of one pass on one
// thread, and a second buffer carries on from the ring as before.
TEST(Fir, PiecesOnThreadsGiveTheOneThreadResult) {
  static tw_fir_t one, many;
  // Pieces of 4096 rows, 16 to a round: two rounds and a ragged last piece.
  const int64_t count = 8 * (4096 * 17 + 77) + 3;
  // Lanes of 69710 samples and 1000 margin rows at either end make 71710 rows: 17 full pieces and
  // one of 2078, so 16 pieces go in the first round and 2 in the second.
  const std::vector<float> s = noise(count, 11);
  // These are the carrier filter at 44100 Hz, which has the most taps in the table at 221, and the
  // input filter at 48000 Hz.
  for (const filter_row& r : {kRows[4], kRows[2]}) {
    SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.rate));
    ASSERT_EQ(tw_fir_vec_init(&one, r.type, r.rate_ix), TW_OK);
    ASSERT_EQ(tw_fir_vec_init(&many, r.type, r.rate_ix), TW_OK);
    // The filters are set up outside this loop, so the second call starts from the ring the first
    // one left.
    for (int call = 0; call < 2; ++call) {
      std::string text[2];
      std::vector<float> out[2];
      for (int k = 0; k < 2; ++k) {
        setenv("TW_THREADS", k == 0 ? "1" : "8", 1);
        tw_vec_buf_t vb;
        tw_console_capture_begin();
        // Starting one sample later on the second call gives it different rows from the first.
        ASSERT_EQ(tw_vec_buf_init(&vb, s.data() + call, count - call, 1000, 1000, false, ""),
                  TW_OK);
        tw_console_capture_end();
        tw_console_capture_begin();
        tw_fir_vec_run(&vb, k == 0 ? &one : &many, true);
        text[k] = tw_console_capture_end();
        out[k].assign(vb.data, vb.data + vb.rows * 8);
        tw_vec_buf_free(&vb);
      }
      // Stops the thread setting from reaching later tests.
      unsetenv("TW_THREADS");
      EXPECT_EQ(text[1], text[0]);
      ASSERT_EQ(out[1].size(), out[0].size());
      EXPECT_EQ(std::memcmp(out[1].data(), out[0].data(), out[0].size() * 4), 0) << "call " << call;
      EXPECT_EQ(many.pos, one.pos);
      EXPECT_EQ(std::memcmp(many.ring, one.ring, sizeof(float) * 8 * r.taps), 0);
    }
  }
}

TEST(Fir, ImpulseComesOutAsTheCoefficientsAroundItsSample) {
  // 44100 Hz input bandpass: delay equals the centre tap. The impulse sits
  // near the end of lane 2 so part of the response lies in lane 3, which
  // sees it through its front margin.
  const int64_t lane_len = 2000, count = 8 * lane_len;
  // The impulse is sample 5970 of the recording, 30 before lane 3 starts at 6000.
  const int64_t e = lane_len - 30;
  std::vector<float> s(count, 0.0f);
  s[2 * lane_len + e] = 1.0f;
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), count, 1000, 1000, false, ""), TW_OK);
  ASSERT_EQ(tw_fir_vec_init(&g_fir, TW_FIR_INPUT, 2), TW_OK);
  tw_fir_vec_run(&vb, &g_fir, false);
  float* out = nullptr;
  // Puts the lanes back into one run of samples in recording order, reading from the moved offset.
  ASSERT_EQ(tw_vec_buf_unswizzle(&vb, &out, false, "", ""), TW_OK);
  tw_console_capture_end();
  EXPECT_EQ(vb.offset, 1073);
  const int64_t k = 2 * lane_len + e;
  for (int64_t i = 0; i < count; ++i) {
    // The response is centred on the impulse: sample 5897 gets coefficient 0, 5970 gets the centre
    // at 73, and 6043, already in lane 3, gets the last at 146. With one nonzero input the sums
    // involve no rounding, so equality is exact.
    int64_t j = i - k + 73;
    float want = (j >= 0 && j < 147) ? g_fir.coef[j][0] : 0.0f;
    ASSERT_EQ(out[i], want) << i;
  }
  tw_free(out);
  tw_vec_buf_free(&vb);
}

// Amplitude of a filtered sine, read through the moved offset; the first
// and last 300 samples of each lane are skipped so that the switching on
// and off of the tone at the ends of the recording does not count.
double sine_gain(uint32_t type, int rate, double freq) {
  const int64_t count = 8 * 6000;
  std::vector<float> s(count);
  for (int64_t i = 0; i < count; ++i)
    s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * freq * i / rate));
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  tw_vec_buf_init(&vb, s.data(), count, 1000, 1000, false, "");
  tw_fir_vec_init(&g_fir, type, tw_rate_index(rate));
  tw_fir_vec_run(&vb, &g_fir, false);
  tw_console_capture_end();
  double peak = 0;
  // 300 samples is more than the longest filter's 221 taps, so the remaining output depends on
  // steady tone alone.
  for (int64_t e = 300; e < vb.lane_len - 300; ++e)
    for (int l = 0; l < 8; ++l) peak = std::fmax(peak, std::fabs(vb.data[(vb.offset + e) * 8 + l]));
  tw_vec_buf_free(&vb);
  return peak;
}

TEST(Fir, CarrierFilterPassesTheCarrierAndStopsTheLowTone) {
  // The tone has amplitude 0.5, so the expected peak is half the table's gain: 0.5 * 1.391 is
  // about 0.70.
  EXPECT_NEAR(sine_gain(TW_FIR_CARRIER, 44100, 2400), 0.70, 0.01);
  EXPECT_LT(sine_gain(TW_FIR_CARRIER, 44100, 1200), 0.003);
  EXPECT_NEAR(sine_gain(TW_FIR_CARRIER, 22050, 2400), 0.5 * 0.726, 0.01);
  EXPECT_NEAR(sine_gain(TW_FIR_INPUT, 48000, 1200), 0.5 * 1.244, 0.01);
  EXPECT_LT(sine_gain(TW_FIR_INPUT, 48000, 6000), 0.006);
}

TEST(Fir, ProgressRunsOverAllRows) {
  std::vector<float> s = noise(8 * 300, 3);
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  tw_vec_buf_init(&vb, s.data(), 8 * 300, 0, 0, false, "");
  tw_fir_vec_init(&g_fir, TW_FIR_INPUT, 1);
  tw_console_capture_end();
  tw_console_capture_begin();
  tw_fir_vec_run(&vb, &g_fir, true);
  std::string text = tw_console_capture_end();
  std::string want = "   ";
  // Without margins the buffer has just 300 rows, and a figure appears every third row: row 297
  // prints 99.
  for (int r = 0; r < 300; r += 3) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\b\b\b%2d%%", r / 3);
    want += buf;
  }
  EXPECT_EQ(text, want + "\b\b\bdone.\n");
  tw_vec_buf_free(&vb);
}

TEST(Convert, RoundingAndClamping) {
  struct c {
    float x;
    int16_t want;
    const char* msg;
  };
  float odd;  // 0.500030518f: 16384.5 in single precision, 16384.49997 in double
  const uint32_t odd_bits = 0x3f000200u;
  // Copying the bits gives exactly 0.5 + 2^-15, with no dependence on how a decimal constant is
  // rounded.
  std::memcpy(&odd, &odd_bits, 4);
  // The scale is 32767, so -1.0 gives -32767 and not -32768. 0.5 becomes 16383.5 and rounds to
  // 16384; the odd value's 16384.5 goes to 16385, which rounding halves to even would not give.
  // Exactly 1.0 passes without a warning, and NaN becomes 0 silently.
  const c cases[] = {
      {0.5f, 16384, ""},
      {-0.5f, -16384, ""},
      {1.0f, 32767, ""},
      {-1.0f, -32767, ""},
      {0.0f, 0, ""},
      {odd, 16385, ""},
      {1.5f, 32767, "W: tw_float_to_s16: f > 1.0 (1.500000), clamping.\n"},
      {-2.0f, -32767, "W: tw_float_to_s16: f < -1.0 (-2.000000), clamping.\n"},
      {NAN, 0, ""},
  };
  for (const c& x : cases) {
    tw_console_capture_begin();
    EXPECT_EQ(tw_float_to_s16(x.x), x.want) << x.x;
    EXPECT_EQ(tw_console_capture_end(), x.msg) << x.x;
  }
  struct d {
    double x;
    int16_t want;
    const char* msg;
  };
  // In double the odd value stays just under the half and rounds down to 16384. The last case lies
  // so little beyond -1 that six decimals print it as -1.000000, yet it is still clamped and
  // reported.
  const d dcases[] = {
      {0.5, 16384, ""},
      {static_cast<double>(odd), 16384, ""},  // the product is formed in double here
      {-1.0, -32767, ""},
      {1.25, 32767, "W: tw_double_to_s16: d > 1.0 (1.250000), clamping.\n"},
      {-1.0000001, -32767, "W: tw_double_to_s16: d < -1.0 (-1.000000), clamping.\n"},
  };
  for (const d& x : dcases) {
    tw_console_capture_begin();
    EXPECT_EQ(tw_double_to_s16(x.x), x.want) << x.x;
    EXPECT_EQ(tw_console_capture_end(), x.msg) << x.x;
  }
}

}  // namespace
