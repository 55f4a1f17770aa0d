/*
 * Tests the repair of odd-length bit runs and the insertion of atoms into a span. The OddRuns
 * tests go through fix, which captures the console and hands back the counters, and they cover
 * counts, inserted atoms and a failed allocation. The InsertAtom tests call the insertion
 * functions directly, so those that check positions fill smpnum_dbl first; batches are held
 * against single insertions, and the rounded batch against the plain one. RunSum compares
 * tw_run_sum bit for bit with repeated addition.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bits/odd_runs.h"
#include "bits_fixtures.h"
#include "common/aligned.h"
#include "common/console.h"
#include "records/atom_moves.h"

namespace {

// Odd runs of 0s and 1s, kept apart for data spans and squawks. One comparison covers all four, so
// a run booked under the wrong kind fails too.
struct odd_counts {
  int64_t data0, data1, squawk0, squawk1;
  bool operator==(const odd_counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const odd_counts& c) {
  return os << c.data0 << "/" << c.data1 << " squawk " << c.squawk0 << "/" << c.squawk1;
}

// The capture ends before the return on success and failure alike, so no test leaves it open; the
// text is handed over only if the caller asks for it.
int fix(span_list& l, bool insert, odd_counts* c, std::string* console = nullptr,
        int64_t nsamples = 1000000) {
  tw_console_capture_begin();
  const int rc = tw_spans_fix_odd_runs(l.data(), l.count(), nsamples, 44100, insert, &c->data0,
                                       &c->data1, &c->squawk0, &c->squawk1, false);
  const std::string out = tw_console_capture_end();
  if (console) *console = out;
  return rc;
}

// Insertion shifts the positions in smpnum_dbl, so tests that call it directly copy them over
// first. The full pass does this conversion itself.
void set_dbl(tw_span_t& s) {
  for (int32_t k = 0; k < s.num_cycs; k++) s.atoms[k].smpnum_dbl = (double)s.atoms[k].smpnum;
}

std::vector<double> dbls(const tw_span_t& s) {
  std::vector<double> v;
  for (int32_t k = 0; k < s.num_cycs; k++) v.push_back(s.atoms[k].smpnum_dbl);
  return v;
}

}  // namespace

// 0111000110 splits into 0, 111, 000, 11 and 0. The odd runs 0 and 000 give two for zeros, 111
// gives one for ones, and the last 0 is left out as the final run. After silence the same counts
// land in the squawk pair.
TEST(OddRuns, CountingRule) {
  struct row {
    const char* values;
    bool squawk;
    odd_counts want;
  } rows[] = {
      {"110001100", false, {1, 0, 0, 0}},      // the final 00 is never counted
      {"1111111100100", false, {0, 1, 0, 0}},  // leading 1s never count
      {"111111111", false, {0, 0, 0, 0}},     {"0001", false, {1, 0, 0, 0}},
      {"000", false, {0, 0, 0, 0}},           {"0111000110", false, {2, 1, 0, 0}},
      {"110001100", true, {0, 0, 1, 0}},      {"0111000110", true, {0, 0, 2, 1}},
  };
  for (const row& r : rows) {
    span_list l;
    l.add(0, 1000, TW_SPAN_SILENT);
    // A squawk is short and follows silence; the same span after a leader is not.
    if (!r.squawk) l.spans[0].type = TW_SPAN_LEADER;
    l.add(1000, 1000, TW_SPAN_DATA, r.values);
    l.add(2000, 1000, TW_SPAN_LEADER, "0001");  // never looked at
    // Starting from 7 shows that the pass sets the counters rather than adding to them.
    odd_counts c{7, 7, 7, 7};
    ASSERT_EQ(fix(l, false, &c), 0) << r.values;
    EXPECT_EQ(c, r.want) << r.values;
    EXPECT_EQ(value_chars(l.spans[1]), std::string(strlen(r.values), '\0'));
  }
}

TEST(OddRuns, InsertionMakesTheRunEven) {
  span_list l;
  l.add(0, 1000, TW_SPAN_LEADER);
  l.add(1000, 1000, TW_SPAN_DATA, "110001100");
  l.spans[1].atoms[2].power0 = 7.0f;  // the run's first atom lends its powers
  odd_counts c{};
  std::string out;
  ASSERT_EQ(fix(l, true, &c, &out), 0);
  EXPECT_EQ(c, (odd_counts{1, 0, 0, 0}));
  EXPECT_EQ(out, "    Odd runs (correction): Inserted 1 atoms.\n");
  const tw_span_t& s = l.spans[1];
  ASSERT_EQ(s.num_cycs, 10);
  // 11 000 11 00 has become 11 0000 11 00. The bits are read from the powers, which the new atom
  // copies from the run's first atom, while its value byte is checked on its own.
  EXPECT_EQ(power_values(s), "1100001100");
  EXPECT_EQ(s.atoms[2].inserted, 1);
  EXPECT_EQ(s.atoms[2].value, '1');
  EXPECT_EQ(s.atoms[2].power0, 7.0f);
  // The doubles are working positions: NaN shows that the pass is done with them and the result is
  // back in smpnum, which must still rise strictly, new atom included.
  for (int32_t k = 0; k < s.num_cycs; k++) {
    EXPECT_TRUE(std::isnan(s.atoms[k].smpnum_dbl)) << k;
    if (k > 0) {
      EXPECT_LT(s.atoms[k - 1].smpnum, s.atoms[k].smpnum) << k;
    }
    if (k != 2) {
      EXPECT_EQ(s.atoms[k].inserted, 0) << k;
    }
  }

  // A second pass finds nothing, as the run of three is now four.
  ASSERT_EQ(fix(l, false, &c), 0);
  EXPECT_EQ(c, (odd_counts{0, 0, 0, 0}));
}

TEST(OddRuns, SquawkIsCountedButLeftAlone) {
  span_list l;
  l.add(0, 1000, TW_SPAN_SILENT);
  // 1100 samples after silence still make a squawk, so its run of three is counted but gets no
  // atom. The doubles stay at 0.0 instead of NaN because the span is not converted at all.
  l.add(1000, 1100, TW_SPAN_DATA, "110001100");
  odd_counts c{};
  std::string out;
  ASSERT_EQ(fix(l, true, &c, &out), 0);
  EXPECT_EQ(c, (odd_counts{0, 0, 1, 0}));
  EXPECT_EQ(out, "    Odd runs (correction): Inserted 0 atoms.\n");
  EXPECT_EQ(l.spans[1].num_cycs, 9);
  EXPECT_EQ(l.spans[1].atoms[0].smpnum_dbl, 0.0);
}

TEST(OddRuns, FailedInsertionStillConvertsPositionsBack) {
  span_list l;
  l.add(0, 1000, TW_SPAN_LEADER);
  l.add(1000, 1000, TW_SPAN_DATA, "110001100");
  odd_counts c{};
  std::string out;
  // Armed after the spans are built, so the first allocation to come is the one that extends the
  // atoms. Passing 0 afterwards disarms it for later tests.
  tw_alloc_fail_at(1);
  const int rc = fix(l, true, &c, &out);
  tw_alloc_fail_at(0);
  EXPECT_EQ(rc, 24);
  EXPECT_EQ(out,
            "  E: Out of memory extending span atoms buffer.\n"
            "    Odd runs (correction): Inserted 0 atoms.\n");
  // The odd run is counted even though its repair failed.
  EXPECT_EQ(c.data0, 1);
  const tw_span_t& s = l.spans[1];
  EXPECT_EQ(s.num_cycs, 9);
  for (int32_t k = 0; k < s.num_cycs; k++) EXPECT_TRUE(std::isnan(s.atoms[k].smpnum_dbl)) << k;
}

TEST(InsertAtom, SpreadsNeighboursToMakeRoom) {
  // The end of the room comes from the next span's first atom, its start
  // when it has none, or the end of the recording after the last span.
  for (int source = 0; source < 3; source++) {
    // Each source puts the end at 1072, so one expected list serves all three. With source 0 the
    // next span starts at 1100 while its atom stands at 1072, which tells the two apart.
    span_list l;
    l.add(900, 200, TW_SPAN_DATA, "1010", 1000, 18);
    if (source == 0) l.add(1100, 500, TW_SPAN_LEADER, "1", 1072);
    if (source == 1) l.add(1072, 500, TW_SPAN_LEADER);
    tw_span_t* next = source < 2 ? &l.spans[1] : nullptr;
    tw_span_t& s = l.spans[0];
    set_dbl(s);
    s.atoms[2].power1 = 9.0f;
    ASSERT_EQ(tw_span_insert_atom(&s, next, 1072, 2, 18, 'x', false), 0) << source;
    // The room of 18 opens around the old atom 2 at 1036, 9 samples each way, and fades with
    // distance: 1018 goes back 9 and 1000 only 4.5, 1036 goes on 9 and 1054 only 4.5. The new atom
    // lands midway between 1009 and 1045.
    EXPECT_EQ(dbls(s), (std::vector<double>{995.5, 1009, 1027, 1045, 1058.5})) << source;
    // The new atom is a copy of the one it pushed up.
    EXPECT_EQ(s.atoms[2].inserted, 1);
    EXPECT_EQ(s.atoms[2].value, 'x');
    EXPECT_EQ(s.atoms[2].power1, 9.0f);
    EXPECT_EQ(s.atoms[2].smpnum, 1036);
    EXPECT_EQ(s.atoms[3].inserted, 0);
    EXPECT_EQ(s.atoms[3].power1, 9.0f);
  }
}

// With nothing before place 0 the whole room opens behind it: the old first atom goes from 5001 to
// 5101, the second by half as much from 5150 to 5200, and the new one takes 5001.
TEST(InsertAtom, AtTheFrontEveryAtomMovesLater) {
  span_list l;
  l.add(5000, 300, TW_SPAN_SILENT, "00", 5001, 149);
  tw_span_t& s = l.spans[0];
  set_dbl(s);
  ASSERT_EQ(tw_span_insert_atom(&s, nullptr, 5300, 0, 100, '0', false), 0);
  EXPECT_EQ(dbls(s), (std::vector<double>{5001, 5101, 5200}));
  EXPECT_EQ(s.atoms[0].inserted, 1);
}

// In the first row 50 goes on by 30 and 90 would go on by 15 to 105, past the end at 100, so it
// stays. In the second the 18 samples split into 4 back and 14 on: 101 would fall to 97, before
// the start, and stays, while 110 and 130 go on by 14 and 7. The new atom then lands midway
// between 101 and 124. A held atom is no error, so the call returns 0.
TEST(InsertAtom, AtomsThatWouldLeaveTheSpanStay) {
  struct row {
    int64_t start, len;
    std::vector<int64_t> at;
    int32_t h;
    int64_t room, nsamples;
    std::vector<double> want;
    const char* warning;
  } rows[] = {
      {0,
       100,
       {50, 90},
       0,
       30,
       100,
       {50, 80, 90},
       "  W: insertion would move atom off span end [105 >= 100]; ignoring\n"},
      {100,
       100,
       {101, 110, 130},
       1,
       18,
       140,
       {101, 112.5, 124, 137},
       "  W: insertion would move atom off span start [97 < 100]; ignoring\n"},
  };
  for (const row& r : rows) {
    span_list l;
    l.add(r.start, r.len, TW_SPAN_DATA, std::string(r.at.size(), '1'));
    tw_span_t& s = l.spans[0];
    for (size_t k = 0; k < r.at.size(); k++) s.atoms[k].smpnum = r.at[k];
    set_dbl(s);
    tw_console_capture_begin();
    ASSERT_EQ(tw_span_insert_atom(&s, nullptr, r.nsamples, r.h, r.room, '1', true), 0);
    EXPECT_EQ(tw_console_capture_end(), r.warning);
    EXPECT_EQ(dbls(s), r.want);
  }
}

TEST(InsertAtom, OutOfMemoryKeepsTheArray) {
  span_list l;
  l.add(0, 1000, TW_SPAN_DATA, "0011", 100, 18);
  tw_span_t& s = l.spans[0];
  set_dbl(s);
  // Failed growth must leave the span with its old buffer, hence the same pointer and count
  // afterwards.
  tw_atom_t* before = s.atoms;
  tw_console_capture_begin();
  tw_alloc_fail_at(1);
  const int rc = tw_span_insert_atom(&s, nullptr, 1000, 1, 18, '1', false);
  tw_alloc_fail_at(0);
  EXPECT_EQ(tw_console_capture_end(), "  E: Out of memory extending span atoms buffer.\n");
  EXPECT_EQ(rc, 24);
  EXPECT_EQ(s.num_cycs, 4);
  EXPECT_EQ(s.atoms, before);
}

TEST(InsertAtom, ManyAtOnceEqualOneByOne) {
  // A tight span and a wide room, so atoms at both ends hit the guards:
  // positions, copied fields and warnings must come out as from single
  // insertions, the later places moved up by the earlier ones.
  const std::vector<std::vector<int32_t>> cases = {
      {0}, {0, 1, 2}, {0, 5, 17, 39}, {3, 20, 38, 39}, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23},
  };
  std::string warnings;
  for (const std::vector<int32_t>& places : cases) {
    span_list l;
    // Two equal spans over the same samples: the first takes single insertions, the second the
    // batch. 40 atoms 18 apart reach from 1000 to 1702, the span's first and last sample, so small
    // shifts already hit the guards.
    for (int copy = 0; copy < 2; copy++) {
      l.add(1000, 39 * 18 + 1, TW_SPAN_DATA, "0110100111010001101101001110100011011010", 1000, 18);
      tw_span_t& s = l.spans.back();
      for (int32_t k = 0; k < s.num_cycs; k++) {
        s.atoms[k].power0 = static_cast<float>(k);  // tells the copies apart
        s.atoms[k].smpnum_dbl = static_cast<double>(s.atoms[k].smpnum) + 0.25 * (k % 3);
      }
    }
    l.add(1000 + 39 * 18 + 1, 500, TW_SPAN_LEADER);
    const int32_t n = static_cast<int32_t>(places.size());

    tw_console_capture_begin();
    for (int32_t j = 0; j < n; j++) {
      // Places name atoms of the original span, and each earlier insertion has moved the rest up
      // by one: 0, 1, 2 become 0, 2, 4.
      ASSERT_EQ(tw_span_insert_atom(&l.spans[0], &l.spans[2], 9999, places[j] + j, 30, '1', true),
                0);
    }
    const std::string one_by_one = tw_console_capture_end();
    tw_console_capture_begin();
    ASSERT_EQ(tw_span_insert_atoms(&l.spans[1], &l.spans[2], 9999, places.data(), n, 30, '1', true),
              0);
    const std::string at_once = tw_console_capture_end();

    EXPECT_EQ(at_once, one_by_one) << places.size();
    warnings += one_by_one;
    const tw_span_t& a = l.spans[0];
    const tw_span_t& b = l.spans[1];
    ASSERT_EQ(b.num_cycs, 40 + n);
    ASSERT_EQ(a.num_cycs, b.num_cycs);
    for (int32_t k = 0; k < a.num_cycs; k++) {
      EXPECT_EQ(std::memcmp(&a.atoms[k].smpnum_dbl, &b.atoms[k].smpnum_dbl, sizeof(double)), 0)
          << k << ": " << a.atoms[k].smpnum_dbl << " vs " << b.atoms[k].smpnum_dbl;
      EXPECT_EQ(a.atoms[k].smpnum, b.atoms[k].smpnum) << k;
      EXPECT_EQ(a.atoms[k].power0, b.atoms[k].power0) << k;
      EXPECT_EQ(a.atoms[k].value, b.atoms[k].value) << k;
      EXPECT_EQ(a.atoms[k].inserted, b.atoms[k].inserted) << k;
    }
  }
  // Gathered over all cases, this proves that both guards did fire and that the texts compared
  // were not all empty.
  EXPECT_NE(warnings.find("off span start"), std::string::npos);
  EXPECT_NE(warnings.find("off span end"), std::string::npos);
}

TEST(InsertAtom, PlacesOutOfOrderOrRangeAreRefused) {
  // Places must rise strictly and, for four atoms, lie in 0 to 3. The cases are a duplicate, a
  // fall, and one place on either side of the range.
  const std::vector<std::vector<int32_t>> cases = {{2, 2}, {3, 1}, {-1}, {4}};
  for (const std::vector<int32_t>& places : cases) {
    span_list l;
    l.add(0, 1000, TW_SPAN_DATA, "0011", 100, 18);
    tw_console_capture_begin();
    const int rc = tw_span_insert_atoms(&l.spans[0], nullptr, 1000, places.data(),
                                        static_cast<int32_t>(places.size()), 18, '1', false);
    tw_console_capture_end();
    EXPECT_NE(rc, 0) << places[0];
    EXPECT_EQ(l.spans[0].num_cycs, 4);
  }
}

TEST(RunSum, SameBitsAsAddingOneByOne) {
  // Steps that stay exact, that round every time, that tie on the grid
  // of a later binade (1 + 2^-52 ties once the sum passes 2), that fall
  // below half an ulp, and negative ones.
  const std::vector<double> steps = {0.5,  3.0,  1.0 / 3.0, 0.1,   1.0 + 0x1p-52, 36.0 / 7.0,
                                     1e-9, -2.5, -0.1,      1e-17, 17.0 / 40000.0};
  for (const double s : steps) {
    double o = 0.0;
    // The plain loop is the reference, and a product would not match it: ten steps of 0.1 add up
    // to 0.9999999999999999, while 10 * 0.1 gives 1.
    for (int64_t m = 1; m <= 300000; m++) {
      o += s;
      if (m < 200 || m % 997 == 0 || m == 300000) {
        const double got = tw_run_sum(m, s);
        ASSERT_EQ(std::memcmp(&got, &o, sizeof o), 0)
            << s << " x " << m << ": " << got << " vs " << o;
      }
    }
  }
  EXPECT_EQ(tw_run_sum(0, 0.5), 0.0);
}

namespace {

// A long data span with atoms 18 samples apart (jittered) and insertions
// at the places the seed picks: neighbours in a row, the first atom, the
// last ones; tight span ends so that the guards hold atoms back.
struct spread_case {
  int32_t n;
  int32_t every;  // about one insertion per `every` atoms
  int64_t room;
  uint32_t seed;
  // At 5000 neighbouring doubles are 2^-40 apart, at 300000000 they are 2^-24 apart.
  int64_t start = 5000;  // far in, the doubles' roundings are coarser
  int64_t slack = 0;     // room behind the last atom: no guard there
};

// The generator starts anew from the seed on each call, so two calls with one case give identical
// spans.
void make_span(span_list& l, const spread_case& c) {
  uint32_t x = c.seed;
  auto rnd = [&x]() {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  tw_span_t s = tw_span_new(c.start, 0, TW_SPAN_DATA);
  s.speed = 1.0f;
  // The insertion extends this buffer, so it has to come from the tw_ allocator; zeroing makes
  // inserted start as 0.
  s.atoms = static_cast<tw_atom_t*>(tw_calloc(static_cast<size_t>(c.n) * sizeof(tw_atom_t)));
  s.num_cycs = c.n;
  int64_t p = c.start;
  for (int32_t k = 0; k < c.n; k++) {
    s.atoms[k].smpnum = p;
    s.atoms[k].smpnum_dbl = static_cast<double>(p);
    s.atoms[k].power0 = static_cast<float>(k);
    s.atoms[k].lock = 1.0f;
    p += 16 + static_cast<int64_t>(rnd() % 5);
  }
  s.len = p - 18 - c.start + 1 + c.slack;  // without slack the last atom sits at the end
  l.spans.push_back(s);
}

// Walks k upwards and adds it at most once, so the list rises strictly as the batch calls demand.
std::vector<int32_t> pick_places(const spread_case& c) {
  uint32_t x = c.seed * 7919u + 1u;
  std::vector<int32_t> places;
  for (int32_t k = 0; k < c.n; k++) {
    x = x * 1664525u + 1013904223u;
    const uint32_t r = (x >> 8) % static_cast<uint32_t>(c.every);
    // With every = 3, r is 0, 1 or 2: 0 picks the atom, 1 picks it only right after a picked one,
    // which makes rows of neighbours. With every = 1, r stays 0 and each atom is picked.
    if (k == 0 || k >= c.n - 3 || r == 0 || (r == 1 && !places.empty() && places.back() == k - 1)) {
      places.push_back(k);
    }
  }
  return places;
}

}  // namespace

// The rounded batch may differ from the plain one in its doubles as long as both round to the same
// sample; powers, values, inserted flags and warnings must agree exactly.
TEST(InsertAtom, RoundedBatchMatchesOneByOne) {
  const std::vector<spread_case> cases = {
      {200, 3, 36, 1},
      {2000, 10, 36, 2},
      {1500, 2, 36, 3},
      {10000, 5, 36, 4},
      {1500, 4, 400, 5},
      {1000, 1, 36, 6},
      {30000, 20, 36, 7},
      {8000, 3, 2, 8},
      {3000, 3, 36, 9, 150000000},
      {1500, 2, 36, 10, 300000000, 400},
      {3000, 3, 36, 11, 5000, 400},
  };
  for (const spread_case& c : cases) {
    span_list l;
    make_span(l, c);
    make_span(l, c);
    // This span has no atoms, so its start ends the room and the 1 << 30 passed as the recording's
    // length plays no part.
    const tw_span_t tail = tw_span_new(l.spans[0].start + l.spans[0].len, 500, TW_SPAN_LEADER);
    l.spans.push_back(tail);
    const std::vector<int32_t> places = pick_places(c);
    const auto count = static_cast<int32_t>(places.size());

    tw_console_capture_begin();
    ASSERT_EQ(tw_span_insert_atoms(&l.spans[0], &l.spans[2], 1 << 30, places.data(), count, c.room,
                                   '1', true),
              0);
    const std::string plain = tw_console_capture_end();
    tw_console_capture_begin();
    ASSERT_EQ(tw_span_insert_atoms_rounded(&l.spans[1], &l.spans[2], 1 << 30, places.data(), count,
                                           c.room, '1', true),
              0);
    const std::string rounded = tw_console_capture_end();

    EXPECT_EQ(rounded, plain) << c.seed;
    const tw_span_t& a = l.spans[0];
    const tw_span_t& b = l.spans[1];
    ASSERT_EQ(b.num_cycs, c.n + count);
    int wrong = 0;
    // Stops after five mismatches, since one wrong shift could otherwise report thousands of
    // atoms.
    for (int32_t k = 0; k < a.num_cycs && wrong < 5; k++) {
      const int64_t want = tw_round_pos(a.atoms[k].smpnum_dbl);
      const bool same =
          want == tw_round_pos(b.atoms[k].smpnum_dbl) && a.atoms[k].power0 == b.atoms[k].power0 &&
          a.atoms[k].value == b.atoms[k].value && a.atoms[k].inserted == b.atoms[k].inserted;
      if (!same) wrong++;
      EXPECT_TRUE(same) << "seed " << c.seed << " atom " << k << ": " << a.atoms[k].smpnum_dbl
                        << " vs " << b.atoms[k].smpnum_dbl;
    }
  }
}
