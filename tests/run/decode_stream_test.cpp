// The decoding entry's tape stream beside the FREXO text of the same run
// read back by the block layer: the same events and bytes at the same
// places, and soft values that say how sure each bit is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "apps/tarnwick/command_line.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "records/settings.h"
#include "run/process_main.h"
#include "sync/methods.h"
#include "tape/framing.h"
#include "tape/frexo_reader.h"
#include "tapegen/tapegen.h"

namespace {

tw_cli_t options(uint8_t method) {
  tw_cli_t s{};
  s.quiet = 1;
  s.sync_method = method;
  s.low_factor = TW_DEFAULT_LOW_FACTOR;
  s.high_factor = TW_DEFAULT_HIGH_FACTOR;
  s.hush_factor = TW_DEFAULT_HUSH_FACTOR;
  tw_sync_method_fill_defaults(tw_sync_method_by_id(method), false, false, &s);
  return s;
}

// The demo tape with white noise; `fade` > 0 lowers the level to 4 % for
// that many seconds from 40 % into its longest block (a dropout).
struct take {
  tw_tape_spec spec;
  tw_tape_marks marks;
  std::vector<float> x;
  double fade_from = 0, fade_to = 0;  // samples
};

take make_take(double noise, double fade) {
  take t;
  t.spec = tw_tapegen_demo_spec();
  t.spec.noise = noise;
  t.x = tw_tapegen_render(t.spec, &t.marks);
  if (fade > 0) {
    size_t longest = 0;
    for (size_t i = 0; i < t.spec.segments.size(); ++i)
      if (t.spec.segments[i].bytes.size() > t.spec.segments[longest].bytes.size()) longest = i;
    const auto a = static_cast<double>(t.marks.seg_start[longest]);
    const auto b = static_cast<double>(t.marks.seg_end[longest]);
    t.fade_from = a + 0.4 * (b - a);
    t.fade_to = t.fade_from + fade * t.spec.rate;
    for (auto i = static_cast<size_t>(t.fade_from); i < static_cast<size_t>(t.fade_to); ++i)
      t.x[i] *= 0.04f;
  }
  return t;
}

struct decoded {
  tw_tape_stream_t stream, via_text;
};

decoded decode(const take& t, uint8_t method) {
  const tw_cli_t o = options(method);
  // The run's own lines say nothing here.
  std::string log;
  tw_console_sink_scope quiet(&log);
  decoded d;
  tw_block<char> text;
  size_t len = 0;
  const auto n = static_cast<int64_t>(t.x.size());
  EXPECT_EQ(tw_decode_samples(&o, t.x.data(), n, t.spec.rate, &text, &len), TW_OK);
  tw_tape_image_t image;
  std::string why;
  EXPECT_EQ(tw_tape_parse_frexo(text.get(), len, &image, &why), TW_OK) << why;
  tw_tape_frame_image(image, &d.via_text);
  EXPECT_EQ(tw_decode_stream(&o, t.x.data(), n, t.spec.rate, &d.stream), TW_OK);
  return d;
}

float median(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// |LLR| of every data bit, those of bytes that start inside [from, to)
// apart from the rest.
void weights(const tw_tape_stream_t& s, double from, double to, std::vector<float>* in,
             std::vector<float>* out) {
  for (const tw_tape_event_t& e : s.events) {
    if (e.kind != TW_TAPE_BYTE) continue;
    for (float l : e.llr) (e.start >= from && e.start < to ? in : out)->push_back(std::fabs(l));
  }
}

class DecodeStream : public ::testing::TestWithParam<uint8_t> {};

TEST_P(DecodeStream, TheSameEventsAsTheFrexoText) {
  for (const double noise : {0.01, 0.3}) {
    SCOPED_TRACE(noise);
    const take t = make_take(noise, 0.0);
    const decoded d = decode(t, GetParam());
    const tw_tape_stream_t& s = d.stream;
    EXPECT_EQ(s.rate, d.via_text.rate);
    ASSERT_EQ(s.events.size(), d.via_text.events.size());
    // The FREXO text spaces a line's atoms evenly and prints times to the
    // microsecond, the entry has each atom's own place: on a clean tape the
    // two agree within an atom or two (noise between the blocks is decoded
    // as junk whose atoms are anything but even).
    const double atom = t.spec.rate / 2400.0;
    const bool clean = noise < 0.05;
    if (clean) {
      EXPECT_NEAR(s.duration, d.via_text.duration, 2 * atom);
    }
    size_t bytes = 0;
    for (size_t i = 0; i < s.events.size(); ++i) {
      const tw_tape_event_t& a = s.events[i];
      const tw_tape_event_t& b = d.via_text.events[i];
      ASSERT_EQ(a.kind, b.kind) << i;
      EXPECT_EQ(a.cycles, b.cycles) << i;
      if (clean) {
        EXPECT_NEAR(a.start, b.start, 2 * atom) << i;
        EXPECT_NEAR(a.end, b.end, 2 * atom) << i;
      }
      if (a.kind != TW_TAPE_BYTE) continue;
      ++bytes;
      EXPECT_EQ(a.value, b.value) << i;
      for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(a.llr[k] > 0, ((a.value >> k) & 1) != 0) << i << " bit " << k;
        EXPECT_GT(std::fabs(a.llr[k]), 0.0f);
        EXPECT_LE(std::fabs(a.llr[k]), 40.0f);
      }
    }
    EXPECT_GT(bytes, 400u);
  }
}

// A clean tape's bits weigh much, a noisy tape's less, and the bits of a
// dropout next to nothing (a clean tape's bits reach some 10, where the
// sync methods' own errors keep them; the demodulator's weak bits are
// below 2).
TEST_P(DecodeStream, SoftValuesFollowTheSignal) {
  std::vector<float> clean, noisy, faded, around;
  weights(decode(make_take(0.01, 0.0), GetParam()).stream, 0, 0, &faded, &clean);
  weights(decode(make_take(0.4, 0.0), GetParam()).stream, 0, 0, &faded, &noisy);
  const take f = make_take(0.01, 0.03);
  weights(decode(f, GetParam()).stream, f.fade_from, f.fade_to - 0.004 * f.spec.rate, &faded,
          &around);
  const float m_clean = median(clean);
  EXPECT_GT(m_clean, 8.0f);
  EXPECT_LT(median(noisy), 0.85f * m_clean);
  ASSERT_GE(faded.size(), 24u);
  EXPECT_LT(median(faded), 0.2f * median(around));
}

INSTANTIATE_TEST_SUITE_P(Methods, DecodeStream,
                         ::testing::Values(uint8_t{TW_SYNC_FREQ}, uint8_t{TW_SYNC_PLL},
                                           uint8_t{TW_SYNC_WALK}),
                         [](const ::testing::TestParamInfo<uint8_t>& i) {
                           return std::string(tw_sync_method_by_id(i.param)->name);
                         });

// Options that name no method, or samples that are none, are refused as
// tarnwick refuses them.
TEST(DecodeStreamErrors, RefusesWhatARunCannotRead) {
  const tw_cli_t o = options(TW_SYNC_FREQ);
  std::vector<float> x(1000, 0.0f);
  tw_tape_stream_t s;
  EXPECT_EQ(tw_decode_stream(&o, x.data(), 0, 44100, &s), TW_E_NO_FRAMES);
  EXPECT_EQ(tw_decode_stream(&o, x.data(), 1000, 1, &s), TW_E_RATE);
}

}  // namespace
