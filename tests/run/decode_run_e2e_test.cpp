// The default decoding run of the built program on generated recordings:
// the bytes on the tape come back through the FREXO image and through the
// CSW pulses; damaged, cut and pathological recordings end cleanly with
// their codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/bits.h"
#include "support/csw_reader.h"
#include "support/e2e.h"
#include "support/frexo_reader.h"
#include "support/run_binary.h"
#include "support/threads.h"
#include "support/tmpdir.h"
#include "support/tree.h"

namespace {

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The bytes of every data span. The last bits of a block, when they are
// 1-bits like the stop bit, sound like leader tone and belong to the leader
// that follows; a few of its cycles complete the block.
std::vector<tw_decoded_bytes> frexo_blocks(const tw_frexo_file& fx) {
  std::vector<tw_decoded_bytes> out;
  for (size_t i = 0; i < fx.spans.size(); ++i) {
    if (!fx.spans[i].is_data()) continue;
    std::string atoms = fx.spans[i].atoms;
    if (i + 1 < fx.spans.size() && fx.spans[i + 1].kind == tw_frexo_kind::leader)
      atoms += std::string(static_cast<size_t>(std::min(fx.spans[i + 1].cycles, 40)), '1');
    out.push_back(tw_atoms_to_bytes(atoms));
  }
  return out;
}

std::vector<uint8_t> concat(const std::vector<tw_decoded_bytes>& v) {
  std::vector<uint8_t> all;
  for (const tw_decoded_bytes& b : v) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
  return all;
}

// The bytes of a CSW pulse list of a tape recorded at `speed`. The split
// between a 2400 Hz half cycle and a 1200 Hz one lies at the geometric
// mean of the two pulse widths: the frequency-domain sync places the
// atoms at a change of tone up to a quarter of a slot early or late, so
// both widths scatter by about that ratio.
tw_decoded_bytes csw_bytes(const tw_csw_file& csw, double speed) {
  const double half = csw.rate / (2.0 * 2403.8 * speed);
  std::string atoms;
  size_t shorts = 0;
  auto flush = [&]() {
    atoms.append(shorts / 2, '1');
    shorts = 0;
  };
  for (uint32_t p : csw.pulses) {
    const double w = p;
    if (w < std::sqrt(2.0) * half) {
      ++shorts;
      continue;
    }
    flush();
    atoms.push_back(w < 3.0 * half ? '0' : ' ');
  }
  flush();
  return tw_atoms_to_bytes(atoms);
}

// Runs the program in `dir`; the result must be an ordinary exit.
tw_run_result run(const tw_test_tmpdir& dir, const std::vector<std::string>& args) {
  tw_run_result r = tw_run_binary(args, dir.path());
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << "\n" << r.out << r.err;
  return r;
}

std::string describe(const tw_run_result& r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

struct tape_case {
  const char* name;
  int rate;
  double speed;
  bool inverted;
  bool cassette;  // the cassette file format; else two raw blocks
  tw_tape_channel channel;
};

tw_e2e_tape make_tape(const tape_case& c, uint32_t seed) {
  tw_e2e_tape t;
  t.spec.rate = c.rate;
  t.spec.speed = c.speed;
  t.spec.inverted = c.inverted;
  t.spec.noise = 0.01;
  t.spec.seed = seed;
  t.spec.channel = c.channel;
  if (c.channel != tw_tape_channel::mono) t.spec.other_noise = 0.2;
  std::vector<tw_tape_segment> body;
  if (c.cassette) {
    tw_tape_file f{"E2E", 0x1900, 0x8023, tw_e2e_bytes(300, seed), 0};
    body = tw_tapegen_cassette({f}, tw_e2e_short_opts());
  } else {
    body = tw_tapegen_raw_blocks({tw_e2e_bytes(40, seed), tw_e2e_bytes(70, seed + 7)},
                                 tw_e2e_short_opts());
  }
  t.spec.segments.push_back(tw_seg_silence(0.2));
  t.spec.segments.insert(t.spec.segments.end(), body.begin(), body.end());
  t.spec.segments.push_back(tw_seg_silence(0.2));
  tw_e2e_collect_blocks(&t);
  return t;
}

const tape_case k_tapes[] = {
    {"raw_44100", 44100, 1.0, false, false, tw_tape_channel::mono},
    {"raw_22050_slow_inverted", 22050, 0.95, true, false, tw_tape_channel::mono},
    {"raw_48000_fast", 48000, 1.05, false, false, tw_tape_channel::mono},
    {"cassette_44100_fast_inverted", 44100, 1.05, true, true, tw_tape_channel::mono},
    {"cassette_48000_slow", 48000, 0.95, false, true, tw_tape_channel::mono},
    {"cassette_22050_fast", 22050, 1.05, false, true, tw_tape_channel::mono},
    {"raw_44100_right_channel", 44100, 0.95, true, false, tw_tape_channel::right},
    {"cassette_48000_right_channel", 48000, 1.0, false, true, tw_tape_channel::right},
    {"raw_22050_left_channel", 22050, 1.0, true, false, tw_tape_channel::left},
};

class DecodeRunTapes : public ::testing::TestWithParam<tape_case> {};

TEST_P(DecodeRunTapes, BytesComeBackThroughFrexoAndCsw) {
  const tape_case& c = GetParam();
  tw_test_tmpdir d;
  tw_e2e_tape t = make_tape(c, 11);
  ASSERT_EQ(tw_tapegen_write_file(t.spec, d.file("in.wav")), 0);

  std::vector<std::string> args = {"-t", "x.frexo", "-z", "x.frexoz", "-o", "x.csw"};
  if (c.channel == tw_tape_channel::right) args.insert(args.begin(), {"-c", "R"});
  args.push_back("in.wav");
  tw_run_result r;
  {
    tw_thread_env one(TW_TEST_THREAD_COUNTS[0]);
    r = run(d, args);
  }
  ASSERT_EQ(r.status, 0) << describe(r);
  // Every other thread count prints and writes the same bytes.
  const std::vector<std::string> outputs = {"x.frexo", "x.frexoz", "x.csw"};
  std::vector<std::string> written;
  for (const std::string& f : outputs) written.push_back(tw_test_read(d.file(f)));
  for (size_t k = 1; k < std::size(TW_TEST_THREAD_COUNTS); ++k) {
    const char* threads = TW_TEST_THREAD_COUNTS[k];
    SCOPED_TRACE(std::string("TW_THREADS=") + threads);
    for (const std::string& f : outputs) std::remove(d.file(f).c_str());
    tw_thread_env env(threads);
    tw_run_result t = run(d, args);
    EXPECT_EQ(t.status, r.status);
    EXPECT_EQ(t.out, r.out);
    EXPECT_EQ(t.err, r.err);
    for (size_t i = 0; i < outputs.size(); ++i)
      EXPECT_EQ(tw_test_read(d.file(outputs[i])), written[i]) << outputs[i];
  }
  EXPECT_TRUE(tw_e2e_ends_with(r.out, "\nOK.\n")) << r.out;
  EXPECT_NE(
      r.out.find(c.channel == tw_tape_channel::right ? "  Right channel:\n" : "  Left channel:\n"),
      std::string::npos);
  EXPECT_EQ(r.err, "");

  // FREXO: one data span per block, every byte exact, no damage.
  tw_frexo_file fx;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(d.file("x.frexo"), &fx, &err)) << err;
  EXPECT_EQ(fx.rate, c.rate);
  std::vector<tw_decoded_bytes> spans = frexo_blocks(fx);
  ASSERT_EQ(spans.size(), t.blocks.size()) << r.out;
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(hex(spans[i].bytes), hex(t.blocks[i])) << "block " << i;
    EXPECT_EQ(spans[i].odd_runs + spans[i].framing_errors + spans[i].incomplete, 0)
        << "block " << i;
  }

  // FREXOZ holds the same text.
  std::string text;
  const std::string gz = tw_test_read(d.file("x.frexoz"));
  ASSERT_TRUE(tw_gunzip(std::vector<uint8_t>(gz.begin(), gz.end()), &text, &err)) << err;
  EXPECT_EQ(text, tw_test_read(d.file("x.frexo")));

  // CSW, with and without the phase fix: one entry per pulse of the
  // header, the whole recording, and read back as a square wave the same
  // bytes in the same order.
  std::vector<std::string> plain_args = {"-q", "--no-csw-phase-fix", "-o", "plain.csw"};
  if (c.channel == tw_tape_channel::right) plain_args.insert(plain_args.begin(), {"-c", "R"});
  plain_args.push_back("in.wav");
  r = run(d, plain_args);
  ASSERT_EQ(r.status, 0) << describe(r);
  tw_tape_marks marks;
  tw_tapegen_render(t.spec, &marks);
  for (const char* name : {"x.csw", "plain.csw"}) {
    SCOPED_TRACE(name);
    tw_csw_file csw;
    ASSERT_TRUE(tw_csw_read_file(d.file(name), &csw, &err)) << err;
    EXPECT_EQ(csw.pulses.size(), csw.header_pulses);
    EXPECT_EQ(csw.total_samples(), static_cast<uint64_t>(marks.frames));
    EXPECT_EQ(hex(csw_bytes(csw, c.speed).bytes), hex(t.all_bytes()));
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, DecodeRunTapes, ::testing::ValuesIn(k_tapes),
                         [](const ::testing::TestParamInfo<tape_case>& i) {
                           return std::string(i.param.name);
                         });

int64_t marks_frames(const tw_tape_spec& spec) {
  tw_tape_marks m;
  tw_tapegen_render(spec, &m);
  return m.frames;
}

// A recording that stops inside a data block, followed by hiss or by
// nothing at all: both images are written, the run succeeds, and every
// byte completed before the cut comes back.
TEST(DecodeRunCut, BlockCutOffStillGivesImagesAndTheBytesBeforeTheCut) {
  struct cut_case {
    int rate;
    double cut_bits;
    double hiss_seconds;
  };
  const cut_case cases[] = {
      {44100, 123.5, 0.0},  {44100, 200.25, 0.5}, {22050, 77.0, 0.0},
      {48000, 151.75, 0.3}, {44100, 9.5, 0.0},
  };
  const std::vector<uint8_t> first = tw_e2e_bytes(30, 3), second = tw_e2e_bytes(40, 4);
  for (const cut_case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " cut " + std::to_string(c.cut_bits) +
                 " hiss " + std::to_string(c.hiss_seconds));
    tw_test_tmpdir d;
    tw_tape_spec spec;
    spec.rate = c.rate;
    spec.noise = 0.005;
    spec.hiss = 0.01;
    tw_tape_segment cut = tw_seg_data(second);
    cut.cut_after_bits = c.cut_bits;
    cut.cut_hiss_seconds = c.hiss_seconds;
    spec.segments = {tw_seg_silence(0.2), tw_seg_leader(0.8), tw_seg_data(first),
                     tw_seg_leader(0.4), cut};
    ASSERT_EQ(tw_tapegen_write_file(spec, d.file("in.wav")), 0);

    tw_run_result r = run(d, {"-t", "x.frexo", "-o", "x.csw", "in.wav"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(tw_e2e_ends_with(r.out, "\nOK.\n"));

    // Every byte whose stop bit ended at least a bit before the cut; the
    // hiss or the end of the recording right after a cut may take one more
    // byte or add a stray one or two.
    const size_t whole = static_cast<size_t>((c.cut_bits - 1.0) / 10.0);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.begin() + static_cast<long>(whole));
    auto expect_prefix = [&](const std::vector<uint8_t>& got, const char* where) {
      ASSERT_GE(got.size(), expected.size()) << where << " " << hex(got);
      EXPECT_LE(got.size(), expected.size() + 2) << where << " " << hex(got);
      EXPECT_EQ(
          hex(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(expected.size()))),
          hex(expected))
          << where;
    };

    tw_frexo_file fx;
    std::string err;
    ASSERT_TRUE(tw_frexo_read_file(d.file("x.frexo"), &fx, &err)) << err;
    expect_prefix(concat(frexo_blocks(fx)), "FREXO");

    tw_csw_file csw;
    ASSERT_TRUE(tw_csw_read_file(d.file("x.csw"), &csw, &err)) << err;
    EXPECT_EQ(csw.total_samples(), static_cast<uint64_t>(marks_frames(spec)));
    expect_prefix(csw_bytes(csw, 1.0).bytes, "CSW");
  }
}

// Recordings without a usable tape signal, or with a damaged one: the run
// ends with an ordinary exit and the code its outcome calls for.
tw_run_result run_samples(const tw_test_tmpdir& d, const std::vector<float>& x, int rate,
                          tw_tape_format fmt = tw_tape_format::wav16) {
  std::string err;
  EXPECT_EQ(tw_tapegen_encode_file(x, 1, rate, fmt, d.file("in.wav"), &err), 0) << err;
  return run(d, {"-t", "x.frexo", "-o", "x.csw", "in.wav"});
}

std::vector<float> noise(size_t n, double level, uint64_t seed) {
  tw_tape_spec spec;
  spec.seed = seed;
  spec.hiss = level;
  spec.segments = {tw_seg_silence(static_cast<double>(n) / spec.rate, true)};
  std::vector<float> x = tw_tapegen_render(spec);
  x.resize(n, 0.0f);
  return x;
}

const char k_no_signal[] = "E: No signal detected anywhere. Unable to continue.\n";

TEST(DecodeRunInput, SilentRecordingStopsWithCode26AndWritesNothing) {
  tw_test_tmpdir d;
  tw_run_result r = run_samples(d, std::vector<float>(2 * 44100, 0.0f), 44100);
  EXPECT_EQ(r.status, 26) << describe(r);
  EXPECT_NE(r.out.find(k_no_signal), std::string::npos) << r.out;
  EXPECT_TRUE(tw_e2e_ends_with(r.out, "E: Error code #26.\n"));
  EXPECT_FALSE(tw_test_exists(d.file("x.frexo")));
  EXPECT_FALSE(tw_test_exists(d.file("x.csw")));
}

// The outcome of a run that must not fail for lack of care: success with
// readable images whose CSW covers the whole recording, or "no signal".
void expect_clean_outcome(const tw_test_tmpdir& d, const tw_run_result& r, int64_t frames) {
  ASSERT_TRUE(r.status == 0 || r.status == 26) << describe(r);
  if (r.status == 26) {
    EXPECT_NE(r.out.find("E: No signal detected anywhere."), std::string::npos) << r.out;
    return;
  }
  EXPECT_TRUE(tw_e2e_ends_with(r.out, "\nOK.\n"));
  tw_frexo_file fx;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(d.file("x.frexo"), &fx, &err)) << err;
  tw_csw_file csw;
  ASSERT_TRUE(tw_csw_read_file(d.file("x.csw"), &csw, &err)) << err;
  EXPECT_EQ(csw.total_samples(), static_cast<uint64_t>(frames));
}

TEST(DecodeRunInput, LeaderOnlyRecordingGivesALeaderImage) {
  tw_test_tmpdir d;
  tw_tape_spec spec;
  spec.noise = 0.005;
  spec.segments = {tw_seg_leader(2.0)};
  tw_tape_marks marks;
  std::vector<float> x = tw_tapegen_render(spec, &marks);
  tw_run_result r = run_samples(d, x, spec.rate);
  ASSERT_EQ(r.status, 0) << describe(r);
  expect_clean_outcome(d, r, marks.frames);
  tw_frexo_file fx;
  std::string err;
  ASSERT_TRUE(tw_frexo_read_file(d.file("x.frexo"), &fx, &err)) << err;
  int leaders = 0;
  for (const tw_frexo_span& s : fx.spans) {
    EXPECT_FALSE(s.is_data()) << "line " << s.line;
    if (s.kind == tw_frexo_kind::leader) {
      ++leaders;
      EXPECT_NEAR(s.cycles, 2.0 * TW_TAPEGEN_F1, 60);
    }
  }
  EXPECT_EQ(leaders, 1);
}

// A recording that ends in DC after its last silence: the few undetermined
// samples at the very end stay a span of their own, so the silence keeps
// its length and the one-sample tail is deleted with its note.
TEST(DecodeRunInput, RecordingEndingInDcKeepsItsFinalSilence) {
  tw_test_tmpdir d;
  std::vector<float> x(static_cast<size_t>(0.3 * 44100), 0.0f);
  for (int n = 0; n < 44100; ++n)
    x.push_back(static_cast<float>(0.5 * std::sin(2.0 * M_PI * TW_TAPEGEN_F1 * n / 44100.0)));
  x.insert(x.end(), 44100 / 2, 0.3f);
  tw_run_result r = run_samples(d, x, 44100);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("M: [79379] Final span is one sample of silence; deleting.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(span #1/4)"), std::string::npos) << r.out;
  const std::string frexo = tw_test_read(d.file("x.frexo"));
  EXPECT_NE(frexo.find("silence 0.499592"), std::string::npos) << frexo;
}

TEST(DecodeRunInput, RecordingThatStartsInsideABlock) {
  // The first samples of the tape are gone: the recording begins part-way
  // through a byte of the first block. The later block is untouched.
  const std::vector<uint8_t> first = tw_e2e_bytes(50, 21), second = tw_e2e_bytes(30, 22);
  for (int rate : {22050, 44100}) {
    SCOPED_TRACE(rate);
    tw_test_tmpdir d;
    tw_tape_spec spec;
    spec.rate = rate;
    spec.noise = 0.005;
    spec.segments = {tw_seg_data(first), tw_seg_leader(0.5), tw_seg_data(second),
                     tw_seg_leader(0.3)};
    std::vector<float> x = tw_tapegen_render(spec);
    const size_t skip = static_cast<size_t>(rate * 25.5 / 1200.0);  // 2.55 bytes
    x.erase(x.begin(), x.begin() + static_cast<long>(skip));
    tw_run_result r = run_samples(d, x, rate);
    ASSERT_EQ(r.status, 0) << describe(r);
    expect_clean_outcome(d, r, static_cast<int64_t>(x.size()));
    tw_frexo_file fx;
    std::string err;
    ASSERT_TRUE(tw_frexo_read_file(d.file("x.frexo"), &fx, &err)) << err;
    std::vector<tw_decoded_bytes> spans = frexo_blocks(fx);
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(hex(spans.back().bytes), hex(second));
    // What is left of the first block: its bytes from the fourth on. The
    // data span that opens a recording is not widened into the leader
    // after it, so the run of its last bit is never closed and that bit
    // is lost; the last byte is therefore left out here.
    ASSERT_GE(spans.size(), 2u);
    const std::vector<uint8_t>& head = spans.front().bytes;
    const std::vector<uint8_t> want(first.begin() + 3, first.end() - 1);
    ASSERT_GE(head.size(), want.size() + 1);
    EXPECT_EQ(
        hex(std::vector<uint8_t>(head.end() - 1 - static_cast<long>(want.size()), head.end() - 1)),
        hex(want));
  }
}

TEST(DecodeRunInput, VeryShortRecordingsEndCleanly) {
  // From one sample to fewer than a hundred eight-sample rows, silent, a
  // full-scale tone and noise.
  for (size_t n : {1u, 2u, 7u, 8u, 9u, 37u, 64u, 100u, 799u}) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("samples " + std::to_string(n) + " kind " + std::to_string(kind));
      tw_test_tmpdir d;
      std::vector<float> x(n, 0.0f);
      for (size_t i = 0; i < n; ++i) {
        if (kind == 1) {
          x[i] = static_cast<float>(0.9 *
                                    std::sin(2 * M_PI * 1201.9 * static_cast<double>(i) / 44100));
        }
      }
      if (kind == 2) x = noise(n, 0.3, n);
      tw_run_result r = run_samples(d, x, 44100);
      if (n <= 4 && r.status == 13) {
        // Up to four samples leave a silent span too short for its two
        // atoms to lie apart, which the CSW writer refuses; the FREXO
        // image is written.
        EXPECT_NE(r.out.find("adjacent cycs w/same smpnum"), std::string::npos) << r.out;
        EXPECT_TRUE(tw_test_exists(d.file("x.frexo")));
        continue;
      }
      expect_clean_outcome(d, r, static_cast<int64_t>(n));
      if (kind == 0) {
        EXPECT_EQ(r.status, 26);
      }
    }
  }
}

TEST(DecodeRunInput, NonFiniteSamplesDoNotDerailTheRun) {
  // A float recording with NaN and infinite samples inside the leader and
  // inside the data, and one that is nothing but NaN.
  tw_tape_spec spec;
  spec.noise = 0.005;
  const std::vector<uint8_t> bytes = tw_e2e_bytes(40, 31);
  spec.segments = {tw_seg_silence(0.2), tw_seg_leader(0.8), tw_seg_data(bytes), tw_seg_leader(0.4),
                   tw_seg_silence(0.2)};
  tw_tape_marks marks;
  const std::vector<float> clean = tw_tapegen_render(spec, &marks);
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  struct damage {
    const char* name;
    std::vector<std::pair<int64_t, float>> at;
  };
  const int64_t in_leader = marks.seg_start[1] + 10000, in_data = marks.byte_start[20] + 5;
  const damage cases[] = {
      {"nan in leader", {{in_leader, nan}}},
      {"inf in data", {{in_data, inf}, {in_data + 1, -inf}}},
      {"nan run in data",
       {{in_data, nan}, {in_data + 1, nan}, {in_data + 2, nan}, {in_data + 3, nan}}},
  };
  for (const damage& dm : cases) {
    SCOPED_TRACE(dm.name);
    tw_test_tmpdir d;
    std::vector<float> x = clean;
    for (const auto& [pos, v] : dm.at) x[static_cast<size_t>(pos)] = v;
    tw_run_result r = run_samples(d, x, spec.rate, tw_tape_format::wav_float);
    expect_clean_outcome(d, r, static_cast<int64_t>(x.size()));
  }
  tw_test_tmpdir d;
  tw_run_result r =
      run_samples(d, std::vector<float>(20000, nan), 44100, tw_tape_format::wav_float);
  expect_clean_outcome(d, r, 20000);
}

TEST(DecodeRunInput, PureNoiseEndsCleanly) {
  for (double level : {0.01, 0.3}) {
    SCOPED_TRACE(level);
    tw_test_tmpdir d;
    std::vector<float> x = noise(3 * 44100, level, 5);
    tw_run_result r = run_samples(d, x, 44100);
    expect_clean_outcome(d, r, static_cast<int64_t>(x.size()));
  }
}

}  // namespace
