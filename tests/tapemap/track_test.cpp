// The map's tracks: the level envelope stays small and true to the
// samples; the speed line averages by length and breaks where there is
// nothing to measure.
#include <gtest/gtest.h>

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
      {44100, 1000, 441.0 / 44100, 3},       // 10 ms buckets, the last one partial
      {8000, 80, 80.0 / 8000, 1},
      {100, 250000, 3.0 / 100, 83334},       // a long recording: the bucket count bound wins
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

TEST(TapemapLevels, OneChannelsExtremesScaledAndClamped) {
  // Stereo, the tape on the right; the left holds a loud other signal.
  const int rate = 100;  // one frame per bucket
  std::vector<float> x = {0.9f, 0.5f,   -0.9f, -0.5f,  0.9f, 2.0f,
                          0.9f, -3.0f,  0.9f, std::numeric_limits<float>::quiet_NaN()};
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
      {0.1, 1.00, 1.0}, {0.3, 1.03, 3.0},                      // window 0
      {0.6, 0.99, 0.0}, {0.7, std::nan(""), 1.0},              // no weight, no value: ignored
      {0.8, -1.0, 1.0},                                        // no speed is negative
      {2.2, 0.98, 2.0}, {2.4, 0.96, 2.0},                      // window 4, after a silence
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

}  // namespace
