/*
 * Checks how a recording is cut into eight lanes, stored row by row with margins, and joined up
 * again. Tests that need samples number them from 1, fill a buffer with tw_vec_buf_init, then look
 * at its cells or read them back with tw_vec_buf_unswizzle, and free both results. expected_at and
 * progress_text work out cells and console text on their own, as a second opinion on the code
 * under test. Console capture is opened before a call that may print and closed after it, because
 * the exact text is often part of the check.
 */
#include "audio/vec_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "common/progress.h"
#include "common/simd.h"

#include <cmath>

namespace {

// Counts from 1 so that no sample looks like the zero of a margin or hole; whole numbers of this
// size are exact in a float.
std::vector<float> numbered(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) v[static_cast<size_t>(k)] = static_cast<float>(k + 1);
  return v;
}

// Value expected at (row, lane), straight from the layout rules: the
// sample of lane l at position e is row pre + e; row r of lane l reaches
// into lane l-1 before the lane and into lane l+1 after it.
float expected_at(const std::vector<float>& s, int64_t lane_len, int64_t pre, int64_t post,
                  int64_t r, int l) {
  const int64_t count = static_cast<int64_t>(s.size());
  int64_t e = r - pre;
  int src_lane = l;
  // Ahead of its own samples a lane shows the tail of the lane before it, one lane deep at most.
  // With count 20 the lanes are 3 long, so with pre 7 row 4 has e = -3 and gives the first sample
  // of the previous lane, while row 3 has e = -4 and gives zero.
  if (e < 0) {
    if (l == 0 || e < -lane_len) return 0.0f;
    src_lane = l - 1;
    e += lane_len;
  } else if (e >= lane_len) {
    if (l == 7 || e - lane_len >= post) return 0.0f;
    src_lane = l + 1;
    e -= lane_len;
    // The back margin also reaches one lane at most: with post 5 and lanes of 3, its last two rows
    // are zero.
    if (e >= lane_len) return 0.0f;
  }
  // Lanes lie end to end in the recording, so k can run past its end: of 20 samples, lane 6
  // position 2 is k = 20, a hole that reads as zero.
  int64_t k = src_lane * lane_len + e;
  return k < count ? s[static_cast<size_t>(k)] : 0.0f;
}

TEST(VecBuf, LayoutAndMarginsMatchTheRulesForAllShapes) {
  struct shape {
    int64_t count, pre, post;
  };
  // count 20 (ragged last lanes), pre > lane_len (very short recording),
  // post > lane_len, exact multiple of 8, the decoder's margins.
  const shape shapes[] = {{20, 0, 0}, {20, 2, 2},          {20, 7, 5},     {3, 4, 4},
                          {64, 1, 9}, {80000, 1000, 1000}, {1, 1000, 1000}};
  for (const shape& sh : shapes) {
    std::vector<float> s = numbered(sh.count);
    tw_vec_buf_t vb;
    tw_console_capture_begin();
    ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), sh.count, sh.pre, sh.post, false, ""), TW_OK);
    tw_console_capture_end();
    // Rounded up, so 20 samples give lanes of 3 and a single sample still gives lanes of 1.
    const int64_t lane_len = (sh.count + 7) / 8;
    EXPECT_EQ(vb.type, 1);
    EXPECT_EQ(vb.lane_len, lane_len);
    EXPECT_EQ(vb.rows, sh.pre + lane_len + sh.post);
    EXPECT_EQ(vb.offset, sh.pre);
    EXPECT_EQ(vb.count, sh.count);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vb.data) % TW_ALIGN, 0u);
    // Only mismatches raise this, and just the first five of a shape are reported, so one layout
    // error does not flood the log with thousands of cells.
    int bad = 0;
    for (int64_t r = 0; r < vb.rows; ++r)
      for (int l = 0; l < 8; ++l)
        if (vb.data[r * 8 + l] != expected_at(s, lane_len, sh.pre, sh.post, r, l) && bad++ < 5)
          ADD_FAILURE() << "count " << sh.count << " pre " << sh.pre << " post " << sh.post
                        << " row " << r << " lane " << l << ": " << vb.data[r * 8 + l];
    tw_vec_buf_free(&vb);
  }
}

// Eight lanes of 3 have 24 cells for 20 samples, so the joined array is longer than the recording
// and ends in four zeros.
TEST(VecBuf, TwentySamplesFillSixLanesAndUnswizzleToTwentyFour) {
  std::vector<float> s = numbered(20);
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), 20, 0, 0, false, ""), TW_OK);
  EXPECT_EQ(vb.lane_len, 3);
  // Lane 6 holds samples 18 and 19 (values 19, 20) and a zero; lane 7 nothing.
  EXPECT_EQ(vb.data[0 * 8 + 6], 19.0f);
  EXPECT_EQ(vb.data[1 * 8 + 6], 20.0f);
  EXPECT_EQ(vb.data[2 * 8 + 6], 0.0f);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(vb.data[r * 8 + 7], 0.0f);
  float* out = nullptr;
  ASSERT_EQ(tw_vec_buf_unswizzle(&vb, &out, false, "  ", ""), TW_OK);
  std::string text = tw_console_capture_end();
  for (int k = 0; k < 20; ++k) EXPECT_EQ(out[k], static_cast<float>(k + 1));
  for (int k = 20; k < 24; ++k) EXPECT_EQ(out[k], 0.0f);
  EXPECT_EQ(text, "Swizzling: done.\n  Unswizzling: done.\n");
  tw_free(out);
  tw_vec_buf_free(&vb);
}

TEST(VecBuf, DecoderMarginsAtLaneEdges) {
  std::vector<float> s = numbered(80000);
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), 80000, 1000, 1000, false, "  "), TW_OK);
  tw_console_capture_end();
  ASSERT_EQ(vb.lane_len, 10000);
  EXPECT_EQ(vb.data[999 * 8 + 1], s[9999]);     // last of lane 0 before lane 1
  EXPECT_EQ(vb.data[11000 * 8 + 0], s[10000]);  // first of lane 1 after lane 0
  // Lane 0 has no lane before it and lane 7 none after it, so their outer margins stay zero.
  for (int64_t r = 0; r < 1000; ++r) EXPECT_EQ(vb.data[r * 8 + 0], 0.0f);
  for (int64_t r = 11000; r < vb.rows; ++r) EXPECT_EQ(vb.data[r * 8 + 7], 0.0f);
  tw_vec_buf_free(&vb);
}

// Each lane is read from offset on, not from pre. Here the lanes are 5 long and the buffer has 4 +
// 5 + 4 = 13 rows; from offset 6 the last row read is 10, so the move stays inside the back
// margin.
TEST(VecBuf, UnswizzleReadsFromTheMovedOffset) {
  std::vector<float> s = numbered(40);
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), 40, 4, 4, false, ""), TW_OK);
  vb.offset += 2;  // as after a filter with delay 2
  float* out = nullptr;
  ASSERT_EQ(tw_vec_buf_unswizzle(&vb, &out, false, "", ""), TW_OK);
  tw_console_capture_end();
  // Lane 0 shifted by two: samples 2..4, then the first two of lane 1.
  const float want[] = {3, 4, 5, 6, 7};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], want[k]) << k;
  EXPECT_EQ(out[39], 0.0f);  // lane 7 runs into the zero back margin
  tw_free(out);
  tw_vec_buf_free(&vb);
}

// Without a source there is nothing to swizzle, so nothing is printed even though progress is
// asked for; a count of 17 still rounds up to 3 rows of 8.
TEST(VecBuf, NullSourceOnlyAllocatesZeros) {
  tw_vec_buf_t vb;
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&vb, nullptr, 17, 0, 0, true, "  "), TW_OK);
  EXPECT_EQ(tw_console_capture_end(), "");
  EXPECT_EQ(vb.rows, 3);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(vb.data[i], 0.0f);
  tw_vec_buf_free(&vb);
}

// vb is not set beforehand, so the failing call itself has to clear it; the comparison with zero
// covers each byte of the record. One sample over the limit already needs one row too many.
TEST(VecBuf, FailuresLeaveAClearedRecord) {
  tw_vec_buf_t zero;
  std::memset(&zero, 0, sizeof zero);
  tw_vec_buf_t vb;

  tw_console_capture_begin();
  EXPECT_EQ(tw_vec_buf_init(&vb, nullptr, TW_VEC_ROWS_MAX * 8 + 1, 0, 0, false, ""),
            TW_E_TOO_MANY_FRAMES);
  EXPECT_EQ(tw_console_capture_end(), "E: tw_vec_buf_init: vector data alloc too large\n");
  EXPECT_EQ(std::memcmp(&vb, &zero, sizeof vb), 0);

  // Makes the next allocation fail, so that a size which passes the row check reaches the
  // out-of-memory path.
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(tw_vec_buf_init(&vb, nullptr, 100, 10, 10, false, ""), TW_E_OOM);
  EXPECT_EQ(tw_console_capture_end(), "E: Out of memory allocating vector data.\n");
  EXPECT_EQ(std::memcmp(&vb, &zero, sizeof vb), 0);

  // Exactly at the limit is accepted (only the row count is checked first).
  tw_alloc_fail_at(1);
  // The failing allocation tells the two checks apart: out of memory means that the row check let
  // the size through, and the test does without a block that large.
  tw_console_capture_begin();
  EXPECT_EQ(tw_vec_buf_init(&vb, nullptr, TW_VEC_ROWS_MAX * 8, 0, 0, false, ""), TW_E_OOM);
  tw_console_capture_end();
}

TEST(VecBuf, UnswizzleRefusesUnsetBuffersAndMissingDestination) {
  tw_vec_buf_t vb;
  // An all-zero record has type 0, whereas a filled one has type 1.
  std::memset(&vb, 0, sizeof vb);
  float* out = nullptr;
  tw_console_capture_begin();
  EXPECT_EQ(tw_vec_buf_unswizzle(&vb, &out, false, "", ""), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(), "B: tw_vec_buf_unswizzle: bad vector buf type 0\n");

  std::vector<float> s = numbered(16);
  tw_console_capture_begin();
  ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), 16, 0, 0, false, ""), TW_OK);
  tw_console_capture_end();
  tw_console_capture_begin();
  EXPECT_EQ(tw_vec_buf_unswizzle(&vb, nullptr, false, "", ""), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(), "B: tw_vec_buf_unswizzle: f_out is NULL\n");

  // After this failure the buffer is still the caller's to free.
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(tw_vec_buf_unswizzle(&vb, &out, false, "", ""), TW_E_OOM);
  EXPECT_EQ(tw_console_capture_end(), "E: Out of memory allocating vector unswizzle buffer.\n");
  tw_vec_buf_free(&vb);
}

// The text a loop over `total` steps shows: three blanks, each percentage
// where the index is a multiple of total/100, three backspaces.
std::string progress_text(int64_t total) {
  std::string s = "   ";
  // Below 100 steps this is 0 and the loop must be skipped, as i would not advance. For 250 it is
  // 2, which gives 125 prints from index 0 to 248, so some percentages appear twice.
  int64_t step = total / 100;
  if (step != 0)
    for (int64_t i = 0; i < total; i += step) {
      int p = static_cast<int>(static_cast<float>(i) * 100.0f / static_cast<float>(total));
      if (p > 99) p = 99;
      char buf[16];
      // Two digits and the percent sign fill the three columns just stepped back over.
      std::snprintf(buf, sizeof buf, "\b\b\b%2d%%", p);
      s += buf;
    }
  return s + "\b\b\b";
}

// Swizzling counts samples but unswizzling counts cells. With 99 samples the first shows no
// percentages, while the second has 13 * 8 = 104 cells and does.
TEST(VecBuf, ProgressCountsUpButNeverShows100) {
  for (int64_t count : {int64_t{99}, int64_t{100}, int64_t{250}, int64_t{1003}}) {
    std::vector<float> s = numbered(count);
    tw_vec_buf_t vb;
    tw_console_capture_begin();
    ASSERT_EQ(tw_vec_buf_init(&vb, s.data(), count, 3, 3, true, "  "), TW_OK);
    float* out = nullptr;
    ASSERT_EQ(tw_vec_buf_unswizzle(&vb, &out, true, "  ", " (1200 Hz)"), TW_OK);
    std::string text = tw_console_capture_end();
    std::string want = "  Swizzling: " + progress_text(count) +
                       "done.\n  Unswizzling (1200 Hz): " + progress_text(vb.lane_len * 8) +
                       "done.\n";
    EXPECT_EQ(text, want) << count;
    EXPECT_EQ(text.find("100%"), std::string::npos);
    tw_free(out);
    tw_vec_buf_free(&vb);
  }
}

// The figure shown is the percentage times scale plus offset, so two passes can share one count:
// 500 of 1000 with 0.5 and 50 gives 75. It is cut, not rounded: 990 gives 49.5 + 50 and shows 99.
TEST(Progress, PercentagesForHalvesAndCaps) {
  struct c {
    bool show;
    int64_t i, total;
    float scale;
    int64_t offset;
    const char* want;
  };
  const c cases[] = {
      {true, 0, 1000, 1.0f, 0, "\b\b\b 0%"},
      {true, 990, 1000, 1.0f, 0, "\b\b\b99%"},
      {true, 995, 1000, 1.0f, 0, ""},            // not a multiple of the step
      {true, 1000, 1000, 1.0f, 0, "\b\b\b99%"},  // capped
      {true, 500, 1000, 0.5f, 50, "\b\b\b75%"},
      {true, 990, 1000, 0.5f, 50, "\b\b\b99%"},
      {true, 980, 1000, 0.5f, 0, "\b\b\b49%"},
      {true, 0, 99, 1.0f, 0, ""},  // total below 100: nothing at all
      {false, 0, 1000, 1.0f, 0, ""},
  };
  for (const c& x : cases) {
    tw_console_capture_begin();
    tw_print_progress(x.show, x.i, x.total, x.scale, x.offset);
    EXPECT_EQ(tw_console_capture_end(), x.want) << x.i << "/" << x.total;
  }
}

}  // namespace

namespace {

// Runs both code paths over the same samples and compares console text, cells and joined output.
// The last shape has lanes of 8 and a back margin of 70, so the margin outruns the next lane.
TEST(VecBuf, FastAndPortableSwizzleAgreeBitForBit) {
  struct shape {
    int64_t count, pre, post;
  };
  const shape shapes[] = {{8 * 5000 + 3, 1000, 1000}, {8 * 4096 * 2 + 64, 7, 3}, {61, 2, 70}};
  for (const shape& sh : shapes) {
    std::vector<float> s = numbered(sh.count);
    // Under == a negative zero equals zero and NaN equals nothing, so only the byte comparisons
    // below can show that the bits survived.
    s[0] = -0.0f;
    s[sh.count / 2] = NAN;
    tw_vec_buf_t a, b;
    float *ua = nullptr, *ub = nullptr;
    tw_console_capture_begin();
    tw_simd_force_portable(true);
    ASSERT_EQ(tw_vec_buf_init(&a, s.data(), sh.count, sh.pre, sh.post, true, ""), TW_OK);
    ASSERT_EQ(tw_vec_buf_unswizzle(&a, &ua, true, "", ""), TW_OK);
    // Must be switched back before b is filled, or the portable path would be compared with
    // itself.
    tw_simd_force_portable(false);
    std::string ta = tw_console_capture_end();
    tw_console_capture_begin();
    ASSERT_EQ(tw_vec_buf_init(&b, s.data(), sh.count, sh.pre, sh.post, true, ""), TW_OK);
    ASSERT_EQ(tw_vec_buf_unswizzle(&b, &ub, true, "", ""), TW_OK);
    std::string tb = tw_console_capture_end();
    EXPECT_EQ(ta, tb);
    // A row is 8 floats, 32 bytes, and the margins are compared too.
    EXPECT_EQ(std::memcmp(a.data, b.data, a.rows * 32), 0) << sh.count;
    EXPECT_EQ(std::memcmp(ua, ub, a.lane_len * 32), 0) << sh.count;
    // Unswizzling gives back the recording.
    EXPECT_EQ(std::memcmp(ua, s.data(), sh.count * 4), 0) << sh.count;
    tw_free(ua);
    tw_free(ub);
    tw_vec_buf_free(&a);
    tw_vec_buf_free(&b);
  }
}

}  // namespace
