// Worn tapes from the generator, one impairment at a time, at a strength
// where every block must come back.
#include <gtest/gtest.h>

#include "demod_fixtures.h"

namespace {

// Pairs a test name with the settings that damage the tape; fields a case leaves alone keep the
// values from tape() and the fixed seed.
struct worn_case {
  const char* name;
  std::function<void(tw_tape_spec&)> set;
};

class Worn : public ::testing::TestWithParam<worn_case> {};

TEST_P(Worn, EveryBlockComesBack) {
  tw_tape_spec s = demod_test::tape();
  // A fixed seed keeps the generated damage the same from run to run. It is set before the case is
  // applied, so a case could choose its own.
  s.wear.seed = 7;
  GetParam().set(s);
  const std::vector<float> x = demod_test::render(s);
  // A block counts only if all its bytes turn up in order within one unbroken run, so a single
  // wrong or missing byte inside it fails the case. A decoder error yields -1, which fails too.
  EXPECT_EQ(demod_test::decode_blocks(x, tw_tapegen_channels(s), s.rate),
            static_cast<int>(demod_test::blocks_of(demod_test::files()).size()));
}

// Strengths are tuned to what the decoder must still withstand, so raising one makes the
// requirement stricter. Several cases add noise or a second impairment to the one they are named
// after.
const worn_case kCases[] = {
    {"hiss_12dB", [](tw_tape_spec& s) { s.wear.band_noise = 0.089; }},
    {"clicks", [](tw_tape_spec& s) { s.wear.clicks = 10, s.wear.click_level = 1.0; }},
    {"crackle", [](tw_tape_spec& s) { s.wear.crackle = 1500, s.wear.crackle_level = 0.3; }},
    {"drift", [](tw_tape_spec& s) { s.wear.drift = 0.08, s.wear.drift_s = 5; }},
    {"speed_steps", [](tw_tape_spec& s) { s.wear.steps = 0.06, s.wear.step_every_s = 1.5; }},
    {"wow_flutter",
     [](tw_tape_spec& s) { s.wow_depth = 0.03, s.wow_hz = 0.8, s.wear.flutter = 0.01; }},
    {"azimuth", [](tw_tape_spec& s) { s.wear.azimuth = 5; }},
    {"treble_loss", [](tw_tape_spec& s) { s.wear.treble_db = 6; }},
    {"print_through", [](tw_tape_spec& s) { s.wear.print = 0.25; }},
    {"swings_dropouts",
     [](tw_tape_spec& s) {
       // The commas chain the assignments into one statement that runs on to the noise setting on
       // the next line.
       s.wear.swing_db = 12, s.wear.swing_hz = 0.5, s.wear.dropouts = 0.3, s.wear.dropout_ms = 15,
       s.noise = 0.005;
     }},
    {"quiet_8bit", [](tw_tape_spec& s) { s.amplitude = 0.015, s.wear.bits = 8, s.noise = 0.002; }},
    {"clipping", [](tw_tape_spec& s) { s.wear.clip = 0.85, s.noise = 0.01; }},
    {"square", [](tw_tape_spec& s) { s.wear.square = true; }},
    {"stereo_delayed",
     [](tw_tape_spec& s) { s.wear.stereo_delay_ms = 0.21, s.noise = 0.2, s.other_noise = 0.2; }},
};

// ValuesIn makes one test per table entry, so a new impairment needs only a new row with an unused
// name.
INSTANTIATE_TEST_SUITE_P(Impairments, Worn, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
