/*
 * Runs the tape generator as a command and compares its output, byte for byte, with what the
 * library makes from a spec filled in by hand. An option that is parsed wrongly or lands in the
 * wrong field therefore shows up as differing bytes. Fields the tests leave alone check that
 * command and library share their defaults. Bad command lines are judged by exit status alone,
 * since the command's own output is thrown away.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/frexo_reader.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

// The arguments pass through a shell, so quotes group words as they would at a prompt. A command
// that did not exit normally gives -1, which matches no status expected here.
int run(const std::string& args) {
  std::string cmd = std::string(TW_TAPEGEN_PATH) + " " + args + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<uint8_t> library_file(const tw_tape_spec& spec) {
  std::vector<uint8_t> v;
  EXPECT_EQ(tw_tapegen_write_memory(spec, &v), 0);
  return v;
}

std::vector<uint8_t> read(const std::string& path) {
  std::vector<uint8_t> v;
  EXPECT_TRUE(tw_read_all(path, &v)) << path;
  return v;
}

}  // namespace

TEST(TapegenCommand, WritesWhatTheLibraryWrites) {
  tw_test_tmpdir dir;
  ASSERT_EQ(run("--demo " + dir.file("demo.wav")), 0);
  EXPECT_EQ(read(dir.file("demo.wav")), library_file(tw_tapegen_demo_spec()));

  ASSERT_EQ(
      run("--hex '2A 01ff' --raw --rate 22050 --speed 0.97 --phase 270 --invert --amplitude 0.3 "
          "--noise 0.02 --seed 9 --channel left --other-noise 0.05 --format flac --leader 0.2 "
          "--trail-leader 0.1 --wow 0.01 --wow-hz 2 --lowpass 4000 " +
          dir.file("raw.flac")),
      0);
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.speed = 0.97;
  spec.phase_deg = 270;
  spec.inverted = true;
  spec.amplitude = 0.3;
  spec.noise = 0.02;
  spec.seed = 9;
  spec.channel = tw_tape_channel::left;
  spec.other_noise = 0.05;
  spec.format = tw_tape_format::flac;
  spec.wow_depth = 0.01;
  spec.wow_hz = 2;
  spec.lowpass_hz = 4000;
  tw_cassette_opts opts;
  opts.first_leader = 0.2;
  opts.trail_leader = 0.1;
  // The blank and the mixed case in the hex argument must not matter: it is one block of three
  // bytes.
  spec.segments = tw_tapegen_raw_blocks({{0x2A, 0x01, 0xFF}}, opts);
  EXPECT_EQ(read(dir.file("raw.flac")), library_file(spec));

  // A cassette file with a cut in its last block, framed by silence.
  ASSERT_EQ(
      run("--hex 0102030405 --name NAME --load 1900 --exec 8023 --leader 0.3 --block-leader 0.2 "
          "--cut 20 --cut-hiss 0.1 --pad 0.25 --hiss 0.01 " +
          dir.file("cut.wav")),
      0);
  tw_tape_spec c;
  c.hiss = 0.01;
  tw_cassette_opts co;
  co.first_leader = 0.3;
  co.block_leader = 0.2;
  // The address options are read as hexadecimal without a prefix, so 1900 means 0x1900.
  tw_tape_file f{"NAME", 0x1900, 0x8023, {1, 2, 3, 4, 5}, 0};
  c.segments = {tw_seg_silence(0.25, true)};
  for (tw_tape_segment s : tw_tapegen_cassette({f}, co)) {
    // The cut goes on each data segment, which is enough here because five bytes fill just one
    // block.
    if (s.kind == tw_seg_kind::data) s.cut_after_bits = 20, s.cut_hiss_seconds = 0.1;
    c.segments.push_back(s);
  }
  c.segments.push_back(tw_seg_silence(0.25, true));
  EXPECT_EQ(read(dir.file("cut.wav")), library_file(c));
}

TEST(TapegenCommand, RefusesBadCommandLines) {
  tw_test_tmpdir dir;
  const std::string out = dir.file("x.wav");
  EXPECT_EQ(run("-h"), 0);
  const std::vector<std::string> bad = {
      "--bogus " + out,
      "--hex 2A0 " + out,  // odd number of digits
      "--hex 2A",
      "--rate 0 --hex 2A " + out,
      "--phase 360 --hex 2A " + out,
      "--name ELEVENCHARS --hex 2A " + out,
      "--channel middle --hex 2A " + out,
      "--speed --hex 2A " + out,
      out,
      "--hex 2A " + out + " " + out,
  };
  for (const std::string& args : bad) {
    EXPECT_EQ(run(args), 2) << args;
  }
  // The arguments are valid but the directory does not exist, so the status is 1 and not the 2 of
  // a usage error.
  EXPECT_EQ(run("--hex 2A " + dir.file("no/such/dir.wav")), 1);
}
