/*
 * Checks how the speed of a span is found by scanning tone frequencies in 1 Hz steps, and how a
 * row of spans gets its speeds, warnings, progress text and inspection track. Tests of whole
 * layouts go through populate, which runs tw_spans_populate_tape_speeds and keeps the speeds,
 * extremes and console text. Tones come from add_sine, so the expected speed is the nearest whole
 * frequency divided by the nominal one. Single spans are also measured directly, to pin down the
 * measured window, silent and empty input, and agreement between the portable and fast scans.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/kernel_tuning.h"
#include "analysis/tape_speed.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/simd.h"
#include "inspect/inspect_fixture.h"
#include "records/spans.h"

namespace {

// Adds to what is there, so tones can be mixed, and to is exclusive. Phase counts from sample 0
// rather than from the start of the stretch.
void add_sine(std::vector<float>& x, int64_t from, int64_t to, double freq, int rate,
              double amp = 0.5) {
  for (int64_t k = from; k < to; k++)
    x[k] += static_cast<float>(amp * sin(2 * M_PI * freq * k / rate));
}

struct speed_run {
  int code;
  std::string text;
  std::vector<float> speeds;
  float lowest, highest;
};

// spans given as (type, len), laid end to end from sample 0.
speed_run populate(const std::vector<std::pair<uint8_t, int64_t>>& layout,
                   const std::vector<float>& x, bool progress, bool verbose,
                   tw_inspect_block_t* insp = nullptr) {
  std::vector<tw_span_t> spans;
  int64_t at = 0;
  // Each start is the sum of the lengths before it: lengths 8000 and 12000 give starts 0 and 8000.
  // A negative length would move the next start back.
  for (auto [type, len] : layout) {
    spans.push_back(tw_span_new(at, len, type));
    at += len;
  }
  speed_run r;
  tw_console_capture_begin();
  r.code = tw_spans_populate_tape_speeds(spans.data(), static_cast<int>(spans.size()), 44100,
                                         x.data(), &r.lowest, &r.highest, progress, verbose, insp);
  r.text = tw_console_capture_end();
  for (auto& s : spans) r.speeds.push_back(s.speed);
  return r;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

const uint8_t S = TW_SPAN_SILENT, L = TW_SPAN_LEADER, D = TW_SPAN_DATA;

}  // namespace

TEST(TapeSpeed, LeaderAtTwoPercentFast) {
  const int rate = 44100;
  std::vector<float> x(30000, 0.0f);
  add_sine(x, 0, 30000, 2403.8 * 1.02, rate);
  float speed = -1;
  ASSERT_EQ(tw_span_measure_speed_vector(rate, x.data(), 30000, 1803.0f, 3005.0f, 2403.8f, &speed),
            0);
  // The tone is at 2451.9 Hz and the scan tries whole frequencies, so 2452 wins. The result is
  // that quotient itself, hence the exact comparison.
  EXPECT_EQ(speed, 2452.0f / 2403.8f);

  speed_run r = populate({{L, 30000}}, x, false, false);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.speeds[0], 2452.0f / 2403.8f);
  EXPECT_EQ(r.text, "    Tape speed: min 1.020 (span #0/1), max 1.020 (span #0/1); done.\n");
}

TEST(TapeSpeed, DataSpanTakesTheEstimateNearerNominal) {
  const int rate = 44100;
  std::vector<float> x(8000 + 12000, 0.0f);
  // The low tone suggests about 0.990 and the high one about 1.004. The second is closer to 1, so
  // it is taken and the progress text names 2400.
  add_sine(x, 8000, 20000, 1201.9 * 0.99, rate, 0.4);
  add_sine(x, 8000, 20000, 2403.8 * 1.004, rate, 0.4);
  speed_run r = populate({{S, 8000}, {D, 12000}}, x, true, false);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.speeds[0], 1.0f);
  EXPECT_NEAR(r.speeds[1], 1.004, 0.0005);
  // The progress field is 16 characters wide, and each update first backs over all of it. Both the
  // padded 0% and a line like "50% 1.004 (2400)" fill it exactly, so nothing of the older text
  // remains.
  const std::string bs(16, '\b');
  char line[64];
  std::snprintf(line, sizeof line, "50%% %.3f (2400)", r.speeds[1]);
  EXPECT_EQ(r.text, "    Tape speed: " + std::string(16, ' ') + bs + " 0%             " + bs +
                        line + bs + "min 1.004 (span #1/2), max 1.004 (span #1/2); done.\n");
}

TEST(TapeSpeed, OutOfRangeSpeedsInheritTheLastAcceptedOne) {
  const int rate = 44100;
  std::vector<float> x(24000, 0.0f);
  // Both rejected tones, near 2885 and 1923 Hz, lie inside the scanned band. They are measured
  // properly and turned down afterwards for the speed they imply.
  add_sine(x, 0, 6000, 2403.8 * 1.2, rate);       // rejected: first gets 1.0
  add_sine(x, 6000, 12000, 2403.8 * 1.02, rate);  // accepted
  add_sine(x, 18000, 24000, 2403.8 * 0.8, rate);  // rejected: inherits 1.02
  speed_run r = populate({{L, 6000}, {L, 6000}, {S, 6000}, {L, 6000}}, x, false, true);
  ASSERT_EQ(r.code, 0);
  const float fast = 2452.0f / 2403.8f;
  EXPECT_EQ(r.speeds, (std::vector<float>{1.0f, fast, 1.0f, fast}));
  // A substituted speed counts towards the extremes, so span 0 sets the minimum with its 1.0.
  EXPECT_EQ(r.lowest, 1.0f);
  EXPECT_EQ(r.highest, fast);
  // The warning breaks into the progress line, so it starts with a newline and the heading is
  // printed again after it.
  EXPECT_NE(r.text.find("\n    [0] W: bad tape speed "), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(" on span 0; using 1.000\n    Tape speed: "), std::string::npos);
  EXPECT_NE(r.text.find("\n    [18000] W: bad tape speed 0.800 on span 3; using 1.020\n"),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("min 1.000 (span #0/4), max 1.020 (span #1/4); done.\n"),
            std::string::npos);
  // Without -v the same speeds, no warnings.
  speed_run q = populate({{L, 6000}, {L, 6000}, {S, 6000}, {L, 6000}}, x, false, false);
  EXPECT_EQ(q.speeds, r.speeds);
  EXPECT_EQ(q.text, "    Tape speed: min 1.000 (span #0/4), max 1.020 (span #1/4); done.\n");
}

TEST(TapeSpeed, OnlySilenceReportsTheInitialExtremes) {
  std::vector<float> x(200, 0.0f);
  speed_run r = populate({{S, 100}, {S, 100}}, x, false, false);
  ASSERT_EQ(r.code, 0);
  // Silent spans get speed 1 but do not touch the extremes, which therefore still show their
  // starting values.
  EXPECT_EQ(r.text, "    Tape speed: min 10000.000 (span #0/2), max 0.000 (span #0/2); done.\n");
  EXPECT_EQ(r.speeds, (std::vector<float>{1.0f, 1.0f}));
}

TEST(TapeSpeed, LongSpanIsMeasuredOnItsCentre) {
  const int rate = 44100;
  std::vector<float> x(25000, std::numeric_limits<float>::quiet_NaN());
  // The middle 10000 samples, 7500 to 17499, must be cleared first, because adding a tone to NaN
  // leaves NaN.
  for (int64_t k = 7500; k < 17500; k++) x[k] = 0.0f;
  add_sine(x, 7500, 17500, 2403.8 * 1.02, rate);
  float speed = -1;
  ASSERT_EQ(tw_span_measure_speed_vector(rate, x.data(), 25000, 1803.0f, 3005.0f, 2403.8f, &speed),
            0);
  EXPECT_EQ(speed, 2452.0f / 2403.8f);
  // A window one sample off would read a NaN, which never wins: speed 0.
  ASSERT_EQ(
      tw_span_measure_speed_vector(rate, x.data() + 1, 25000, 1803.0f, 3005.0f, 2403.8f, &speed),
      0);
  // Moved by one, the window covers x[7501] to x[17500], and that last sample is NaN. It spoils
  // the sum at each frequency.
  EXPECT_EQ(speed, 0.0f);
}

TEST(TapeSpeed, Failures) {
  std::vector<float> x(20000, 0.0f);
  float speed;
  tw_console_capture_begin();
  EXPECT_EQ(tw_span_measure_speed_vector(44100, x.data(), -5, 1803.0f, 3005.0f, 2403.8f, &speed),
            TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(), "\nB: tw_span_measure_speed_vector: len is negative (-5)\n");

  // The layout is checked span by span: the silent span 0 passes and the message names span 1.
  std::vector<tw_span_t> spans = {tw_span_new(0, 100, S), tw_span_new(100, -3, L)};
  float lo, hi;
  tw_console_capture_begin();
  EXPECT_EQ(tw_spans_populate_tape_speeds(spans.data(), 2, 44100, x.data(), &lo, &hi, false, false,
                                          nullptr),
            TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(),
            "    Tape speed: \nB: tw_spans_populate_tape_speeds: span 1 len is negative (-3)\n");

  // The scan allocates nothing (its spans are measured on several
  // threads): an injected failure stays pending.
  const long long before = tw_alloc_calls();
  // The samples are all zero, so no speed can be found, yet the stage still succeeds.
  speed_run r = populate({{D, 20000}}, x, false, false);
  EXPECT_EQ(r.code, TW_OK);
  EXPECT_EQ(tw_alloc_calls(), before);
}

TEST(TapeSpeed, ZeroSpanHasNoSpeed) {
  std::vector<float> x(500, 0.0f);
  float speed = -1;
  ASSERT_EQ(tw_span_measure_speed_vector(44100, x.data(), 500, 901.0f, 1502.0f, 1201.9f, &speed),
            0);
  // No power rises above zero, so no frequency is chosen; starting from -1 shows that the 0 was
  // written. An empty span gives the same answer, unlike a negative length, which is an error.
  EXPECT_EQ(speed, 0.0f);
  ASSERT_EQ(tw_span_measure_speed_vector(44100, x.data(), 0, 901.0f, 1502.0f, 1201.9f, &speed), 0);
  EXPECT_EQ(speed, 0.0f);
}

TEST(TapeSpeed, FastScanIsBitIdenticalToPortable) {
  tw_simd_force_portable(false);
  if (!tw_simd_fast()) GTEST_SKIP() << "no AVX2+FMA on this machine";
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> x(3001);
  for (auto& v : x) v = noise(rng);
  add_sine(x, 0, 3001, 2430.0, 44100, 0.3);
  // 151 blocks of eight frequencies run from 1803 to 3010 Hz, just enough to take in 3005; 150
  // would stop at 3002.
  const int nblocks = 151;  // the whole 2400 Hz band
  std::vector<float> ref(nblocks * 8), got(nblocks * 8);
  // The reference powers and speed are taken with the portable path forced, which is lifted before
  // the passes are compared.
  tw_simd_force_portable(true);
  ASSERT_EQ(tw_speed_block_powers(44100, x.data(), 3001, 1803, nblocks, ref.data()), 0);
  float ref_speed;
  ASSERT_EQ(
      tw_span_measure_speed_vector(44100, x.data(), 3001, 1803.0f, 3005.0f, 2403.8f, &ref_speed),
      0);
  tw_simd_force_portable(false);
  // 151 is prime, so each setting above 1 leaves a short last pass.
  for (int blocks = 1; blocks <= 8; blocks++) {
    tw_speed_set_blocks_per_pass(blocks);
    ASSERT_EQ(tw_speed_block_powers(44100, x.data(), 3001, 1803, nblocks, got.data()), 0);
    for (int i = 0; i < nblocks * 8; i++) {
      ASSERT_EQ(bits(got[i]), bits(ref[i])) << "blocks " << blocks << " freq " << 1803 + i;
    }
    float speed;
    ASSERT_EQ(
        tw_span_measure_speed_vector(44100, x.data(), 3001, 1803.0f, 3005.0f, 2403.8f, &speed), 0);
    EXPECT_EQ(bits(speed), bits(ref_speed));
  }
  tw_speed_set_blocks_per_pass(0);
}

class TapeSpeedInspect : public InspectDir {};

TEST_F(TapeSpeedInspect, OneSamplePerSampleShowingTheSpeed) {
  const int rate = 44100;
  std::vector<float> x(15000, 0.0f);
  add_sine(x, 5000, 15000, 2403.8 * 1.02, rate);
  speed_run r = populate({{S, 5000}, {L, 10000}}, x, false, false, &blk_);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text.rfind("  inspect -> ", 0), 0u);
  tw_wav_t w = close_and_read(TW_INSPECT_SPAN_TAPESPEEDS);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.v.size(), 15000u);
  // A speed is drawn as its distance from 1, with 0.5 above or below reaching full scale. Here
  // 0.02005 * 2 * 32767 rounds to 1314 before tw_q8, and the silent span at speed 1 gives 0.
  int16_t fast = tw_q8(static_cast<int>(std::lround((2452.0f / 2403.8f - 1.0f) * 2.0f * 32767)));
  EXPECT_EQ(w.v[0], 0);
  EXPECT_EQ(w.v[4999], 0);
  EXPECT_EQ(w.v[5000], fast);
  EXPECT_EQ(w.v[14999], fast);
}

TEST_F(TapeSpeedInspect, OpeningFailureEndsTheStage) {
  std::filesystem::remove_all(dir_);  // the directory is gone
  std::vector<float> x(100, 0.0f);
  speed_run r = populate({{S, 100}}, x, false, false, &blk_);
  EXPECT_EQ(r.code, TW_E_MISSING);
  // The stage stops before printing its heading.
  EXPECT_EQ(r.text.find("    Tape speed: "), std::string::npos);
  // dir_ belongs to the fixture, so it is put back before the test ends.
  std::filesystem::create_directory(dir_);
}
