/*
 * Checks how each span gets its phase index: measured on data spans from four carriers, then
 * settled by a scheme that takes the majority, keeps each block's phase or forces one value. The
 * helper determine() builds consecutive spans, puts a square tone on the chosen carriers, runs
 * determine_span_phases and returns its code, texts, final phases and whether the carriers
 * survived. The tests of the PLL measurement call it directly, without the step that fills in the
 * other spans. Console text is compared whole, so spacing counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "pll_fixtures.h"
#include "records/settings.h"
#include "sync/phases.h"

namespace {

constexpr int kRate = 44100;

// A span of the fixture: type, length, and for data spans the phase whose
// carrier holds a clean 2400 Hz tone there (the other three are silent).
struct span_def {
  uint8_t type;
  int64_t len;
  // Carrier index 0 to 3, or -1 to leave all four silent over this span.
  int8_t phase = -1;
};

struct phase_run {
  // Starts at a value no test expects; the expected codes are 0 and 5.
  int code = -1;
  std::string out, err;
  std::vector<int> phases;
  // True only when all four carrier pointers are still set after the call.
  bool carriers_kept = false;
};

phase_run determine(const std::vector<span_def>& defs, uint8_t scheme, uint8_t sync,
                    bool measure_pll, uint8_t det = TW_PHASEDET_PLL, int rate = kRate) {
  std::vector<std::pair<uint8_t, int64_t>> t;
  for (const auto& d : defs) t.push_back({d.type, d.len});
  auto spans = tw_test_spans(t);
  // The carriers must reach the end of the last span, so defs must not be empty.
  tw_test_carriers c(spans.back().start + spans.back().len);
  for (size_t i = 0; i < defs.size(); ++i)
    if (defs[i].phase >= 0)
      c.fill(defs[i].phase, tw_test_square(spans[i].len, 2403.8, rate), spans[i].start);
  phase_run r;
  tw_console_capture_begin();
  r.code = determine_span_phases(c.n, c.c, nullptr, 0, (int)spans.size(), rate, measure_pll, false,
                                 scheme, sync, det, false, spans.data());
  r.out = tw_console_capture_end();
  r.err = tw_console_captured_stderr();
  for (const auto& s : spans) r.phases.push_back(s.phase_ix);
  r.carriers_kept = c.c[0] && c.c[1] && c.c[2] && c.c[3];
  return r;
}

const char kMeasuring[] = "    Measuring span phases (PLL method): done.\n";
constexpr uint8_t S = TW_SPAN_SILENT, L = TW_SPAN_LEADER, D = TW_SPAN_DATA;

}  // namespace

// Data spans of 900 and 999 samples are measured and reported but do not vote, while 2000 samples
// are enough. The majority then overwrites every span, even a data span measured otherwise: the
// "c" in the first case ends up as 0.
TEST(DetermineSpanPhases, MajorityAndFillInPerScheme) {
  struct tcase {
    const char* name;
    std::vector<span_def> spans;
    uint8_t scheme, sync;
    // After six spaces of indent comes one character per span: a blank for silence, an underscore
    // for a leader, and a to d for phases 0 to 3. It shows the phases as measured, before the
    // scheme is applied.
    std::string report;  // after the measurement line
    std::vector<int> phases;
  };
  // In the block case the closing silence and leader have no data span after them, so they take
  // phase 1 from the last one before them.
  const tcase cases[] = {
      {"short span does not vote",
       {{S, 100},
        {L, 2000},
        {D, 900, 2},
        {S, 500},
        {L, 2000},
        {D, 5000, 0},
        {L, 2000},
        {D, 6000, 0},
        {S, 100}},
       TW_PHASE_AUTO,
       TW_SYNC_WALK,
       "    Phases (PLL ):\n       _c _a_a \n    Using majority span phase verdict: 0 (a)\n",
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"tie goes to the lower phase",
       {{L, 2000},
        {D, 2000, 3},
        {L, 2000},
        {D, 2000, 1},
        {L, 2000},
        {D, 2000, 3},
        {L, 2000},
        {D, 2000, 1}},
       TW_PHASE_AUTO,
       TW_SYNC_PLL,
       "    Phases (PLL ):\n      _d_b_d_b\n    Using majority span phase verdict: 90 (b)\n",
       {1, 1, 1, 1, 1, 1, 1, 1}},
      {"no votes at all",
       {{L, 2000}, {D, 900, 3}, {S, 100}, {D, 999, 3}},
       TW_PHASE_AUTO,
       TW_SYNC_PLL,
       "    Phases (PLL ):\n      _d d\n    Using majority span phase verdict: 0 (a)\n",
       {0, 0, 0, 0}},
      {"block keeps each span's phase, others take the next one's",
       {{L, 2000}, {D, 3000, 2}, {L, 2000}, {D, 3000, 1}, {S, 500}, {L, 1000}},
       TW_PHASE_BLOCK,
       TW_SYNC_PLL,
       "    Phases (PLL ):\n      _c_b _\n",
       {2, 2, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phase_run r = determine(c.spans, c.scheme, c.sync, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kMeasuring + c.report);
    EXPECT_EQ(r.phases, c.phases);
    // Only PLL sync still needs the carriers.
    EXPECT_EQ(r.carriers_kept, c.sync == TW_SYNC_PLL);
  }
}

TEST(DetermineSpanPhases, FixedSchemesForceEverySpanWithoutMeasuringOrReport) {
  const std::vector<span_def> spans = {{S, 100}, {L, 2000}, {D, 3000, 1}, {S, 100}};
  const uint8_t schemes[] = {TW_PHASE_FIXED_0, TW_PHASE_FIXED_90, TW_PHASE_FIXED_180,
                             TW_PHASE_FIXED_270};
  // The index p is also the expected phase. The tone sits on carrier 1, so the other three schemes
  // show that the audio has no say.
  for (int p = 0; p < 4; ++p) {
    phase_run r = determine(spans, schemes[p], TW_SYNC_PLL, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.phases, std::vector<int>(4, p));
    EXPECT_TRUE(r.carriers_kept);
  }
  // Walk sync has no use for the carriers, so they are released even though nothing was measured.
  phase_run r = determine(spans, TW_PHASE_FIXED_180, TW_SYNC_WALK, false);
  EXPECT_FALSE(r.carriers_kept);
}

TEST(DetermineSpanPhases, ReportWrapsAfterSeventySpans) {
  std::vector<span_def> spans;
  // Silence and leaders alternate. With 70 spans to a line, the last one (i = 70, silent) stands
  // alone on the second line, as a single blank after the indent.
  for (int i = 0; i < 71; ++i) spans.push_back({i % 2 ? L : S, 10});
  phase_run r = determine(spans, TW_PHASE_BLOCK, TW_SYNC_WALK, false, TW_PHASEDET_WALK);
  std::string line;
  for (int i = 0; i < 70; ++i) line += i % 2 ? '_' : ' ';
  EXPECT_EQ(r.out, "    Phases (walk):\n      " + line + "\n       \n");
  EXPECT_EQ(r.phases, std::vector<int>(71, 0));  // nothing had a phase
}

TEST(DetermineSpanPhases, RefusesSpansThatArriveWithAPhase) {
  std::vector<std::pair<uint8_t, int64_t>> t = {{L, 10}, {D, 10}};
  auto spans = tw_test_spans(t);
  // Spans must arrive with phase -1. The leftover 2 stops the call before it releases the
  // carriers, which walk sync would otherwise have led to.
  spans[1].phase_ix = 2;
  tw_test_carriers c(20);
  tw_console_capture_begin();
  int code = determine_span_phases(20, c.c, nullptr, 0, 2, kRate, false, false, TW_PHASE_AUTO,
                                   TW_SYNC_WALK, TW_PHASEDET_PLL, false, spans.data());
  std::string out = tw_console_capture_end();
  EXPECT_EQ(code, 5);
  EXPECT_EQ(out,
            "B: determine_span_phases: span 1 starts out with valid phase ix (2, should be -1)\n");
  EXPECT_TRUE(c.c[0] != nullptr);
}

TEST(PhasesByPll, RefusesIllegalRatesAndMissingCarriers) {
  auto spans = tw_test_spans({{L, 1000}, {D, 1000}});
  tw_test_carriers c(2000);
  tw_console_capture_begin();
  // The bad rate is reported twice, on standard output by the rate check and on standard error by
  // the filter setup.
  EXPECT_EQ(tw_get_data_span_phases_by_pll(2000, spans.data(), 2, 32000, false, c.c), 5);
  EXPECT_EQ(tw_console_capture_end(), "W: tw_test_rate_legal: bad sample rate (32000)\n");
  EXPECT_EQ(tw_console_captured_stderr(), "B: tw_fir_init: bad sample rate ix 0\n");

  // Freed as well as cleared, so the buffer does not leak and no stale pointer stays in the
  // fixture.
  tw_free(c.c[3]);
  c.c[3] = nullptr;
  tw_console_capture_begin();
  // A legal rate is needed here to get as far as the carrier check. The progress line has been
  // started by then, so the expected text has it without "done.".
  EXPECT_EQ(tw_get_data_span_phases_by_pll(2000, spans.data(), 2, 48000, false, c.c), 5);
  EXPECT_EQ(tw_console_capture_end(),
            "    Measuring span phases (PLL method): \n"
            "B: tw_get_data_span_phases_by_pll: carrier->signal is NULL for phase_ix 3\n");
}

TEST(PhasesByPll, SamplesPastTheRecordingCountAsSilence) {
  // The data span reaches 500 samples past the end of the carriers.
  auto spans = tw_test_spans({{L, 1000}, {D, 3000}});
  // The span runs from 1000 to 4000 but the carriers end at 3500. The 2500 samples that exist are
  // enough to settle on phase 2.
  tw_test_carriers c(3500);
  c.fill(2, tw_test_square(3500, 2403.8, kRate));
  tw_console_capture_begin();
  EXPECT_EQ(tw_get_data_span_phases_by_pll(3500, spans.data(), 2, kRate, false, c.c), 0);
  EXPECT_EQ(tw_console_capture_end(), kMeasuring);
  EXPECT_EQ(spans[0].phase_ix, -1);  // leaders are not measured
  EXPECT_EQ(spans[1].phase_ix, 2);
}
