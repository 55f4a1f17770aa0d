/*
 * Renders small tape specs and checks the samples, the marks and the encoded files against values
 * worked out here by hand. Most wave checks go through helpers that share only the tone constants
 * with the generator: crossings finds the zero crossings, demodulate turns their distances into a
 * bit string, and framed spells the string the bytes should give. A test fills a spec, renders it,
 * and uses the marks to pick the stretch it measures. The later tests leave the wave and check the
 * encoders, the atom strings, the CRC and the layout of cassette blocks.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sample positions (interpolated) where the signal crosses zero in the
// chosen direction.
std::vector<double> crossings(const std::vector<float>& x, bool rising, size_t from = 0,
                              size_t to = SIZE_MAX) {
  std::vector<double> out;
  // The default end of SIZE_MAX is cut to the signal's length here. The loop starts one past from
  // because every step looks back at the sample before.
  to = std::min(to, x.size());
  for (size_t n = from + 1; n < to; ++n) {
    double a = x[n - 1], b = x[n];
    // A falling crossing is a rising one of the mirrored signal, so one test serves both
    // directions.
    if (!rising) a = -a, b = -b;
    // A sample of exactly zero counts once, since the next pair then starts with a = 0 and fails a
    // < 0. The position is linear between the two samples: -0.3 at sample 10 and 0.1 at sample 11
    // give 10 + 0.3 / 0.4 = 10.75.
    if (a < 0.0 && b >= 0.0) out.push_back(static_cast<double>(n - 1) + a / (a - b));
  }
  return out;
}

// A demodulator that knows nothing of the generator: cycle lengths between
// crossings, long ones are 0-bits, pairs of short ones 1-bits.
struct demod_result {
  // Holds '0' and '1', and a '?' where an odd number of short cycles stood before a 0-bit, which
  // no whole number of 1-bits can give.
  std::string bits;
  // In samples per cycle; they stay 0 when no cycle of that tone had like neighbours.
  double mean_short = 0.0, mean_long = 0.0;
};

demod_result demodulate(const std::vector<float>& x, int rate, bool rising) {
  demod_result r;
  std::vector<double> c = crossings(x, rising);
  // Halfway between the two cycle lengths. At 44100 Hz they are 18.375 and 36.75 samples and the
  // split is 27.56, so a tape 5 % fast or slow (35.0 or 19.3 at the nearest) still sorts
  // correctly.
  const double split = 1.5 * rate / TW_TAPEGEN_F1;
  std::vector<double> p;
  for (size_t i = 1; i < c.size(); ++i) p.push_back(c[i] - c[i - 1]);
  int shorts = 0, nshort = 0, nlong = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    bool is_short = p[i] < split;
    // Tone lengths only where the neighbours have the same tone: a crossing
    // next to a change of frequency is interpolated with a bias.
    if (i > 0 && i + 1 < p.size() && (p[i - 1] < split) == is_short &&
        (p[i + 1] < split) == is_short) {
      if (is_short)
        r.mean_short += p[i], ++nshort;
      else
        r.mean_long += p[i], ++nlong;
    }
    if (is_short) {
      // Two short cycles make one 1-bit. Short, short, short, short between two long cycles reads
      // as 0110.
      if (++shorts == 2) r.bits.push_back('1'), shorts = 0;
    } else {
      // The first crossing of the tape may be missed: an odd leader is no fault.
      if (shorts != 0 && r.bits.find('0') != std::string::npos) r.bits.push_back('?');
      // Pairing starts afresh after every long cycle, so a half pair left over from the leader
      // cannot shift the bits that follow.
      shorts = 0;
      r.bits.push_back('0');
    }
  }
  // A signal without one of the tones must not divide by zero.
  if (nshort) r.mean_short /= nshort;
  if (nlong) r.mean_long /= nlong;
  return r;
}

// The bits as they go on tape: a 0 as start bit, the data from the lowest bit up, a 1 as stop bit.
// 0x01 becomes 0100000001.
std::string framed(const std::vector<uint8_t>& bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back('0');
    for (int k = 0; k < 8; ++k) s.push_back((b >> k) & 1 ? '1' : '0');
    s.push_back('1');
  }
  return s;
}

tw_tape_spec leader_data_leader(const std::vector<uint8_t>& bytes) {
  tw_tape_spec spec;
  // The closing leader supplies the crossing that ends the last data cycle; cycles are measured
  // from crossing to crossing, so without it the last bit could be lost.
  spec.segments = {tw_seg_leader(0.1), tw_seg_data(bytes), tw_seg_leader(0.05)};
  return spec;
}

// Phase of the component at frequency f, referred to a sine starting at n = 0.
double phase_deg_at(const std::vector<float>& x, size_t n0, size_t n1, double f, int rate) {
  // Correlates with a sine and a cosine. For sin(w + p) the sums are proportional to cos p and sin
  // p, so atan2(co, si) gives p. The range should span many cycles, or the parts at twice the
  // frequency do not average out. The angle w counts from sample 0 even when n0 is later.
  double si = 0.0, co = 0.0;
  for (size_t n = n0; n < n1; ++n) {
    double w = 2.0 * kPi * f * static_cast<double>(n) / rate;
    si += x[n] * std::sin(w);
    co += x[n] * std::cos(w);
  }
  double deg = std::atan2(co, si) * 180.0 / kPi;
  // Moves the -180 to 180 degrees of atan2 into 0 to 360.
  return deg < 0.0 ? deg + 360.0 : deg;
}

// The shorter way round the circle, for angles that may pass 360: 359 and 1 are 2 apart, 450 and
// 90 are 0 apart.
double angle_diff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

}  // namespace

TEST(Tapegen, BitsAreFramed8N1AtTheRightFrequencies) {
  const std::vector<uint8_t> bytes = {0xA5, 0x00, 0xFF, 0x3C, 0x01, 0x80};
  struct c {
    int rate;
    double speed;
    bool inverted;
  };
  // The inverted cases make demodulate look for falling crossings. Speed scales both tones, which
  // the frequency checks at the end of the loop expect.
  for (c k : {c{44100, 1.0, false}, c{22050, 1.0, false}, c{48000, 1.0, true},
              c{44100, 0.95, false}, c{48000, 1.05, true}, c{22050, 1.05, false}}) {
    SCOPED_TRACE(testing::Message()
                 << k.rate << " Hz, speed " << k.speed << (k.inverted ? ", inverted" : ""));
    tw_tape_spec spec = leader_data_leader(bytes);
    spec.rate = k.rate;
    spec.speed = k.speed;
    spec.inverted = k.inverted;
    std::vector<float> x = tw_tapegen_render(spec);
    // With phase 0 a cycle starts rising, inverted it starts falling.
    demod_result d = demodulate(x, k.rate, !k.inverted);
    std::string want = framed(bytes);
    size_t at = d.bits.find(want);
    // Stop with the whole bit string in the message; the checks below need a valid position.
    ASSERT_NE(at, std::string::npos) << d.bits;
    EXPECT_EQ(d.bits.find('?'), std::string::npos);
    // Only leader tone around the data.
    EXPECT_EQ(d.bits.find_first_not_of('1'), at);
    // The trailing leader reads as 1s too, so a 0 after the last stop bit would be a stray long
    // cycle.
    EXPECT_EQ(d.bits.find_first_not_of('1', at + want.size()), std::string::npos);
    // Rate over samples per cycle is the frequency: 44100 / 18.375 = 2400 Hz.
    EXPECT_NEAR(k.rate / d.mean_short, TW_TAPEGEN_F1 * k.speed, 0.5);
    EXPECT_NEAR(k.rate / d.mean_long, TW_TAPEGEN_F0 * k.speed, 0.5);
  }
}

TEST(Tapegen, PhaseAndPolaritySetTheCycleStartAndKeepTheWaveContinuous) {
  const std::vector<uint8_t> bytes = {0x55, 0x0F, 0xF0};
  for (int phase : {0, 90, 180, 270}) {
    for (bool inv : {false, true}) {
      SCOPED_TRACE(testing::Message() << "phase " << phase << (inv ? " inverted" : ""));
      tw_tape_spec spec = leader_data_leader(bytes);
      spec.phase_deg = phase;
      spec.inverted = inv;
      tw_tape_marks m;
      std::vector<float> x = tw_tapegen_render(spec, &m);
      // The tape starts with a cycle at t = 0: the leader's phase is the one asked for.
      double want = phase + (inv ? 180.0 : 0.0);
      // Measured over the first segment only, since the data brings in the other tone. The wanted
      // angle can reach 270 + 180 = 450, which angle_diff folds back.
      EXPECT_LT(angle_diff(phase_deg_at(x, 0, m.seg_end[0], TW_TAPEGEN_F1, spec.rate), want), 1.0);
      // No jumps anywhere: at most the steepest slope of the 2400 Hz tone.
      double max_step = spec.amplitude * 2.0 * kPi * TW_TAPEGEN_F1 / spec.rate * 1.001;
      // A sine of amplitude A moves at most 2 pi f A / rate per sample, 0.171 for 0.5 at 44100 Hz.
      // A phase slip where tones or segments meet would show as a larger step; the factor 1.001
      // leaves room for float rounding.
      for (size_t n = 1; n < x.size(); ++n)
        ASSERT_LE(std::fabs(x[n] - x[n - 1]), max_step) << "at " << n;
    }
  }
}

TEST(Tapegen, MarksGiveSegmentAndByteBoundaries) {
  tw_tape_spec spec;
  spec.rate = 48000;
  spec.segments = {tw_seg_silence(0.25), tw_seg_leader(0.5), tw_seg_data({1, 2, 3}),
                   tw_seg_silence(0.1)};
  tw_tape_marks m;
  std::vector<float> x = tw_tapegen_render(spec, &m);
  // 40 samples at this rate, so the expected positions below come out whole.
  const double bit = spec.rate / TW_TAPEGEN_F0;
  // Leaders last a whole number of cycles: 0.5 s is 1200 cycles of 20 samples, which puts the data
  // at 12000 + 24000 = 36000.
  const double leader_cycles = std::round(0.5 * TW_TAPEGEN_F1);
  ASSERT_EQ(m.seg_start.size(), 4u);
  EXPECT_EQ(m.seg_start[1], 12000);
  EXPECT_NEAR(m.seg_start[2], 12000 + leader_cycles * spec.rate / TW_TAPEGEN_F1, 1.0);
  ASSERT_EQ(m.byte_start.size(), 3u);
  EXPECT_EQ(m.byte_start[0], m.seg_start[2]);
  // From the first byte's start to the third's are two bytes of ten bits, 800 samples.
  EXPECT_NEAR(static_cast<double>(m.byte_start[2] - m.byte_start[0]), 20 * bit, 1.0);
  EXPECT_NEAR(static_cast<double>(m.seg_end[2] - m.seg_start[2]), 30 * bit, 1.0);
  EXPECT_NEAR(static_cast<double>(m.frames - m.seg_end[2]), 4800, 1.0);
  EXPECT_EQ(static_cast<int64_t>(x.size()), m.frames);
  // The silences are digital zero without hiss; the tone is there in between.
  for (int64_t n = 0; n < m.seg_start[1]; ++n) ASSERT_EQ(x[n], 0.0f);
  for (int64_t n = m.seg_end[2]; n < m.frames; ++n) ASSERT_EQ(x[n], 0.0f);
  float peak = 0.0f;
  for (int64_t n = m.seg_start[1]; n < m.seg_end[2]; ++n) peak = std::max(peak, std::fabs(x[n]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(Tapegen, SegmentsCanOverrideSpeedLevelAndLeaderLength) {
  tw_tape_spec spec;
  tw_tape_segment fast = tw_seg_leader(0.0);
  // A cycle count takes the place of the length in seconds, which is 0 here.
  fast.cycles = 500;
  fast.speed = 1.05;
  fast.amplitude = 0.25;
  spec.segments = {tw_seg_leader(0.1), fast, tw_seg_leader(0.1)};
  tw_tape_marks m;
  std::vector<float> x = tw_tapegen_render(spec, &m);
  // 500 cycles at 2520 Hz; at 44100 Hz that is 8750 samples.
  EXPECT_NEAR(static_cast<double>(m.seg_end[1] - m.seg_start[1]),
              500 * spec.rate / (TW_TAPEGEN_F1 * 1.05), 1.0);
  // Keeps 50 samples clear of both ends, where the change of speed would disturb the measured
  // cycle lengths.
  std::vector<double> c = crossings(x, true, m.seg_start[1] + 50, m.seg_end[1] - 50);
  ASSERT_GT(c.size(), 100u);
  // N crossings enclose N - 1 cycles.
  EXPECT_NEAR((c.size() - 1) * spec.rate / (c.back() - c.front()), TW_TAPEGEN_F1 * 1.05, 0.5);
  float peak1 = 0.0f, peak2 = 0.0f;
  for (int64_t n = m.seg_start[1]; n < m.seg_end[1]; ++n) peak1 = std::max(peak1, std::fabs(x[n]));
  for (int64_t n = m.seg_start[2]; n < m.seg_end[2]; ++n) peak2 = std::max(peak2, std::fabs(x[n]));
  EXPECT_NEAR(peak1, 0.25f, 0.01f);
  // The segment's own level must not stick: the next leader is back at the level of the spec.
  EXPECT_NEAR(peak2, 0.5f, 0.01f);
}

TEST(Tapegen, WowSwingsTheCycleLengthsAndTheBitsStillFrame) {
  const std::vector<uint8_t> bytes = {0x00, 0xFF, 0x5A};
  tw_tape_spec spec;
  spec.wow_depth = 0.03;
  spec.wow_hz = 4.0;
  spec.segments = {tw_seg_leader(0.5), tw_seg_data(bytes), tw_seg_leader(0.05)};
  tw_tape_marks m;
  std::vector<float> x = tw_tapegen_render(spec, &m);
  // Only the leader, whose cycles all have the same nominal length, so that any spread comes from
  // the wow.
  std::vector<double> c = crossings(x, true, 0, m.seg_end[0]);
  const double nominal = spec.rate / TW_TAPEGEN_F1;
  double lo = 1e9, hi = 0.0;
  for (size_t i = 1; i < c.size(); ++i)
    lo = std::min(lo, c[i] - c[i - 1]), hi = std::max(hi, c[i] - c[i - 1]);
  // Two full swings in half a second: both extremes are reached, none passed.
  EXPECT_NEAR(lo, nominal / 1.03, 0.05);
  // Speed 3 % down makes cycles longest, 3 % up shortest: at 44100 Hz 18.94 and 17.84 samples
  // around 18.375. The tolerance of 0.05 is a small part of that swing.
  EXPECT_NEAR(hi, nominal / 0.97, 0.05);
  // The swing stays far from the split between short and long cycles, so the bits must read as on
  // a steady tape.
  EXPECT_NE(demodulate(x, spec.rate, true).bits.find(framed(bytes)), std::string::npos);
}

TEST(Tapegen, LowPassDampsTheToneAtItsCorner) {
  tw_tape_spec spec;
  // With the corner on the leader's own frequency the tone is down 3 dB, a factor of sqrt(0.5):
  // 0.5 becomes 0.354.
  spec.lowpass_hz = TW_TAPEGEN_F1;
  spec.segments = {tw_seg_leader(0.2)};
  std::vector<float> x = tw_tapegen_render(spec);
  float peak = 0.0f;
  // The first half is left out so that the filter's start-up does not count.
  for (size_t n = x.size() / 2; n < x.size(); ++n) peak = std::max(peak, std::fabs(x[n]));
  EXPECT_NEAR(peak, 0.5 * std::sqrt(0.5), 0.01);
}

TEST(Tapegen, CutEndsTheTapeInsideADataSegmentAndDropsTheRest) {
  tw_tape_spec spec;
  spec.hiss = 0.02;
  tw_tape_segment data = tw_seg_data({0x11, 0x22, 0x33, 0x44});
  data.cut_after_bits = 15.5;  // halfway through the sixth bit of the second byte
  data.cut_hiss_seconds = 0.2;
  spec.segments = {tw_seg_leader(0.2), data, tw_seg_leader(1.0), tw_seg_data({0x55})};
  tw_tape_marks m;
  std::vector<float> x = tw_tapegen_render(spec, &m);
  // Four segments go in, but the two after the cut are never started and get no marks.
  ASSERT_EQ(m.seg_start.size(), 2u);
  // The second byte has begun before the cut and is marked; the third and fourth are not.
  EXPECT_EQ(m.byte_start.size(), 2u);
  const double bit = spec.rate / TW_TAPEGEN_F0;
  // Bits count from the start of the data segment, not of the tape: ten for the first byte and 5.5
  // of the second.
  EXPECT_NEAR(static_cast<double>(m.cut_at - m.seg_start[1]), 15.5 * bit, 1.0);
  EXPECT_NEAR(static_cast<double>(m.frames - m.cut_at), 0.2 * spec.rate, 1.0);
  // After the cut only hiss of the requested level.
  double sum = 0.0;
  for (int64_t n = m.cut_at; n < m.frames; ++n) sum += static_cast<double>(x[n]) * x[n];
  // The square root of the mean square, which for noise is its level.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(m.frames - m.cut_at)), 0.02, 0.002);
}

TEST(Tapegen, NoiseIsDeterministicPerSeedAndOfTheRequestedLevel) {
  tw_tape_spec spec;
  spec.noise = 0.05;
  spec.hiss = 0.01;
  spec.seed = 7;
  spec.segments = {tw_seg_silence(0.2, true), tw_seg_leader(0.2), tw_seg_data({0x42})};
  std::vector<uint8_t> a, b, c;
  ASSERT_EQ(tw_tapegen_write_memory(spec, &a), 0);
  ASSERT_EQ(tw_tapegen_write_memory(spec, &b), 0);
  EXPECT_EQ(a, b);
  spec.seed = 8;
  ASSERT_EQ(tw_tapegen_write_memory(spec, &c), 0);
  // The seed may change the noise but not the length of the tape.
  EXPECT_EQ(a.size(), c.size());
  EXPECT_NE(a, c);

  // In the hissy silence both noises add up.
  tw_tape_marks m;
  std::vector<float> x = tw_tapegen_render(spec, &m);
  double sum = 0.0;
  for (int64_t n = 0; n < m.seg_end[0]; ++n) sum += static_cast<double>(x[n]) * x[n];
  // Independent noises add by their squares: sqrt(0.05² + 0.01²) is about 0.051, not 0.06.
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(m.seg_end[0])), std::hypot(0.05, 0.01), 0.003);
}

TEST(Tapegen, StereoPutsTheTapeInTheChosenChannel) {
  tw_tape_spec mono;
  mono.noise = 0.01;
  mono.segments = {tw_seg_leader(0.1), tw_seg_data({0x99})};
  // The mono tape, noise included, is what the chosen channel has to hold.
  std::vector<float> ref = tw_tapegen_render(mono);
  for (tw_tape_channel ch : {tw_tape_channel::left, tw_tape_channel::right}) {
    for (double other : {0.0, 0.1}) {
      tw_tape_spec spec = mono;
      spec.channel = ch;
      spec.other_noise = other;
      std::vector<float> x = tw_tapegen_render(spec);
      ASSERT_EQ(x.size(), 2 * ref.size());
      // Samples are interleaved, left first, so the tape sits at 2n + t and the other channel at
      // 2n + 1 - t.
      const size_t t = ch == tw_tape_channel::left ? 0 : 1;
      double energy = 0.0;
      for (size_t n = 0; n < ref.size(); ++n) {
        // Equal to the last bit: noise in the other channel must not alter the random numbers the
        // tape's own noise is made from.
        ASSERT_EQ(x[2 * n + t], ref[n]);
        energy += static_cast<double>(x[2 * n + 1 - t]) * x[2 * n + 1 - t];
      }
      double rms = std::sqrt(energy / static_cast<double>(ref.size()));
      EXPECT_NEAR(rms, other, 0.01);
    }
  }
}

TEST(Tapegen, FilesHaveTheRequestedRateFormatAndSamples) {
  tw_test_tmpdir dir;
  struct c {
    int rate;
    tw_tape_format format;
    int sf_major, sf_sub;
    const char* ext;
  };
  // Covers each of the three formats, with 16-bit WAV at two rates.
  for (c k : {c{22050, tw_tape_format::wav16, SF_FORMAT_WAV, SF_FORMAT_PCM_16, "wav"},
              c{44100, tw_tape_format::wav_float, SF_FORMAT_WAV, SF_FORMAT_FLOAT, "wav"},
              c{48000, tw_tape_format::flac, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, "flac"},
              c{11025, tw_tape_format::wav16, SF_FORMAT_WAV, SF_FORMAT_PCM_16, "wav"}}) {
    SCOPED_TRACE(k.rate);
    tw_tape_spec spec;
    spec.rate = k.rate;
    spec.format = k.format;
    spec.channel = tw_tape_channel::right;
    spec.amplitude = 1.0;  // full scale must not wrap around
    spec.segments = {tw_seg_leader(0.05), tw_seg_data({0xC3})};
    // Rendered floats before encoding, the reference for the samples read back below.
    std::vector<float> ref = tw_tapegen_render(spec);
    std::string path = dir.file(std::to_string(k.rate) + "." + k.ext);
    ASSERT_EQ(tw_tapegen_write_file(spec, path), 0);

    // The memory writer produces the same bytes as the file writer.
    std::vector<uint8_t> mem;
    ASSERT_EQ(tw_tapegen_write_memory(spec, &mem), 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One byte more than expected, so that a file longer than the memory image is noticed; with an
    // exact buffer the surplus would go unread.
    std::vector<uint8_t> disk(mem.size() + 1);
    size_t got = std::fread(disk.data(), 1, disk.size(), f);
    std::fclose(f);
    // Cut to what was read, so a shorter file fails the comparison by its size as well.
    disk.resize(got);
    EXPECT_EQ(disk, mem);

    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, k.rate);
    // Choosing the right channel makes the file stereo, even with nothing in the left.
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, k.sf_major);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, k.sf_sub);
    // libsndfile counts frames, one sample for each channel, while the render counts single
    // samples.
    ASSERT_EQ(static_cast<size_t>(info.frames) * 2, ref.size());
    std::vector<float> back(ref.size());
    sf_readf_float(sf, back.data(), info.frames);
    sf_close(sf);
    // Float files must give back the very samples. In 16 bits one step is allowed: full scale 1.0
    // has no code of its own, and the highest, 32767, reads back as 1 - 1/32768.
    const float tol = k.format == tw_tape_format::wav_float ? 0.0f : 1.0f / 32768.0f;
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(back[i], ref[i], tol) << i;
  }
}

TEST(Tapegen, WritesOddFilesForNegativeTests) {
  struct c {
    const char* what;
    std::vector<float> samples;
    int channels;
    // A libsndfile format word, container and sample type together, so that formats outside
    // tw_tape_format can be written.
    int sf_format;
    // Samples divided by channels: 30 values in three channels are 10 frames.
    sf_count_t frames;
  };
  const c cases[] = {
      {"no frames", {}, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0},
      {"three channels", std::vector<float>(30, 0.25f), 3, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 10},
      {"AIFF 8-bit", std::vector<float>(8, -0.5f), 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8},
  };
  for (const c& k : cases) {
    std::vector<uint8_t> mem;
    std::string err;
    ASSERT_EQ(tw_tapegen_encode_memory_sf(k.samples, k.channels, 44100, k.sf_format, &mem, &err), 0)
        << k.what << err;
    tw_test_tmpdir dir;
    FILE* f = std::fopen(dir.file("x").c_str(), "wb");
    std::fwrite(mem.data(), 1, mem.size(), f);
    std::fclose(f);
    // libsndfile reads the bytes back as an independent check that the header is valid, even with
    // no frames.
    SF_INFO info{};
    SNDFILE* sf = sf_open(dir.file("x").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << k.what;
    EXPECT_EQ(info.channels, k.channels) << k.what;
    EXPECT_EQ(info.frames, k.frames) << k.what;
    EXPECT_EQ(info.format, k.sf_format) << k.what;
    sf_close(sf);
  }
  // A format libsndfile cannot write is reported, not written.
  std::vector<uint8_t> mem;
  std::string err;
  EXPECT_NE(
      tw_tapegen_encode_memory_sf({0.0f}, 1, 44100, SF_FORMAT_FLAC | SF_FORMAT_FLOAT, &mem, &err),
      0);
  EXPECT_FALSE(err.empty());
}

TEST(Tapegen, AtomsOfBytesAreTwoPerBit) {
  // Each line is one bit, sent as two equal atoms. 0x41 gives the start bit, then 1 0 0 0 0 0 1 0
  // from the lowest bit up, then the stop bit; two bytes make 40 atoms.
  EXPECT_EQ(tw_tapegen_atoms_of({0x41, 0x80}),
            "00"
            "11"
            "00"
            "00"
            "00"
            "00"
            "00"
            "11"
            "00"
            "11"
            "00"
            "00"
            "00"
            "00"
            "00"
            "00"
            "00"
            "00"
            "11"
            "11");
  // No bytes give no atoms, not even a start or stop bit.
  EXPECT_EQ(tw_tapegen_atoms_of({}), "");
}

TEST(Tapegen, Crc16MatchesTheXmodemCheckValue) {
  const char* s = "123456789";
  EXPECT_EQ(tw_tapegen_crc16(reinterpret_cast<const uint8_t*>(s), 9), 0x31C3);
  // Zero bytes leave the CRC at its start value of 0, and the pointer may then be null.
  EXPECT_EQ(tw_tapegen_crc16(nullptr, 0), 0x0000);
}

TEST(Tapegen, CassetteBlocksCarryHeaderFieldsAndCrcs) {
  tw_tape_file file;
  file.name = "HELLO";
  file.load_addr = 0x11223344;
  file.exec_addr = 0xFFFF8023;
  file.next_addr = 0x00000ABC;
  // 300 bytes make a full block of 256 and a last one of 44.
  for (int i = 0; i < 300; ++i) file.data.push_back(static_cast<uint8_t>(i));
  auto blocks = tw_tapegen_cassette_blocks(file);
  ASSERT_EQ(blocks.size(), 2u);
  const size_t head = 1 + 5 + 1 + 17;  // sync, name, terminator, fields
  for (size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    const std::vector<uint8_t>& v = blocks[b];
    const size_t len = b == 0 ? 256 : 44;
    // Header with its CRC, then data with its own: 24 + 2 + 256 + 2 = 284 bytes, and 72 for the
    // second block.
    ASSERT_EQ(v.size(), head + 2 + len + 2);
    EXPECT_EQ(v[0], 0x2A);
    EXPECT_EQ(std::string(v.begin() + 1, v.begin() + 6), "HELLO");
    EXPECT_EQ(v[6], 0x00);
    // In order: load address, exec address, block number, data length, flag, next address. Numbers
    // go low byte first, so a length of 256 is 00 01. The flag is 0x80 on the last block only.
    const std::vector<uint8_t> fields = {0x44,
                                         0x33,
                                         0x22,
                                         0x11,
                                         0x23,
                                         0x80,
                                         0xFF,
                                         0xFF,
                                         static_cast<uint8_t>(b),
                                         0x00,
                                         static_cast<uint8_t>(len & 0xFF),
                                         static_cast<uint8_t>(len >> 8),
                                         b == 1 ? uint8_t{0x80} : uint8_t{0x00},
                                         0xBC,
                                         0x0A,
                                         0x00,
                                         0x00};
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 7, v.begin() + 7 + 17), fields);
    // A CRC sent high byte first makes the CRC over data + CRC zero.
    EXPECT_EQ(tw_tapegen_crc16(v.data() + 1, head - 1 + 2), 0);
    // The data starts after the header and its CRC, at byte 26, and its CRC does not include the
    // header.
    EXPECT_EQ(tw_tapegen_crc16(v.data() + head + 2, len + 2), 0);
    EXPECT_EQ(v[head + 2], static_cast<uint8_t>(b * 256));
  }

  // An empty file is one last block without data CRC.
  tw_tape_file empty;
  empty.name = "E";
  auto e = tw_tapegen_cassette_blocks(empty);
  ASSERT_EQ(e.size(), 1u);
  // Sync, one letter of name, terminator, 17 bytes of fields and the header CRC: 22 bytes, and
  // nothing after them.
  ASSERT_EQ(e[0].size(), 1u + 1 + 1 + 17 + 2);
  // With a name of one letter the fields start at byte 3; the length is at offset 10 within them
  // and the flag at 12.
  EXPECT_EQ(e[0][3 + 10], 0x00);  // length 0
  EXPECT_EQ(e[0][3 + 12], 0x80);  // last block
}

TEST(Tapegen, CassetteSegmentsPutLeadersBetweenBlocksAndSilenceBetweenFiles) {
  // One byte more than a block holds, so this file takes two blocks and shows the leader between
  // them.
  tw_tape_file a{"A", 0, 0, std::vector<uint8_t>(257, 0xEE), 0};
  tw_tape_file b{"B", 0, 0, {1, 2, 3}, 0};
  tw_cassette_opts opts;
  auto segs = tw_tapegen_cassette({a, b}, opts);
  std::vector<tw_seg_kind> kinds;
  for (auto& s : segs) kinds.push_back(s.kind);
  using K = tw_seg_kind;
  // The silence comes only between the files, not after the last, and each file opens and closes
  // with a leader.
  EXPECT_EQ(kinds, (std::vector<K>{K::leader, K::data, K::leader, K::data, K::leader, K::silence,
                                   K::leader, K::data, K::leader}));
  EXPECT_EQ(segs[0].seconds, opts.first_leader);
  EXPECT_EQ(segs[2].seconds, opts.block_leader);
  EXPECT_EQ(segs[4].seconds, opts.trail_leader);
  EXPECT_EQ(segs[5].seconds, opts.gap_silence);
  // The odd 257th byte ends up here, in the second block of the first file.
  EXPECT_EQ(segs[3].bytes, tw_tapegen_cassette_blocks(a)[1]);

  // The whole tape reads back as the concatenated blocks.
  tw_tape_spec spec;
  // Short leaders keep the render small; the layout stays the same.
  opts.first_leader = 0.1;
  opts.block_leader = 0.05;
  opts.trail_leader = 0.05;
  opts.gap_silence = 0.0;
  spec.segments = tw_tapegen_cassette({b}, opts);
  demod_result d = demodulate(tw_tapegen_render(spec), spec.rate, true);
  EXPECT_NE(d.bits.find(framed(tw_tapegen_cassette_blocks(b)[0])), std::string::npos);
}

TEST(Tapegen, DemoTapeIsShortAndHoldsBothFiles) {
  tw_tape_spec spec = tw_tapegen_demo_spec();
  tw_tape_marks m;
  std::vector<float> x = tw_tapegen_render(spec, &m);
  EXPECT_EQ(spec.rate, 44100);
  EXPECT_EQ(tw_tapegen_channels(spec), 1);
  EXPECT_LT(m.frames, 10 * 44100);
  size_t bytes = 0;
  // Counts the bytes from the list of files, so a block left out of the demo spec, or sent twice,
  // shows as a difference from the marks.
  for (const tw_tape_file& f : tw_tapegen_demo_files())
    for (auto& b : tw_tapegen_cassette_blocks(f)) bytes += b.size();
  EXPECT_EQ(m.byte_start.size(), bytes);
}
