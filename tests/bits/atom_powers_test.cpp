/*
 * Checks that the powers of an atom are read from the Goertzel tracks at its sample number plus a
 * shift, which is either searched for each data span within two samples or forced by the caller. A
 * test puts chosen powers into tracks, builds a span_list with atoms at known positions and runs
 * both through measure, which hands back the return code and the console text. The powers written
 * into the atoms then show which samples were read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bits/atom_powers.h"
#include "bits_fixtures.h"
#include "common/console.h"

namespace {

constexpr char SEARCH_HEADER[] = "    Data span optimum shift search (+/- 2 samples):\n      ";

// Power tracks with a guard band on each side, so that a read off either
// end shows up as a huge confidence even without a sanitizer.
struct tracks {
  // As wide as the largest shift, so an atom at sample 0 read at -2 still lands in memory owned
  // here.
  static constexpr int64_t GUARD = 2;
  std::vector<float> p0, p1;
  int64_t len;
  explicit tracks(int64_t n) : p0(n + 2 * GUARD, 0.0f), p1(n + 2 * GUARD, 0.0f), len(n) {
    for (int64_t k = 0; k < GUARD; k++) {
      // Only power 0 is raised, so a guard sample has a difference of a million and would win a
      // search that read it.
      p0[k] = p0[n + GUARD + k] = 1e6f;
    }
  }
  float& power0(int64_t k) { return p0[k + GUARD]; }
  float& power1(int64_t k) { return p1[k + GUARD]; }
  // Skips the front guard, so index 0 is the first real sample; the pointers are good only while
  // this object lives.
  tw_goertzel_t g() { return {p0.data() + GUARD, p1.data() + GUARD}; }
};

int measure(span_list& l, tracks& t, bool forced, int8_t shift, std::string* console) {
  const tw_goertzel_t g = t.g();
  tw_console_capture_begin();
  const int rc = tw_span_measure_atom_powers(t.len, l.data(), l.count(), forced, shift, &g);
  *console = tw_console_capture_end();
  return rc;
}

}  // namespace

// A shift equal to the one reported before prints as "..", and the squawk adds an "s". The last
// span is measured at sample 2598, where 6 - 1 = 5 ties with the 5 - 0 at its own position.
TEST(AtomPowers, ReportsShiftsAndMeasuresThere) {
  tracks t(3000);
  span_list l;
  l.add(0, 100, TW_SPAN_SILENT);
  l.add(100, 1200, TW_SPAN_DATA, "11", 200, 100);  // best +1
  l.add(1300, 100, TW_SPAN_SILENT);
  l.add(1400, 1000, TW_SPAN_DATA, "11", 1500, 100);  // squawk, best +1
  l.add(2400, 100, TW_SPAN_LEADER);
  l.add(2500, 500, TW_SPAN_DATA, "1", 2600);  // best -2
  for (int64_t p : {200, 300}) t.power1(p + 1) = 4.0f;
  for (int64_t p : {1500, 1600}) t.power1(p + 1) = 4.0f;
  t.power0(2598) = 6.0f;
  t.power1(2598) = 1.0f;
  t.power0(2600) = 5.0f;  // a tie with -2: the lower shift wins
  std::string out;
  ASSERT_EQ(measure(l, t, false, 0, &out), 0);
  EXPECT_EQ(out, std::string(SEARCH_HEADER) + "+1  ..s -2  \n");
  EXPECT_EQ(l.spans[1].atoms[1].power1, 4.0f);
  const tw_atom_t& a = l.spans[5].atoms[0];
  EXPECT_EQ(a.power0, 6.0f);
  EXPECT_EQ(a.power1, 1.0f);
  EXPECT_EQ(a.confidence, 5.0f);
}

// Leaders take no place in the report. The eighteenth entry ends its line, and when it is also the
// last no second newline follows.
TEST(AtomPowers, ReportWrapsAfterEighteenSpans) {
  for (const int spans : {18, 19}) {
    tracks t(100000);
    span_list l;
    for (int i = 0; i < spans; i++) {
      l.add(2000 * i, 1000, TW_SPAN_LEADER);
      l.add(2000 * i + 1000, 1000, TW_SPAN_DATA);  // no atoms: shift 0
    }
    std::string out;
    ASSERT_EQ(measure(l, t, false, 0, &out), 0);
    std::string want = std::string(SEARCH_HEADER) + "+0  ";
    for (int i = 1; i < 18; i++) want += "..  ";
    want += "\n";
    if (spans == 19) want += "      ..  \n";
    EXPECT_EQ(out, want) << spans;
  }
}

TEST(AtomPowers, ForcedShiftIsUsedSilently) {
  tracks t(1000);
  // Each power equals its sample number, so the value tells the place: atoms at 100, 200 and 300
  // with shift -1 give 99, 199 and 299.
  for (int64_t k = 0; k < 1000; k++) t.power0(k) = static_cast<float>(k);
  span_list l;
  l.add(0, 1000, TW_SPAN_DATA, "111", 100, 100);
  std::string out;
  ASSERT_EQ(measure(l, t, true, -1, &out), 0);
  EXPECT_EQ(out, "    Using fixed shift value of -1 samples.\n");
  for (int k = 0; k < 3; k++) EXPECT_EQ(l.spans[0].atoms[k].power0, 99.0f + 100 * k) << k;
}

// Atoms in the first or last two samples: the search must not read off the
// tracks, and the measurement reads the nearest sample inside them.
TEST(AtomPowers, AtomsAtTheTrackEdges) {
  tracks t(50);
  t.power0(0) = 1.0f;
  span_list l;
  l.add(0, 50, TW_SPAN_DATA, "11", 0, 49);
  std::string out;
  ASSERT_EQ(measure(l, t, false, 0, &out), 0);
  // The search counts nothing for a sample off the track. If it took the edge sample instead, -2
  // would tie with 0 and win as the lower shift.
  EXPECT_EQ(out, std::string(SEARCH_HEADER) + "+0  \n");
  EXPECT_EQ(l.spans[0].atoms[0].power0, 1.0f);

  struct row {
    int8_t shift;
    float first, last;
  } rows[] = {{-2, 10, 57}, {-1, 10, 58}, {1, 11, 59}, {2, 12, 59}};
  for (int64_t k = 0; k < 50; k++) t.power0(k) = 10.0f + static_cast<float>(k);
  // Atom 49 at +2 is held at sample 49 and gives 10 + 49 = 59. One list serves all rows because
  // measuring leaves the sample numbers as they were.
  for (const row& r : rows) {
    ASSERT_EQ(measure(l, t, true, r.shift, &out), 0) << (int)r.shift;
    EXPECT_EQ(l.spans[0].atoms[0].power0, r.first) << (int)r.shift;
    EXPECT_EQ(l.spans[0].atoms[1].power0, r.last) << (int)r.shift;
  }
}

TEST(AtomPowers, InvalidAtomsAreInternalFailures) {
  struct row {
    int64_t bad_pos;
    bool forced;
    const char* message;
  } rows[] = {
      {-1, false, "B: tw_span_measure_atom_powers: atoms list element 1 uninitialised??\n"},
      {50, false,
       "B: tw_span_measure_atom_powers: atom 1 sample number (50) exceeds length of Goertzel "
       "data (50)!\n"},
      {-5, true, "B: tw_span_measure_atom_powers: atoms list element 1 uninitialised??\n"},
  };
  for (const row& r : rows) {
    tracks t(50);
    span_list l;
    l.add(0, 10, TW_SPAN_DATA, "1", 5);
    l.add(10, 10, TW_SPAN_LEADER);
    l.add(20, 30, TW_SPAN_DATA, "11", 25);
    l.spans[2].atoms[1].smpnum = r.bad_pos;
    std::string out;
    EXPECT_EQ(measure(l, t, r.forced, 0, &out), 5) << r.bad_pos;
    // The good first span has already printed its +0 when the bad atom is met, so the open report
    // line is ended after the message. With a forced shift no line is open.
    const std::string want =
        r.forced ? std::string("    Using fixed shift value of 0 samples.\n") + r.message
                 : std::string(SEARCH_HEADER) + "+0  " + r.message + "\n";
    EXPECT_EQ(out, want) << r.bad_pos;
  }
}
