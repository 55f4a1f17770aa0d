/*
 * Checks how a recording becomes the clipped ±1 carriers that the loop runs on: first the row
 * kernels alone, then the mix with its shifts, then the whole chain with its inspection files. In
 * the chain a vector buffer goes through tw_pll_freq_double and after that tw_pll_make_carriers,
 * which releases the recording's samples once the last carrier is mixed. Kernel tests switch the
 * global tw_simd_force_portable, so they set it back to false for the tests that follow. Calls
 * that print run between a console capture's begin and end, and the captured text is compared too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/console.h"
#include "common/s16.h"
#include "common/simd.h"
#include "inspect/inspect_fixture.h"
#include "sync/pll_carrier.h"
#include "sync/pll_cycles.h"
#include "sync/pll_kernels.h"
#include "sync/pll_loop.h"

namespace {

// Rows x 8 floats from the program's aligned allocator.
struct rows_block {
  tw_block<float> p;
  int64_t rows;
  explicit rows_block(int64_t r) : p(tw_alloc_array<float>((size_t)r * 8)), rows(r) {}
  float* data() { return p.get(); }
  // Row r, lane l of the flat array, eight floats to a row: at(2, 3) is element 19. Nothing checks
  // the range, so r must stay below rows and l below 8.
  float& at(int64_t r, int l) { return p.get()[r * 8 + l]; }
};

// Comparing patterns instead of floats lets a NaN equal the same NaN and tells -0.0 from 0.0,
// which == would not.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Runs a kernel on both paths and compares every bit.
template <class F>
void expect_paths_agree(int64_t rows, F&& kernel) {
  rows_block fast(rows), portable(rows);
  tw_simd_force_portable(false);
  kernel(fast.data());
  tw_simd_force_portable(true);
  kernel(portable.data());
  // The switch is global, so it goes back before the first ASSERT, which leaves the function on a
  // mismatch and would otherwise keep later tests on the portable path.
  tw_simd_force_portable(false);
  for (int64_t j = 0; j < rows * 8; ++j)
    ASSERT_EQ(bits(fast.data()[j]), bits(portable.data()[j])) << "element " << j;
}

// The ten special values fill row 0 and the first two lanes of row 1. The rest are random in ±1.5,
// with every seventh element scaled down by 1e-3 so that small magnitudes occur among the larger
// ones. A fixed seed gives the same input on each run.
void fill_awkward(rows_block& b, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  const float special[] = {
      0.0f,    -0.0f, 1.0f,    -1.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::quiet_NaN(),
      3.4e38f, 0.48f, 1.0e-20f};
  for (int64_t j = 0; j < b.rows * 8; ++j)
    b.data()[j] = j < 10 ? special[j] : u(rng) * (j % 7 == 0 ? 1e-3f : 1.0f);
}

// A recording as a vector buffer with the decoder's margins.
struct recording {
  tw_vec_buf_t vb{};
  explicit recording(const std::vector<float>& x) {
    tw_console_capture_begin();
    // EXPECT is used because a constructor cannot return early through ASSERT; a failed init is
    // recorded and the test goes on. The capture keeps the buffer's messages out of the test's own
    // output.
    EXPECT_EQ(tw_vec_buf_init(&vb, x.data(), (int64_t)x.size(), 1000, 1000, false, "  "), 0);
    tw_console_capture_end();
  }
  ~recording() { tw_vec_buf_free(&vb); }
};

// Sine of n samples starting at phase 0. With the default amplitude of 0.5, doubling as 2 * x * x
// peaks at 0.5, well inside full scale.
std::vector<float> tone(double freq, int rate, int64_t n, float amp = 0.5f) {
  std::vector<float> x((size_t)n);
  for (int64_t k = 0; k < n; ++k)
    x[(size_t)k] = amp * (float)std::sin(2.0 * M_PI * freq * k / rate);
  return x;
}

}  // namespace

TEST(PllCarrier, PreCarrierShiftTable) {
  const int rates[] = {22050, 44100, 48000, 32000};
  // One row per rate in the order of rates, one column per phase index. The last rate, 32000, has
  // no shifts and answers 0 for each phase; the -9 for 44100 Hz and phase 3 turns up again in the
  // progress text checked further down.
  const int expect[4][4] = {{-7, 8, 6, -5}, {4, 0, -5, -9}, {5, -1, -5, 9}, {0, 0, 0, 0}};
  for (int r = 0; r < 4; ++r)
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(tw_pll_pre_carrier_shift(rates[r], p), expect[r][p]) << rates[r] << " " << p;
}

TEST(PllCarrier, KernelPathsGiveIdenticalBits) {
  // Without the vector path both runs would take the portable code and the comparison would prove
  // nothing.
  if (!tw_simd_fast()) GTEST_SKIP() << "no AVX2+FMA on this machine";
  // An odd count leaves rows over after any batch of two, four or eight, so the kernels' tails are
  // compared as well.
  const int64_t rows = 1031;
  rows_block a(rows), b(rows);
  fill_awkward(a, 1);
  fill_awkward(b, 2);
  expect_paths_agree(rows, [&](float* out) { tw_pll_double_rows(a.data(), out, rows); });
  expect_paths_agree(rows,
                     [&](float* out) { tw_pll_mix_doubled_rows(a.data(), b.data(), out, rows); });
  // The clipped bytes of both paths, over lanes of an odd length and from
  // a row other than the first.
  std::vector<int8_t> clip_fast((size_t)rows * 8, 0), clip_portable((size_t)rows * 8, 0);
  // Input starts at row 5 and 1026 rows are written at offset 5 of each 1031-long lane. The first
  // five bytes of a lane stay 0 in both arrays, so a stray write there on one path shows up.
  tw_pll_clip_rows_to_lanes(a.data() + 5 * 8, clip_fast.data(), rows, 5, rows - 5);
  tw_simd_force_portable(true);
  tw_pll_clip_rows_to_lanes(a.data() + 5 * 8, clip_portable.data(), rows, 5, rows - 5);
  tw_simd_force_portable(false);
  EXPECT_EQ(clip_fast, clip_portable);
}

TEST(PllCarrier, KernelValues) {
  for (bool portable : {false, true}) {
    tw_simd_force_portable(portable);
    rows_block x(1), y(1), out(1);
    const float in[8] = {1.0f, -0.5f, 0.0f, -0.0f, -1e-30f, 0.25f, -1.0f, 2.0f};
    std::memcpy(x.data(), in, 32);
    // Doubling is 2 * x * x: -0.5 gives 2 * 0.25 = 0.5 and 2.0 gives 8.0, so the sign is lost and
    // the result is not limited to 1.
    tw_pll_double_rows(x.data(), out.data(), 1);
    EXPECT_EQ(out.at(0, 0), 2.0f);
    EXPECT_EQ(out.at(0, 1), 0.5f);
    EXPECT_EQ(out.at(0, 7), 8.0f);
    // Clipped into plain order: lane l of row e goes to l * lane_len + e.
    int8_t clipped[16];
    std::memset(clipped, 0, sizeof clipped);
    // Lanes are 2 bytes long and one row goes to offset 1, so lane l lands at l * 2 + 1. The byte
    // before it must keep its 0.
    tw_pll_clip_rows_to_lanes(x.data(), clipped, 2, 1, 1);
    const int8_t want[8] = {1, -1, 1, 1, -1, 1, -1, 1};  // 0.0 and -0.0 give +1
    for (int l = 0; l < 8; ++l) {
      EXPECT_EQ(clipped[l * 2], 0) << l;
      EXPECT_EQ(clipped[l * 2 + 1], want[l]) << l;
    }
    for (int l = 0; l < 8; ++l) y.at(0, l) = 0.3f;
    // The second argument is the row that gets doubled. For lane 1 this is 0.48 * -0.5 + 0.48 * (2
    // * 0.09), about -0.24 + 0.0864 = -0.1536.
    tw_pll_mix_doubled_rows(x.data(), y.data(), out.data(), 1);
    // One rounding of 0.48 * x onto the rounded 0.48 * the doubled 0.3.
    EXPECT_EQ(out.at(0, 1), std::fma(0.48f, -0.5f, 0.48f * ((0.3f * 0.3f) * 2.0f)));
  }
  tw_simd_force_portable(false);
}

TEST(PllCarrier, MixReadsTheShiftedDoubledRowAndZeroesOutsideIt) {
  const int64_t rows = 9000;  // several kernel batches
  rows_block in(rows), out(rows);
  // Values climb by 1e-4 per element, from -2.0 to about 5.2, so reading a neighbouring row or
  // lane gives a different result.
  for (int64_t r = 0; r < rows; ++r)
    for (int l = 0; l < 8; ++l) in.at(r, l) = (float)(r * 8 + l) * 1e-4f - 2.0f;
  // vin borrows the memory of in, which frees it; it must not go through tw_vec_buf_free.
  tw_vec_buf_t vin{1, rows, 0, rows, rows * 8, in.data()};
  for (int8_t s : {int8_t{-9}, int8_t{0}, int8_t{4}, int8_t{9}}) {
    SCOPED_TRACE((int)s);
    // Bytes of 0x7f make a huge finite float, so a row that the mix fails to write cannot pass for
    // zero.
    std::memset(out.data(), 0x7f, (size_t)rows * 32);
    tw_pll_mix(&vin, s, out.data(), false);
    for (int64_t i = 0; i < rows; ++i) {
      for (int l = 0; l < 8; ++l) {
        // Both bounds are strict, so row 0 is never used as the shifted row. With s = 0 the first
        // output row is zero; with s = -9 rows 0 to 9 are zero and row 10 reads row 1; with s = 9
        // rows 8991 to 8999 are zero. The bitwise comparison also demands +0.0 there.
        float want =
            (0 < i + s && i + s < rows)
                ? std::fma(0.48f, in.at(i, l), 0.48f * ((in.at(i + s, l) * in.at(i + s, l)) * 2.0f))
                : 0.0f;
        ASSERT_EQ(bits(out.at(i, l)), bits(want)) << "row " << i << " lane " << l;
      }
    }
  }
}

// Both tones come out as one clipped 2400 Hz carrier: the 1200 Hz tone
// through the doubling, the 2400 Hz tone directly.
TEST(PllCarrier, BothTonesBecomeAClipped2400HzCarrierInEveryPhase) {
  const int rate = 44100;
  const int64_t n = 22050;
  // 1201.9 Hz is half of 2403.8 Hz, and squaring a sine doubles its frequency, so both inputs
  // should end up as the same carrier frequency.
  for (double f : {1201.9, 2403.8}) {
    SCOPED_TRACE(f);
    recording rec(tone(f, rate, n));
    int8_t* carriers[4] = {nullptr, nullptr, nullptr, nullptr};
    const uint8_t all[4] = {1, 1, 1, 1};
    tw_console_capture_begin();
    ASSERT_EQ(tw_pll_freq_double(&rec.vb, nullptr, false), 0);
    ASSERT_EQ(tw_pll_make_carriers(&rec.vb, all, rate, carriers, false, nullptr), 0);
    std::string out = tw_console_capture_end();
    EXPECT_EQ(rec.vb.data, nullptr);  // released once the last carrier was mixed
    EXPECT_EQ(out.rfind("    Frequency doubling: done.\n", 0), 0u);
    EXPECT_NE(out.find("    Phase 270 (d):\n"
                       "      Mixing pre-carrier (shift -9 samples): done.\n"
                       "      Extracting carrier: done.\n"
                       "      Clipping: done.\n"
                       "      Unswizzling: done.\n"),
              std::string::npos);
    for (int p = 0; p < 4; ++p) {
      ASSERT_NE(carriers[p], nullptr);
      int changes = 0;
      // The first and last 2000 samples are left out to keep clear of the edges of the filtered
      // signal. The remaining stretch should hold about 2 * 2403.8 * 18049 / 44100 = 1968 sign
      // changes.
      for (int64_t k = 2000; k < n - 2000; ++k) {
        ASSERT_TRUE(carriers[p][k] == 1 || carriers[p][k] == -1);
        changes += carriers[p][k] != carriers[p][k - 1];
      }
      // Two sign changes per 2403.8 Hz cycle.
      EXPECT_NEAR(changes, 2.0 * 2403.8 * (n - 4001) / rate, 3.0) << "phase " << p;
      // A loop run over it places one atom per 2403.8 Hz period.
      tw_pll_t pll;
      tw_pll_init_for_speed(&pll, rate, 1.0f);
      tw_atom_t* atoms = nullptr;
      int32_t count = 0;
      float ml = 0.0f;
      // The span's length comes before its start in this call: n - 4000 samples from sample 2000.
      ASSERT_EQ(pll_span_get_cycs(&carriers[p], n, n - 4000, 2000, false, rate, &pll, p, &atoms,
                                  &count, nullptr, &ml, false),
                0);
      EXPECT_NEAR(count, (n - 4000) / (rate / 2403.8), 2.0);
      // The first 50 atoms are left to the loop for pulling in. After that a period of 44100 /
      // 2403.8 = 18.35 samples can only round to steps of 18 or 19.
      for (int32_t j = 50; j < count; ++j) {
        int64_t d = atoms[j].smpnum - atoms[j - 1].smpnum;
        ASSERT_TRUE(d == 18 || d == 19) << "phase " << p << " atom " << j << ": " << d;
      }
      EXPECT_GT(ml, 0.3f);
      // The atom array and each carrier belong to the caller after success.
      tw_free(atoms);
      tw_free(carriers[p]);
    }
  }
}

TEST(PllCarrier, IllegalRateLeavesNoCarrier) {
  recording rec(tone(2403.8, 44100, 4000));
  // Slot 0 starts out non-null although its phase is not wanted, so the final loop can tell that a
  // failure nulls all four slots and not just the requested one.
  int8_t* carriers[4] = {static_cast<int8_t*>(tw_alloc(64)), nullptr, nullptr, nullptr};
  const uint8_t want[4] = {0, 1, 0, 0};
  tw_console_capture_begin();
  ASSERT_EQ(tw_pll_freq_double(&rec.vb, nullptr, false), 0);
  int code = tw_pll_make_carriers(&rec.vb, want, 32000, carriers, false, nullptr);
  std::string out = tw_console_capture_end();
  EXPECT_EQ(code, 5);
  // Comparing from the first warning on skips the progress text printed before it.
  EXPECT_EQ(out.substr(out.find("W:")),
            "W: tw_test_rate_legal: bad sample rate (32000)\n"
            "B: tw_fir_vec_init: bad sample rate ix 0\n");
  for (int8_t* c : carriers) EXPECT_EQ(c, nullptr);
}

class PllCarrierInspect : public InspectDir {};

TEST_F(PllCarrierInspect, OnlyTheWantedPhaseIsMadeAndWritten) {
  std::vector<float> x = tone(1201.9, 44100, 5000);
  // The tone itself doubles to at most 0.5, so this sample is the one that has to be clamped.
  x[100] = 1.0f;  // doubles to 2.0, shown as 1.6: clamped
  recording rec(x);
  int8_t* carriers[4] = {nullptr, nullptr, nullptr, nullptr};
  const uint8_t want[4] = {0, 0, 1, 0};
  tw_console_capture_begin();
  ASSERT_EQ(tw_pll_freq_double(&rec.vb, &blk_, false), 0);
  ASSERT_EQ(tw_pll_make_carriers(&rec.vb, want, 44100, carriers, false, &blk_), 0);
  std::string out = tw_console_capture_end();
  EXPECT_NE(out.find("W: tw_float_to_s16: f > 1.0 (1.600000), clamping.\n"), std::string::npos);
  EXPECT_EQ(carriers[0], nullptr);
  EXPECT_NE(carriers[2], nullptr);
  EXPECT_EQ(carriers[3], nullptr);
  // The files are closed before they are looked up and read back.
  tw_inspect_close_all(&blk_);
  // Walks the inspection slots as integers, which needs the doubled, mixed and filtered
  // enumerators to be consecutive and the phase to be the offset from the _0 entries.
  for (int s = TW_INSPECT_PLL_CARRIER_DOUBLED; s <= TW_INSPECT_PLL_CARRIER_FILTERED_0 + 3; ++s) {
    const bool wanted = s == TW_INSPECT_PLL_CARRIER_DOUBLED ||
                        s == TW_INSPECT_PLL_CARRIER_MIXED_0 + 2 ||
                        s == TW_INSPECT_PLL_CARRIER_FILTERED_0 + 2;
    EXPECT_EQ(std::filesystem::exists(path_of(s)), wanted) << path_of(s);
    if (wanted) {
      EXPECT_EQ(tw_read_wav(path_of(s)).v.size(), 5000u) << s;
    }
  }
  EXPECT_EQ(tw_read_wav(path_of(TW_INSPECT_PLL_CARRIER_DOUBLED)).v[100], tw_q8(32767));
  tw_free(carriers[2]);
}

TEST_F(PllCarrierInspect, UnwritableDoubledFileIsReported) {
  // The temporary stream closes at the end of the statement, so the file is already there when the
  // doubling wants to create it.
  std::ofstream(path_of(TW_INSPECT_PLL_CARRIER_DOUBLED)) << "x";
  recording rec(tone(1201.9, 44100, 3000));
  tw_console_capture_begin();
  int code = tw_pll_freq_double(&rec.vb, &blk_, false);
  std::string out = tw_console_capture_end();
  EXPECT_EQ(code, 11);
  EXPECT_NE(out.find("E: Refusing to overwrite file: "), std::string::npos);
  EXPECT_NE(out.find("W: Error writing PLL freq-doubled inspection file.\n"), std::string::npos);
  EXPECT_NE(rec.vb.data, nullptr);  // the recording stays for the carriers
}
