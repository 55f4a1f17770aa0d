// The generator's worn-tape effects: each does to the signal what it says,
// the same seed gives the same tape, and the truth names the blocks a
// clean decode finds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/bits.h"
#include "support/frexo_reader.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

// Renders short synthetic tapes and measures the samples, the truth JSON and the files written
// from them. The effect test renders one clean tape, then one worn copy per table row, and the
// row's check compares that copy with the clean signal or with fixed limits. The helpers turn
// samples into a level or into per-cycle speeds; their windows are in seconds and rest on the
// segment lengths in base_spec, so changing those moves what is measured. The later tests compare
// renders with each other, with the program's own decode and with the output of the command-line
// tool.
constexpr int kRate = 44100;

// 0.5 s of leader, 0.5 s of zero bytes (1200 Hz nearly throughout), 2.5 s of silence.
tw_tape_spec base_spec() {
  tw_tape_spec s;
  s.rate = kRate;
  s.seed = 7;
  s.segments.push_back(tw_seg_leader(0.5));
  // 60 bytes of ten bits each are 600 bits, half a second at 1200 bits a second, so the data runs
  // from 0.5 to 1.0 s and the silence from 1.0 to 3.5 s.
  s.segments.push_back(tw_seg_data(std::vector<uint8_t>(60, 0x00)));
  s.segments.push_back(tw_seg_silence(2.5));
  return s;
}

// The end is clamped to the signal, and an empty window gives 0 instead of dividing by zero.
double rms(const std::vector<float>& x, double from_s, double to_s) {
  size_t a = static_cast<size_t>(from_s * kRate),
         b = std::min(x.size(), static_cast<size_t>(to_s * kRate));
  double sum = 0.0;
  for (size_t n = a; n < b; ++n) sum += static_cast<double>(x[n]) * x[n];
  return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0.0;
}

// Speed of every leader cycle, from rising zero crossings (interpolated;
// only the leader, as a crossing next to a change of tone is biased).
std::vector<double> leader_speeds(const std::vector<float>& x) {
  std::vector<double> c, v;
  // Stopping at 0.45 s keeps clear of the leader's end at 0.5 s. The strict test on the earlier
  // sample keeps the interpolation's divisor from being zero: samples of -0.1 and 0.3 put the
  // crossing at n - 1 + 0.25.
  for (size_t n = 1; n < static_cast<size_t>(0.45 * kRate); ++n)
    if (x[n - 1] < 0.0f && x[n] >= 0.0f)
      c.push_back(static_cast<double>(n - 1) + x[n - 1] / (x[n - 1] - x[n]));
  for (size_t i = 1; i < c.size(); ++i) {
    // Nominal cycle length in samples over the measured one, so a shorter cycle reads as a speed
    // above 1.
    double s = kRate / TW_TAPEGEN_F1 / (c[i] - c[i - 1]);
    v.push_back(s);
  }
  return v;
}

// Gives 0 for an empty list, so the lower bounds in the speed checks also catch a leader without
// crossings.
double max_dev(const std::vector<double>& v) {
  double m = 0.0;
  for (double s : v) m = std::max(m, std::fabs(s - 1.0));
  return m;
}

}  // namespace

TEST(TapegenWear, EachEffectChangesTheSignalAsIntended) {
  const tw_tape_spec clean_spec = base_spec();
  const std::vector<float> clean = tw_tapegen_render(clean_spec);
  // Both windows stay 0.05 s inside their segment, away from the changes of tone and level.
  const double leader = rms(clean, 0.05, 0.45), zeros = rms(clean, 0.55, 0.95);
  // Several checks divide by this level, so a silent render has to stop the test here.
  ASSERT_GT(leader, 0.3);

  // One effect: set switches it on in a copy of the clean spec, check judges the render. Checks
  // capture clean, leader and zeros by reference, so they must not outlive this test body.
  struct c {
    const char* what;
    std::function<void(tw_tape_wear&)> set;
    std::function<void(const std::vector<float>&)> check;
  };
  const c cases[] = {
      {"in-band noise", [](tw_tape_wear& w) { w.band_noise = 0.05; },
       [&](const std::vector<float>& x) {
         std::vector<float> d(x.size());
         for (size_t n = 0; n < x.size(); ++n) d[n] = x[n] - clean[n];
         EXPECT_NEAR(rms(d, 0.0, 3.5), 0.05, 0.003);
         // Band-limited: sample-to-sample differences are much smaller than for white noise.
         std::vector<float> dd(x.size(), 0.0f);
         for (size_t n = 1; n < x.size(); ++n) dd[n] = d[n] - d[n - 1];
         // Differences of white noise at 0.05 would have an rms of 0.05 * sqrt(2), about 0.071;
         // the limit is half of that.
         EXPECT_LT(rms(dd, 0.0, 3.5), 0.5 * 0.05 * std::sqrt(2.0));
       }},
      {"clicks and crackle", [](tw_tape_wear& w) { w.clicks = 4.0, w.crackle = 400.0; },
       [&](const std::vector<float>& x) {
         // Clicks: a few loud events in the silence; crackle: many small ones.
         int loud = 0, small = 0;
         // Starts 0.1 s into the silence, so what the tape itself leaves behind is not counted.
         for (size_t n = static_cast<size_t>(1.1 * kRate); n < x.size(); ++n) {
           // Counting rises through a threshold, not samples above it, keeps a long event from
           // being counted once per sample.
           bool up_loud = std::fabs(x[n]) > 0.25f && std::fabs(x[n - 1]) <= 0.25f;
           bool up_small = std::fabs(x[n]) > 0.02f && std::fabs(x[n - 1]) <= 0.02f;
           loud += up_loud, small += up_small;
         }
         EXPECT_GE(loud, 3);
         EXPECT_LE(loud, 30);
         EXPECT_GT(small, 400);
       }},
      {"speed steps", [](tw_tape_wear& w) { w.steps = 0.06, w.step_every_s = 0.05; },
       [&](const std::vector<float>& x) {
         std::vector<double> v = leader_speeds(x);
         EXPECT_GT(max_dev(v), 0.03);
         EXPECT_LT(max_dev(v), 0.065);
         // Sudden: somewhere two neighbouring cycles differ by a whole step.
         double jump = 0.0;
         for (size_t i = 1; i < v.size(); ++i) jump = std::max(jump, std::fabs(v[i] - v[i - 1]));
         EXPECT_GT(jump, 0.05);
       }},
      {"one speed step", [](tw_tape_wear& w) { w.step_at_s = 0.2, w.step_by = 0.05; },
       [&](const std::vector<float>& x) {
         // The speeds cover 0 to 0.45 s, so a quarter of the way in is near 0.11 s and the last
         // one is well past the step.
         std::vector<double> v = leader_speeds(x);
         EXPECT_NEAR(v[v.size() / 4], 1.0, 1e-3);  // before 0.2 s
         EXPECT_NEAR(v.back(), 1.05, 1e-3);
       }},
      {"drift and flutter",
       [](tw_tape_wear& w) { w.drift = 0.04, w.drift_s = 1.0, w.flutter = 0.01; },
       [&](const std::vector<float>& x) {
         std::vector<double> v = leader_speeds(x);
         EXPECT_GT(max_dev(v), 0.02);
         // Drift and flutter at their peaks together make 0.04 + 0.01 = 0.05; the rest is room for
         // measuring error.
         EXPECT_LT(max_dev(v), 0.052);
         double jump = 0.0;
         for (size_t i = 1; i < v.size(); ++i) jump = std::max(jump, std::fabs(v[i] - v[i - 1]));
         EXPECT_LT(jump, 0.01);  // smooth, no steps
       }},
      {"azimuth", [](tw_tape_wear& w) { w.azimuth = 3; },
       [&](const std::vector<float>& x) {
         // The level stays, the waveform moves.
         EXPECT_NEAR(rms(x, 0.05, 0.45) / leader, 1.0, 0.02);
         EXPECT_NEAR(rms(x, 0.55, 0.95) / zeros, 1.0, 0.05);
         std::vector<float> d(x.size());
         for (size_t n = 0; n < x.size(); ++n) d[n] = x[n] - clean[n];
         // An unchanged signal would pass the two level checks, so this one demands a real shift.
         // For a pure tone moved by a phase p the difference is 2 sin(p / 2) of its level, so 0.3
         // asks for about 17 degrees.
         EXPECT_GT(rms(d, 0.05, 0.45), 0.3 * leader);
       }},
      {"treble loss", [](tw_tape_wear& w) { w.treble_db = 12.0; },
       [&](const std::vector<float>& x) {
         EXPECT_NEAR(20.0 * std::log10(rms(x, 0.05, 0.45) / leader), -12.0, 0.5);
         EXPECT_NEAR(20.0 * std::log10(rms(x, 0.55, 0.95) / zeros), 0.0, 1.0);
       }},
      {"print-through", [](tw_tape_wear& w) { w.print = 0.1, w.print_s = 1.5; },
       [&](const std::vector<float>& x) {
         EXPECT_NEAR(rms(x, 1.6, 1.95) / leader, 0.1, 0.01);  // the leader's copy one turn later
         // The copies of leader and data end by 2.5 s. A copy of the copy would start at 3.0 s at
         // about a hundredth of the level, far above this limit, so there must be just one echo.
         EXPECT_LT(rms(x, 2.6, 3.4), 1e-4);
       }},
      {"level swings", [](tw_tape_wear& w) { w.swing_db = 6.0, w.swing_hz = 2.0; },
       [&](const std::vector<float>& x) {
         double lo = 1e9, hi = 0.0;
         for (double t = 0.0; t < 0.45; t += 0.02) {
           double r = rms(x, t, t + 0.02) / leader;
           lo = std::min(lo, r), hi = std::max(hi, r);
         }
         // A swing of 6 dB both up and down spans 12 dB between the loudest and quietest 20 ms
         // window; the upper limit leaves 0.5 dB over.
         EXPECT_GT(20.0 * std::log10(hi / lo), 6.0);
         EXPECT_LT(20.0 * std::log10(hi / lo), 12.5);
       }},
      {"dropouts", [](tw_tape_wear& w) { w.dropouts = 10.0, w.dropout_ms = 20.0; },
       [&](const std::vector<float>& x) {
         int gone = 0;
         // Each 4 ms window is compared with the same window of the clean tape, so the level of
         // the tone there does not matter. A 20 ms gap spans about five of the 238 windows.
         for (double t = 0.0; t < 0.95; t += 0.004)
           gone += rms(x, t, t + 0.004) < 0.2 * rms(clean, t, t + 0.004);
         EXPECT_GT(gone, 3);
         EXPECT_LT(gone, 150);
       }},
      {"asymmetric clipping", [](tw_tape_wear& w) { w.clip = 0.3; },
       [&](const std::vector<float>& x) {
         // The two limits differ, which is the asymmetry; the tight tolerance means the signal
         // must actually reach both.
         EXPECT_NEAR(*std::max_element(x.begin(), x.end()), 0.35f, 1e-6);
         EXPECT_NEAR(*std::min_element(x.begin(), x.end()), -0.45f, 1e-6);
       }},
      {"quantisation", [](tw_tape_wear& w) { w.bits = 8; },
       [&](const std::vector<float>& x) {
         // With 8 bits the step is 1/128. Scaling by a power of two is exact in a float, so
         // comparing for equality is sound.
         for (float v : x) ASSERT_EQ(v * 128.0f, std::round(v * 128.0f)) << v;
         // An all-zero output would also lie on the grid, so the level is checked too.
         EXPECT_NEAR(rms(x, 0.05, 0.45) / leader, 1.0, 0.01);
       }},
      {"square wave", [](tw_tape_wear& w) { w.square = true; },
       [&](const std::vector<float>& x) {
         for (size_t n = 0; n < static_cast<size_t>(0.95 * kRate); ++n)
           ASSERT_EQ(std::fabs(x[n]), 0.5f) << n;
       }},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh copy for each row keeps the effects from adding up.
    tw_tape_spec s = clean_spec;
    k.set(s.wear);
    std::vector<float> x = tw_tapegen_render(s);
    ASSERT_EQ(tw_tapegen_channels(s), 1);
    // A failed ASSERT inside a check leaves only that lambda, so the remaining rows still run; the
    // channel check above ends the whole test.
    k.check(x);
  }
}

TEST(TapegenWear, StereoDelayCopiesTheTapeIntoTheOtherChannelLater) {
  for (tw_tape_channel ch : {tw_tape_channel::mono, tw_tape_channel::right}) {
    tw_tape_spec s = base_spec();
    s.channel = ch;
    s.wear.stereo_delay_ms = 0.25;  // 11 frames at 44100 Hz
    std::vector<float> x = tw_tapegen_render(s);
    ASSERT_EQ(tw_tapegen_channels(s), 2);
    const int tape = ch == tw_tape_channel::right ? 1 : 0;
    // With the tape on the right (tape = 1), the left sample 2n must equal the right sample 2(n -
    // 11) + 1. The first 11 frames have no source yet and must be zero.
    for (size_t n = 0; n < x.size() / 2; ++n)
      ASSERT_EQ(x[2 * n + 1 - tape], n >= 11 ? x[2 * (n - 11) + tape] : 0.0f) << n;
  }
}

TEST(TapegenWear, TheSeedDecidesTheDamage) {
  tw_tape_spec s = base_spec();
  s.wear.band_noise = 0.02, s.wear.clicks = 3.0, s.wear.crackle = 100.0, s.wear.steps = 0.04;
  s.wear.step_every_s = 0.2, s.wear.dropouts = 2.0, s.wear.swing_db = 3.0, s.wear.flutter = 0.004;
  const std::vector<float> a = tw_tapegen_render(s);
  EXPECT_EQ(tw_tapegen_render(s), a);
  tw_tape_spec t = s;
  // Only the wear seed changes; the tape's own seed stays 7.
  t.wear.seed = 99;  // another take of the same tape
  EXPECT_NE(tw_tapegen_render(t), a);
  // Switching one effect on does not move another's random draws.
  tw_tape_spec only = base_spec(), both = base_spec();
  only.wear.clicks = 3.0;
  both.wear.clicks = 3.0, both.wear.band_noise = 0.02;
  std::vector<float> x = tw_tapegen_render(only), y = tw_tapegen_render(both),
                     n0 = tw_tapegen_render(base_spec());
  tw_tape_spec noise_only = base_spec();
  noise_only.wear.band_noise = 0.02;
  std::vector<float> z = tw_tapegen_render(noise_only);
  // x and z both contain the base tape, so one copy is taken off. If switching on the noise used
  // up random draws meant for the clicks, the clicks in y would sit elsewhere and the sum would
  // not match.
  for (size_t n = 0; n < x.size(); ++n) ASSERT_NEAR(y[n], x[n] + z[n] - n0[n], 1e-6) << n;
}

TEST(TapegenWear, TruthNamesTheBlocksACleanDecodeFinds) {
  tw_test_tmpdir dir;
  tw_tape_file f;
  f.name = "WORN";
  f.load_addr = 0x1900;
  // 13 is odd, so the values run through all 256 bytes before repeating.
  for (int i = 0; i < 600; ++i) f.data.push_back(static_cast<uint8_t>(i * 13 + 5));
  tw_cassette_opts o;
  o.first_leader = 1.0;
  tw_tape_spec s;
  s.segments = tw_tapegen_cassette({f}, o);
  s.segments.push_back(tw_seg_leader(0.3));
  s.segments.push_back(tw_seg_data({0x55, 0xAA}));  // not a cassette block
  // Two bytes take 20 bits with their framing, so the second one loses its last five and the block
  // is incomplete.
  s.segments.back().cut_after_bits = 15;
  tw_tape_marks m;
  // Rendering fills the marks, so it has to come before the truth is written from them.
  std::vector<float> x = tw_tapegen_render(s, &m);
  ASSERT_EQ(tw_tapegen_encode_file(x, 1, s.rate, s.format, dir.file("in.wav")), 0);

  nlohmann::json t = nlohmann::json::parse(tw_tapegen_truth_json(s, m));
  EXPECT_EQ(t["rate"], 44100);
  EXPECT_EQ(t["frames"], m.frames);
  const auto blocks = tw_tapegen_cassette_blocks(f);
  ASSERT_EQ(t["blocks"].size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t["blocks"][i]["file"], "WORN");
    EXPECT_EQ(t["blocks"][i]["number"], i);
    EXPECT_EQ(t["blocks"][i]["complete"], true);
    // Leader and data alternate from segment 0, so the cassette blocks are segments 1, 3 and 5.
    EXPECT_EQ(t["blocks"][i]["start_frame"], m.seg_start[1 + 2 * i]);
  }
  EXPECT_EQ(t["blocks"][3]["file"], "");
  EXPECT_EQ(t["blocks"][3]["number"], -1);
  EXPECT_EQ(t["blocks"][3]["complete"], false);

  // The program's own decode of the clean tape holds exactly these bytes.
  tw_run_result r = tw_run_binary({"-t", "out.frexo", "in.wav"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  tw_frexo_file fx;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(dir.file("out.frexo"), &fx, &err)) << err;
  // A block's last bits may be counted into the leader after it: frame the whole tape.
  std::string atoms, want, got;
  // Leader cycles become 1 bits, so a byte's last bits are still framed when they were counted as
  // leader; the space for other spans keeps the data on either side apart.
  for (const tw_frexo_span& sp : fx.spans)
    atoms += sp.is_data()                       ? sp.atoms
             : sp.kind == tw_frexo_kind::leader ? std::string(sp.cycles, '1')
                                                : " ";
  for (int i = 0; i < 3; ++i) want += t["blocks"][i]["bytes"].get<std::string>();
  for (uint8_t b : tw_atoms_to_bytes(atoms).bytes)
    got += {"0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
  // Only the start is compared, because the stray data after the three blocks may frame further
  // bytes.
  EXPECT_EQ(got.substr(0, want.size()), want);
  std::string hex0;
  for (uint8_t b : blocks[0]) hex0 += {"0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
  // Ties the truth to the block builder as well, so decoder and truth cannot agree on a wrong
  // block unnoticed.
  EXPECT_EQ(t["blocks"][0]["bytes"], hex0);
}

TEST(TapegenWear, CommandWritesTheLibrarysWornTapeAndTruth) {
  tw_test_tmpdir dir;
  tw_run_result r = tw_run_program(TW_TAPEGEN_PATH, {"--hex",    "2A 01 ff",    "--raw",
                                                     "--leader", "0.3",         "--seed",
                                                     "5",        "--wear-seed", "8",
                                                     "--steps",  "0.05",        "--treble-loss",
                                                     "6",        "--azimuth",   "2",
                                                     "--clicks", "3",           "--bits",
                                                     "8",        "--square",    "--stereo-delay",
                                                     "0.1",      "--truth",     "t.json",
                                                     "out.wav"},
                                   dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  tw_tape_spec s;
  s.seed = 5;
  s.wear.seed = 8, s.wear.steps = 0.05, s.wear.treble_db = 6, s.wear.azimuth = 2, s.wear.clicks = 3;
  s.wear.bits = 8, s.wear.square = true, s.wear.stereo_delay_ms = 0.1;
  tw_cassette_opts o;
  o.first_leader = 0.3;
  s.segments = tw_tapegen_raw_blocks({{0x2A, 0x01, 0xFF}}, o);
  tw_tape_marks m;
  std::vector<uint8_t> want, got, truth;
  // The render inside this call also fills m, which the truth comparison below needs. Two
  // channels, because the stereo delay adds one.
  ASSERT_EQ(tw_tapegen_encode_memory(tw_tapegen_render(s, &m), 2, s.rate, s.format, &want), 0);
  ASSERT_TRUE(tw_read_all(dir.file("out.wav"), &got));
  EXPECT_EQ(got, want);
  ASSERT_TRUE(tw_read_all(dir.file("t.json"), &truth));
  EXPECT_EQ(std::string(truth.begin(), truth.end()), tw_tapegen_truth_json(s, m));
}
