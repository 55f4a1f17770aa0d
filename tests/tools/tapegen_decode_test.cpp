// Generated tapes through the real program: the bytes that went onto the
// tape come back out of its FREXO and CSW images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bits.h"
#include "support/csw_reader.h"
#include "support/frexo_reader.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

// Joins the spans' bytes in order and drops the borders between them, so the comparison does not
// depend on how the program divides the tape into spans.
std::vector<uint8_t> concat(const std::vector<tw_decoded_bytes>& parts) {
  std::vector<uint8_t> v;
  for (const tw_decoded_bytes& p : parts) v.insert(v.end(), p.bytes.begin(), p.bytes.end());
  return v;
}

}  // namespace

TEST(TapegenDecode, DemoTapeVariantsDecodeToTheirBlocks) {
  // The expected bytes are the blocks as they go onto the tape, taken from the generator and
  // shared by the cases below.
  std::vector<uint8_t> want;
  for (const tw_tape_file& f : tw_tapegen_demo_files())
    for (const auto& b : tw_tapegen_cassette_blocks(f)) want.insert(want.end(), b.begin(), b.end());

  // A case overrides these fields of the demo spec; options holds the program arguments that go
  // with them, such as the channel to read.
  struct c {
    const char* what;
    int rate;
    double speed;
    int phase;
    bool inverted;
    double noise;
    tw_tape_channel channel;
    tw_tape_format format;
    double wow, lowpass;
    std::vector<std::string> options;
  };
  const c cases[] = {
      {"demo", 44100, 1.0, 0, false, 0.01, tw_tape_channel::mono, tw_tape_format::wav16, 0, 0, {}},
      {"slow inverted, PLL",
       22050,
       0.96,
       180,
       true,
       0.01,
       tw_tape_channel::mono,
       tw_tape_format::wav16,
       0,
       0,
       {"-s", "pll"}},
      {"fast noisy FLAC",
       48000,
       1.04,
       0,
       false,
       0.02,
       tw_tape_channel::mono,
       tw_tape_format::flac,
       0,
       0,
       {}},
      {"right channel, walk",
       44100,
       1.0,
       90,
       false,
       0.01,
       tw_tape_channel::right,
       tw_tape_format::wav_float,
       0,
       0,
       {"-c", "R", "-s", "walk"}},
      {"wow and a dull head",
       44100,
       1.0,
       270,
       false,
       0.01,
       tw_tape_channel::mono,
       tw_tape_format::wav16,
       0.01,
       4000,
       {}},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.what);
    tw_test_tmpdir dir;
    tw_tape_spec spec = tw_tapegen_demo_spec();
    spec.rate = k.rate;
    spec.speed = k.speed;
    spec.phase_deg = k.phase;
    spec.inverted = k.inverted;
    spec.noise = k.noise;
    spec.channel = k.channel;
    // A mono tape has no second channel to fill. With the signal on the right, the left gets
    // noise, so reading the wrong side would not give the bytes.
    spec.other_noise = k.channel == tw_tape_channel::mono ? 0.0 : 0.1;
    spec.format = k.format;
    spec.wow_depth = k.wow;
    spec.lowpass_hz = k.lowpass;
    tw_tape_marks marks;
    // Rendered and encoded in two steps because the marks are needed later for the frame count.
    std::vector<float> x = tw_tapegen_render(spec, &marks);
    ASSERT_EQ(tw_tapegen_encode_file(x, tw_tapegen_channels(spec), spec.rate, spec.format,
                                     dir.file("in.audio")),
              0);

    std::vector<std::string> args = k.options;
    // The file names are relative, which works because the program is run inside the temporary
    // directory.
    for (const char* a : {"-q", "-t", "out.frexo", "-o", "out.csw", "in.audio"}) args.push_back(a);
    tw_run_result r = tw_run_binary(args, dir.path());
    // The status means something only if the program exited by itself, so that is settled first.
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.out;

    tw_frexo_file f;
    std::string err;
    ASSERT_TRUE(tw_frexo_read_file(dir.file("out.frexo"), &f, &err)) << err;
    EXPECT_EQ(f.rate, k.rate);
    EXPECT_EQ(concat(tw_frexo_bytes(f)), want);

    tw_csw_file csw;
    ASSERT_TRUE(tw_csw_read_file(dir.file("out.csw"), &csw, &err)) << err;
    EXPECT_EQ(csw.rate, static_cast<uint32_t>(k.rate));
    EXPECT_EQ(csw.header_pulses, csw.pulses.size());
    // Pulses cover the tape from end to end, silences included, so their lengths must add up to
    // the number of frames rendered. A lost or doubled stretch would show here even if the bytes
    // were right.
    EXPECT_EQ(csw.total_samples(), static_cast<uint64_t>(marks.frames));
    // The CSW image is decoded from its pulse lengths alone, which checks it independently of the
    // FREXO image.
    tw_decoded_bytes d = tw_csw_pulses_to_bytes(csw.pulses, csw.rate);
    EXPECT_EQ(d.bytes, want);
    EXPECT_EQ(d.framing_errors, 0);
  }
}
