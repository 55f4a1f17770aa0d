// Recordings that are sound but unusual at the edges: a tone from the very
// first sample, and float recordings with a few samples no real signal has.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "reliability/reliability.h"
#include "support/frexo_reader.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::vector<std::string> data_of(const std::string& path) {
  tw_frexo_file f;
  std::string err;
  EXPECT_TRUE(tw_frexo_read_file(path, &f, &err)) << path << ": " << err;
  return f.data_atoms();
}

// A square wave from sample 0: the first sample's power has not risen yet,
// and the sliver of span it makes must not break the CSW.
TEST(OddSignal, AToneFromTheFirstSampleWritesEveryOutput) {
  tw_test_tmpdir d;
  struct tone_case {
    double hz;
    int rate;
  };
  for (const tone_case c : {tone_case{2400, 44100}, {2400, 48000}, {1200, 44100}, {2400, 22050}}) {
    std::vector<float> x(static_cast<size_t>(2 * c.rate));
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = std::fmod(static_cast<double>(i) * c.hz / c.rate, 1.0) < 0.5 ? 0.5f : -0.5f;
    ASSERT_EQ(tw_tapegen_encode_file(x, 1, c.rate, tw_tape_format::wav16, d.file("sq.wav")), 0);
    const rel_run_result r =
        rel_run(d.path(), {"-q", "-!", "-t", "o.frexo", "-o", "o.csw", "sq.wav"});
    EXPECT_EQ(r.rc, 0) << c.hz << " Hz at " << c.rate << "\n" << r.out;
  }
}

// One wild sample in a float recording: clipped, counted in a warning, and
// the blocks come back as from the clean file.
TEST(OddSignal, AWildFloatSampleIsClippingNotLevel) {
  tw_test_tmpdir d;
  const std::vector<uint8_t> blocks = rel_write_short_tape(d.file("ref.wav"));
  ASSERT_FALSE(blocks.empty());
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.noise = 0.003;
  const std::vector<uint8_t> a = {0x2A, 0x00, 0xFF, 0x5A, 0xC3, 0x81};
  spec.segments = {tw_seg_silence(0.05), tw_seg_leader(0.25), tw_seg_data(a), tw_seg_leader(0.1),
                   tw_seg_silence(0.08)};
  const std::vector<float> clean = tw_tapegen_render(spec);
  ASSERT_EQ(
      tw_tapegen_encode_file(clean, 1, spec.rate, tw_tape_format::wav_float, d.file("clean.wav")),
      0);
  ASSERT_EQ(rel_run(d.path(), {"-q", "-t", "clean.frexo", "clean.wav"}).rc, 0);
  const std::vector<std::string> want = data_of(d.file("clean.frexo"));
  ASSERT_FALSE(want.empty());
  const float inf = std::numeric_limits<float>::infinity();
  struct wild_case {
    float value;
    bool warned;
  };
  const wild_case cases[] = {{inf, true},    {-inf, true},          {100.0f, true},
                             {-1e30f, true}, {std::nanf(""), true}, {8.0f, false}};
  for (const wild_case& c : cases) {
    std::vector<float> x = clean;
    x[static_cast<size_t>(0.15 * spec.rate)] = c.value;  // within the first leader
    ASSERT_EQ(tw_tapegen_encode_file(x, 1, spec.rate, tw_tape_format::wav_float, d.file("w.wav")),
              0);
    const rel_run_result r = rel_run(d.path(), {"-q", "-!", "-t", "w.frexo", "w.wav"});
    EXPECT_EQ(r.rc, 0) << c.value << "\n" << r.out;
    EXPECT_EQ(has(r.out, "W: 1 samples out of range"), c.warned) << c.value << "\n" << r.out;
    if (!c.warned) continue;  // within reach of a real level: kept as it is
    EXPECT_FALSE(has(r.out, "No data span")) << c.value << "\n" << r.out;
    EXPECT_EQ(data_of(d.file("w.frexo")), want) << c.value << "\n" << r.out;
  }
}

}  // namespace
