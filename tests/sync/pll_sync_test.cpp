#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/console.h"
#include "pll_fixtures.h"
#include "sync/pll_cycles.h"
#include "sync/pll_loop.h"
#include "sync/pll_sync.h"

namespace {

constexpr int kRate = 44100;

struct sync_run {
  int code = -1;
  std::string out;
};

sync_run derive(std::vector<tw_span_t>& spans, tw_test_carriers& c, bool verbose = false) {
  sync_run r;
  tw_console_capture_begin();
  r.code =
      tw_derive_sync_pll(c.n, kRate, spans.data(), (int)spans.size(), c.c, nullptr, false, verbose);
  r.out = tw_console_capture_end();
  return r;
}

void set_phase(std::vector<tw_span_t>& spans, int8_t p) {
  for (auto& s : spans) s.phase_ix = p;
}

// Every atom lies in its span, in ascending order, one 2403.8 Hz period
// (18 or 19 samples) after the one before.
void expect_locked_atoms(const tw_span_t& s) {
  ASSERT_NE(s.atoms, nullptr);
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
  c.fill(1, tw_test_square(c.n, 2403.8, kRate, 0.1));
  sync_run r = derive(spans, c);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "    Extracting sync (PLL): done.\n");
  expect_locked_atoms(spans[1]);
  // Leader spans run the loop but collect nothing.
  EXPECT_EQ(spans[0].atoms, nullptr);
  EXPECT_EQ(spans[2].atoms, nullptr);
  EXPECT_GT(spans[0].lock_quality, 0.3);
  tw_test_free_atoms(spans);
}

TEST(DeriveSyncPll, DataBetweenSilenceAndLeaderRunsBackwardsOnAFreshLoop) {
  auto spans =
      tw_test_spans({{TW_SPAN_SILENT, 3000}, {TW_SPAN_DATA, 11025}, {TW_SPAN_LEADER, 4410}});
  set_phase(spans, 3);
  tw_test_carriers c(spans.back().start + spans.back().len);
  std::vector<int8_t> sq = tw_test_square(c.n - 3000, 2403.8, kRate);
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
  for (int64_t k = 0; k < 3000; ++k) tw_pll_step(&run, c.c[3][k]);
  double sum = 0.0;
  for (int64_t k = spans[2].start; k < c.n; ++k) {
    tw_pll_step(&run, c.c[3][k]);
    sum += run.lock;
  }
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
  c.fill(0, tw_test_square(4410 + 5000, 2403.8, kRate));
  sync_run r = derive(spans, c, true);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(spans[1].lock_dropout, 1);
  EXPECT_EQ(spans[3].lock_dropout, 1);
  ASSERT_LT(spans[1].lock_quality, 0.3);
  char buf[512];
  std::string expect = "    Extracting sync (PLL): done.\n";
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
