/*
 * Tests the loop itself: its filter coefficients, where it places atoms for each phase index, how
 * it averages lock, and how pll_span_get_cycs handles span ends, refused input, failed allocations
 * and inspection. Much of the checking steps a second loop by hand with tw_pll_step and compares
 * exactly, so the order of additions and the roundings to float matter. A loop keeps its state
 * from one call to the next, and a reference must therefore be copied before the run under test.
 * Failing allocations are armed through a global counter that each test sets back to 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/console.h"
#include "common/simd.h"
#include "inspect/inspect_fixture.h"
#include "pll_fixtures.h"
#include "sync/pll_cycles.h"
#include "sync/pll_four.h"
#include "sync/pll_loop.h"

namespace {

// The starting values are ones a successful call does not leave behind, so an output that was
// never written stands out.
struct cycs_result {
  int code = -1;
  std::vector<tw_atom_t> atoms;
  bool array_null = true;
  int32_t count = -1;
  float mean_lock = -1.0f;
  std::string out;
};

// Takes start before len, whereas the call below wants len before start. The atoms are copied into
// the result and the array is freed here, so the caller owns nothing.
cycs_result run_cycs(const std::vector<int8_t>& carrier, int64_t nsamples, int64_t start,
                     int64_t len, bool reversed, int rate, tw_pll_t* pll, int phase_ix,
                     bool progress = false, tw_inspect_block_t* insp = nullptr) {
  cycs_result r;
  int8_t* c = const_cast<int8_t*>(carrier.data());
  tw_atom_t* atoms = reinterpret_cast<tw_atom_t*>(1);  // must be overwritten
  tw_console_capture_begin();
  r.code = pll_span_get_cycs(&c, nsamples, len, start, reversed, rate, pll, phase_ix, &atoms,
                             &r.count, insp, &r.mean_lock, progress);
  r.out = tw_console_capture_end();
  r.array_null = atoms == nullptr;
  if (atoms != nullptr && r.count > 0) r.atoms.assign(atoms, atoms + r.count);
  // If the call left the marker pointer alone, it does not point to allocated memory and must not
  // be freed.
  if (atoms != reinterpret_cast<tw_atom_t*>(1)) tw_free(atoms);
  return r;
}

std::vector<int64_t> positions(const std::vector<tw_atom_t>& a) {
  std::vector<int64_t> p;
  for (const auto& x : a) p.push_back(x.smpnum);
  return p;
}

}  // namespace

TEST(PllInit, BiquadsAreButterworthLowPassesWithSinglePrecisionTwoPi) {
  // The same filter through the bilinear transform: K = tan(w / 2).
  for (int rate : {22050, 44100, 48000}) {
    for (double f : {900.0, 50.0}) {
      tw_pll_t pll;
      tw_pll_init(&pll, rate, 900.0, 50.0, 0.2, 2403.8, 0.11);
      // The two cutoffs passed to the init go to different filters: 900 Hz to the loop filter and
      // 50 Hz to the lock filter.
      const tw_pll_biquad_t& bq = f == 900.0 ? pll.loop : pll.lock_filter;
      // The constant is 2*pi rounded to float and then widened. For 900 Hz at 44100 Hz, w is about
      // 0.1282 and K about 0.0642.
      double w = f * 6.2831854820251465 / rate;
      double K = std::tan(w / 2.0), q = 1.0 / std::sqrt(2.0);
      double norm = 1.0 / (1.0 + K / q + K * K);
      // Coefficients are in the form with denominator 1 + a1/z + a2/z^2, so a1 is negative at
      // these low cutoffs. With b1 = 2 * b0 and b2 = b0 the gain for a constant input is exactly
      // 1.
      double b0 = K * K * norm, a1 = 2.0 * (K * K - 1.0) * norm;
      double a2 = (1.0 - K / q + K * K) * norm;
      SCOPED_TRACE(testing::Message() << rate << " Hz, cutoff " << f);
      EXPECT_NEAR(bq.b0, b0, 1e-9 * b0);  // a double 2*pi moves it by 3e-7
      EXPECT_NEAR(bq.b1, 2.0 * b0, 2e-9 * b0);
      EXPECT_EQ(bq.b2, bq.b0);
      EXPECT_NEAR(bq.a1, a1, 1e-12);
      EXPECT_NEAR(bq.a2, a2, 1e-12);
    }
  }
  tw_pll_t pll;
  tw_pll_init(&pll, 44100, 900.0, 50.0, 0.2, 2403.8, 0.11);
  EXPECT_EQ(pll.rate, 44100.0f);
  EXPECT_EQ(pll.fc, 2403.8);
  EXPECT_EQ(pll.kd, 0.2);
  EXPECT_EQ(pll.n, 0);
  EXPECT_EQ(pll.time_offset, 0.0);
  EXPECT_EQ(pll.lock, 0.0);
  // The product is formed in float and then widened; multiplying in double would give a slightly
  // different centre and fail the equality.
  EXPECT_EQ(tw_pll_centre_freq(1.05f), (double)(1.05f * 2403.8f));
}

// With no carrier the oscillator runs free: at 1024 Hz and a centre of
// 128 Hz its fraction is exactly n / 8, so the boundaries of every phase
// index fall on known samples.
TEST(PllSpanCycs, BoundaryRulesPerPhaseIndex) {
  struct tcase {
    int phase;
    bool reversed;
    int prime;  // steps taken before the span
    std::vector<int64_t> expect;
  };
  // Sample 100 + i of a forward run sees the fraction (prime + i) / 8. Phase 0 without priming
  // reaches 0.5 at i = 4 and 12, giving 104 and 112; the next would be 120, outside the 20
  // samples. A reversed run starts at 119, so phase 3 reaches 0.25 at i = 2, which is sample 117,
  // and the atoms are still returned in ascending order.
  const tcase cases[] = {
      {0, false, 0, {104, 112}},       // 0.5 crossed upwards
      {1, false, 0, {106, 114}},       // 0.75
      {3, false, 0, {102, 110, 118}},  // 0.25
      {2, false, 0, {108, 116}},       // the fraction wraps
      {2, false, 7, {101, 109, 117}},  // 0.875 -> 0 at the second sample
      {0, false, 4, {108, 116}},       // crossing at the first sample does not count
      {3, false, 2, {108, 116}},      {3, true, 0, {101, 109, 117}},  // found as 117, 109, 101
      {0, true, 4, {103, 111}},
  };
  std::vector<int8_t> zeros(200, 0.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "phase " << c.phase << (c.reversed ? " reversed" : "") << " prime " << c.prime);
    tw_pll_t pll;
    tw_pll_init(&pll, 1024, 900.0, 50.0, 0.2, 128.0, 0.11);
    // A carrier of zero gives the loop no error to follow, so priming moves the fraction by
    // exactly 1/8 per step.
    for (int j = 0; j < c.prime; ++j) tw_pll_step(&pll, 0.0);
    pll.lock = 0.5;  // keep the reversed runs quiet
    cycs_result r = run_cycs(zeros, 200, 100, 20, c.reversed, 1024, &pll, c.phase);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(positions(r.atoms), c.expect);
    EXPECT_EQ(r.out, "");
    // The step counter goes on from the priming steps: one step per sample of the span, in either
    // direction.
    EXPECT_EQ(pll.n, c.prime + 20);
  }
}

// On a real carrier every atom but the last holds the mean lock of the
// samples up to the next atom, in the order they were run.
TEST(PllSpanCycs, AtomLocksAreCycleMeansAndTheLastKeepsOne) {
  const int rate = 44100;
  const int64_t n = 6000;
  std::vector<int8_t> sq = tw_test_square(n, 2403.8, rate, 0.3);
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "forward");
    tw_pll_t pll, ref;
    tw_pll_init_for_speed(&pll, rate, 1.0f);
    for (int j = 0; j < 400; ++j) tw_pll_step(&pll, 0.0);  // any state will do
    pll.lock = 0.5;
    // The copy is made after the lock has been set, so both loops start from the same state and
    // the reference can be compared exactly.
    ref = pll;
    const int64_t start = 500, len = 5000;
    std::vector<double> lock(len);  // by sample offset
    double total = 0.0;
    for (int64_t i = 0; i < len; ++i) {
      // A reversed run takes offset len - 1 first and offset 0 last; the locks are still stored by
      // position, whichever way they were made.
      int64_t o = reversed ? len - 1 - i : i;
      tw_pll_step(&ref, sq[start + o]);
      lock[o] = ref.lock;
      total += ref.lock;
    }
    cycs_result r = run_cycs(sq, n, start, len, reversed, rate, &pll, 1);
    ASSERT_EQ(r.code, 0);
    ASSERT_GT(r.atoms.size(), 200u);
    EXPECT_EQ(r.mean_lock, (float)(total / (double)(float)len));
    EXPECT_EQ(pll.lock, ref.lock);
    for (size_t j = 1; j < r.atoms.size(); ++j) ASSERT_LT(r.atoms[j - 1].smpnum, r.atoms[j].smpnum);
    // Forward the last atom found is the last in time; reversed, the first.
    const size_t last = reversed ? 0 : r.atoms.size() - 1;
    EXPECT_EQ(r.atoms[last].lock, 1.0f);
    for (size_t j = 0; j < r.atoms.size(); ++j) {
      if (j == last) continue;
      double sum = 0.0;
      int64_t a, b;  // the cycle's samples, in run order
      // Forward, a cycle runs from its atom up to the sample before the next atom. Reversed, it
      // runs from its atom down to the sample after the earlier one. The sums follow the run order
      // because adding doubles in another order can round differently and break the exact
      // comparison.
      if (!reversed) {
        a = r.atoms[j].smpnum;
        b = r.atoms[j + 1].smpnum - 1;
        for (int64_t k = a; k <= b; ++k) sum += lock[k - start];
      } else {
        a = r.atoms[j].smpnum;
        b = r.atoms[j - 1].smpnum + 1;
        for (int64_t k = a; k >= b; --k) sum += lock[k - start];
      }
      // Both ends belong to the cycle, hence the + 1: atoms at 600 and 618 average 18 samples, 600
      // to 617.
      ASSERT_EQ(r.atoms[j].lock, (float)(sum / (double)(std::llabs(a - b) + 1))) << j;
      EXPECT_EQ(r.atoms[j].value, 0);
      EXPECT_EQ(r.atoms[j].smpnum_dbl, 0.0);
    }
    // Locked onto 2403.8 Hz (after 50 atoms in run order): one atom per
    // 18.35 samples.
    const size_t from = reversed ? 1 : 50, to = r.atoms.size() - (reversed ? 50 : 0);
    for (size_t j = from; j < to; ++j) {
      int64_t d = r.atoms[j].smpnum - r.atoms[j - 1].smpnum;
      ASSERT_TRUE(d == 18 || d == 19) << j << ": " << d;
    }
    // Takes the last atom that has a real mean, since the last one found carries the fixed 1.0.
    EXPECT_GT(r.atoms[reversed ? 1 : r.atoms.size() - 2].lock, 0.3f);
  }
}

TEST(PllSpanCycs, SamplesBeyondTheRecordingAreFedZero) {
  const int rate = 44100;
  std::vector<int8_t> sq = tw_test_square(3000, 2403.8, rate);
  std::vector<int8_t> longer = sq;
  // The span covers samples 2400 to 3599. Padding with 600 zeros gives the second run real values
  // where the first has to supply zeros itself.
  longer.resize(3600, 0);
  tw_pll_t a, b;
  tw_pll_init_for_speed(&a, rate, 1.0f);
  // Both runs start from the same state, so any difference comes from the samples past the end.
  b = a;
  // The first run may only read 3000 values (the sanitizers watch).
  std::vector<int8_t> exact(sq);
  cycs_result ra = run_cycs(exact, 3000, 2400, 1200, false, rate, &a, 0);
  cycs_result rb = run_cycs(longer, 3600, 2400, 1200, false, rate, &b, 0);
  ASSERT_EQ(ra.code, 0);
  EXPECT_EQ(positions(ra.atoms), positions(rb.atoms));
  EXPECT_EQ(ra.mean_lock, rb.mean_lock);
  EXPECT_GT(ra.atoms.back().smpnum, 3000);  // the oscillator runs on past the end
}

TEST(PllSpanCycs, EmptySpanCollectsNothingAndMeanLockIsNaN) {
  std::vector<int8_t> sq(10, 1);
  tw_pll_t pll;
  tw_pll_init_for_speed(&pll, 44100, 1.0f);
  cycs_result r = run_cycs(sq, 10, 5, 0, false, 44100, &pll, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.count, 0);
  // The mean is the lock sum divided by the length, here 0 / 0. It is not an error, so a caller
  // has to expect NaN from an empty span.
  EXPECT_TRUE(std::isnan(r.mean_lock));
  EXPECT_EQ(pll.n, 0);
}

// A lock of 0.05 warns and exactly 0.1 does not. The run is not abandoned: it returns 0 and still
// finds atoms.
TEST(PllSpanCycs, ReversedRunWarnsOfRancidLockAndGoesOn) {
  struct tcase {
    double lock;
    bool progress;
    std::string out;
  };
  const tcase cases[] = {
      {0.05, false,
       "\nW: [1050]: reversed PLL starts with rancid lock: 0.050000\n"
       "    Extracting sync (PLL): "},
      {0.0, true,
       "\b\b\b\nW: [1050]: reversed PLL starts with rancid lock: 0.000000\n"
       "    Extracting sync (PLL):    "},
      {0.1, false, ""},
  };
  std::vector<int8_t> sq = tw_test_square(2000, 2403.8, 44100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    tw_pll_t pll;
    tw_pll_init_for_speed(&pll, 44100, 1.0f);
    // Set directly, as this is the state the run finds on entry; no priming steps are needed.
    pll.lock = c.lock;
    cycs_result r = run_cycs(sq, 2000, 1000, 50, true, 44100, &pll, 2, c.progress);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_GT(r.count, 0);
  }
}

TEST(PllSpanCycs, FailuresReturnTheirCodesAndLeaveNoArray) {
  std::vector<int8_t> sq = tw_test_square(4000, 2403.8, 44100);
  struct tcase {
    const char* name;
    int rate;
    bool null_carrier;
    long long fail_at;  // allocation to fail, 0 none
    int code;
    std::string out;
  };
  const tcase cases[] = {
      {"rate", 99, false, 0, 5, "\nB: pll_span_get_cycs: nonsensical sample rate 99.\n"},
      {"carrier", 44100, true, 0, 5, "\nB: pll_span_get_cycs: NULL carrier passed in.\n"},
      {"append", 44100, false, 1, 24, "\nE: Out of memory appending new atom.\n"},
      {"final array", 44100, false, 2, 24, "\nE: Out of memory allocating cycles buffer.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw_pll_t pll;
    tw_pll_init_for_speed(&pll, 44100, 1.0f);
    int8_t* carrier = c.null_carrier ? nullptr : sq.data();
    tw_atom_t* atoms = nullptr;
    // Non-zero at first, so that the 0 expected after a failed allocation must have been written
    // by the call.
    int32_t count = 7;
    float ml = 0;
    tw_alloc_fail_at(c.fail_at);
    tw_console_capture_begin();
    int code = pll_span_get_cycs(&carrier, 4000, 3000, 0, false, c.rate, &pll, 0, &atoms, &count,
                                 nullptr, &ml, false);
    std::string out = tw_console_capture_end();
    // Disarmed right after the call, since the counter is global and would reach allocations
    // elsewhere.
    tw_alloc_fail_at(0);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(atoms, nullptr);
    if (c.fail_at) {
      EXPECT_EQ(count, 0);
    }
  }
  // A null pointer to the carrier pointer is refused the same way.
  tw_pll_t pll;
  tw_pll_init_for_speed(&pll, 44100, 1.0f);
  float ml = 0;
  tw_console_capture_begin();
  EXPECT_EQ(pll_span_get_cycs(nullptr, 10, 5, 0, false, 44100, &pll, 0, nullptr, nullptr, nullptr,
                              &ml, false),
            5);
  tw_console_capture_end();
}

class PllInspect : public InspectDir {};

TEST_F(PllInspect, FourTracksGetOneValuePerSampleOfEverySpan) {
  std::vector<int8_t> sq = tw_test_square(5000, 2403.8, 44100);
  tw_pll_t pll;
  tw_pll_init_for_speed(&pll, 44100, 1.0f);
  float ml;
  int8_t* c = sq.data();
  tw_console_capture_begin();
  // Without places for atoms and count the call still runs the loop and writes the tracks.
  EXPECT_EQ(pll_span_get_cycs(&c, 5000, 3000, 0, false, 44100, &pll, 0, nullptr, nullptr, &blk_,
                              &ml, false),
            0);
  // Starts where the first span ended and passes the same loop. The tracks are appended to the
  // same files, so each one holds 3000 + 1000 = 4000 values.
  EXPECT_EQ(pll_span_get_cycs(&c, 5000, 1000, 3000, false, 44100, &pll, 0, nullptr, nullptr, &blk_,
                              &ml, false),
            0);
  std::string out = tw_console_capture_end();
  EXPECT_NE(out.find("inspect -> " + path_of(TW_INSPECT_PLL_QUAD_REF)), std::string::npos);
  tw_inspect_close_all(&blk_);
  // Counts through the slots as integers, which relies on the output and quadrature enumerators
  // and those between them being consecutive.
  for (int s = TW_INSPECT_PLL_OUTPUT; s <= TW_INSPECT_PLL_QUAD_REF; ++s) {
    tw_wav_t w = tw_read_wav(path_of(s));
    ASSERT_TRUE(w.ok) << s;
    EXPECT_EQ(w.v.size(), 4000u) << s;
  }
  // Locked onto the carrier, the lock track is positive at the end and the
  // oscillator swings through full scale.
  tw_wav_t lock = tw_read_wav(path_of(TW_INSPECT_PLL_LOCK));
  EXPECT_GT(lock.v[3999], 0);
  tw_wav_t osc = tw_read_wav(path_of(TW_INSPECT_PLL_OUTPUT));
  int16_t hi = 0;
  for (int16_t v : osc.v) hi = std::max(hi, v);
  // Full scale is 32767; anything above 32000 shows the oscillator's peaks are not scaled down.
  EXPECT_GT(hi, 32000);
}

TEST_F(PllInspect, OutOfMemoryForTheTracksIsReported) {
  std::vector<int8_t> sq(100, 1.0f);
  tw_pll_t pll;
  tw_pll_init_for_speed(&pll, 44100, 1.0f);
  float ml;
  int8_t* c = sq.data();
  // No atoms are asked for, so the third allocation is expected to fall among the buffers for the
  // tracks, as the message below confirms.
  tw_alloc_fail_at(3);
  tw_console_capture_begin();
  int code = pll_span_get_cycs(&c, 100, 100, 0, false, 44100, &pll, 0, nullptr, nullptr, &blk_, &ml,
                               false);
  std::string out = tw_console_capture_end();
  tw_alloc_fail_at(0);
  EXPECT_EQ(code, 24);
  EXPECT_EQ(out, "\nE: Out of memory writing debug files for PLL.\n");
}

// Both paths of tw_pll_run_four against four loops stepped one by one with
// tw_pll_step: the portable path on every machine, the vector path where
// the processor has it.
TEST(PllRunFour, BothPathsMatchFourSingleLoopsBitForBit) {
  const int64_t n = 30000;
  tw_test_carriers c(n);
  // Frequency and starting phase differ per carrier, so mixing up two of the four lanes would
  // change the result.
  for (int p = 0; p < 4; ++p) c.fill(p, tw_test_square(n, 2403.8 + 40.0 * p, 44100, 0.2 * p));
  for (int64_t k = 0; k < n; k += 97) c.c[1][k] = 0;  // not only +-1
  tw_pll_t single[4], fast[4], portable[4];
  // Speeds 0.97, 0.99, 1.01 and 1.03 give the four loops different centre frequencies as well.
  for (int p = 0; p < 4; ++p) tw_pll_init_for_speed(&single[p], 44100, 0.97f + 0.02f * p);
  // All three sets start from identical states and then carry their own through every span.
  for (int p = 0; p < 4; ++p) fast[p] = portable[p] = single[p];
  const bool have_fast = tw_simd_fast();
  // Consecutive spans carry the state on; the last one runs off the end.
  const int64_t spans[][2] = {{0, 12000}, {12000, 0}, {12000, 15000}, {27000, 5000}};
  for (const auto& s : spans) {
    double want[4] = {0, 0, 0, 0};
    for (int64_t k = s[0]; k < s[0] + s[1]; ++k) {
      for (int p = 0; p < 4; ++p) {
        tw_pll_step(&single[p], k < n ? (double)c.c[p][k] : 0.0);
        want[p] += single[p].lock;
      }
    }
    double sp[4];
    tw_simd_force_portable(true);
    tw_pll_run_four(portable, c.c, s[0], s[1], n, sp);
    // The override is lifted before the vector run below, which would otherwise repeat the
    // portable path.
    tw_simd_force_portable(false);
    // Compares the bytes of the sums and then of the whole loop states, so a difference that has
    // not yet reached the sums is found too.
    EXPECT_EQ(std::memcmp(sp, want, sizeof sp), 0) << s[0];
    EXPECT_EQ(std::memcmp(portable, single, sizeof single), 0) << s[0];
    if (have_fast) {
      double sf[4];
      tw_pll_run_four(fast, c.c, s[0], s[1], n, sf);
      EXPECT_EQ(std::memcmp(sf, want, sizeof sf), 0) << s[0];
      EXPECT_EQ(std::memcmp(fast, single, sizeof single), 0) << s[0];
    }
  }
  // 12000 + 0 + 15000 + 5000 steps: the zeros past the end are counted like any other sample.
  EXPECT_EQ(portable[2].n, 32000);
}
