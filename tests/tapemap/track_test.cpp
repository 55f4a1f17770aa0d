// The map's tracks: the level envelope stays small and true to the
// samples; the speed line averages by length and breaks where there is
// nothing to measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/codes.h"
#include "tapemap/track.h"

namespace {

TEST(TapemapLevels, BucketsAreShortButNeverTooMany) {
  struct row {
    int rate;
    int64_t frames;
    double step;
    size_t buckets;
  } rows[] = {
      {44100, 1000, 441.0 / 44100, 3},  // 10 ms buckets, the last one partial
      {8000, 80, 80.0 / 8000, 1},
      {100, 250000, 3.0 / 100, 83334},  // a long recording: the bucket count bound wins
      {44100, 1, 441.0 / 44100, 1},
  };
  for (const row& r : rows) {
    std::vector<float> x(static_cast<size_t>(r.frames), 0.25f);
    tw_tapemap_t m;
    ASSERT_EQ(tw_tapemap_levels(x.data(), r.frames, 1, 0, r.rate, &m), TW_OK);
    EXPECT_DOUBLE_EQ(m.level_step, r.step) << r.rate << " " << r.frames;
    EXPECT_EQ(m.level_min.size(), r.buckets) << r.rate << " " << r.frames;
    EXPECT_EQ(m.level_max.size(), r.buckets);
    EXPECT_LE(m.level_min.size(), static_cast<size_t>(TW_TAPEMAP_LEVELS_MAX));
    EXPECT_EQ(m.level_max.back(), 32);
  }
}

TEST(TapemapLevels, PiecesInAnyOrderGiveTheWholeEnvelope) {
  // Pieces that cut buckets in two, given back to front.
  const int rate = 44100;
  const int64_t frames = 100003;
  std::vector<float> x(static_cast<size_t>(frames));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
  tw_tapemap_t whole, pieced;
  ASSERT_EQ(tw_tapemap_levels(x.data(), frames, 1, 0, rate, &whole), TW_OK);
  const int64_t per = tw_tapemap_levels_begin(frames, rate, &pieced);
  ASSERT_EQ(per, 441);
  for (int64_t at = 90000; at >= 0; at -= 10000)
    tw_tapemap_levels_add(x.data() + at, at, std::min<int64_t>(10000, frames - at), 1, 0, per,
                          &pieced);
  tw_tapemap_levels_add(x.data() + 100000, 100000, 3, 1, 0, per, &pieced);
  EXPECT_EQ(pieced.level_step, whole.level_step);
  EXPECT_EQ(pieced.level_min, whole.level_min);
  EXPECT_EQ(pieced.level_max, whole.level_max);
}

TEST(TapemapLevels, OneChannelsExtremesScaledAndClamped) {
  // Stereo, the tape on the right; the left holds a loud other signal.
  const int rate = 100;  // one frame per bucket
  std::vector<float> x = {0.9f, 0.5f, -0.9f, -0.5f, 0.9f,
                          2.0f, 0.9f, -3.0f, 0.9f,  std::numeric_limits<float>::quiet_NaN()};
  tw_tapemap_t m;
  ASSERT_EQ(tw_tapemap_levels(x.data(), 5, 2, 1, rate, &m), TW_OK);
  std::vector<int8_t> want = {64, -64, 127, -127, 0};
  EXPECT_EQ(m.level_min, want);
  EXPECT_EQ(m.level_max, want);

  EXPECT_EQ(tw_tapemap_levels(x.data(), 5, 2, 2, rate, &m), TW_E_CHANNEL_SEL);
  EXPECT_EQ(tw_tapemap_levels(x.data(), 5, 0, 0, rate, &m), TW_E_CHANNEL_SEL);
  EXPECT_EQ(tw_tapemap_levels(x.data(), 5, 2, 0, 0, &m), TW_E_RATE);
  ASSERT_EQ(tw_tapemap_levels(x.data(), 0, 2, 0, rate, &m), TW_OK);
  EXPECT_TRUE(m.level_min.empty());
}

TEST(TapemapSpeed, WindowsAverageByLengthAndSkipSilence) {
  std::vector<tw_tapemap_speed_sample_t> in = {
      {0.1, 1.00, 1.0}, {0.3, 1.03, 3.0},          // window 0
      {0.6, 0.99, 0.0}, {0.7, std::nan(""), 1.0},  // no weight, no value: ignored
      {0.8, -1.0, 1.0},                            // no speed is negative
      {2.2, 0.98, 2.0}, {2.4, 0.96, 2.0},          // window 4, after a silence
  };
  std::vector<tw_tapemap_speed_t> out;
  tw_tapemap_speed_track(in, 0.5, &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].time, 0.25, 1e-12);
  EXPECT_NEAR(out[0].speed, 1.0225, 1e-12);
  EXPECT_NEAR(out[1].time, 2.3, 1e-12);
  EXPECT_NEAR(out[1].speed, 0.97, 1e-12);
  tw_tapemap_speed_track(in, 0.0, &out);
  EXPECT_TRUE(out.empty());
}

// Missing blocks: between neighbours at the file's pitch, shared out
// where the gap is too short, before the first block found, a tile the
// caller made moved rather than doubled, and never more tiles than the
// bound.
TEST(TapemapMissing, PlacedWhereTheirNumbersPutThem) {
  tw_tapemap_t m;
  auto found = [&](int file, uint32_t number, double t) {
    tw_tapemap_block_t b;
    b.name = m.files[static_cast<size_t>(file)].name;
    b.number = number;
    b.time = t;
    b.end = t + 0.2;
    b.state = TW_TAPEMAP_GOOD;
    b.file = file;
    m.blocks.push_back(b);
  };
  m.files.resize(3);
  m.files[0].name = "GAP";
  m.files[0].missing = {{2, 3}};
  m.files[1].name = "HEAD";
  m.files[1].missing = {{0, 0}};
  m.files[2].name = "HUGE";
  m.files[2].missing = {{0, 65534}};
  found(0, 0, 0.0);
  found(0, 1, 3.0);
  found(0, 4, 4.0);
  found(1, 1, 10.0);
  found(1, 2, 13.0);
  found(2, 65535, 500.0);
  // A missing tile the caller made (named in the ranges as well): moved, not doubled.
  tw_tapemap_block_t premade;
  premade.name = "HEAD";
  premade.length = 99;
  premade.state = TW_TAPEMAP_MISSING;
  premade.file = 1;
  m.blocks.push_back(premade);
  tw_tapemap_place_missing(&m);

  std::vector<const tw_tapemap_block_t*> gap, head;
  size_t huge = 0;
  for (const tw_tapemap_block_t& b : m.blocks) {
    if (b.state != TW_TAPEMAP_MISSING) continue;
    if (b.name == "GAP") gap.push_back(&b);
    if (b.name == "HEAD") head.push_back(&b);
    huge += b.name == "HUGE";
  }
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_DOUBLE_EQ(gap[0]->time, 3.2) << "the gap after block 1 holds no two blocks: shared";
  EXPECT_DOUBLE_EQ(gap[0]->end, 3.6);
  EXPECT_DOUBLE_EQ(gap[1]->time, 3.6);
  EXPECT_DOUBLE_EQ(gap[1]->end, 4.0);
  EXPECT_EQ(gap[1]->number, 3u);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_DOUBLE_EQ(head[0]->time, 7.0) << "one pitch (3 s) before block 1";
  EXPECT_EQ(head[0]->length, 99u);
  EXPECT_EQ(huge, static_cast<size_t>(TW_TAPEMAP_MISSING_TILES_MAX));
  EXPECT_TRUE(std::is_sorted(
      m.blocks.begin(), m.blocks.end(),
      [](const tw_tapemap_block_t& x, const tw_tapemap_block_t& y) { return x.time < y.time; }));
}

}  // namespace
