// Generated tapes, clean and impaired, at strengths where every block must
// come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "demod_fixtures.h"

namespace {

using demod_test::blocks_of;
using demod_test::decode_blocks;
using demod_test::files;

// Counted from the same generated files that the tape carries, so a change to files() moves the
// expected number with it.
const int kBlocks = static_cast<int>(blocks_of(files()).size());

// A case is a name and a change to the default tape. The change must be callable even when it does
// nothing, as in "clean", because an empty std::function throws when called.
struct tape_case {
  const char* name;
  std::function<void(tw_tape_spec&)> set;
};

class RoundTrip : public ::testing::TestWithParam<tape_case> {};

TEST_P(RoundTrip, EveryBlockComesBack) {
  tw_tape_spec s = demod_test::tape();
  // Applied before rendering. Rate and channel count are read from the changed spec afterwards, so
  // the decoder is told what was really rendered.
  GetParam().set(s);
  const std::vector<float> x = demod_test::render(s);
  // A failed decoder run returns -1 and so cannot match the count.
  EXPECT_EQ(decode_blocks(x, tw_tapegen_channels(s), s.rate), kBlocks);
}

const tape_case kCases[] = {
    {"clean", [](tw_tape_spec&) {}},
    {"rate8000", [](tw_tape_spec& s) { s.rate = 8000; }},
    // Two samples per 1-bit cycle: a square wave at exactly 1200 and 2400 Hz,
    // as a tape image is played out.
    {"square4800",
     [](tw_tape_spec& s) {
       // The speed makes a bit 4800 / 1200 = 4 samples long: one cycle of the low tone or two of
       // the high one.
       s.rate = 4800, s.wear.square = true, s.phase_deg = 90, s.speed = 1200.0 / TW_TAPEGEN_F0;
     }},
    {"rate11025", [](tw_tape_spec& s) { s.rate = 11025; }},
    {"rate22050", [](tw_tape_spec& s) { s.rate = 22050; }},
    {"rate48000", [](tw_tape_spec& s) { s.rate = 48000; }},
    {"rate96000", [](tw_tape_spec& s) { s.rate = 96000; }},
    {"slow085", [](tw_tape_spec& s) { s.speed = 0.85; }},
    {"fast115", [](tw_tape_spec& s) { s.speed = 1.15; }},
    {"slow085_8000", [](tw_tape_spec& s) { s.speed = 0.85, s.rate = 8000; }},
    {"fast115_8000", [](tw_tape_spec& s) { s.speed = 1.15, s.rate = 8000; }},
    {"noise", [](tw_tape_spec& s) { s.noise = 0.2; }},
    {"quiet", [](tw_tape_spec& s) { s.amplitude = 0.01; }},
    {"wow", [](tw_tape_spec& s) { s.wow_depth = 0.03, s.wow_hz = 1.5; }},
    {"dull_head", [](tw_tape_spec& s) { s.lowpass_hz = 1500; }},
    {"stereo_right",
     [](tw_tape_spec& s) { s.channel = tw_tape_channel::right, s.other_noise = 0.05; }},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores; hence "slow085" without a point.
INSTANTIATE_TEST_SUITE_P(Tapes, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
