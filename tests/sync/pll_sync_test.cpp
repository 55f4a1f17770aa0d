/*
 * Runs tw_derive_sync_pll over span lists laid on synthetic carriers and checks the atoms, lock
 * quality, dropout flags and messages it leaves. Forward spans share one running loop, while data
 * between silence and a leader is read backwards on a loop of its own. The results are written
 * into the spans themselves, so each test sets a phase index first and frees the atom arrays last.
 * The final test takes the run with inspection as its reference and demands exactly the same
 * outcome from runs without it, under different thread caps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/parallel.h"
#include "inspect/inspect_fixture.h"
#include "pll_fixtures.h"
#include "sync/pll_cycles.h"
#include "sync/pll_loop.h"
#include "sync/pll_sync.h"

namespace {

constexpr int kRate = 44100;

struct sync_run {
  // Starts at a value no test expects, so a result that was never filled in cannot look like
  // success.
  int code = -1;
  std::string out;
};

// Fills the spans in place: atom arrays are allocated into them and the caller releases them with
// tw_test_free_atoms. Inspection and progress are off, so the captured text holds the heading and
// the messages alone.
sync_run derive(std::vector<tw_span_t>& spans, tw_test_carriers& c, bool verbose = false) {
  sync_run r;
  tw_console_capture_begin();
  r.code =
      tw_derive_sync_pll(c.n, kRate, spans.data(), (int)spans.size(), c.c, nullptr, false, verbose);
  r.out = tw_console_capture_end();
  return r;
}

// tw_span_new leaves the phase index at -1, which the sync refuses, so a list needs this before it
// is run.
void set_phase(std::vector<tw_span_t>& spans, int8_t p) {
  for (auto& s : spans) s.phase_ix = p;
}

// Every atom lies in its span, in ascending order, one 2403.8 Hz period
// (18 or 19 samples) after the one before.
void expect_locked_atoms(const tw_span_t& s) {
  // An ASSERT that fails in this helper leaves the helper and not the test that called it; it
  // guards the array accesses below.
  ASSERT_NE(s.atoms, nullptr);
  // One atom per carrier period: 22050 samples / 18.35 gives about 1202 atoms. Two either way
  // allows for the cut at the span's ends.
  const double expect = s.len / (kRate / 2403.8);
  EXPECT_NEAR(s.num_cycs, expect, 2.0);
  EXPECT_GE(s.atoms[0].smpnum, s.start);
  EXPECT_LT(s.atoms[s.num_cycs - 1].smpnum, s.start + s.len);
  for (int j = 1; j < s.num_cycs; ++j) {
    int64_t d = s.atoms[j].smpnum - s.atoms[j - 1].smpnum;
    ASSERT_TRUE(d == 18 || d == 19) << "atom " << j << ": " << d;
  }
  EXPECT_GT(s.lock_quality, 0.5);
  EXPECT_EQ(s.lock_dropout, 0);
}

}  // namespace

TEST(DeriveSyncPll, LeaderLocksTheLoopAndDataAtomsFollowTheCarrier) {
  auto spans =
      tw_test_spans({{TW_SPAN_LEADER, 4410}, {TW_SPAN_DATA, 22050}, {TW_SPAN_LEADER, 4410}});
  set_phase(spans, 1);
  tw_test_carriers c(spans.back().start + spans.back().len);
  // The carrier starts a tenth of a cycle in, so the loop has to pull in to it during the leader
  // before the data begins.
  c.fill(1, tw_test_square(c.n, 2403.8, kRate, 0.1));
  sync_run r = derive(spans, c);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "    Extracting sync (PLL): done.\n");
  expect_locked_atoms(spans[1]);
  // Leader spans run the loop but collect nothing.
  EXPECT_EQ(spans[0].atoms, nullptr);
  EXPECT_EQ(spans[2].atoms, nullptr);
  // The bar is lower than for data because this mean includes the start of a new loop, whose lock
  // begins at 0.
  EXPECT_GT(spans[0].lock_quality, 0.3);
  tw_test_free_atoms(spans);
}

TEST(DeriveSyncPll, DataBetweenSilenceAndLeaderRunsBackwardsOnAFreshLoop) {
  auto spans =
      tw_test_spans({{TW_SPAN_SILENT, 3000}, {TW_SPAN_DATA, 11025}, {TW_SPAN_LEADER, 4410}});
  set_phase(spans, 3);
  tw_test_carriers c(spans.back().start + spans.back().len);
  std::vector<int8_t> sq = tw_test_square(c.n - 3000, 2403.8, kRate);
  // The first 3000 samples stay at the zeros the array was allocated with, which makes the
  // silence.
  c.fill(3, sq, 3000);
  sync_run r = derive(spans, c);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "    Extracting sync (PLL): done.\n");  // primed: no rancid lock
  expect_locked_atoms(spans[1]);
  EXPECT_EQ(spans[1].atoms[0].lock, 1.0f);  // the last one found
  EXPECT_LT(spans[1].atoms[spans[1].num_cycs - 1].lock, 1.0f);

  // The running loop went from the silence straight on into the leader.
  tw_pll_t run;
  tw_pll_init_for_speed(&run, kRate, 1.0f);
  // Rebuilds the running loop by hand: 3000 steps of silence, then the leader's samples. The data
  // span's samples are left out because another loop reads them.
  for (int64_t k = 0; k < 3000; ++k) tw_pll_step(&run, c.c[3][k]);
  double sum = 0.0;
  for (int64_t k = spans[2].start; k < c.n; ++k) {
    tw_pll_step(&run, c.c[3][k]);
    sum += run.lock;
  }
  // Exact equality needs the same roundings: the length goes through float before the division,
  // and the mean is narrowed to float before it is stored as a double.
  EXPECT_EQ(spans[2].lock_quality, (double)(float)(sum / (double)(float)spans[2].len));
  tw_test_free_atoms(spans);
}

TEST(DeriveSyncPll, VerboseWarnsOfDropoutExceptInSquawksAndOfPoorLock) {
  // Data whose carrier stops after a quarter, a squawk over silence, and a
  // leader without carrier.
  auto spans = tw_test_spans({{TW_SPAN_LEADER, 4410},
                              {TW_SPAN_DATA, 20000},
                              {TW_SPAN_SILENT, 2000},
                              {TW_SPAN_DATA, 1000},
                              {TW_SPAN_SILENT, 1000},
                              {TW_SPAN_LEADER, 3000},
                              {TW_SPAN_SILENT, 1000}});
  set_phase(spans, 0);
  tw_test_carriers c(spans.back().start + spans.back().len);
  // Covers the 4410 samples of the leader and the first 5000 of the 20000 data samples. Everything
  // after that is zeros, so the squawk and the second leader get no carrier.
  c.fill(0, tw_test_square(4410 + 5000, 2403.8, kRate));
  sync_run r = derive(spans, c, true);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(spans[1].lock_dropout, 1);
  EXPECT_EQ(spans[3].lock_dropout, 1);
  // Spans 1, 3 and 5 are expected to be reported for poor lock; a quality of 0.3 or more here
  // would make the expected text below meaningless.
  ASSERT_LT(spans[1].lock_quality, 0.3);
  char buf[512];
  std::string expect = "    Extracting sync (PLL): done.\n";
  // Both data spans have the dropout flag set, yet a single dropout line is expected: the
  // 1000-sample squawk is reported for its poor lock alone.
  std::snprintf(buf, sizeof buf, "    W: [%lld] data span #1 suffers transient PLL lock dropout\n",
                (long long)spans[1].atoms[0].smpnum);
  expect += buf;
  for (int i : {1, 3, 5}) {
    std::snprintf(buf, sizeof buf, "    W: [%lld] %s span #%d: poor PLL lock quality: %f\n",
                  (long long)(spans[i].num_cycs > 0 ? spans[i].atoms[0].smpnum : spans[i].start),
                  i == 5 ? "leader" : "data", i, spans[i].lock_quality);
    expect += buf;
  }
  EXPECT_EQ(r.out, expect);
  tw_test_free_atoms(spans);

  // Quiet without -v.
  for (auto& s : spans) {
    // Starts each span afresh with the same bounds and type, dropping the results of the verbose
    // run. Speed and phase have to be set again.
    s = tw_span_new(s.start, s.len, s.type);
    s.speed = 1.0f;
    s.phase_ix = 0;
  }
  r = derive(spans, c, false);
  EXPECT_EQ(r.out, "    Extracting sync (PLL): done.\n");
  tw_test_free_atoms(spans);
}

TEST(DeriveSyncPll, RefusesAnEmptyListAndSpansWithoutPhase) {
  tw_test_carriers c(5000);
  std::vector<tw_span_t> none;
  // An empty list is refused before the heading is printed, whereas the missing phase further down
  // is found after it. The two expected texts differ for that reason.
  sync_run r = derive(none, c);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "B: tw_derive_sync_pll: no spans\n");

  auto spans = tw_test_spans({{TW_SPAN_LEADER, 2000}, {TW_SPAN_DATA, 3000}});
  spans[0].phase_ix = 0;  // span 1 still has none
  r = derive(spans, c);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out,
            "    Extracting sync (PLL): B: tw_derive_sync_pll: span 1 has illegal phase ix (-1)\n");
  tw_test_free_atoms(spans);
}

namespace {

// Spans with everything the loop carries over, restarts or runs apart:
// leaders into data (restarts), a leader into a leader (no restart), data
// between silence and leader (backwards, one primed on a leader without
// carrier: a rancid start), spans of differing speeds.
std::vector<tw_span_t> mixed_spans() {
  auto spans = tw_test_spans({{TW_SPAN_LEADER, 4410},
                              {TW_SPAN_DATA, 9000},
                              {TW_SPAN_LEADER, 2000},
                              {TW_SPAN_LEADER, 1500},
                              {TW_SPAN_DATA, 7000},
                              {TW_SPAN_SILENT, 1500},
                              {TW_SPAN_DATA, 5000},
                              {TW_SPAN_LEADER, 3000},
                              {TW_SPAN_DATA, 6000},
                              {TW_SPAN_SILENT, 800},
                              {TW_SPAN_DATA, 3000},
                              {TW_SPAN_LEADER, 1000},
                              {TW_SPAN_SILENT, 500}});
  for (size_t i = 0; i < spans.size(); ++i) {
    // Speeds cycle through 0.97, 0.98, 0.99, 1.00 and 1.01, so neighbouring spans differ in speed
    // and a loop restarted with the wrong span's speed would give other atoms.
    spans[i].speed = 0.97f + 0.01f * (float)(i % 5);
    spans[i].phase_ix = 2;
  }
  return spans;
}

// The three vectors run in parallel with one entry per span; a span without an atom array has an
// empty entry.
struct span_outcome {
  std::vector<std::vector<tw_atom_t>> atoms;
  std::vector<float> quality;
  std::vector<int> dropout;
  std::string out;
};

// Copies the results out and then frees the spans' atoms, so the spans must be rebuilt before
// another run.
span_outcome outcome_of(std::vector<tw_span_t>& spans, const std::string& out) {
  span_outcome o;
  for (auto& s : spans) {
    o.atoms.emplace_back();
    if (s.atoms != nullptr) o.atoms.back().assign(s.atoms, s.atoms + s.num_cycs);
    o.quality.push_back(s.lock_quality);
    o.dropout.push_back(s.lock_dropout);
  }
  // The inspection's own lines aside.
  size_t p;
  o.out = out;
  // Removes the inspection messages one at a time, each through its newline, because the runs
  // without inspection do not print them.
  while ((p = o.out.find("  inspect -> ")) != std::string::npos)
    o.out.erase(p, o.out.find('\n', p) + 1 - p);
  tw_test_free_atoms(spans);
  return o;
}

// Positions, locks and qualities are compared for exact equality, without tolerance. The sizes are
// asserted first, since the loops index both sides.
void expect_same(const span_outcome& a, const span_outcome& b) {
  EXPECT_EQ(a.out, b.out);
  ASSERT_EQ(a.atoms.size(), b.atoms.size());
  for (size_t i = 0; i < a.atoms.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(a.atoms[i].size(), b.atoms[i].size());
    for (size_t j = 0; j < a.atoms[i].size(); ++j) {
      ASSERT_EQ(a.atoms[i][j].smpnum, b.atoms[i][j].smpnum) << j;
      ASSERT_EQ(a.atoms[i][j].lock, b.atoms[i][j].lock) << j;
    }
    EXPECT_EQ(a.quality[i], b.quality[i]);
    EXPECT_EQ(a.dropout[i], b.dropout[i]);
  }
}

class DeriveSyncPllPaths : public InspectDir {};

}  // namespace

// Without inspection the stretches between restarts run side by side on
// threads; with it, span by span. Both give the same atoms, locks and
// messages, on any number of threads.
TEST_F(DeriveSyncPllPaths, SideBySideGivesTheSpanBySpanResult) {
  auto spans = mixed_spans();
  const tw_span_t& last = spans.back();
  // The spans add up to 44710 samples and the carriers hold 44510, so the last 200 samples of the
  // final silence lie past the end. The reference is used up here, before spans is assigned again.
  tw_test_carriers c(last.start + last.len - 200);  // the tail reads past the end
  // A wobbling carrier, absent over the leader after the last reversed span.
  for (int64_t k = 0; k < c.n; ++k)
    c.c[2][k] =
        std::sin(2.0 * M_PI * (2403.8 * k / kRate + 3.0 * std::sin(k / 3000.0))) < 0 ? -1 : 1;
  // Span 11 is the leader that primes the reversed run over span 10. Zeros there leave that loop
  // without lock, which brings out the rancid lock message asserted below.
  for (int64_t k = spans[11].start; k < spans[11].start + spans[11].len; ++k) c.c[2][k] = 0;

  for (bool progress : {false, true}) {
    SCOPED_TRACE(progress);
    tw_console_capture_begin();
    int code =
        tw_derive_sync_pll(c.n, kRate, spans.data(), (int)spans.size(), c.c, &blk_, progress, true);
    span_outcome ref = outcome_of(spans, tw_console_capture_end());
    tw_inspect_close_all(&blk_);
    // The inspection refuses to overwrite existing files, so the directory is emptied and prepared
    // again for the next value of progress.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    prepare(kRate, false);
    ASSERT_EQ(code, 0);
    ASSERT_NE(ref.out.find("reversed PLL starts with rancid lock"), std::string::npos);
    EXPECT_EQ(ref.atoms[10].empty(), false);
    for (int threads : {1, 0}) {
      SCOPED_TRACE(threads);
      // The previous run wrote its results into the spans, so each run gets a new list.
      spans = mixed_spans();
      tw_thread_cap_scope cap(threads);
      tw_console_capture_begin();
      code = tw_derive_sync_pll(c.n, kRate, spans.data(), (int)spans.size(), c.c, nullptr, progress,
                                true);
      span_outcome got = outcome_of(spans, tw_console_capture_end());
      ASSERT_EQ(code, 0);
      expect_same(ref, got);
    }
    spans = mixed_spans();
  }
}
