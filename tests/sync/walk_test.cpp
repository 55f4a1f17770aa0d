/*
 * Exercises the walk method stage by stage on small literal inputs whose results can be worked out
 * by hand. Samples become signed peaks; the gaps between peaks, measured against limits scaled by
 * rate and speed, give a data span its phase; pairs of peaks give atoms placed according to that
 * phase; and atoms absent from a gap are interpolated. The stages are called separately, so one
 * stage's output is not another's input here. Console text is part of the expected result in
 * several tests, with capture begun before the call and ended after it. Arrays the library hands
 * back are read first and then released with tw_free.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/aligned.h"
#include "common/console.h"
#include "records/spans.h"
#include "sync/phases.h"
#include "sync/walk_features.h"
#include "sync/walk_phases.h"
#include "sync/walk_sync.h"

namespace {

struct features_result {
  std::vector<tw_walk_feature_t> features;
  std::string console;
};

// Runs the decoder with console capture on and returns copies, so callers have nothing to free.
// Without `spans`, one data span covers the whole input. With it, the decoder works on the
// caller's own array, which is how a test can read first_feature afterwards.
features_result decode(const std::vector<float>& x, std::vector<tw_span_t>* spans = nullptr) {
  std::vector<tw_span_t> one = {tw_span_new(0, static_cast<int64_t>(x.size()), TW_SPAN_DATA)};
  if (!spans) spans = &one;
  tw_walk_feature_t* f = nullptr;
  int64_t n = -1;
  tw_console_capture_begin();
  EXPECT_EQ(tw_walk_decode_features(x.data(), static_cast<int64_t>(x.size()), spans->data(),
                                    static_cast<int>(spans->size()), &f, &n),
            0);
  features_result r;
  r.console = tw_console_capture_end();
  // The copy must come before tw_free, since `f` is the decoder's own array.
  r.features.assign(f, f + n);
  tw_free(f);
  return r;
}

}  // namespace

// The limits are whole samples: a factor times the half cycle, which shrinks as speed grows,
// rounded to nearest. At 44100 Hz and speed 1.0 the half cycle is 9.1875 samples, so t075 is 6.89,
// giving 7, and t220 is 20.2, giving 20. At speed 1.05 it is 8.75, and t220 drops to 19.
TEST(WalkLimits, MatchTheTableAtEachRateAndSpeed) {
  struct row {
    float speed, rate;
    int64_t t075, t080, t125, t150, t175, t220;
  } rows[] = {
      {1.0f, 22050, 3, 4, 6, 7, 8, 10},
      {1.0f, 44100, 7, 7, 11, 14, 16, 20},
      {1.0f, 48000, 7, 8, 12, 15, 17, 22},
      {1.05f, 44100, 7, 7, 11, 13, 15, 19},
  };
  for (const row& r : rows) {
    tw_walk_limits_t l;
    ASSERT_EQ(tw_walk_limits_init(&l, r.speed, r.rate), 0);
    EXPECT_EQ(l.t075, r.t075) << r.rate << " " << r.speed;
    EXPECT_EQ(l.t080, r.t080) << r.rate << " " << r.speed;
    EXPECT_EQ(l.t125, r.t125) << r.rate << " " << r.speed;
    EXPECT_EQ(l.t150, r.t150) << r.rate << " " << r.speed;
    EXPECT_EQ(l.t175, r.t175) << r.rate << " " << r.speed;
    EXPECT_EQ(l.t220, r.t220) << r.rate << " " << r.speed;
  }
}

// A sample equal to its right neighbour can still be a peak, and the scan then steps over that
// neighbour. In {0.1, 0.2, 0.2, 0.1} index 1 is taken and no warning appears. In {0.2, 0.2, 0.1}
// the first sample examined equals its left neighbour, which gives the warning and no peak. A NaN
// yields no peak itself and also stops the 0.5 beside it from being one, as comparisons with NaN
// are false.
TEST(WalkFeatures, PeaksEqualNeighboursAndTheFloor) {
  struct row {
    std::vector<float> x;
    std::vector<std::pair<uint8_t, int64_t>> want;
    bool identical_warning;
  } rows[] = {
      {{0.1f, 0.2f}, {}, false},
      {{0.1f, 0.2f, 0.2f, 0.1f}, {{TW_FEATURE_PEAK_POS, 1}}, false},  // index 2 never examined
      {{0.1f, -0.3f, -0.3f, 0.1f}, {{TW_FEATURE_PEAK_NEG, 1}}, false},
      {{0.2f, 0.2f, 0.1f}, {}, true},
      {{0.0f, 0.0099f, 0.0f}, {}, false},
      {{0.0f, 0.0101f, 0.0f}, {{TW_FEATURE_PEAK_POS, 1}}, false},
      {{0.0f, 0.01f, 0.0f}, {}, false},  // the float nearest 0.01 lies below the double 0.01
      {{0.0f, std::nanf(""), 0.5f, 0.0f}, {}, false},
  };
  for (const row& r : rows) {
    features_result got = decode(r.x);
    // The sizes must agree before the loop below may index got.features.
    ASSERT_EQ(got.features.size(), r.want.size()) << got.console;
    for (size_t i = 0; i < r.want.size(); ++i) {
      EXPECT_EQ(got.features[i].kind, r.want[i].first);
      EXPECT_EQ(got.features[i].smpnum, r.want[i].second);
    }
    EXPECT_EQ(got.console.find("identical adjacent") != std::string::npos, r.identical_warning)
        << got.console;
    EXPECT_NE(got.console.find("    Decoded " + std::to_string(r.want.size()) + " features.\n"),
              std::string::npos);
  }
}

TEST(WalkFeatures, FirstFeatureOfEverySpan) {
  // Peaks at 2, 12 and 22; a featureless span at the end.
  std::vector<float> x(40, 0.0f);
  x[2] = 0.5f;
  x[12] = -0.5f;
  x[22] = 0.5f;
  std::vector<tw_span_t> spans = {
      tw_span_new(0, 5, TW_SPAN_SILENT), tw_span_new(5, 5, TW_SPAN_SILENT),
      tw_span_new(10, 20, TW_SPAN_DATA), tw_span_new(30, 10, TW_SPAN_SILENT)};
  features_result got = decode(x, &spans);
  ASSERT_EQ(got.features.size(), 3u);
  EXPECT_EQ(spans[0].first_feature, 0);
  EXPECT_EQ(spans[1].first_feature, 1);  // owns no feature: same index as the data span
  EXPECT_EQ(spans[2].first_feature, 1);
  EXPECT_EQ(spans[3].first_feature, 3);  // none after its start: the count
}

// Both limits are exclusive: the pair 7 apart (t080) and the pair 20 apart (t220) give no atom. In
// phase 0 a gap of 9, below t150, gives one atom at the midpoint, 1004.5 cut to 1004, while a gap
// of 18 gives an atom on each peak, 2000 and 2018. Phases 1 and 3 put the 18 gap's atom at its
// midpoint, 2009, and the 9 gap's atom on one peak: 1009 in phase 1, 1000 in phase 3. Phase 2 is
// fed a pair that starts with a negative peak.
TEST(WalkSync, PairsGiveAtomsByPhase) {
  // 44100 Hz, speed 1.0: t080 7, t150 14, t220 20.
  struct row {
    int8_t phase;
    std::vector<tw_walk_feature_t> f;
    std::vector<int64_t> want;
  };
  auto P = [](int64_t s) { return tw_walk_feature_t{TW_FEATURE_PEAK_POS, s, 0.5}; };
  auto N = [](int64_t s) { return tw_walk_feature_t{TW_FEATURE_PEAK_NEG, s, 0.5}; };
  const std::vector<tw_walk_feature_t> pairs = {P(1000), N(1009), P(2000), N(2018), P(3000),
                                                N(3007), P(4000), N(4020), P(5000)};
  row rows[] = {
      {0, pairs, {1004, 2000, 2018}},           {1, pairs, {1009, 2009}}, {3, pairs, {1000, 2009}},
      {2, {N(1000), P(1009), N(1100)}, {1004}}, {0, {P(1000)}, {}},       {0, {}, {}},
  };
  for (const row& r : rows) {
    tw_atom_t* atoms = nullptr;
    // Starts at -1 so that the rows without atoms show the count is really written as 0.
    int32_t n = -1;
    ASSERT_EQ(tw_sync_walk_features_to_cycles(r.f.data(), static_cast<int64_t>(r.f.size()), 44100,
                                              1.0f, r.phase, &atoms, &n),
              0);
    ASSERT_EQ(n, static_cast<int32_t>(r.want.size())) << "phase " << int(r.phase);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(atoms[i].smpnum, r.want[i]);
      EXPECT_EQ(atoms[i].lock, 1.0f);
      EXPECT_EQ(atoms[i].value, 0);
    }
    tw_free(atoms);
  }
}

TEST(WalkSync, FeaturesOutOfOrderAreAnInternalFailure) {
  std::vector<tw_walk_feature_t> f = {{TW_FEATURE_PEAK_POS, 1000, 0.5},
                                      {TW_FEATURE_PEAK_NEG, 990, 0.5}};
  tw_atom_t* atoms = nullptr;
  int32_t n = -1;
  tw_console_capture_begin();
  EXPECT_EQ(tw_sync_walk_features_to_cycles(f.data(), 2, 44100, 1.0f, 0, &atoms, &n), 5);
  EXPECT_EQ(tw_console_capture_end(), "B: tw_sync_walk_features_to_cycles: gap < 0\n");
  EXPECT_EQ(atoms, nullptr);
  EXPECT_EQ(n, 0);
}

// At 44100 Hz a full cycle is 18.375 samples. A gap of 37 is about two cycles, so one atom is
// absent; the step 37 / 2 = 18.5 rounds to 19 and puts it at 1019. A gap of 600 is 32.65 cycles,
// rounded to 33 slots, hence 32 absent atoms.
TEST(WalkInterpolation, FillsShortGapsLeavesLongOnes) {
  struct row {
    std::vector<int64_t> in;
    std::vector<int64_t> want;
    std::vector<bool> interpolated;
  } rows[] = {
      {{1000, 1018}, {1000, 1018}, {false, false}},
      {{1000, 1037}, {1000, 1019, 1037}, {false, true, false}},
      {{1000, 1600}, {1000, 1600}, {false, false}},  // 32 absent atoms: more than 30
  };
  for (const row& r : rows) {
    tw_span_t s = tw_span_new(900, 1000, TW_SPAN_DATA);
    s.speed = 1.0f;
    // The capacity lives outside the span and must be carried from one append to the next.
    int64_t cap = 0;
    for (int64_t p : r.in) {
      tw_atom_t a = {};
      a.smpnum = p;
      a.lock = 1.0f;
      ASSERT_EQ(tw_append_atom(&s.atoms, &s.num_cycs, &cap, &a), 0);
    }
    ASSERT_EQ(walk_span_cycs_interpolate_sync(&s, 44100), 0);
    ASSERT_EQ(s.num_cycs, static_cast<int32_t>(r.want.size()));
    for (size_t i = 0; i < r.want.size(); ++i) {
      EXPECT_EQ(s.atoms[i].smpnum, r.want[i]);
      EXPECT_EQ(s.atoms[i].interpolated != 0, r.interpolated[i]);
    }
    tw_free(s.atoms);
  }
}

// Interpolation needs two atoms to have a gap. One atom is no error: the call returns 0 and leaves
// the atom in place. The position in the warning is that of the atom, 520, not the span's start,
// 500.
TEST(WalkInterpolation, SpanWithOneAtomIsSkippedWithWarning) {
  tw_inspect_block_t insp = {};
  tw_span_t s = tw_span_new(500, 100, TW_SPAN_DATA);
  s.speed = 1.0f;
  int64_t cap = 0;
  tw_atom_t a = {};
  a.smpnum = 520;
  ASSERT_EQ(tw_append_atom(&s.atoms, &s.num_cycs, &cap, &a), 0);
  tw_console_capture_begin();
  EXPECT_EQ(tw_spans_walk_interp_absent_cycs(&insp, &s, 1, 44100), 0);
  EXPECT_EQ(tw_console_capture_end(),
            "    W: [520] interp. walk cycs: data span #0 (len 100) has <2 cycs! skip\n");
  EXPECT_EQ(s.num_cycs, 1);
  tw_free(s.atoms);
}

// A gap is long above t175, medium between t125 and t175, short between t075 and t125. Row one has
// gaps 20, 12 and 8: long, medium, short. Row two has 20 and 8, and its peak at 100 is there to
// make up the four features required.
TEST(WalkPhases, PeakGapPatternsPickThePhase) {
  // 44100 Hz, speed 1.0: t075 7, t125 11, t175 16.
  auto P = [](int64_t s) { return tw_walk_feature_t{TW_FEATURE_PEAK_POS, s, 0.5}; };
  auto N = [](int64_t s) { return tw_walk_feature_t{TW_FEATURE_PEAK_NEG, s, 0.5}; };
  struct row {
    std::vector<tw_walk_feature_t> f;
    int8_t want;
  } rows[] = {
      {{P(0), N(20), P(32), N(40)}, 0},   // positive peak, long-medium-short
      {{N(0), P(20), N(28), P(100)}, 1},  // negative peak, long-short
      {{N(0), P(20), N(32), P(40)}, 2},   // negative peak, long-medium-short
      {{P(0), N(20), P(28), N(100)}, 3},  // positive peak, long-short
      {{N(0), P(20), N(28)}, 0},          // fewer than four features: no votes
  };
  for (const row& r : rows) {
    // The leader is there to show that only the data span gets a phase. The first row's peaks all
    // lie before sample 50, where the data span starts, and still decide its phase.
    std::vector<tw_span_t> spans = {tw_span_new(0, 50, TW_SPAN_LEADER),
                                    tw_span_new(50, 5000, TW_SPAN_DATA)};
    for (tw_span_t& s : spans) s.speed = 1.0f;
    tw_console_capture_begin();
    tw_get_data_span_phases_by_walk(spans.data(), 2, r.f.data(), static_cast<int64_t>(r.f.size()),
                                    44100.0f, false);
    EXPECT_EQ(tw_console_capture_end(), "    Measuring span phases (walk method): done.\n");
    EXPECT_EQ(spans[0].phase_ix, -1);
    EXPECT_EQ(spans[1].phase_ix, r.want);
  }
}

// The step is the gap divided by its slots, rounded to whole samples, so the error grows with each
// atom inserted. A gap of 58 has 6 slots and step 9.67, rounded to 10; the fifth atom at 1050
// still lies before 1058. A gap of 267 has 28 slots, and the 27th atom would fall at 1270, past
// 1267. Landing exactly on the next atom, as with 270, is refused too, which keeps positions
// strictly rising.
TEST(WalkInterpolation, GapWhoseRoundedStepWouldOverrunStaysOpen) {
  // 22050 Hz at speed 0.95: half cycle 4.83 samples.
  struct row {
    int64_t gap;
    std::vector<int64_t> inserted;
  } rows[] = {
      {58, {1010, 1020, 1030, 1040, 1050}},
      {267, {}},  // 28 slots of 10 would need 270 samples
      {270, {}},  // 27 x 10 would land on the next atom
  };
  for (const row& r : rows) {
    tw_span_t s = tw_span_new(900, 1000, TW_SPAN_DATA);
    s.speed = 0.95f;
    int64_t cap = 0;
    // The braced list needs one common element type, so the plain 1000 is made an int64_t like the
    // sum beside it.
    for (int64_t p : {int64_t{1000}, 1000 + r.gap}) {
      tw_atom_t a = {};
      a.smpnum = p;
      ASSERT_EQ(tw_append_atom(&s.atoms, &s.num_cycs, &cap, &a), 0);
    }
    tw_console_capture_begin();
    EXPECT_EQ(walk_span_cycs_interpolate_sync(&s, 22050), 0) << r.gap;
    // Leaving a gap open is a normal outcome: the return value is 0 and nothing is printed.
    EXPECT_EQ(tw_console_capture_end(), "");
    ASSERT_EQ(s.num_cycs, static_cast<int32_t>(r.inserted.size() + 2)) << r.gap;
    for (size_t i = 0; i < r.inserted.size(); ++i) EXPECT_EQ(s.atoms[i + 1].smpnum, r.inserted[i]);
    // The atom that closes the gap must keep its place at the end, whether or not others were
    // inserted before it.
    EXPECT_EQ(s.atoms[s.num_cycs - 1].smpnum, 1000 + r.gap);
    tw_free(s.atoms);
  }
}
