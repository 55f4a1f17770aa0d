// The bit timing: phase and polarity leave the decisions alone; a sudden
// speed step inside a block is followed within a few bits.
#include <gtest/gtest.h>

#include <cmath>

#include "demod/timing.h"
#include "demod_fixtures.h"

namespace {

using demod_test::blocks_of;
using demod_test::files;

// The bytes of the runs that hold blocks.
std::vector<uint8_t> block_bytes(const tw_tape_stream_t& st) {
  std::vector<uint8_t> out;
  for (const auto& r : demod_test::byte_runs(st))
    if (r.size() >= 20) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(DemodPhase, EveryPhaseAndPolarityDecodesAlike) {
  const std::vector<tw_tape_file> one = {files()[1]};
  const auto want = blocks_of(one);
  for (int rate : {8000, 44100})
    for (double speed : {0.85, 1.0, 1.15}) {
      std::vector<uint8_t> first;
      for (int phase : {0, 90, 180, 270, -1}) {  // -1: inverted
        tw_tape_spec s;
        s.rate = rate, s.speed = speed, s.noise = 0.02;
        s.phase_deg = phase < 0 ? 0 : phase;
        s.inverted = phase < 0;
        tw_cassette_opts o;
        o.first_leader = 0.5;
        s.segments = tw_tapegen_cassette(one, o);
        const std::vector<float> x = tw_tapegen_render(s);
        tw_demod_result_t r;
        ASSERT_EQ(tw_demod_run(x.data(), static_cast<int64_t>(x.size()), 1, rate, &r), 0);
        EXPECT_EQ(demod_test::blocks_found(r.stream, want), static_cast<int>(want.size()))
            << rate << " Hz, speed " << speed << ", phase " << phase;
        const std::vector<uint8_t> bytes = block_bytes(r.stream);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << rate << " Hz, speed " << speed << ", phase " << phase;
      }
    }
}

TEST(DemodTiming, FollowsASpeedStepInsideABlock) {
  // One block whose second half runs 5 % fast (or slow), no leader between.
  for (double step : {1.05, 0.95}) {
    std::vector<uint8_t> block = blocks_of(files())[1];
    tw_tape_spec s;
    s.rate = 44100;
    s.segments.push_back(tw_seg_leader(0.5));
    const size_t half = block.size() / 2;
    s.segments.push_back(tw_seg_data(std::vector<uint8_t>(block.begin(), block.begin() + half)));
    s.segments.push_back(tw_seg_data(std::vector<uint8_t>(block.begin() + half, block.end())));
    s.segments.back().speed = step;
    s.segments.push_back(tw_seg_leader(0.2));
    tw_tape_marks marks;
    const std::vector<float> x = tw_tapegen_render(s, &marks);
    tw_demod_result_t r;
    ASSERT_EQ(tw_demod_run(x.data(), static_cast<int64_t>(x.size()), 1, s.rate, &r), 0);
    EXPECT_EQ(demod_test::blocks_found(r.stream, {block}), 1) << step;

    // Eight bits after the step the windows have the new length and sit on
    // the true bit boundaries.
    const double at = static_cast<double>(marks.seg_start[2]);
    const double len = s.rate / (TW_TAPEGEN_F0 * step);
    int checked = 0;
    for (const tw_demod_bit_t& b : r.bits) {
      if (b.start < at + 8 * len || b.start > at + 40 * len) continue;
      EXPECT_NEAR(b.len, len, 0.02 * len) << step << " at " << b.start;
      const double k = (b.start - at) / len;
      EXPECT_NEAR(k, std::round(k), 0.15) << step << " at " << b.start;
      ++checked;
    }
    EXPECT_GT(checked, 30);
  }
}

}  // namespace
