/*
 * Tests the two calls that find data spans leaving the signal at the opposite level and make up
 * for it with one extra pulse in the next span. Each case copies a hand-made span list to heap
 * blocks and runs tw_spans_scan_polarities, whose marks in the spans tw_correct_polarities then
 * acts on, so the scan has to come first. Results are read from the changed spans, the return
 * codes and the captured console text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/console.h"
#include "output/csw.h"
#include "output/polarity.h"
#include "output_fixtures.h"

namespace {

// The correction grows atom arrays in place, so they must be heap blocks
// the program owns; this copies a hand-made list into such blocks.
struct heap_spans {
  std::vector<tw_span_t> spans;
  // The vector copy is shallow, so the loop must replace every atom pointer. The fixture list
  // keeps its own values, which lets a test build a second heap_spans from it as the expected
  // state.
  explicit heap_spans(const span_list& list) : spans(list.spans) {
    for (auto& s : spans) {
      if (!s.atoms) continue;
      auto* copy = static_cast<tw_atom_t*>(tw_alloc(sizeof(tw_atom_t) * s.num_cycs));
      std::memcpy(copy, s.atoms, sizeof(tw_atom_t) * s.num_cycs);
      s.atoms = copy;
    }
  }
  ~heap_spans() {
    // A correction may have moved the atoms to a larger block, so the pointer held now is the one
    // to release. Pass this struct by reference: a copy would release the same blocks again.
    for (auto& s : spans) tw_free(s.atoms);
  }
  tw_span_t* data() { return spans.data(); }
  int count() const { return static_cast<int>(spans.size()); }
  std::vector<int64_t> positions(int i) const {
    std::vector<int64_t> p;
    for (int k = 0; k < spans[i].num_cycs; ++k) p.push_back(spans[i].atoms[k].smpnum);
    return p;
  }
};

struct fix_result {
  int scan_rc;
  int correct_rc;
  std::string console;
};

fix_result scan_and_correct(heap_spans& h, int rate, bool verbose = false) {
  tw_console_capture_begin();
  fix_result r{tw_spans_scan_polarities(h.data(), h.count(), verbose), -1, ""};
  // A failed scan leaves correct_rc at -1, which tells a skipped correction from one that returned
  // a code.
  if (r.scan_rc == 0) r.correct_rc = tw_correct_polarities(h.data(), h.count(), rate, verbose);
  r.console = tw_console_capture_end();
  return r;
}

// Silence, a data span with the given values, then a 300-sample silence.
span_list data_between_silences(const std::string& values) {
  span_list list;
  list.add(0, 1000, TW_SPAN_SILENT, {0, 500}, "00");
  list.add_even(1000, 1000, TW_SPAN_DATA, 1000, 18, values);
  list.add(2000, 300, TW_SPAN_SILENT, {2001, 2150}, "00");
  return list;
}

}  // namespace

// Only the zeros decide the parity: 011001 has 3 zeros, in runs of 1 and 2, and flips, while
// 0011011000 has 6 and doesn't. A flip shows as a third atom in the following silence.
TEST(Polarity, OddNumberOfOddZeroRunsFlips) {
  struct row {
    const char* values;
    bool flips;
  };
  const row rows[] = {
      {"0011011000", false},                                   // zero runs 2, 1, 3
      {"011001", true},                                        // zero runs 1, 2
      {"111111", false},     {"0", true}, {"1101011", false},  // two single zeros
  };
  for (const auto& r : rows) {
    span_list list = data_between_silences(r.values);
    heap_spans h(list);
    auto res = scan_and_correct(h, 44100);
    ASSERT_EQ(res.scan_rc, 0) << r.values;
    ASSERT_EQ(res.correct_rc, 0) << r.values;
    EXPECT_EQ(h.spans[1].flips_polarity, r.flips) << r.values;
    EXPECT_EQ(h.spans[2].num_cycs, r.flips ? 3 : 2) << r.values;
    EXPECT_EQ(h.spans[2].need_to_invert, 0) << r.values;
  }
}

TEST(Polarity, SilentSpanTakesAPulseOfAThirdOfItsLength) {
  span_list list = data_between_silences("011001");
  heap_spans h(list);
  auto res = scan_and_correct(h, 44100, true);
  ASSERT_EQ(res.correct_rc, 0) << res.console;
  // A third of 300 samples is 100, so the pulses end up about 100 apart. The new one takes over
  // position 2001, and the original atoms move from 2001 to 2101 and from 2150 to 2200.
  EXPECT_EQ(h.positions(2), (std::vector<int64_t>{2001, 2101, 2200}));
  EXPECT_EQ(h.spans[2].atoms[0].value, '0');
  EXPECT_EQ(h.spans[2].atoms[0].inserted, 1);
  EXPECT_EQ(h.spans[2].atoms[1].inserted, 0);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(h.spans[2].atoms[k].smpnum_dbl));
  EXPECT_EQ(h.positions(1), heap_spans(list).positions(1));  // the data is left alone
  // 1000 samples after a silence: the data span is a squawk.
  EXPECT_EQ(res.console,
            "  W: [1000] squawk span #1 flips polarity; 1 odd run, 0 silent cycs\n"
            "    - [2001] squeeze extra cycle into silent span #2\n");
}

TEST(Polarity, LeaderTakesOneNominalCycle) {
  // The cycle is cut to whole samples, not rounded: 48000 Hz gives about 19.97, and 19 is
  // expected. The new '0' atom takes the leader's first position and the old first atom moves one
  // cycle later.
  const std::pair<int, int64_t> rows[] = {{22050, 9}, {44100, 18}, {48000, 19}};
  for (const auto& [rate, cycle] : rows) {
    span_list list;
    list.add(0, 500, TW_SPAN_SILENT, {0, 250}, "00");
    list.add(500, 500, TW_SPAN_DATA, {500, 520, 540}, "011");  // one odd zero run
    list.add_even(1000, 2000, TW_SPAN_LEADER, 1000, 50, std::string(20, '1'));
    list.add_even(3000, 1000, TW_SPAN_DATA, 3000, 20, "1111");
    heap_spans h(list);
    auto res = scan_and_correct(h, rate);
    ASSERT_EQ(res.correct_rc, 0) << res.console;
    ASSERT_EQ(h.spans[2].num_cycs, 21) << rate;
    EXPECT_EQ(h.spans[2].atoms[0].smpnum, 1000) << rate;
    EXPECT_EQ(h.spans[2].atoms[0].value, '0') << rate;
    EXPECT_EQ(h.spans[2].atoms[1].smpnum - 1000, cycle) << rate;
    EXPECT_EQ(h.spans[2].atoms[20].value, '1') << rate;
  }
}

// Span 0 holds one zero, an odd run, yet isn't marked. Span 2 is marked, but no span follows that
// could take the pulse, so no position changes.
TEST(Polarity, FirstAndLastSpansAreNeverCorrected) {
  span_list list;
  list.add(0, 1000, TW_SPAN_DATA, {0, 20, 40}, "011");
  list.add(1000, 300, TW_SPAN_SILENT, {1001, 1150}, "00");
  list.add(1300, 1000, TW_SPAN_DATA, {1300, 1320, 1340}, "011");
  heap_spans h(list);
  auto res = scan_and_correct(h, 44100);
  ASSERT_EQ(res.correct_rc, 0) << res.console;
  EXPECT_EQ(h.spans[0].flips_polarity, 0);
  EXPECT_EQ(h.spans[2].flips_polarity, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.positions(i), heap_spans(list).positions(i)) << i;
}

TEST(Polarity, EveryLeaderStartsAtTheSameLevelAfterCorrection) {
  // Pulses before an atom: one per '0' atom, two per '1' atom.
  auto leader_levels = [](const heap_spans& h) {
    std::vector<int> levels;
    long long pulses = 0;
    for (const auto& s : h.spans) {
      if (s.type == TW_SPAN_LEADER) levels.push_back(static_cast<int>(pulses % 2));
      for (int k = 0; k < s.num_cycs; ++k) pulses += s.atoms[k].value == '0' ? 1 : 2;
    }
    return levels;
  };
  span_list list;
  int64_t at = 0;
  // The zero counts are 2, 3, 0 and 3, so before correction the four leaders start at levels 0, 0,
  // 1, 1: the fourth still carries the flip of the second block. The silence added after the loop
  // gives the last flip a span to land in.
  for (const char* values : {"0110", "011001", "1111", "0001"}) {
    list.add(at, 300, TW_SPAN_SILENT, {at + 1, at + 150}, "00");
    list.add_even(at + 300, 400, TW_SPAN_LEADER, at + 300, 18, std::string(20, '1'));
    list.add_even(at + 700, 300, TW_SPAN_DATA, at + 700, 18, values);
    at += 1000;
  }
  list.add(at, 300, TW_SPAN_SILENT, {at + 1, at + 150}, "00");
  heap_spans h(list);
  ASSERT_NE(leader_levels(h), std::vector<int>(4, 0));  // the fixture does flip
  auto res = scan_and_correct(h, 44100);
  ASSERT_EQ(res.correct_rc, 0) << res.console;
  EXPECT_EQ(leader_levels(h), std::vector<int>(4, 0));

  scratch_dir dir;
  tw_console_capture_begin();
  // By now at is 4000, so the total of 4300 samples is exactly where the last silence ends.
  int rc = tw_write_csw(dir.file("fixed.csw").c_str(), h.data(), h.count(), 44100, at + 300, false);
  std::string console = tw_console_capture_end();
  EXPECT_EQ(rc, 0) << console;
}

TEST(Polarity, ImpossibleListsAreRefused) {
  {  // a flipping data span straight before another data span
    span_list list = data_between_silences("011001");
    list.spans[2].type = TW_SPAN_DATA;
    heap_spans h(list);
    auto res = scan_and_correct(h, 44100);
    EXPECT_EQ(res.scan_rc, 5);
    EXPECT_EQ(res.console, "B: tw_spans_scan_polarities: Two adjacent data spans?!\n");
  }
  {  // a data span already marked for inversion
    // 0110 doesn't flip by itself, so the preset mark alone makes the scan fail.
    span_list list = data_between_silences("0110");
    list.spans[1].need_to_invert = 1;
    heap_spans h(list);
    auto res = scan_and_correct(h, 44100);
    EXPECT_EQ(res.scan_rc, 5);
    EXPECT_NE(res.console.find("somehow trying to reverse polarity on a data span?"),
              std::string::npos);
    tw_console_capture_begin();
    // Called directly because scan_and_correct stops after a failed scan; the correction checks
    // the mark on its own.
    EXPECT_EQ(tw_correct_polarities(h.data(), h.count(), 44100, false), 5);
    EXPECT_EQ(tw_console_capture_end(),
              "B: tw_correct_polarities: [1000] need_to_invert is set on data span #1!\n");
    EXPECT_EQ(h.positions(1), heap_spans(list).positions(1));
  }
  {  // a silence too short to hold another pulse
    span_list list;
    list.add(0, 1000, TW_SPAN_SILENT, {0, 500}, "00");
    list.add_even(1000, 1000, TW_SPAN_DATA, 1000, 18, "0");
    list.add(2000, 2, TW_SPAN_SILENT, {2000, 2001}, "00");
    list.add_even(2002, 400, TW_SPAN_LEADER, 2002, 18, "11");
    heap_spans h(list);
    auto res = scan_and_correct(h, 44100);
    EXPECT_EQ(res.correct_rc, 33);
    EXPECT_EQ(res.console,
              "E: [2000] silent span #2 has len < 3 smps; no room to insert inverting pulse!\n");
    EXPECT_EQ(h.spans[2].num_cycs, 2);
  }
}
