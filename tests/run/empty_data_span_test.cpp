// A data span that sync leaves without atoms is dropped, and its message
// shows where it began.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"

namespace {

TEST(DecodeRunEmptySpan, PositionOfAnAtomlessDataSpanIsItsStart) {
  // One click at the very start: a data span of about twenty samples in
  // which the PLL, locked at 90 degrees, finds no cycle. Its atom array
  // exists but is empty, so it holds no position to show.
  tw_test_tmpdir d;
  std::vector<float> x(22050, 0.0f);
  x[0] = 0.244140625f;  // 8000 / 32768
  std::string err;
  ASSERT_EQ(tw_tapegen_encode_file(x, 1, 44100, tw_tape_format::wav_float, d.file("in.wav"), &err),
            0)
      << err;
  // Fresh blocks filled with a pattern, so that reading the unused first
  // entry cannot pass for the span's start by chance.
  setenv("MALLOC_PERTURB_", "165", 1);
  tw_run_result r =
      tw_run_binary({"-q", "-s", "pll", "-p", "90", "-t", "x.frexo", "in.wav"}, d.path());
  unsetenv("MALLOC_PERTURB_");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n  W: [0]: Removing empty data span\n"), std::string::npos) << r.out;
}

}  // namespace
