// The output files of the built program, end to end: the FREXOZ and CSW
// images as other tools read them, and the guards that keep a run from
// destroying the input or an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/bits.h"
#include "support/csw_reader.h"
#include "support/e2e.h"
#include "support/frexo_reader.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"

namespace {

uint32_t le32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The number printed after `key` on the first line that contains it.
long long number_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size());
}

std::string describe(const tw_run_result& r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

// A short tape with two files of the cassette format, the gap between them
// filled with hiss, so that silent spans sit between leaders.
tw_e2e_tape gap_tape(int rate) {
  tw_e2e_tape t;
  t.spec.rate = rate;
  t.spec.noise = 0.005;
  t.spec.hiss = 0.01;
  tw_cassette_opts o = tw_e2e_short_opts();
  o.gap_hiss = true;
  t.spec.segments = {tw_seg_silence(0.3, true)};
  auto files = tw_tapegen_cassette({tw_tape_file{"ONE", 0x1900, 0x1900, tw_e2e_bytes(60, 1), 0},
                                    tw_tape_file{"TWO", 0x3000, 0, tw_e2e_bytes(20, 2), 0}},
                                   o);
  t.spec.segments.insert(t.spec.segments.end(), files.begin(), files.end());
  t.spec.segments.push_back(tw_seg_silence(0.3, true));
  tw_e2e_collect_blocks(&t);
  tw_tapegen_render(t.spec, &t.marks);
  return t;
}

// Pulse list -> bytes with the split between the two pulse widths at their
// geometric mean (the tapes here run at nominal speed).
std::vector<uint8_t> csw_bytes(const tw_csw_file& csw) {
  const double half = csw.rate / (2.0 * 2403.8);
  std::string atoms;
  size_t shorts = 0;
  for (uint32_t p : csw.pulses) {
    if (p < std::sqrt(2.0) * half) {
      ++shorts;
      continue;
    }
    atoms.append(shorts / 2, '1');
    shorts = 0;
    atoms.push_back(p < 3.0 * half ? '0' : ' ');
  }
  atoms.append(shorts / 2, '1');
  return tw_atoms_to_bytes(atoms).bytes;
}

// Indices of the pulses that open a data block: the first 1200 Hz pulse
// after at least 100 cycles of leader.
std::vector<size_t> block_starts(const tw_csw_file& csw) {
  const double half = csw.rate / (2.0 * 2403.8);
  std::vector<size_t> starts;
  size_t shorts = 0;
  for (size_t i = 0; i < csw.pulses.size(); ++i) {
    const double w = csw.pulses[i];
    if (w < std::sqrt(2.0) * half) {
      ++shorts;
      continue;
    }
    if (w < 3.0 * half && shorts >= 200) starts.push_back(i);
    shorts = 0;
  }
  return starts;
}

class OutputImages : public ::testing::TestWithParam<int> {};

TEST_P(OutputImages, FrexozAndCswReadBackAsTheirFormatsSay) {
  const int rate = GetParam();
  tw_test_tmpdir d;
  tw_e2e_tape t = gap_tape(rate);
  ASSERT_EQ(tw_tapegen_write_file(t.spec, d.file("in.wav")), 0);
  tw_run_result r =
      tw_run_binary({"-t", "x.frexo", "-z", "x.frexoz", "-o", "x.csw", "in.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << describe(r);

  // FREXOZ: a gzip stream of exactly the FREXO text; both sizes as printed.
  const std::string text = tw_test_read(d.file("x.frexo"));
  const std::string gz = tw_test_read(d.file("x.frexoz"));
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
  std::string inflated, err;
  ASSERT_TRUE(tw_gunzip(std::vector<uint8_t>(gz.begin(), gz.end()), &inflated, &err)) << err;
  EXPECT_EQ(inflated, text);
  EXPECT_NE(r.out.find("Wrote FREXO file (" + std::to_string(text.size()) + " bytes): x.frexo\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Compressing FREXO: " + std::to_string(text.size()) + " -> " +
                       std::to_string(gz.size()) + " bytes.\nWrote FREXOZ file (" +
                       std::to_string(gz.size()) + " bytes): x.frexoz\n"),
            std::string::npos);

  // CSW header, byte for byte.
  const std::string csw_raw = tw_test_read(d.file("x.csw"));
  ASSERT_GT(csw_raw.size(), 0x34u);
  EXPECT_EQ(csw_raw.substr(0, 0x19), std::string("Compressed Square Wave\x1a\x02\x00", 25));
  EXPECT_EQ(le32(csw_raw, 0x19), static_cast<uint32_t>(rate));
  EXPECT_EQ(csw_raw.substr(0x21, 3), std::string("\x02\x01\x00", 3));
  EXPECT_EQ(csw_raw.substr(0x24, 16), std::string("Tarnwick 2.0.3\0\0", 16));
  EXPECT_EQ(static_cast<uint8_t>(csw_raw[0x34]), 0x78);  // a zlib stream

  // Body: one entry per pulse of the header; the pulses fill the recording
  // from its first sample (the first atom sits at 0) to its last.
  tw_csw_file csw;
  ASSERT_TRUE(tw_csw_parse(std::vector<uint8_t>(csw_raw.begin(), csw_raw.end()), &csw, &err))
      << err;
  EXPECT_EQ(csw.pulses.size(), csw.header_pulses);
  EXPECT_EQ(csw.total_samples(), static_cast<uint64_t>(t.marks.frames));
  const long long singles = number_after(r.out, "CSW: singles "),
                  pairs = number_after(r.out, "; pairs ");
  EXPECT_EQ(singles + 2 * pairs + 1, static_cast<long long>(csw.header_pulses));
  EXPECT_EQ(number_after(r.out, "; pulses "), static_cast<long long>(csw.header_pulses));
  EXPECT_EQ(number_after(r.out, "; samples "),
            t.marks.frames - static_cast<long long>(csw.pulses.back()));
  EXPECT_EQ(number_after(r.out, "Compressing CSW body: "), static_cast<long long>(csw.body.size()));
  EXPECT_NE(r.out.find(" -> " + std::to_string(csw_raw.size() - 0x34) +
                       " bytes.\nWrote type 2 CSW: x.csw\n"),
            std::string::npos);
  EXPECT_EQ(tw_test_read(d.file("x.csw")), csw_raw);
  std::vector<uint8_t> bytes = csw_bytes(csw);
  EXPECT_EQ(bytes, t.all_bytes());
  // Every block opens on a pulse of the same level.
  const std::vector<size_t> starts = block_starts(csw);
  ASSERT_EQ(starts.size(), t.blocks.size());
  for (size_t s : starts) EXPECT_EQ(s % 2, starts[0] % 2) << s;

  // Without the phase fix: the plain translation of the same atoms. A tape
  // whose spans all hold even runs of single pulses needs no fix, so the
  // two files are the same.
  r = tw_run_binary({"-q", "--no-csw-phase-fix", "-o", "y.csw", "in.wav"}, d.path());
  ASSERT_EQ(r.status, 0) << describe(r);
  tw_csw_file plain;
  ASSERT_TRUE(tw_csw_read_file(d.file("y.csw"), &plain, &err)) << err;
  EXPECT_EQ(plain.pulses.size(), plain.header_pulses);
  EXPECT_EQ(plain.total_samples(), static_cast<uint64_t>(t.marks.frames));
  EXPECT_EQ(csw_bytes(plain), t.all_bytes());
  EXPECT_EQ(tw_test_read(d.file("y.csw")), csw_raw);

  // A reader of the format lists the file without complaint.
  if (access("/usr/bin/tzxlist", X_OK) != 0)
    GTEST_SKIP() << "tzxlist (fuse-emulator-utils) is not installed";
  tw_run_result l = tw_run_program("/usr/bin/tzxlist", {"x.csw"}, d.path());
  ASSERT_TRUE(l.exited);
  EXPECT_EQ(l.status, 0) << l.out << l.err;
  EXPECT_NE(l.out.find("Block type 0x100"), std::string::npos) << l.out;
  EXPECT_EQ(l.err, "");
}

INSTANTIATE_TEST_SUITE_P(Rates, OutputImages, ::testing::Values(22050, 44100, 48000));

TEST(OutputImagesPolarity, FixRealignsTheBlocksAfterAnOddSquawk) {
  // A one-byte burst between silences is a squawk; its runs are not
  // forced even, and with a little noise it often comes out with an odd
  // number of single pulses, which would invert every later pulse. The
  // first noise seed that gives such a squawk is used.
  tw_test_tmpdir d;
  tw_tape_spec spec;
  spec.rate = 48000;
  spec.noise = 0.003;
  const std::vector<uint8_t> a = tw_e2e_bytes(12, 5), b = tw_e2e_bytes(8, 6);
  spec.segments = {tw_seg_silence(0.3), tw_seg_leader(0.5),  tw_seg_data(a),
                   tw_seg_leader(0.3),  tw_seg_silence(0.5), tw_seg_data({0xF0}),
                   tw_seg_silence(0.5), tw_seg_leader(0.5),  tw_seg_data(b),
                   tw_seg_leader(0.3),  tw_seg_silence(0.3)};
  tw_run_result r;
  for (spec.seed = 1; spec.seed <= 16; ++spec.seed) {
    ASSERT_EQ(tw_tapegen_write_file(spec, d.file("in.wav")), 0);
    r = tw_run_binary({"-v", "-!", "-o", "fixed.csw", "in.wav"}, d.path());
    ASSERT_EQ(r.status, 0) << describe(r);
    if (r.out.find("flips polarity") != std::string::npos) break;
  }
  ASSERT_NE(r.out.find("squawk span #5 flips polarity"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] squeeze extra cycle into silent span #6\n"), std::string::npos) << r.out;
  tw_tape_marks marks;
  tw_tapegen_render(spec, &marks);
  r = tw_run_binary({"-q", "--no-csw-phase-fix", "-o", "plain.csw", "in.wav"}, d.path());
  ASSERT_EQ(r.status, 0) << describe(r);

  tw_csw_file fixed, plain;
  std::string err;
  ASSERT_TRUE(tw_csw_read_file(d.file("fixed.csw"), &fixed, &err)) << err;
  ASSERT_TRUE(tw_csw_read_file(d.file("plain.csw"), &plain, &err)) << err;
  // One pulse more, the same length, the same bytes.
  EXPECT_EQ(fixed.pulses.size(), plain.pulses.size() + 1);
  EXPECT_EQ(fixed.header_pulses, fixed.pulses.size());
  EXPECT_EQ(fixed.total_samples(), static_cast<uint64_t>(marks.frames));
  EXPECT_EQ(plain.total_samples(), static_cast<uint64_t>(marks.frames));
  const std::vector<uint8_t> fb = csw_bytes(fixed), pb = csw_bytes(plain);
  EXPECT_EQ(std::vector<uint8_t>(fb.begin(), fb.begin() + 12), a);
  EXPECT_EQ(std::vector<uint8_t>(fb.end() - 8, fb.end()), b);
  EXPECT_EQ(std::vector<uint8_t>(pb.end() - 8, pb.end()), b);

  // Both blocks open on the same level only with the fix.
  const std::vector<size_t> fs = block_starts(fixed), ps = block_starts(plain);
  ASSERT_EQ(fs.size(), 2u);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(fs[0] % 2, fs[1] % 2);
  EXPECT_NE(ps[0] % 2, ps[1] % 2);
}

// ---- Refused runs: nothing is touched ----

struct refusal {
  const char* what;
  std::vector<std::string> args;  // "in.wav" is appended
  int status;
  std::string message;  // "@" stands for the directory's path
};

std::string expand(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir);
  return s;
}

TEST(OutputSafety, RefusedRunsStopBeforeAnyWorkAndTouchNothing) {
  const refusal cases[] = {
      {"existing FREXO",
       {"-t", "old.frexo"},
       10,
       "E: Refusing to overwrite file \"@/old.frexo\" (try -!).\n"},
      {"existing CSW",
       {"-o", "old.csw"},
       10,
       "E: Refusing to overwrite file \"@/old.csw\" (try -!).\n"},
      {"existing FREXOZ",
       {"-t", "new.frexo", "-z", "old.frexo"},
       10,
       "E: Refusing to overwrite file \"@/old.frexo\" (try -!).\n"},
      {"existing default output",
       {},
       10,
       "E: Refusing to overwrite file \"@/tw.frexo\" (try -!).\n"},
      {"output is the input", {"-!", "-t", "in.wav"}, 34, "E: Filename collision: @/in.wav\n"},
      {"through ./", {"-!", "-o", "./in.wav"}, 34, "E: Filename collision: @/in.wav\n"},
      {"through ..", {"-!", "-z", "sub/../in.wav"}, 34, "E: Filename collision: @/in.wav\n"},
      {"through a symbolic link",
       {"-!", "-t", "link.wav"},
       34,
       "E: Filename collision: @/link.wav\n"},
      {"through a hard link", {"-!", "-o", "hard.wav"}, 34, "E: Filename collision: @/hard.wav\n"},
      {"link, no overwrite switch", {"-t", "link.wav"}, 34, "E: Filename collision: @/link.wav\n"},
      {"two outputs, one name",
       {"-t", "same.out", "-z", "same.out"},
       34,
       "E: Filename collision: @/same.out\n"},
      {"CSW and FREXO, one name",
       {"-o", "sub/x", "-t", "./sub/x"},
       34,
       "E: Filename collision: @/sub/x\n"},
      {"directory as output",
       {"-t", "sub"},
       10,
       "E: Refusing to overwrite file \"@/sub\" (try -!).\n"},
      {"directory as output, overwrite",
       {"-!", "-o", "sub"},
       6,
       "E: Could not overwrite existing file because it is not actually a file.\nE: It is a "
       "directory:\nE:   @/sub\n"},
  };
  tw_e2e_tape t;
  t.spec.segments = {tw_seg_silence(0.1), tw_seg_leader(0.5), tw_seg_data(tw_e2e_bytes(10, 9)),
                     tw_seg_leader(0.2)};
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir d;
    ASSERT_EQ(tw_tapegen_write_file(t.spec, d.file("in.wav")), 0);
    ASSERT_EQ(mkdir(d.file("sub").c_str(), 0755), 0);
    for (const char* f : {"old.frexo", "old.csw", "tw.frexo"}) {
      FILE* keep = std::fopen(d.file(f).c_str(), "w");
      ASSERT_NE(keep, nullptr);
      std::fputs("keep me\n", keep);
      std::fclose(keep);
    }
    ASSERT_EQ(symlink("in.wav", d.file("link.wav").c_str()), 0);
    ASSERT_EQ(link(d.file("in.wav").c_str(), d.file("hard.wav").c_str()), 0);
    const auto before = tw_test_snapshot(d.path());

    std::vector<std::string> args = c.args;
    args.push_back("in.wav");
    tw_run_result r = tw_run_binary(args, d.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_TRUE(tw_e2e_ends_with(
        r.out, expand(c.message, d.path()) + "E: Error code #" + std::to_string(c.status) + ".\n"))
        << r.out;
    EXPECT_EQ(r.out.find("Decoding \""), std::string::npos) << "the input was read";
    EXPECT_EQ(tw_test_snapshot(d.path()), before);
  }
}

// ---- Failures while writing ----

// A missing folder is found before the decode, with the lines a failed
// write would print; nothing is written, not even the outputs before it.
TEST(OutputSafety, OutputInAMissingDirectoryFailsBeforeTheDecode) {
  tw_test_tmpdir d;
  tw_e2e_tape t = gap_tape(22050);
  ASSERT_EQ(tw_tapegen_write_file(t.spec, d.file("in.wav")), 0);

  for (const std::vector<std::string>& outs :
       {std::vector<std::string>{"-t", "nowhere/x.csw"},
        std::vector<std::string>{"-t", "x.frexo", "-o", "nowhere/x.csw"}}) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), outs.begin(), outs.end());
    args.push_back("in.wav");
    tw_run_result r = tw_run_binary(args, d.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 11) << describe(r);
    EXPECT_EQ(r.out.find("Decoding"), std::string::npos) << r.out;
    EXPECT_TRUE(tw_e2e_ends_with(
        r.out,
        "E: Could not open file \"nowhere/x.csw\".\n"
        "E: Could not open file for writing: \"nowhere/x.csw\"\nE: Error code #11.\n"))
        << r.out;
    EXPECT_FALSE(tw_test_exists(d.file("nowhere")));
    EXPECT_FALSE(tw_test_exists(d.file("x.frexo")));
  }
}

TEST(OutputSafety, CswWriteErrorLeavesTheCompleteFrexoFile) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  tw_test_tmpdir d;
  tw_e2e_tape t = gap_tape(44100);
  ASSERT_EQ(tw_tapegen_write_file(t.spec, d.file("in.wav")), 0);
  tw_run_result good = tw_run_binary({"-q", "-t", "good.frexo", "in.wav"}, d.path());
  ASSERT_EQ(good.status, 0) << describe(good);

  // The CSW image of this tape is far smaller than a stdio buffer: the
  // error only shows when the stream is closed.
  tw_run_result r =
      tw_run_binary({"-q", "-!", "-t", "x.frexo", "-o", "/dev/full", "in.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 12) << describe(r);
  EXPECT_TRUE(tw_e2e_ends_with(r.out, "E: Error writing file: /dev/full\nE: Error code #12.\n"))
      << r.out;
  EXPECT_EQ(r.out.find("Wrote type 2 CSW"), std::string::npos);

  // The FREXO file is whole: the same text as a run without CSW, but for
  // the command line in its first line.
  const std::string a = tw_test_read(d.file("x.frexo")), b = tw_test_read(d.file("good.frexo"));
  ASSERT_NE(a.find('\n'), std::string::npos);
  EXPECT_EQ(a.substr(a.find('\n')), b.substr(b.find('\n')));
  EXPECT_TRUE(tw_e2e_ends_with(a, "end\n\n\n") || tw_e2e_ends_with(a, "]\n\n\n"))
      << a.substr(a.size() - 40);
}

}  // namespace
