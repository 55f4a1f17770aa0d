// The time-domain sync methods, end to end through the program: generated
// tapes in every waveform phase and polarity decode to the exact bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bits.h"
#include "support/e2e.h"
#include "support/frexo_reader.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"

namespace {

// Rate, phase and polarity shape the generated audio, while the options go to the program that
// decodes it.
struct method_case {
  std::vector<std::string> options;  // before the input name
  int rate;
  int phase_deg;
  bool inverted;
};

// Gives, for example, "-s walk 44100 Hz, phase 180, inverted".
std::string describe(const method_case& c) {
  std::string s;
  for (const std::string& o : c.options) s += o + " ";
  return s + std::to_string(c.rate) + " Hz, phase " + std::to_string(c.phase_deg) +
         (c.inverted ? ", inverted" : "");
}

// Runs the program on a short two-block tape and returns the bytes of
// every data span, all blocks one after the other.
void expect_exact_bytes(const method_case& c) {
  // The trace names the case in a failure message. A failed ASSERT returns from this function
  // only, so the loops in the tests go on with their next case.
  SCOPED_TRACE(describe(c));
  tw_test_tmpdir dir;
  tw_e2e_tape tape;
  tape.spec.rate = c.rate;
  tape.spec.phase_deg = c.phase_deg;
  tape.spec.inverted = c.inverted;
  // Noise and seed are fixed, so cases differ only in what method_case holds.
  tape.spec.noise = 0.005;
  tape.spec.seed = 7;
  tape.spec.segments =
      tw_tapegen_raw_blocks({tw_e2e_bytes(40, 1), tw_e2e_bytes(40, 2)}, tw_e2e_short_opts());
  tw_e2e_collect_blocks(&tape);
  ASSERT_EQ(tw_tapegen_write_file(tape.spec, dir.file("in.wav")), 0);

  // The file names are relative because the program is run in dir, where the output is then looked
  // up.
  std::vector<std::string> args = {"-q", "-t", "out.frexo"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("in.wav");
  const tw_run_result r = tw_run_binary(args, dir.path());
  ASSERT_TRUE(r.exited) << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(tw_e2e_ends_with(r.out, "OK.\n"));

  tw_frexo_file f;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(dir.file("out.frexo"), &f, &err)) << err;
  std::vector<uint8_t> got;
  // Joining the spans checks the bytes and their order, but not where one span ends and the next
  // begins.
  for (const tw_decoded_bytes& d : tw_frexo_bytes(f))
    got.insert(got.end(), d.bytes.begin(), d.bytes.end());
  EXPECT_EQ(got, tape.all_bytes()) << r.out;
}

}  // namespace

// Walk is tried only at 0 and 180 degrees and the two higher rates, giving 8 cases.
TEST(SyncMethodsEndToEnd, WalkDecodesCleanTapesInPhase0And180BothPolarities) {
  for (int rate : {44100, 48000})
    for (int phase : {0, 180})
      for (bool inverted : {false, true})
        expect_exact_bytes({{"-s", "walk"}, rate, phase, inverted});
}

// PLL has to cope with the quarter phases and 22050 Hz as well, giving 24 cases.
TEST(SyncMethodsEndToEnd, PllDecodesEveryPhaseAndPolarityAtEveryRate) {
  for (int rate : {22050, 44100, 48000})
    for (int phase : {0, 90, 180, 270})
      for (bool inverted : {false, true})
        expect_exact_bytes({{"-s", "pll"}, rate, phase, inverted});
}

TEST(SyncMethodsEndToEnd, PhaseSchemesAndCrossedDetectors) {
  // A fixed -p value is not measured, so it has to match the tape's own phase. The --phase-det
  // rows measure phases with the method that is not doing the sync.
  const method_case cases[] = {
      {{"-s", "pll", "-p", "block"}, 44100, 90, false},
      {{"-s", "pll", "-p", "180"}, 44100, 180, false},
      {{"-s", "pll", "--phase-det", "walk"}, 44100, 0, false},
      {{"-s", "walk", "-p", "block"}, 48000, 180, false},
      {{"-s", "walk", "-p", "0"}, 44100, 0, false},
      {{"-s", "walk", "--phase-det", "pll"}, 44100, 180, true},
  };
  for (const method_case& c : cases) expect_exact_bytes(c);
}
