/*
 * Checks how tw_sync_freq turns two tone-power tracks into atoms, and how the dispatcher reaches
 * it. The frequency tests lay out consecutive spans, paint a dominant tone over the same sample
 * positions and run the sync with the console captured. Atoms land in the spans themselves and are
 * read from there, while the return code and text come back in a small struct. A run of one tone
 * yields atoms only when a later change of tone closes it, so the painted data ends in a stretch
 * of the other tone.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <string>
#include <vector>

#include "bits/bits_fixtures.h"
#include "common/aligned.h"
#include "common/console.h"
#include "inspect/inspect.h"
#include "records/settings.h"
#include "support/tmpdir.h"
#include "sync/dispatch.h"
#include "sync/freq_sync.h"

namespace {

// Power tracks painted stretch by stretch with the dominant tone.
struct tone_tracks {
  // p0 is the power of the 0 tone, p1 that of the 1 tone. Samples never painted stay zero in both.
  std::vector<float> p0, p1;
  explicit tone_tracks(int64_t n) : p0(n, 0.0f), p1(n, 0.0f) {}
  // Paints [at, at + len) and returns its end.
  int64_t paint(int64_t at, int64_t len, bool one) {
    // The caller keeps at + len within the length given to the constructor.
    for (int64_t k = at; k < at + len; k++) {
      p0[k] = one ? 0.1f : 1.0f;
      p1[k] = one ? 1.0f : 0.1f;
    }
    // Returning the end lets calls nest: paint(paint(1000, 30, false), 73, true) covers 1000 to
    // 1030, then 1030 to 1103.
    return at + len;
  }
  // The pointers lead into the vectors, so the result must not outlive this object.
  tw_goertzel_t g() { return {p0.data(), p1.data()}; }
};

struct sync_run {
  int rc;
  std::string console;
};

sync_run run_freq(span_list& l, tone_tracks& t, int rate = 44100, bool forced_even = true,
                  tw_inspect_block_t* insp = nullptr) {
  // Zeroed, so inspection stays disabled when the caller passes no block.
  tw_inspect_block_t none{};
  const tw_goertzel_t g = t.g();
  tw_console_capture_begin();
  const int rc =
      tw_sync_freq(rate, l.data(), l.count(), &g, 1.0f, insp ? insp : &none, forced_even, true);
  return {rc, tw_console_capture_end()};
}

std::vector<int64_t> positions(const tw_span_t& s, int64_t base = 0) {
  std::vector<int64_t> v;
  for (int32_t k = 0; k < s.num_cycs; k++) v.push_back(s.atoms[k].smpnum - base);
  return v;
}

}  // namespace

// One atom lasts 44100 / 2403.8, about 18.35 samples. A run of 73 is 3.98 atoms, hence four slots
// of 18.25 whose middles round to 9, 27, 46 and 64. Forcing an even count goes to the nearer side:
// 56 samples are 3.05 atoms and become 4, while 55 are 2.998 and become 2.
TEST(FreqSync, RunIsCutIntoEvenSlots) {
  struct row {
    int64_t run;
    bool forced_even, squawk;
    std::vector<int64_t> offsets;
    const char* warning;
  } rows[] = {
      {73, true, false, {9, 27, 46, 64}, ""},
      {56,
       true,
       false,
       {7, 21, 35, 49},
       "    W: [1000] -> [1056]: (-s freq) forced-even run [3 -> 4]\n"},
      {56, false, false, {9, 28, 47}, ""},
      {56, true, true, {9, 28, 47}, ""},
      {55, true, false, {14, 41}, "    W: [1000] -> [1055]: (-s freq) forced-even run [3 -> 2]\n"},
  };
  for (const row& r : rows) {
    span_list l;
    // Silence before the data, in place of a leader, switches the forcing off: 56 samples then
    // stay at 3 atoms without a warning.
    l.add(0, 1000, r.squawk ? TW_SPAN_SILENT : TW_SPAN_LEADER);
    l.add(1000, r.run + 60, TW_SPAN_DATA);
    tone_tracks t(2000);
    t.paint(1000, r.run, true);
    t.paint(1000 + r.run, 60, false);
    const sync_run s = run_freq(l, t, 44100, r.forced_even);
    ASSERT_EQ(s.rc, 0) << r.run;
    EXPECT_EQ(positions(l.spans[1], 1000), r.offsets) << r.run;
    EXPECT_EQ(s.console, r.warning) << r.run;
    // Sync settles where an atom lies; its value and powers are filled in by later stages, so they
    // must still be zero here.
    for (int32_t k = 0; k < l.spans[1].num_cycs; k++) {
      const tw_atom_t& a = l.spans[1].atoms[k];
      EXPECT_EQ(a.lock, 1.0f);
      EXPECT_EQ(a.value, 0);
      EXPECT_EQ(a.power0, 0.0f);
    }
  }
}

// A change of dominance closer than the minimum run to the last accepted
// one is rejected, and the state stays as it was for the whole stretch.
TEST(FreqSync, MinimumRunDependsOnRateAndSpeed) {
  // Each expected minimum equals half an atom rounded to a whole sample: 9.17 gives 9 at 44100 Hz,
  // 9.98 gives 10 at 48000 Hz.
  struct row {
    int rate;
    float speed;
    int64_t min_run;
  } rows[] = {{22050, 1.0f, 5}, {44100, 1.0f, 9}, {48000, 1.0f, 10}, {44100, 1.1f, 8}};
  for (const row& r : rows) {
    const int64_t four = static_cast<int64_t>(4.0 * r.rate / (r.speed * 2403.8));
    // Tries the longest rejected blip and the shortest accepted one. An accepted blip gains no
    // atoms itself, so the total is 4 + 4.
    for (const int64_t blip : {r.min_run - 1, r.min_run}) {
      span_list l;
      l.add(0, 1000, TW_SPAN_LEADER);
      l.add(1000, 2 * four + blip + 60, TW_SPAN_DATA).speed = r.speed;
      tone_tracks t(3000);
      int64_t at = t.paint(1000, four, true);
      at = t.paint(at, blip, false);
      at = t.paint(at, four, true);
      t.paint(at, 60, false);
      ASSERT_EQ(run_freq(l, t, r.rate).rc, 0);
      // Accepted: the blip ends a run, and the stretch after it is a run of
      // four atoms of its own.
      EXPECT_EQ(l.spans[1].num_cycs, blip == r.min_run ? 8 : 4) << r.rate << " " << blip;
    }
  }
}

TEST(FreqSync, OpeningZeroStretchIsPassedOver) {
  span_list l;
  l.add(0, 1000, TW_SPAN_LEADER);
  l.add(1000, 203, TW_SPAN_DATA);
  tone_tracks t(1300);
  // The run counts from 1028 to 1103. These 75 samples make four slots of 18.75, with middles at
  // 1037.4, 1056.1, 1074.9 and 1093.6.
  t.paint(t.paint(t.paint(1000, 30, false), 73, true), 100, false);
  ASSERT_EQ(run_freq(l, t).rc, 0);
  // The rejected flips drag the start of the run to two samples before the
  // end of the opening stretch; the final 100 samples give no atoms.
  EXPECT_EQ(positions(l.spans[1]), (std::vector<int64_t>{1037, 1056, 1075, 1094}));
}

TEST(FreqSync, FailureReleasesEveryAtom) {
  struct row {
    const char* what;
    float second_speed;
    long long fail_at;
    int rc;
    const char* message;
  } rows[] = {
      {"out of memory", 1.0f, 2, 24, "\nE: Out of memory appending new atom.\n"},
      // Slots narrower than a sample land twice on one position.
      {"same position", 40.0f, 0, 5,
       "B: tw_sync_freq: [2001]: data span 3: adjacent cycs w/same smpnum\n"},
  };
  for (const row& r : rows) {
    span_list l;
    l.add(0, 1000, TW_SPAN_LEADER);
    l.add(1000, 200, TW_SPAN_DATA);
    l.add(1200, 800, TW_SPAN_LEADER);
    // At speed 40 a slot is about 0.46 samples. The first middles, 0.23, 0.69 and 1.15, round to
    // 0, 1 and 1, so the clash is reported at 2001.
    l.add(2000, 200, TW_SPAN_DATA).speed = r.second_speed;
    tone_tracks t(2200);
    t.paint(t.paint(1000, 73, true), 127, false);
    t.paint(t.paint(2000, 69, true), 131, false);
    // Armed after the spans and tracks are built, so that the failure falls inside the sync. Zero
    // arms nothing, as the second row shows by failing for another reason.
    tw_alloc_fail_at(r.fail_at);
    const sync_run s = run_freq(l, t);
    tw_alloc_fail_at(0);
    EXPECT_EQ(s.rc, r.rc) << r.what;
    EXPECT_EQ(s.console, r.message) << r.what;
    // The clash is found in span 3, yet the atoms of span 1 have to be gone too.
    for (const tw_span_t& sp : l.spans) {
      EXPECT_EQ(sp.atoms, nullptr) << r.what;
      EXPECT_EQ(sp.num_cycs, 0) << r.what;
    }
  }
}

TEST(FreqSync, PowerFlipsInspectionFile) {
  tw_test_tmpdir dir;
  tw_inspect_block_t insp{};
  insp.inspect_enabled = 1;
  tw_inspect_t& slot = insp.inspect_files[TW_INSPECT_FREQ_POWER_FLIPS];
  // The slot borrows this pointer, so dir must outlive the use of insp.
  slot.dir = dir.path().c_str();
  slot.filename = tw_inspect_table[TW_INSPECT_FREQ_POWER_FLIPS].filename;
  slot.rate = 44100;

  span_list l;
  l.add(0, 1000, TW_SPAN_LEADER);
  l.add(1000, 203, TW_SPAN_DATA);
  l.add(1203, 97, TW_SPAN_SILENT);
  tone_tracks t(1300);
  t.paint(t.paint(t.paint(1000, 30, false), 73, true), 100, false);
  const sync_run s = run_freq(l, t, 44100, true, &insp);
  // The file has to be closed before it is read back below, or its contents might not be complete.
  tw_inspect_close_all(&insp);
  ASSERT_EQ(s.rc, 0) << s.console;
  ASSERT_EQ(l.spans[1].num_cycs, 4);

  SF_INFO info{};
  SNDFILE* sf = sf_open(dir.file("freq_power_flips.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  // One short per frame is enough only because the file is expected to be mono.
  std::vector<short> got(static_cast<size_t>(info.frames));
  sf_readf_short(sf, got.data(), info.frames);
  sf_close(sf);
  // Levels after the 8-bit file: 0, 2000 (0 tone) and 20000 (1 tone).
  std::string levels;
  for (short v : got) levels += v > 10000 ? 'H' : v > 1000 ? 'L' : '.';
  // The rejected opening flips show as the 0 tone but for their last two
  // samples, where the followed state was still the 1 tone.
  const std::string want = std::string(1000, '.') + std::string(28, 'L') + std::string(75, 'H') +
                           std::string(100, 'L') + std::string(97, '.');
  EXPECT_EQ(levels, want);
}

// The 56-sample run tells the settings apart: 4 atoms with the even count forced, 3 when no_fix
// turns that off.
TEST(SyncDispatch, ChoosesTheMethod) {
  for (const bool no_fix : {false, true}) {
    span_list l;
    l.add(0, 1000, TW_SPAN_LEADER);
    l.add(1000, 116, TW_SPAN_DATA);
    tone_tracks t(1200);
    t.paint(t.paint(1000, 56, true), 60, false);
    const tw_goertzel_t g = t.g();
    tw_inspect_block_t insp{};
    tw_console_capture_begin();
    const int rc =
        tw_get_sync_for_data_spans(TW_SYNC_FREQ, 1200, 44100, l.data(), l.count(), nullptr, &insp,
                                   false, &g, 1.0f, nullptr, 0, false, no_fix);
    tw_console_capture_end();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(l.spans[1].num_cycs, no_fix ? 3 : 4);
  }

  span_list l;
  tw_inspect_block_t insp{};
  tw_console_capture_begin();
  // An unknown method number is refused with code 5 and a message, even with no spans and no
  // tracks to work on.
  EXPECT_EQ(tw_get_sync_for_data_spans(9, 0, 44100, l.data(), 0, nullptr, &insp, false, nullptr,
                                       1.0f, nullptr, 0, false, false),
            5);
  EXPECT_EQ(tw_console_capture_end(), "B: tw_get_sync_for_data_spans: Unknown sync method 9.\n");
}
