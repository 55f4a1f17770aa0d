// The built program, run as a process: banner, outcome line, exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace {

// Compared byte for byte at the start of the output. A new version or date must be changed here
// and in the --version test, which spells out its own line.
const std::string k_banner = "\nTarnwick 2.0.3, by 'Vellamorne' -- 1st June 2025.\n\n";

// True for anything stat can reach, folders included; any failure of stat counts as absent.
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as empty, so comparing
// it with expected content fails.
std::string read_back(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Arguments over 40 characters are cut, since some cases below pass 100000 of them and would flood
// a failure message.
std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + (a.size() > 40 ? a.substr(0, 40) + "..." : a) + "]";
  return s;
}

TEST(Entry, NoArgumentsPrintsBannerAndHelpWithStatus14) {
  tw_test_tmpdir d;
  tw_run_result r = tw_run_binary({}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 14);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the output begins with this text.
  ASSERT_EQ(
      r.out.rfind(k_banner + "Usage:\n\n  " + TW_BINARY_PATH + " [options] <input file>\n\n", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("  -h                    show this help text\n"), std::string::npos);
  // Help shares status 14 with refused command lines and, like them, gets no error-code line.
  EXPECT_EQ(r.out.find("E: Error code"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(Entry, HelpSwitchAfterOtherOptionsEndsTheRun) {
  tw_test_tmpdir d;
  tw_run_result plain = tw_run_binary({}, d.path());
  // Neither the unknown -x nor the missing file may leave a trace, so the output must equal that
  // of a run without arguments.
  tw_run_result r = tw_run_binary({"-q", "-s", "pll", "-h", "-x", "missing.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.out, plain.out);  // the same help, nothing else
}

// "--help" gives what "-h" gives, with success; "--version" one line. As
// values of an option they stay names.
TEST(Entry, LongHelpAndVersionSucceed) {
  tw_test_tmpdir d;
  tw_run_result h = tw_run_binary({"-h"}, d.path());
  tw_run_result r = tw_run_binary({"--help", "-x"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, h.out);
  EXPECT_EQ(h.status, 14);
  // Only the version line is printed, without the banner that opens the other runs.
  r = tw_run_binary({"--version"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Tarnwick 2.0.3 (1st June 2025)\n");
  // Behind another option --version is not special; it reaches the ordinary parser and is refused.
  r = tw_run_binary({"-q", "--version"}, d.path());
  EXPECT_EQ(r.status, 14);
  EXPECT_NE(r.out.find("E: Unrecognised option \"--version\".\n"), std::string::npos) << r.out;
}

// The settings report comes before the input is loaded, so its lines stand ahead of the error.
TEST(Entry, MissingInputReportsThenFailsWith9) {
  tw_test_tmpdir d;
  tw_run_result r = tw_run_binary({"missing.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, k_banner +
                       "Input: missing.wav\n"
                       "Using default FREXO output file: tw.frexo\n"
                       "Using frequency-based sync generation.\n"
                       "Weak signal span hush threshold: 0.000020\n"
                       "\n"
                       "E: File to be loaded is missing:\n   missing.wav\n"
                       "E: Error code #9.\n");
  // A run that fails on its input must not leave an output file behind.
  EXPECT_FALSE(exists(d.file("tw.frexo")));
}

TEST(Entry, PathChecksStopTheRunBeforeTheInputIsRead) {
  tw_test_tmpdir d;
  // This input holds no audio, so a status of 10 or 34 instead of a loading error shows that the
  // paths were checked first.
  std::ofstream(d.file("in.wav")) << "not audio";
  std::ofstream(d.file("tw.frexo")) << "keep me";
  tw_run_result r = tw_run_binary({"in.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 10);
  const std::string tail = "\nE: Refusing to overwrite file \"" + d.file("tw.frexo") +
                           "\" (try -!).\nE: Error code #10.\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(read_back(d.file("tw.frexo")), "keep me");

  // The two spellings name one file, so comparing the arguments as text would miss the collision.
  // The -! switch permits overwriting but not writing over the input.
  r = tw_run_binary({"-!", "-t", "./in.wav", "in.wav"}, d.path());
  EXPECT_EQ(r.status, 34);
  EXPECT_NE(r.out.find("E: Filename collision: " + d.file("in.wav") + "\nE: Error code #34.\n"),
            std::string::npos);
  EXPECT_EQ(read_back(d.file("in.wav")), "not audio");
}

TEST(Entry, RefusedCommandLineHasNoErrorCodeLine) {
  tw_test_tmpdir d;
  tw_run_result r = tw_run_binary({"-p", "auto", "in.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.out, k_banner + "E: Cannot use -p with -s freq.\n");

  // Status 21 does get the error-code line, unlike the 14 above, although both come from the
  // command line.
  r = tw_run_binary({"-c", "X", "in.wav"}, d.path());
  EXPECT_EQ(r.status, 21);
  EXPECT_EQ(r.out, k_banner +
                       "E: Illegal channel selection (\"X\", expected \"L\" or \"R\").\n"
                       "E: Error code #21.\n");
}

TEST(Entry, NonAsciiNamesTravelAsUtf8) {
  tw_test_tmpdir d;
  // The bytes are UTF-8 with characters of two and three bytes, and must come back unchanged in
  // both the report and the error.
  const std::string name = "\xc3\xa9t\xc3\xa9_\xe2\x82\xac.wav";
  tw_run_result r = tw_run_binary({name}, d.path());
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.out.find("Input: " + name + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("E: File to be loaded is missing:\n   " + name + "\n"), std::string::npos);
}

TEST(Entry, SuccessfulRunEndsWithOk) {
  tw_test_tmpdir d;
  tw_tape_spec spec;
  // The four data bytes lie between two leaders, with silence at both ends. 0x00 and 0xFF add runs
  // of equal bits to the mixed patterns of the other two.
  spec.segments = {tw_seg_silence(0.3), tw_seg_leader(1.0), tw_seg_data({0x2A, 0x00, 0xFF, 0x55}),
                   tw_seg_leader(0.5), tw_seg_silence(0.3)};
  ASSERT_EQ(tw_tapegen_write_file(spec, d.file("tape.wav")), 0);
  tw_run_result r = tw_run_binary({"-q", "tape.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string ok = "\nOK.\n";
  ASSERT_GE(r.out.size(), ok.size());
  EXPECT_EQ(r.out.substr(r.out.size() - ok.size()), ok) << r.out;
  // No output was named, so the result must be in the default file.
  EXPECT_NE(read_back(d.file("tw.frexo")).find("\nfrexo 0.5\n"), std::string::npos);
}

TEST(Entry, OddCommandLinesNeverCrash) {
  tw_test_tmpdir d;
  struct odd_case {
    std::vector<std::string> args;
    int status;
  };
  // No in.wav is ever created here, so status 9 marks a command line that was accepted and failed
  // only at loading. After "--" a lone dash is a file name, while a second "--" is the input and
  // leaves in.wav as junk.
  std::vector<odd_case> cases = {
      {{""}, 14},
      {{"-t", ""}, 14},
      {{"", "in.wav"}, 14},
      {{std::string(100000, 'a')}, 9},  // too long for the file system
      {{"-" + std::string(100000, 'x')}, 14},
      {{"-t", std::string(5000, 'b'), "in.wav"}, 11},  // a name no folder takes: refused first
      {{"\xff\xfe.wav"}, 36},
      {{"-t", "\xc0\xaf", "in.wav"}, 36},
      {{"--inspect-dir", "\xff", "in.wav"}, 9},
      {{"--", "-"}, 9},
      {{"--", "--", "in.wav"}, 14},
      {{"-c", "X"}, 21},
      {{"-h", "-h"}, 14},
  };
  const std::vector<std::string> flags = {
      "-!", "--no-csw-phase-fix", "-f", "-n", "--no-default-odd-fix", "-q", "-v"};
  // Each value is one its switch accepts, so the value itself is not what gets these lines
  // refused.
  const std::vector<std::pair<std::string, std::string>> valued = {
      {"-t", "a"},
      {"-z", "b"},
      {"-o", "c"},
      {"-c", "L"},
      {"-s", "pll"},
      {"-p", "auto"},
      {"--phase-det", "pll"},
      {"--scale-hf-pwr", "1.0"},
      {"--force-shift", "0"},
      {"--hush-thresh", "5"},
      {"-e", "zero"},
      {"--inspect-dir", "."},
  };
  for (const std::string& f : flags) cases.push_back({{f, f, "in.wav"}, 14});
  // Twelve switches with two cases each give 24, which with 13 fixed rows and 7 doubled flags
  // makes 44 runs.
  for (const auto& [sw, v] : valued) {
    cases.push_back({{sw, v, sw, v, "in.wav"}, 14});
    cases.push_back({{"-q", sw}, 14});  // the value never comes
  }
  for (const odd_case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    tw_run_result r = tw_run_binary(c.args, d.path());
    // The status means something only if the process ended by itself; otherwise the signal is
    // shown and the test stops.
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(k_banner, 0), 0u);
    // Messages, errors included, go to standard output, so standard error must stay empty even for
    // refused lines.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
