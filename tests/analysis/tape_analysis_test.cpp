// Power tracks, span marking and tape speed on generated recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/goertzel.h"
#include "analysis/mark_spans.h"
#include "analysis/tape_speed.h"
#include "audio/vec_buf.h"
#include "common/aligned.h"
#include "common/console.h"
#include "records/spans.h"
#include "tapegen/tapegen.h"

namespace {

struct analysed {
  int code = -1;
  int64_t n = 0;
  std::vector<tw_span_t> spans;  // as marked and measured; atoms not kept
  std::string text;
};

// The stages as the atom extraction sequence runs them, with the default
// thresholds.
analysed analyse(const std::vector<float>& x, int rate) {
  analysed a;
  a.n = static_cast<int64_t>(x.size());
  tw_console_capture_begin();
  tw_vec_buf_t vec;
  a.code = tw_vec_buf_init(&vec, x.data(), a.n, 1000, 1000, false, "  ");
  const int window = static_cast<int>(roundf(static_cast<float>(rate) * 0.00083201594f));
  const float h = static_cast<float>(rate) * 0.5f;
  tw_v8f c0 = tw_v8f_set1(2.0f * cosf(3775.8804f / h));
  tw_v8f c1 = tw_v8f_set1(2.0f * cosf(7551.7607f / h));
  tw_v8f sc = tw_v8f_set1(0.9f);
  tw_vec_buf_t out[2];
  std::memset(out, 0, sizeof out);
  float m0, m1, m, mc;
  if (a.code == 0)
    a.code = tw_goertzel_oversample(&vec, window, &c0, &c1, &sc, &m0, &m1, &m, &mc, out, false);
  tw_goertzel_t g{nullptr, nullptr};
  if (a.code == 0) a.code = tw_vec_buf_unswizzle(&out[0], &g.power0, false, "    ", " (1200 Hz)");
  if (a.code == 0) a.code = tw_vec_buf_unswizzle(&out[1], &g.power1, false, "    ", " (2400 Hz)");
  tw_vec_buf_free(&out[0]);
  tw_vec_buf_free(&out[1]);
  tw_vec_buf_free(&vec);
  tw_span_t* spans = nullptr;
  int count = 0;
  if (a.code == 0)
    a.code =
        tw_mark_spans(&g, m, a.n, rate, static_cast<double>(1.5e-4f), 0.02, 2e-5, &spans, &count);
  tw_free(g.power0);
  tw_free(g.power1);
  float lo, hi;
  if (a.code == 0)
    a.code = tw_spans_populate_tape_speeds(spans, count, rate, x.data(), &lo, &hi, false, false,
                                           nullptr);
  for (int i = 0; i < count; i++) a.spans.push_back(spans[i]);
  // Every span is atom-less here, so each gets two silent atoms, which
  // must land in order and apart.
  if (a.code == 0) a.code = tw_spans_silence_atomless(spans, count, false);
  for (int i = 0; a.code == 0 && i < count; i++) {
    const tw_span_t& s = spans[i];
    if (s.type == TW_SPAN_SILENT) {
      EXPECT_EQ(s.num_cycs, 2);
      if (s.num_cycs != 2) continue;
      EXPECT_GT(s.atoms[1].smpnum, s.atoms[0].smpnum + 1) << "span " << i << " len " << s.len;
    }
  }
  a.text = tw_console_capture_end();
  tw_spans_free(&spans, &count);
  return a;
}

void expect_tiling(const analysed& a) {
  ASSERT_FALSE(a.spans.empty());
  int64_t end = 0;
  for (size_t i = 0; i < a.spans.size(); i++) {
    EXPECT_EQ(a.spans[i].start, end) << i;
    EXPECT_GE(a.spans[i].len, 10) << i;
    end = a.spans[i].start + a.spans[i].len;
  }
  EXPECT_TRUE(end == a.n || end == a.n - 1) << end << " of " << a.n;
}

std::vector<uint8_t> some_bytes(int n) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(i * 37 + 11));
  return b;
}

}  // namespace

TEST(TapeAnalysis, FastTapeGivesLeaderDataLeaderAtItsSpeed) {
  tw_tape_spec spec;
  spec.speed = 1.02;
  spec.noise = 0.002;
  spec.segments = {tw_seg_silence(0.3), tw_seg_leader(1.0), tw_seg_data(some_bytes(60)),
                   tw_seg_leader(0.5), tw_seg_silence(0.3)};
  tw_tape_marks marks;
  std::vector<float> x = tw_tapegen_render(spec, &marks);
  analysed a = analyse(x, spec.rate);
  ASSERT_EQ(a.code, 0) << a.text;
  expect_tiling(a);
  std::vector<uint8_t> types;
  for (const auto& s : a.spans) types.push_back(s.type);
  // The end of the tone closes the last leader, and silence follows.
  EXPECT_EQ(types, (std::vector<uint8_t>{TW_SPAN_SILENT, TW_SPAN_LEADER, TW_SPAN_DATA,
                                         TW_SPAN_LEADER, TW_SPAN_SILENT}))
      << a.text;
  // Speeds to the 1 Hz resolution of the scan.
  for (size_t i = 0; i < a.spans.size(); i++) {
    if (a.spans[i].type == TW_SPAN_SILENT) {
      EXPECT_EQ(a.spans[i].speed, 1.0f) << i;
    } else {
      EXPECT_NEAR(a.spans[i].speed, 1.02, 1.5 / 1201.9) << i;
    }
  }
  // Data begins where the generator put its first start bit, give or take
  // the lead-in of 20 samples and a cycle of decision.
  ASSERT_EQ(types.size(), 5u);
  EXPECT_NEAR(static_cast<double>(a.spans[2].start), static_cast<double>(marks.byte_start[0]), 60);
}

TEST(TapeAnalysis, RecordingCutInsideABlockStillAnalyses) {
  // The recording stops part-way through a byte (or within the first bits
  // after the leader), with no or a little hiss after it: the last spans
  // must stay in order, none empty or negative.
  for (double hiss : {0.0, 0.004, 0.02, 0.2}) {
    for (double cut_bits : {0.5, 2.0, 123.5, 200.25}) {
      tw_tape_spec spec;
      tw_tape_segment d = tw_seg_data(some_bytes(40));
      d.cut_after_bits = cut_bits;
      d.cut_hiss_seconds = hiss;
      spec.segments = {tw_seg_silence(0.2), tw_seg_leader(0.8), d};
      std::vector<float> x = tw_tapegen_render(spec);
      analysed a = analyse(x, spec.rate);
      ASSERT_EQ(a.code, 0) << "hiss " << hiss << " cut " << cut_bits << "\n" << a.text;
      expect_tiling(a);
      if (cut_bits > 100) {
        bool has_data = false;
        for (const auto& s : a.spans) has_data |= s.type == TW_SPAN_DATA;
        EXPECT_TRUE(has_data);
      }
    }
  }
}
