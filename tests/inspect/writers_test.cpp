/*
 * Drives the inspection writers with small hand-made inputs and compares the files sample by
 * sample. The fixture supplies a fresh directory and prepared slots; a writer fills one or more
 * slots, the block is closed, and the WAV is read back. Expected values pass through tw_q8,
 * because the 8-bit files keep only the top byte of each sample. The two cycle writers are called
 * once per span and carry their position, and for values also the level, from call to call, so
 * their calls must follow tape order. Failure cases check the return code, the console message and
 * what was left on disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/s16.h"
#include "inspect/writers.h"
#include "inspect_fixture.h"
#include "records/spans.h"
#include "sync/walk_features.h"

namespace {

struct atom_def {
  int64_t at;
  char value;
  bool interpolated;
  bool inserted;
};

// A span over test-owned atoms (the writers only read them).
struct test_span {
  tw_span_t s{};
  std::vector<tw_atom_t> atoms;
  // The atoms pointer is set only after the last push_back, because growth may move the vector's
  // storage. A copied test_span would still point at the source's atoms, so spans are built in
  // place and passed by address. Without atoms the pointer is null and the count 0.
  test_span(uint8_t type, int64_t start, int64_t len, const std::vector<atom_def>& a = {}) {
    s.start = start;
    s.len = len;
    s.type = type;
    s.phase_ix = -1;
    for (const atom_def& x : a) {
      tw_atom_t t{};
      t.smpnum = x.at;
      t.value = x.value;
      t.interpolated = x.interpolated;
      t.inserted = x.inserted;
      atoms.push_back(t);
    }
    s.atoms = atoms.empty() ? nullptr : atoms.data();
    s.num_cycs = static_cast<int32_t>(atoms.size());
  }
};

std::vector<int> run(int n, int value) { return std::vector<int>(static_cast<size_t>(n), value); }
std::vector<int> cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using InspectWriters = InspectDir;

// The expected numbers follow from value / maximum * 32768, capped at 32767: 0.5 / 1.0 gives
// 16384, and 2.0 / 1.0 is clamped with the warning below. Confidence fits the absolute difference
// of the tracks over its own maximum: |0.5 - 0.25| / 2.0 = 0.125 gives 4096.
TEST_F(InspectWriters, PowerTracksAreScaledAndClampedIntoThreeFiles) {
  const float p0[4] = {0.0f, 0.5f, 1.0f, 2.0f};
  const float p1[4] = {1.0f, 0.25f, 0.0f, 0.0f};
  tw_console_capture_begin();
  EXPECT_EQ(tw_inspect_write_powers(p0, p1, 4, 1.0f, 2.0f, &blk_), TW_OK);
  std::string out = tw_console_capture_end();
  EXPECT_NE(out.find("W: tw_float_to_s16: f > 1.0 (2.000000), clamping.\n"), std::string::npos)
      << out;
  // The files are read only after closing, when libsndfile has completed their headers and data.
  tw_inspect_close_all(&blk_);
  struct {
    int slot;
    std::vector<int> want;
  } files[] = {
      {TW_INSPECT_POWER0, {0, 16384, 32767, 32767}},
      {TW_INSPECT_POWER1, {32767, 8192, 0, 0}},
      {TW_INSPECT_CONFIDENCE, {16384, 4096, 16384, 32767}},
  };
  for (const auto& f : files) {
    tw_wav_t w = tw_read_wav(path_of(f.slot));
    ASSERT_TRUE(w.ok) << f.slot;
    EXPECT_EQ(w.v, tw_q8(f.want)) << f.slot;
  }
}

TEST_F(InspectWriters, PowerFilesAreAllAttemptedAndTheFirstFailureReturned) {
  { std::ofstream(path_of(TW_INSPECT_POWER1)) << "keep"; }
  const float p[3] = {0.1f, 0.2f, 0.3f};
  tw_console_capture_begin();
  // The slots were prepared without permission to overwrite, so the existing power1 file makes
  // creation fail. The other two files must still be written, and the old content must survive.
  EXPECT_EQ(tw_inspect_write_powers(p, p, 3, 1.0f, 1.0f, &blk_), TW_E_CREATE);
  tw_console_capture_end();
  tw_inspect_close_all(&blk_);
  EXPECT_EQ(tw_slurp(path_of(TW_INSPECT_POWER1)), "keep");
  EXPECT_EQ(tw_read_wav(path_of(TW_INSPECT_POWER0)).v.size(), 3u);
  // Both tracks are the same array, so their difference, and with it the confidence, is zero
  // throughout.
  EXPECT_EQ(tw_read_wav(path_of(TW_INSPECT_CONFIDENCE)).v, tw_q8({0, 0, 0}));
}

TEST_F(InspectWriters, PowerBuffersOutOfMemory) {
  const float p[3] = {0.1f, 0.2f, 0.3f};
  // Failing the third allocation leaves the earlier ones successful. The empty directory at the
  // end shows that the buffers are obtained before a file is created.
  tw_alloc_fail_at(3);
  tw_console_capture_begin();
  int e = tw_inspect_write_powers(p, p, 3, 1.0f, 1.0f, &blk_);
  std::string out = tw_console_capture_end();
  tw_alloc_fail_at(0);
  EXPECT_EQ(e, TW_E_OOM);
  EXPECT_EQ(out, "E: Out of memory allocating power debug file buffers.\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A feature's smpnum is the index of its spike, the sign follows the peak, and zeros fill the
// rest. The length is the larger of nsamples and the last feature's index + 1: 3 samples with a
// peak at 6 give 7.
TEST_F(InspectWriters, FeaturesBecomeSpikesOnTheirOwnSamples) {
  struct {
    const char* what;
    std::vector<tw_walk_feature_t> features;
    int64_t nsamples;
    std::vector<int> want;
  } cases[] = {
      {"two peaks in 12 samples",
       {{TW_FEATURE_PEAK_POS, 4, 0.5}, {TW_FEATURE_PEAK_NEG, 9, 0.5}},
       12,
       {0, 0, 0, 0, 20000, 0, 0, 0, 0, -20000, 0, 0}},
      {"no features", {}, 7, run(7, 0)},
      {"peak on the first and last sample",
       {{TW_FEATURE_PEAK_NEG, 0, 1.0}, {TW_FEATURE_PEAK_POS, 4, 1.0}},
       5,
       {-20000, 0, 0, 0, 20000}},
      // A feature beyond the recording: the file stops at the feature.
      {"peak past the end", {{TW_FEATURE_PEAK_POS, 6, 1.0}}, 3, {0, 0, 0, 0, 0, 0, 20000}},
  };
  for (const auto& c : cases) {
    // The cases reuse one filename, so overwriting must be allowed. Clearing the block here loses
    // no open file, because close_and_read has closed the previous case's.
    prepare(44100, true);
    tw_console_capture_begin();
    int e = tw_inspect_write_features(&blk_, c.features.data(),
                                      static_cast<int64_t>(c.features.size()), c.nsamples);
    tw_console_capture_end();
    ASSERT_EQ(e, TW_OK) << c.what;
    tw_wav_t w = close_and_read(TW_INSPECT_WALK_FEATURES);
    ASSERT_TRUE(w.ok) << c.what;
    EXPECT_EQ(w.v, tw_q8(c.want)) << c.what;
  }
}

// The gap is the distance from the previous feature and must lie in 1 to 0xFFFFFFF. The first case
// is one above that, 268435456; the second has two features on sample 8, a gap of 0.
TEST_F(InspectWriters, DerangedFeatureGapsStopTheWriter) {
  struct {
    const char* what;
    std::vector<tw_walk_feature_t> features;
    std::string message;
  } cases[] = {
      {"gap above 0xFFFFFFF",
       {{TW_FEATURE_PEAK_POS, 3, 1.0}, {TW_FEATURE_PEAK_POS, 3 + 0x10000000LL, 1.0}},
       "B: tw_inspect_write_features: [3] Deranged feature gap length (268435456)\n"},
      {"features out of order",
       {{TW_FEATURE_PEAK_POS, 8, 1.0}, {TW_FEATURE_PEAK_NEG, 8, 1.0}},
       "B: tw_inspect_write_features: [8] Deranged feature gap length (0)\n"},
  };
  for (const auto& c : cases) {
    prepare(44100, true);
    tw_console_capture_begin();
    int e = tw_inspect_write_features(&blk_, c.features.data(),
                                      static_cast<int64_t>(c.features.size()), 100);
    std::string out = tw_console_capture_end();
    EXPECT_EQ(e, TW_E_BUG) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    // The first gap was written; no zero tail follows the failure.
    tw_wav_t w = close_and_read(TW_INSPECT_WALK_FEATURES);
    // Only the first feature's piece is present, 4 samples in one case and 9 in the other; a zero
    // tail would have brought the file to 100.
    EXPECT_EQ(w.v.size(), static_cast<size_t>(c.features[0].smpnum + 1)) << c.what;
  }
}

TEST_F(InspectWriters, FeatureWorkArrayOutOfMemory) {
  tw_walk_feature_t f[1] = {{TW_FEATURE_PEAK_POS, 2, 1.0}};
  struct {
    long long fail_at;
    std::string message;
  } cases[] = {
      {1, "E: Out of memory allocating inspect features write buffer.\n"},
      {2, "E: Out of memory allocating inspect features write buffer (final piece).\n"},
  };
  // The two failures hit different pieces: the first allocation serves samples 0 to 2 up to the
  // feature, the second the zeros from 3 to 9.
  for (const auto& c : cases) {
    prepare(44100, true);
    // Opened beforehand, so that only the writer's own arrays are counted.
    tw_console_capture_begin();
    ASSERT_EQ(tw_inspect_file_init(slot(TW_INSPECT_WALK_FEATURES)), TW_OK);
    tw_console_capture_end();
    tw_alloc_fail_at(c.fail_at);
    tw_console_capture_begin();
    int e = tw_inspect_write_features(&blk_, f, 1, 10);
    std::string out = tw_console_capture_end();
    tw_alloc_fail_at(0);
    EXPECT_EQ(e, TW_E_OOM) << c.fail_at;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Has to precede the next prepare(), which zeroes the block and would lose the open file.
    tw_inspect_close_all(&blk_);
  }
}

// The position p tells each call where the file has got to, so the spans join without gap or
// overlap: 28 + 22 + 82 + 18 samples take it from 90 to 240. The last span has no successor and is
// filled up to its own end, 222 + 18.
TEST_F(InspectWriters, CycleTimesMarkEveryAtomAndCarryThePosition) {
  // Runs of spans as the decoding run hands them over, starting at P = 90.
  test_span a(TW_SPAN_DATA, 90, 28, {{100, '1', false, false}, {118, '1', true, false}});
  test_span b(TW_SPAN_DATA, 118, 22, {{130, '0', false, true}, {140, '0', false, false}});
  test_span leader(TW_SPAN_LEADER, 140, 82);
  test_span silent(TW_SPAN_SILENT, 222, 18, {{223, '0', false, false}, {231, '0', false, false}});
  int64_t p = 90;
  tw_inspect_t* s = slot(TW_INSPECT_CYCLE_TIMES);
  tw_console_capture_begin();
  ASSERT_EQ(tw_inspect_append_bitsamples(&a.s, &b.s, &p, 0, s), TW_OK);
  EXPECT_EQ(p, 118);
  ASSERT_EQ(tw_inspect_append_bitsamples(&b.s, &leader.s, &p, 1, s), TW_OK);
  EXPECT_EQ(p, 140);
  ASSERT_EQ(tw_inspect_append_bitsamples(&leader.s, &silent.s, &p, 2, s), TW_OK);
  EXPECT_EQ(p, 222);
  ASSERT_EQ(tw_inspect_append_bitsamples(&silent.s, nullptr, &p, 3, s), TW_OK);
  EXPECT_EQ(p, 240);
  tw_console_capture_end();

  tw_wav_t w = close_and_read(TW_INSPECT_CYCLE_TIMES);
  ASSERT_TRUE(w.ok);
  // A call with atoms starts with a plain 20000 at the incoming position, whatever the flags. Span
  // a's last atom, at 118, therefore shows up as the first sample of span b, without its
  // interpolated flag. In the silent span 222 is that starting spike, 223 is an atom, and the
  // zeros begin at 231, where the last atom lies.
  std::vector<int> want = cat({
      {20000},
      run(9, 2000),
      {20000},
      run(17, 2000),  // span a: samples 90..117
      {20000},
      run(11, 2000),
      {-20000},
      run(9, 2000),  // span b: 118 shows the interpolated
                     // atom plainly, 130 the inserted one
      run(82, 0),    // leader without atoms: 140..221
      {20000},
      {20000},
      run(7, 2000),
      run(9, 0),  // silent: 222..239, zero after 231
  });
  EXPECT_EQ(w.v, tw_q8(want));
}

// The step to an atom is its smpnum minus the position, and it must be positive and not too large.
// An atom at 105 with p = 107 gives -2; one at 15000000 from 0 is too far. With p already on the
// only atom, at 110, there are 0 samples to write, which is refused as well.
TEST_F(InspectWriters, CycleTimesRefuseBadCountsAndAtoms) {
  struct {
    const char* what;
    test_span span;
    int64_t p;
    std::string message;
  } cases[] = {
      {"nothing to write", test_span(TW_SPAN_DATA, 100, 20, {{110, '1', false, false}}), 110,
       "B: tw_inspect_append_bitsamples: stupid allocation (0 x 2 bytes)\n"},
      {"atom before the position",
       test_span(TW_SPAN_DATA, 100, 20, {{105, '1', false, false}, {110, '1', false, false}}), 107,
       "B: tw_inspect_append_bitsamples: [105]: span 4/0, type data/null, cyc 0, prev_smpnum 107: "
       "smps_since_last is bad (-2)\n"},
      {"atom too far on", test_span(TW_SPAN_DATA, 0, 20000000, {{15000000, '1', false, false}}), 0,
       "B: tw_inspect_append_bitsamples: [15000000]: span 4/0, type data/null, cyc 0, "
       "prev_smpnum 0: smps_since_last is bad (15000000)\n"},
  };
  for (auto& c : cases) {
    int64_t p = c.p;
    tw_console_capture_begin();
    int e = tw_inspect_append_bitsamples(&c.span.s, nullptr, &p, 4, slot(TW_INSPECT_CYCLE_TIMES));
    std::string out = tw_console_capture_end();
    EXPECT_EQ(e, TW_E_BUG) << c.what;
    EXPECT_EQ(out, c.message) << c.what;
  }
  // The refusals come before the file is created, so a bad span leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Level and position persist between calls: the level reached at the end of one span fills the gap
// to the first atom of the next. Here -30000 is the starting level, and the first call hands over
// level 0 at position 20, its last atom.
TEST_F(InspectWriters, CycleValuesHoldTheLevelOfTheLatestAtom) {
  test_span a(TW_SPAN_DATA, 0, 31,
              {{10, '1', false, false},
               {14, 'L', false, false},
               {17, 'S', false, false},
               {20, '0', false, false}});
  // A closing leader whose synthetic atoms begin right after the last data
  // atom, before the leader's own start, as leader synthesis places them.
  test_span last(TW_SPAN_LEADER, 31, 21,
                 {{26, '1', false, false}, {44, '1', false, false}, {50, '1', false, false}});
  int16_t level = -30000;
  int64_t p = 0;
  tw_inspect_t* s = slot(TW_INSPECT_CYCLE_VALUES);
  tw_console_capture_begin();
  ASSERT_EQ(tw_inspect_append_halfbit_values(&a.s, &last.s, 0, s, &level, &p), TW_OK);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(p, 20);
  // The position stops at the last atom, 50, although the file goes on to the span's end at 31 +
  // 21 = 52.
  ASSERT_EQ(tw_inspect_append_halfbit_values(&last.s, nullptr, 1, s, &level, &p), TW_OK);
  EXPECT_EQ(level, 30000);
  EXPECT_EQ(p, 50);
  tw_console_capture_end();

  tw_wav_t w = close_and_read(TW_INSPECT_CYCLE_VALUES);
  ASSERT_TRUE(w.ok);
  // The marker takes the sample before the atom, so a level lasts one sample less than the
  // distance between atoms: from 10 to 14 it is three samples of 30000 and one of -5000. The first
  // call yields 20 samples and the second 32. The tail is zero even though the level handed back
  // is 30000.
  std::vector<int> want = cat({
      run(9, -30000),
      {-5000},  // before the first atom; '1' at 10
      run(3, 30000),
      {-5000},  // 'L' at 14
      run(2, 5000),
      {-5000},  // 'S' at 17
      run(2, -30000),
      {-5000},  // '0' at 20; the first call ends here
      run(5, 0),
      {-5000},  // the last span's atoms at 26, 44, 50
      run(17, 30000),
      {-5000},
      run(5, 30000),
      {-5000},
      run(2, 0),  // the tail up to the end of the last span
  });
  EXPECT_EQ(w.v, tw_q8(want));
}

// In the first case the span ends at 100 + 10 = 110, so the atom at 115 cannot fit in the file's
// last span. In the second a single step of 14000001 samples from position 0 is refused as too
// long.
TEST_F(InspectWriters, CycleValuesRefuseOverrunsAndWildAtoms) {
  struct {
    const char* what;
    test_span span;
    std::string message;
  } cases[] = {
      {"atoms beyond the end of the last span",
       test_span(TW_SPAN_SILENT, 100, 10, {{101, '0', false, false}, {115, '0', false, false}}),
       "E: [101] tw_inspect_append_halfbit_values: somehow span 2, cycle 1 implies a smpnum >= "
       "orig. span len (115 vs 110)\n"},
      {"atom too far on", test_span(TW_SPAN_DATA, 0, 20000000, {{14000001, '1', false, false}}),
       "B: tw_inspect_append_halfbit_values: [14000001]: span 2,0, type data,null: "
       "cycs[0].samples_since_last is bad (14000001)\n"},
  };
  for (auto& c : cases) {
    int16_t level = -30000;
    int64_t p = 0;
    tw_console_capture_begin();
    int e = tw_inspect_append_halfbit_values(&c.span.s, nullptr, 2, slot(TW_INSPECT_CYCLE_VALUES),
                                             &level, &p);
    std::string out = tw_console_capture_end();
    EXPECT_EQ(e, TW_E_BUG) << c.what;
    EXPECT_EQ(out, c.message) << c.what;
  }
  // The atom at 101 was acceptable, yet no file exists: the atoms are checked before output
  // begins.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
