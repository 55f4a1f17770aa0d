// Generated tapes through the whole PLL chain: carriers, span phases, sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/console.h"
#include "pll_fixtures.h"
#include "records/settings.h"
#include "sync/dispatch.h"
#include "sync/phases.h"
#include "sync/pll_carrier.h"
#include "sync/pll_sync.h"
#include "tapegen/tapegen.h"

namespace {

// Owns everything one tape produces. run() appends to spans and overwrites the carrier pointers
// without freeing earlier ones, so use an object for a single run.
struct pll_chain {
  std::vector<float> x;
  tw_tape_marks marks;
  std::vector<tw_span_t> spans;
  int8_t* carriers[4] = {nullptr, nullptr, nullptr, nullptr};
  std::string out;
  int code = -1;

  ~pll_chain() {
    for (int8_t* c : carriers) tw_free(c);
    tw_test_free_atoms(spans);
  }

  // Renders the tape, marks one span per segment, makes the carriers and
  // measures the phases (block scheme, PLL method), then runs PLL sync.
  void run(const tw_tape_spec& spec, const std::vector<uint8_t>& types) {
    x = tw_tapegen_render(spec, &marks);
    for (size_t i = 0; i < types.size(); ++i) {
      // The first span begins at 0 and the last runs to the end of the samples, with each end
      // equal to the next start. The spans therefore cover the whole recording without gaps.
      int64_t start = i == 0 ? 0 : marks.seg_start[i];
      int64_t end = i + 1 == types.size() ? (int64_t)x.size() : marks.seg_start[i + 1];
      tw_span_t s = tw_span_new(start, end - start, types[i]);
      s.speed = 1.0f;
      spans.push_back(s);
    }
    const int64_t n = (int64_t)x.size();
    tw_vec_buf_t vb{};
    const uint8_t all[4] = {1, 1, 1, 1};
    tw_console_capture_begin();
    code = tw_vec_buf_init(&vb, x.data(), n, 1000, 1000, false, "  ");
    // Each further step runs only while code is 0, so the first failure is the code reported, with
    // its messages in out.
    if (code == 0) code = tw_pll_freq_double(&vb, nullptr, false);
    if (code == 0) code = tw_pll_make_carriers(&vb, all, spec.rate, carriers, false, nullptr);
    // Runs on success and failure alike; the later steps work from the carriers and no longer need
    // the buffer.
    tw_vec_buf_free(&vb);
    if (code == 0)
      code =
          determine_span_phases(n, carriers, nullptr, 0, (int)spans.size(), spec.rate, true, false,
                                TW_PHASE_BLOCK, TW_SYNC_PLL, TW_PHASEDET_PLL, false, spans.data());
    if (code == 0)
      code = tw_derive_sync_pll(n, spec.rate, spans.data(), (int)spans.size(), carriers, nullptr,
                                false, true);
    out = tw_console_capture_end();
  }
};

std::vector<uint8_t> test_bytes() {
  std::vector<uint8_t> b;
  // The cast keeps the low eight bits: 42, 79, 116 and so on, with the seventh value 264 becoming
  // 8. An odd step gives 24 different bytes.
  for (int i = 0; i < 24; ++i) b.push_back((uint8_t)(i * 37 + 0x2a));
  return b;
}

}  // namespace

TEST(PllTape, EachWaveformPhaseGetsItsPhaseIndexAndEvenlySpacedAtoms) {
  struct tcase {
    int rate;
    int phase_deg;
    bool silence_first;  // data right after silence runs backwards
  };
  const tcase cases[] = {
      {44100, 0, false},  {44100, 90, false}, {44100, 180, false}, {44100, 270, false},
      {44100, 270, true}, {22050, 90, true},  {48000, 180, false},
  };
  const std::vector<uint8_t> bytes = test_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.phase_deg << " degrees"
                                    << (c.silence_first ? ", after silence" : ""));
    tw_tape_spec spec;
    spec.rate = c.rate;
    spec.phase_deg = c.phase_deg;
    spec.noise = 0.01;
    std::vector<uint8_t> types;
    if (c.silence_first) {
      spec.segments = {tw_seg_silence(0.2), tw_seg_data(bytes), tw_seg_leader(0.3),
                       tw_seg_silence(0.1)};
      types = {TW_SPAN_SILENT, TW_SPAN_DATA, TW_SPAN_LEADER, TW_SPAN_SILENT};
    } else {
      spec.segments = {tw_seg_silence(0.1), tw_seg_leader(0.4), tw_seg_data(bytes),
                       tw_seg_leader(0.3), tw_seg_silence(0.1)};
      types = {TW_SPAN_SILENT, TW_SPAN_LEADER, TW_SPAN_DATA, TW_SPAN_LEADER, TW_SPAN_SILENT};
    }
    pll_chain chain;
    chain.run(spec, types);
    ASSERT_EQ(chain.code, 0) << chain.out;
    // Index of the data span, which follows the silence directly or comes after silence and
    // leader.
    const int d = c.silence_first ? 1 : 2;
    const tw_span_t& s = chain.spans[d];
    EXPECT_EQ(s.phase_ix, c.phase_deg / 90);
    EXPECT_NE(chain.out.find("Phases (PLL ):\n"), std::string::npos);

    // Two atoms per bit, ten bits per byte, on a grid of one 2403.8 Hz
    // period from the first byte's start bit.
    ASSERT_NE(s.atoms, nullptr);
    // 24 bytes * 10 bits * 2 atoms makes 480.
    EXPECT_NEAR(s.num_cycs, 20.0 * bytes.size(), 1.0);
    const double period = c.rate / 2403.8;
    double lo = 1e9, hi = -1e9;
    for (int j = 0; j < std::min<int>(s.num_cycs, 20 * (int)bytes.size()); ++j) {
      // Distance of atom j from grid line j, counted from the first byte's start. An atom missed
      // or added early in the span shifts all later ones by a whole period, so this also catches
      // slips that the count tolerates.
      double res = (double)s.atoms[j].smpnum - (double)chain.marks.byte_start[0] - j * period;
      lo = std::min(lo, res);
      hi = std::max(hi, res);
    }
    // Each atom sits inside its half-bit, away from the edges.
    EXPECT_LE(hi - lo, 0.25 * period) << "atoms stray from the grid";
    EXPECT_GT(lo, 0.2 * period);
    EXPECT_LT(hi, 0.8 * period);
    // The sync runs with verbose on, so a dropout or poor lock would have printed a warning here.
    EXPECT_EQ(chain.out.find("W:"), std::string::npos) << chain.out;
  }
}
