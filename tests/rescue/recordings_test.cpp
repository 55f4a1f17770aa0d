// The recordings read a piece at a time: a piece is the same stretch of
// samples whether the file or memory holds the recording, and the runs
// over a file read in pieces equal those over the samples held whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "common/codes.h"
#include "rescue/passes.h"
#include "rescue/recordings.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

TEST(RescueInput, PiecesOfAFileEqualTheSamplesHeldWhole) {
  tw_test_tmpdir dir;
  for (const int rate : {44100, 96000}) {
    tw_tape_spec spec = tw_tapegen_demo_spec();
    spec.rate = rate;
    spec.noise = 0.05;
    spec.format = tw_tape_format::wav_float;
    const std::string path = dir.file("t" + std::to_string(rate) + ".wav");
    ASSERT_EQ(tw_tapegen_write_file(spec, path), 0);
    std::vector<tr_recording> recs;
    std::string err;
    ASSERT_TRUE(tr_load_recording(path, &recs, &err)) << err;
    ASSERT_EQ(recs.size(), 1u);
    recs.push_back(tr_recording_of("held", rate, tw_tapegen_render(spec)));
    const tr_recording& file = recs[0];
    ASSERT_EQ(file.frames, recs[1].frames);
    ASSERT_EQ(file.pass_frames, recs[1].pass_frames);
    EXPECT_EQ(file.rate, rate == 96000 ? 48000 : 44100);
    // At both rates, a piece read alone equals the same stretch of the file.
    for (const int at : {file.native_rate, file.rate}) {
      std::vector<float> a, b;
      const int64_t first = 70001, count = 90000;
      ASSERT_EQ(tr_read(file, at, first, count, &a), TW_OK);
      ASSERT_EQ(tr_read(recs[1], at, first, count, &b), TW_OK);
      ASSERT_EQ(a.size(), static_cast<size_t>(count));
      EXPECT_EQ(a, b) << rate << " at " << at;
      // Past the end: what there is.
      ASSERT_EQ(tr_read(file, at, file.pass_frames - 5, 100, &a), TW_OK);
      EXPECT_LE(a.size(), 100u);
    }
    // A resampled piece matches the whole recording resampled at once
    // closely once the filter has settled (it starts a little before).
    if (file.rate != file.native_rate) {
      std::vector<float> piece, all;
      ASSERT_EQ(tr_read(file, file.rate, 100000, 50000, &piece), TW_OK);
      ASSERT_EQ(tr_read(file, file.rate, 0, file.pass_frames, &all), TW_OK);
      ASSERT_EQ(static_cast<int64_t>(all.size()), file.pass_frames);
      float worst = 0;
      for (size_t i = 0; i < piece.size(); ++i)
        worst = std::fmax(worst, std::fabs(piece[i] - all[100000 + i]));
      EXPECT_LT(worst, 1e-4f) << rate;
    }
    // Every run over the file equals the run over the samples in memory.
    std::vector<tr_pass_run> runs;
    tr_run_passes(recs, {tr_pass_find("demod"), tr_pass_find("freq")}, 2, false, tr_keep::all,
                  false, &runs);
    ASSERT_EQ(runs.size(), 4u);
    for (int k = 0; k < 2; ++k) {
      const tr_pass_run& x = runs[static_cast<size_t>(k)];
      const tr_pass_run& y = runs[static_cast<size_t>(k + 2)];
      EXPECT_EQ(x.code, TW_OK);
      EXPECT_EQ(x.code, y.code);
      ASSERT_EQ(x.stream.events.size(), y.stream.events.size()) << rate << " pass " << k;
      EXPECT_GT(x.candidates.size(), 0u);
      ASSERT_EQ(x.candidates.size(), y.candidates.size());
      for (size_t i = 0; i < x.candidates.size(); ++i) {
        EXPECT_EQ(x.candidates[i].bytes, y.candidates[i].bytes);
        EXPECT_EQ(x.candidates[i].llr, y.candidates[i].llr);
        EXPECT_EQ(x.candidates[i].start, y.candidates[i].start);
      }
    }
  }
}

// The other passes skip a piece only where the demodulator read every
// block: on a clean tape they all skip, and where a stretch is lost in the
// middle of a block they all run, as without the skipping.
TEST(RescuePasses, OthersSkipOnlyWhereTheDemodulatorReadEveryBlock) {
  // The demo's files as a cassette, with nothing between the blocks.
  tw_tape_spec spec = tw_tapegen_demo_spec();
  spec.segments = tw_tapegen_cassette(tw_tapegen_demo_files());
  std::vector<float> clean = tw_tapegen_render(spec), cut = clean;
  // A tenth of a second gone in the data of the second file's first block
  // (12.6 s to 14.9 s).
  const size_t at = static_cast<size_t>(spec.rate) * 27 / 2;
  std::fill(cut.begin() + static_cast<std::ptrdiff_t>(at),
            cut.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(spec.rate) / 10),
            0.0f);
  const std::vector<int> passes = {tr_pass_find("demod"), tr_pass_find("freq")};
  for (const bool lost : {false, true}) {
    const std::vector<tr_recording> recs = {tr_recording_of("t", spec.rate, lost ? cut : clean)};
    std::vector<tr_pass_run> all, thrifty;
    tr_run_passes(recs, passes, 2, false, tr_keep::none, false, &all);
    tr_run_passes(recs, passes, 2, false, tr_keep::none, true, &thrifty);
    ASSERT_EQ(thrifty.size(), 2u);
    EXPECT_EQ(thrifty[0].read_all, !lost);
    EXPECT_EQ(thrifty[1].skipped, !lost);
    EXPECT_FALSE(all[1].skipped);
    // The demodulator's own run is the same either way, and so is what
    // the other pass read where it ran.
    for (size_t k = 0; k < (lost ? 2u : 1u); ++k) {
      ASSERT_EQ(all[k].candidates.size(), thrifty[k].candidates.size()) << k;
      for (size_t i = 0; i < all[k].candidates.size(); ++i)
        EXPECT_EQ(all[k].candidates[i].bytes, thrifty[k].candidates[i].bytes);
    }
    EXPECT_TRUE(thrifty[1].candidates.empty() == !lost);
  }
}

}  // namespace
