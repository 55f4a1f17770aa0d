/*
 * Tests the operations that build and repair a list of spans and their atom arrays: appending
 * atoms, checking a list, merging neighbours of one type, filling leaders with evenly spaced atoms
 * and giving atomless spans two silent ones. The lists live in blocks from the program's
 * allocator, because the calls under test may replace an atom array or shrink the list, and the
 * fixture's destructor hands back what is left. Allocation failures are provoked by arming
 * tw_alloc_fail_at before the call, and messages are compared as exact text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "records/spans.h"

namespace {

tw_atom_t atom_at(int64_t pos) {
  tw_atom_t a{};
  a.smpnum = pos;
  a.lock = 1.0f;
  return a;
}

// A span list owned by the test; released with the program's own helper.
struct span_list {
  tw_span_t* spans = nullptr;
  int count = 0;
  // The structs are copied as they are, atom pointers included, so tests attach atoms afterwards
  // with give_atoms and the list then owns them.
  explicit span_list(const std::vector<tw_span_t>& v) {
    count = static_cast<int>(v.size());
    spans = static_cast<tw_span_t*>(tw_alloc(v.size() * sizeof(tw_span_t)));
    for (size_t i = 0; i < v.size(); i++) spans[i] = v[i];
  }
  ~span_list() { tw_spans_free(&spans, &count); }
  tw_span_t& operator[](int i) { return spans[i]; }
};

void give_atoms(tw_span_t* s, const std::vector<int64_t>& pos) {
  // Capacity 0 makes the first append allocate; an empty pos appends nothing and leaves atoms as
  // it was. A failed ASSERT in here ends only this helper, not the test that called it.
  int64_t cap = 0;
  for (int64_t p : pos) {
    tw_atom_t a = atom_at(p);
    ASSERT_EQ(tw_append_atom(&s->atoms, &s->num_cycs, &cap, &a), 0);
  }
}

}  // namespace

// Capacity goes up by 100001 atoms at a time, from 0 to 100001 to 200002. 100001 appends are the
// fewest that trigger the second step, and the last loop shows that growing kept the old contents.
TEST(AppendAtom, GrowsInChunksAndKeepsContents) {
  tw_atom_t* atoms = nullptr;
  int32_t fill = 0;
  int64_t cap = 0;
  for (int i = 0; i < 100001; i++) {
    tw_atom_t a = atom_at(i * 3);
    ASSERT_EQ(tw_append_atom(&atoms, &fill, &cap, &a), 0);
    if (i == 0) {
      EXPECT_EQ(cap, 100001);
    }
  }
  // fill + 1 reached the capacity at the 100001st append.
  EXPECT_EQ(cap, 200002);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(atoms) % TW_ALIGN, 0u);
  for (int i = 0; i < fill; i++) ASSERT_EQ(atoms[i].smpnum, i * 3);
  tw_free(atoms);
}

TEST(AppendAtom, NewRunOfAppendsOnALongArrayDoesNotCutItShort) {
  // The caller's capacity restarts at 0 for every run of appends.
  tw_atom_t* atoms = nullptr;
  int32_t fill = 0;
  int64_t cap = 0;
  for (int i = 0; i < 150000; i++) {
    tw_atom_t a = atom_at(i);
    ASSERT_EQ(tw_append_atom(&atoms, &fill, &cap, &a), 0);
  }
  // One step up from 0 would give room for only 100001 atoms, fewer than the 150000 already
  // stored, so the new capacity has to take fill into account.
  int64_t cap2 = 0;
  tw_atom_t a = atom_at(150000);
  ASSERT_EQ(tw_append_atom(&atoms, &fill, &cap2, &a), 0);
  EXPECT_GT(cap2, fill);
  for (int i = 0; i < fill; i++) ASSERT_EQ(atoms[i].smpnum, i);
  tw_free(atoms);
}

TEST(AppendAtom, RefusesBeforeTouchingMemory) {
  struct {
    int32_t fill;
    int code;
    const char* msg;
  } cases[] = {
      {TW_ATOMS_MAX, TW_E_TOO_MANY_ATOMS, "\nE: Maximum number of atoms exceeded (800000000).\n"},
      {-1, TW_E_BUG, "\nB: tw_append_atom: fill < 0 (-1)\n"},
  };
  for (const auto& c : cases) {
    // A bogus pointer and capacity: any access or reallocation would crash.
    tw_atom_t* atoms = reinterpret_cast<tw_atom_t*>(uintptr_t{16});
    int32_t fill = c.fill;
    // Capacity 0 would ask for growth at once, so zero allocator calls show that fill is checked
    // first.
    int64_t cap = 0;
    tw_atom_t a = atom_at(1);
    tw_alloc_reset_calls();
    tw_console_capture_begin();
    EXPECT_EQ(tw_append_atom(&atoms, &fill, &cap, &a), c.code);
    EXPECT_EQ(tw_console_capture_end(), c.msg);
    EXPECT_EQ(tw_alloc_calls(), 0);
    EXPECT_EQ(fill, c.fill);
  }
}

TEST(AppendAtom, OutOfMemoryKeepsOldArray) {
  tw_atom_t* atoms = nullptr;
  int32_t fill = 0;
  int64_t cap = 0;
  tw_atom_t a = atom_at(7);
  ASSERT_EQ(tw_append_atom(&atoms, &fill, &cap, &a), 0);
  tw_atom_t* before = atoms;
  int64_t cap2 = 0;  // forces a reallocation
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(tw_append_atom(&atoms, &fill, &cap2, &a), TW_E_OOM);
  EXPECT_EQ(tw_console_capture_end(), "\nE: Out of memory appending new atom.\n");
  // Pointer and fill must survive the failure, since the old block is still the caller's to use
  // and free.
  EXPECT_EQ(atoms, before);
  EXPECT_EQ(fill, 1);
  EXPECT_EQ(atoms[0].smpnum, 7);
  tw_free(atoms);
}

// A first span that doesn't start at 0, a negative count and atoms out of order across spans give
// TW_E_BUG, while two neighbours of the same type only draw a warning and return 0. The last
// argument is a caller id that some of the messages quote.
TEST(SanityCheck, Boundaries) {
  span_list a({tw_span_new(5, 10, TW_SPAN_SILENT)});
  tw_console_capture_begin();
  EXPECT_EQ(sanity_check_spans(a.spans, a.count, 3), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(),
            "B: sanity_check_spans: span 0 doesn't start at 0 smps! (5 smps)\n");

  span_list b({tw_span_new(0, 10, TW_SPAN_LEADER), tw_span_new(10, 10, TW_SPAN_LEADER)});
  tw_console_capture_begin();
  EXPECT_EQ(sanity_check_spans(b.spans, b.count, 4), 0);
  EXPECT_EQ(tw_console_capture_end(),
            "W: sanity_check_spans (caller id 4); spans 1 and 0 have same type\n");

  span_list c({tw_span_new(0, 10, TW_SPAN_DATA), tw_span_new(10, 10, TW_SPAN_SILENT)});
  c[1].num_cycs = -1;
  tw_console_capture_begin();
  EXPECT_EQ(sanity_check_spans(c.spans, c.count, 2), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(), "B: sanity_check_spans <2>: num_cycs < 0 (-1)\n");
  // The destructor passes this list to tw_spans_free, so the count is made valid again first.
  c[1].num_cycs = 0;

  // The next span's first atom may equal the last one; one earlier fails.
  span_list d({tw_span_new(0, 20, TW_SPAN_DATA), tw_span_new(20, 20, TW_SPAN_LEADER)});
  give_atoms(&d[0], {3, 12, 19});
  // Atom 19 lies before this span's own start at 20 and still passes, because the order is checked
  // against the previous span's last atom.
  give_atoms(&d[1], {19, 30});
  tw_console_capture_begin();
  EXPECT_EQ(sanity_check_spans(d.spans, d.count, 1), 0);
  EXPECT_EQ(tw_console_capture_end(), "");
  d[1].atoms[0].smpnum = 18;
  tw_console_capture_begin();
  EXPECT_EQ(sanity_check_spans(d.spans, d.count, 6), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(),
            "B: sanity_check_spans: <6>: span 1 first cycle (18) occurs prior to span 0 final "
            "cycle (19)\n");
}

// Six spans become three: silent with 100 + 50 = 150 samples, data with 100 + 30 + 70 = 200
// samples and 10 + 0 + 5 atoms, and the leader, which moves from index 5 to 2.
TEST(Coagulate, MergesRunsAndMovesAtoms) {
  span_list l({tw_span_new(0, 100, TW_SPAN_SILENT), tw_span_new(100, 50, TW_SPAN_SILENT),
               tw_span_new(150, 100, TW_SPAN_DATA), tw_span_new(250, 30, TW_SPAN_DATA),
               tw_span_new(280, 70, TW_SPAN_DATA), tw_span_new(350, 10, TW_SPAN_LEADER)});
  give_atoms(&l[0], {1, 50});
  give_atoms(&l[1], {101, 125});
  std::vector<int64_t> p10, p5;
  for (int i = 0; i < 10; i++) p10.push_back(150 + i * 9);
  for (int i = 0; i < 5; i++) p5.push_back(290 + i * 9);
  give_atoms(&l[2], p10);
  give_atoms(&l[3], {});
  l[3].atoms = static_cast<tw_atom_t*>(tw_alloc(sizeof(tw_atom_t)));  // empty array
  give_atoms(&l[4], p5);
  tw_console_capture_begin();
  ASSERT_EQ(tw_spans_coagulate(l.spans, &l.count), 0);
  EXPECT_EQ(tw_console_capture_end(), "");
  ASSERT_EQ(l.count, 3);
  EXPECT_EQ(l[0].len, 150);
  EXPECT_EQ(l[0].num_cycs, 2);  // silent spans never take atoms over
  EXPECT_EQ(l[0].atoms[1].smpnum, 50);
  EXPECT_EQ(l[1].start, 150);
  EXPECT_EQ(l[1].len, 200);
  ASSERT_EQ(l[1].num_cycs, 15);
  for (int i = 0; i < 10; i++) EXPECT_EQ(l[1].atoms[i].smpnum, p10[i]);
  for (int i = 0; i < 5; i++) EXPECT_EQ(l[1].atoms[10 + i].smpnum, p5[i]);
  EXPECT_EQ(l[2].type, TW_SPAN_LEADER);
  EXPECT_EQ(l[2].start, 350);
}

TEST(Coagulate, WarnsAboutDifferentPhasesAndReportsOutOfMemory) {
  span_list l({tw_span_new(0, 10, TW_SPAN_DATA), tw_span_new(10, 10, TW_SPAN_DATA)});
  give_atoms(&l[0], {2});
  give_atoms(&l[1], {12});
  l[0].phase_ix = 1;
  l[1].phase_ix = 3;
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(tw_spans_coagulate(l.spans, &l.count), TW_E_OOM);
  EXPECT_EQ(tw_console_capture_end(),
            "W: coagulating spans (data, data) with different phases (1, 3)\n"
            "E: Out of memory amalgamating spans.\n");
  EXPECT_EQ(l[0].atoms[0].smpnum, 2);  // old array intact

  // After earlier merges the spans not yet read close up behind.
  span_list m({tw_span_new(0, 10, TW_SPAN_SILENT), tw_span_new(10, 10, TW_SPAN_SILENT),
               tw_span_new(20, 10, TW_SPAN_DATA), tw_span_new(30, 10, TW_SPAN_DATA),
               tw_span_new(40, 10, TW_SPAN_LEADER)});
  give_atoms(&m[2], {22});
  give_atoms(&m[3], {32});
  // The silent pair merges without allocating, so the armed failure hits the data pair. One slot
  // is free by then, and the remaining spans have to move down to leave a valid list of 4: the
  // merged silence, both data spans and the leader.
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(tw_spans_coagulate(m.spans, &m.count), TW_E_OOM);
  tw_console_capture_end();
  ASSERT_EQ(m.count, 4);
  EXPECT_EQ(m[0].len, 20);
  EXPECT_EQ(m[1].atoms[0].smpnum, 22);
  EXPECT_EQ(m[2].atoms[0].smpnum, 32);
  EXPECT_EQ(m[3].type, TW_SPAN_LEADER);
}

TEST(LeaderSynthesis, StartsOneCycleAfterDataAndFillsEvenly) {
  const int rate = 44100;
  // silent | data (last atom at 1000) | leader 44100 | silent
  span_list l({tw_span_new(0, 500, TW_SPAN_SILENT), tw_span_new(500, 600, TW_SPAN_DATA),
               tw_span_new(1100, 44100, TW_SPAN_LEADER), tw_span_new(45200, 800, TW_SPAN_SILENT)});
  for (int i = 0; i < l.count; i++) l[i].speed = 1.0f;
  give_atoms(&l[1], {600, 1000});
  tw_console_capture_begin();
  ASSERT_EQ(tw_spans_synth_leader_atoms(l.spans, l.count, rate, 46000), 0);
  EXPECT_EQ(tw_console_capture_end(), "");
  const tw_span_t& s = l[2];
  // The start is the last data atom plus one cycle of about 18.35 samples, so it lies before the
  // leader's own start at 1100.
  EXPECT_EQ(s.atoms[0].smpnum, 1018);
  // c = 1018, d = 45200: round(44182 / 18.3459) = 2408 atoms.
  EXPECT_EQ(s.num_cycs, 2408);
  // The range is divided evenly: 44182 / 2408 is about 18.35, which whole sample positions turn
  // into steps of 18 or 19.
  for (int j = 1; j < s.num_cycs; j++) {
    int64_t d = s.atoms[j].smpnum - s.atoms[j - 1].smpnum;
    ASSERT_TRUE(d == 18 || d == 19) << j << " " << d;
  }
  EXPECT_EQ(s.atoms[0].value, 'L');
  EXPECT_EQ(s.atoms[0].power1, 10.0f);
  EXPECT_EQ(s.atoms[0].confidence, 10.0f);
  EXPECT_EQ(s.atoms[0].power0, 0.0f);
  EXPECT_EQ(s.atoms[0].lock, 1.0f);
  EXPECT_EQ(l[0].atoms, nullptr);  // other spans untouched
}

// After a silence, or as the first span, a leader is filled from its own start with no cycle
// added. The range ends at the leader's end unless the next data atom comes earlier: in the last
// case (44160 - 100) / 18.3459 is about 2401.6, rounded to 2402.
TEST(LeaderSynthesis, CountsByNeighbours) {
  const int rate = 44100;
  struct {
    const char* what;
    int64_t n_total;
    bool first;      // leader is the first span
    bool next_data;  // a data span with atoms follows
    int64_t first_pos;
    int32_t count;
    const char* msg;
  } cases[] = {
      // 44100 samples between silences: round(44100 / 18.3459) = 2404.
      {"between silences", 88300, false, false, 100, 2404, ""},
      {"first span", 88300, true, false, 0, 2404, ""},
      // Next data atom 40 samples into the leader: d = 44160, warning.
      {"data protrudes", 88300, false, true, 100, 2402,
       "W: [44160] Data cycle protrudes into previous leader span (#1) by 40 smps.\n"},
  };
  for (const auto& c : cases) {
    std::vector<tw_span_t> v;
    if (c.first) {
      v = {tw_span_new(0, 44100, TW_SPAN_LEADER), tw_span_new(44100, 44200, TW_SPAN_SILENT)};
    } else {
      v = {tw_span_new(0, 100, TW_SPAN_SILENT), tw_span_new(100, 44100, TW_SPAN_LEADER),
           tw_span_new(44200, 44100, c.next_data ? TW_SPAN_DATA : TW_SPAN_SILENT)};
    }
    span_list l(v);
    for (int i = 0; i < l.count; i++) l[i].speed = 1.0f;
    if (c.next_data) give_atoms(&l[2], {44160, 44200});
    int li = c.first ? 0 : 1;
    tw_console_capture_begin();
    ASSERT_EQ(tw_spans_synth_leader_atoms(l.spans, l.count, rate, c.n_total), 0) << c.what;
    EXPECT_EQ(tw_console_capture_end(), c.msg) << c.what;
    EXPECT_EQ(l[li].num_cycs, c.count) << c.what;
    EXPECT_EQ(l[li].atoms[0].smpnum, c.first_pos) << c.what;
  }
}

TEST(LeaderSynthesis, LastSpanRunsToTheEndAndEmptyRangeGivesNoAtoms) {
  span_list l({tw_span_new(0, 100, TW_SPAN_DATA), tw_span_new(100, 50, TW_SPAN_LEADER),
               tw_span_new(150, 50, TW_SPAN_SILENT), tw_span_new(200, 1000, TW_SPAN_LEADER)});
  for (int i = 0; i < l.count; i++) l[i].speed = 1.0f;
  // Last data atom beyond the end of the short leader: c > d.
  give_atoms(&l[0], {10, 160});
  ASSERT_EQ(tw_spans_synth_leader_atoms(l.spans, l.count, 44100, 1210), 0);
  // The first atom would fall at 160 + 18 = 178, past this leader's end at 150. That is no error:
  // the call returns 0 and the span stays without an array.
  EXPECT_EQ(l[1].num_cycs, 0);
  EXPECT_EQ(l[1].atoms, nullptr);
  // 1010 samples to the total: round(1010 / 18.3459) = 55.
  EXPECT_EQ(l[3].num_cycs, 55);
  // Steps of 1010 / 55, about 18.36, put the last atom near 1191, one step before the end, which
  // itself gets no atom.
  EXPECT_LT(l[3].atoms[54].smpnum, 1210);
}

// An atomless span becomes silent with two '0' atoms, at start + 1 and at start + len / 2 in whole
// samples: 100 + 9 / 2 gives 104 and 179 + 6 / 2 gives 182. Spans with atoms keep their type. Span
// 1 is silent already, so it draws no conversion message.
TEST(SilenceAtomless, TwoSilentAtomsAndConversion) {
  span_list l({tw_span_new(0, 100, TW_SPAN_LEADER), tw_span_new(100, 9, TW_SPAN_SILENT),
               tw_span_new(109, 40, TW_SPAN_DATA), tw_span_new(149, 30, TW_SPAN_DATA),
               tw_span_new(179, 6, TW_SPAN_UNDETERMINED)});
  give_atoms(&l[0], {5, 23});
  give_atoms(&l[3], {150, 160});
  tw_console_capture_begin();
  ASSERT_EQ(tw_spans_silence_atomless(l.spans, l.count, true), 0);
  EXPECT_EQ(tw_console_capture_end(),
            "  W: span 2: converting data to silent\n"
            "  W: span 4: converting ??? to silent\n");
  EXPECT_EQ(l[0].type, TW_SPAN_LEADER);
  EXPECT_EQ(l[0].num_cycs, 2);
  ASSERT_EQ(l[1].num_cycs, 2);
  EXPECT_EQ(l[1].atoms[0].smpnum, 101);
  EXPECT_EQ(l[1].atoms[1].smpnum, 104);
  EXPECT_EQ(l[1].atoms[0].value, '0');
  EXPECT_EQ(l[1].atoms[1].lock, 1.0f);
  EXPECT_EQ(l[1].atoms[1].power1, 0.0f);
  EXPECT_EQ(l[2].type, TW_SPAN_SILENT);
  EXPECT_EQ(l[2].atoms[1].smpnum, 129);
  EXPECT_EQ(l[3].type, TW_SPAN_DATA);
  EXPECT_EQ(l[4].type, TW_SPAN_SILENT);
  EXPECT_EQ(l[4].atoms[0].smpnum, 180);
  EXPECT_EQ(l[4].atoms[1].smpnum, 182);
}

// The stale count of 3 must not be added to, or the span would claim more atoms than the two it
// gets. With the last argument false the conversion isn't printed, but the contradiction still is.
TEST(SilenceAtomless, CountWithoutArrayIsReportedAndNotKept) {
  span_list l({tw_span_new(0, 20, TW_SPAN_DATA)});
  l[0].num_cycs = 3;
  tw_console_capture_begin();
  ASSERT_EQ(tw_spans_silence_atomless(l.spans, l.count, false), 0);
  EXPECT_EQ(tw_console_capture_end(),
            "W: what?! span 0 type data (start 0) has 3 atoms but a NULL atoms field\n");
  ASSERT_EQ(l[0].num_cycs, 2);
  EXPECT_EQ(l[0].atoms[0].smpnum, 1);
  EXPECT_EQ(l[0].atoms[1].smpnum, 10);
}
