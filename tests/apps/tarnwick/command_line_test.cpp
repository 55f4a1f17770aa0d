/*
 * Checks the command-line parser inside the test process: which settings, return code and console
 * text come from a list of arguments. The parse helper builds an argv, captures the console, runs
 * tw_cli and leaves the outcome in a parse_result, which the tests then read. Tables of accepted
 * and refused command lines carry most of the parser's rules, and further tests cover help, failed
 * allocations and the settings report. Console capture and the allocation-failure hook live
 * outside the settings, so each helper starts and ends its own use of them within one call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "apps/tarnwick/command_line.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"

namespace {

// One parse of "tarnwick <args...>" with the console captured; the
// settings are released when the result goes out of scope.
struct parse_result {
  // Holds -1 until parse() stores a code, a number that no row of the refusal table expects.
  int rc = -1;
  std::string out;
  // Zeroed here so that the destructor has a defined struct to release even when no parse has
  // filled it.
  tw_cli_t s{};
  parse_result() = default;
  // A copy would share the name pointers and release them a second time, so results go to parse()
  // by pointer instead.
  parse_result(const parse_result&) = delete;
  ~parse_result() { tw_cli_release(&s); }
};

// Runs tw_cli once on "tarnwick" plus args. A fail_at of 0 leaves the allocation hook off; 1 or 2
// makes the first or second allocation of the parse fail. Pass a new result each time, because old
// settings are neither released nor cleared here.
void parse(const std::vector<std::string>& args, parse_result* r, long long fail_at = 0) {
  std::vector<std::string> storage = {"tarnwick"};
  storage.insert(storage.end(), args.begin(), args.end());
  // The pointers lead into the strings of storage, so storage must be complete first: a later
  // insert could move the strings and leave argv dangling. No null entry closes the list, so argc
  // is the only bound the parser gets.
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  tw_console_capture_begin();
  // Armed after the capture has begun and switched off before it ends, so that the failure falls
  // inside tw_cli and not in the test's own helpers.
  tw_alloc_fail_at(fail_at);
  r->rc = tw_cli(&r->s, static_cast<int>(argv.size()), argv.data());
  tw_alloc_fail_at(0);
  r->out = tw_console_capture_end();
}

// Uses the same program name that parse() puts in argv[0], so help printed by a parse can be
// compared with this text as a whole.
std::string help_text() {
  tw_console_capture_begin();
  tw_print_usage("tarnwick");
  return tw_console_capture_end();
}

// Building a std::string from a null pointer is undefined, so null becomes a visible word and a
// missing name shows up as an ordinary mismatch.
std::string str(const char* p) { return p ? p : "(null)"; }

// Pins the value of each default exactly, floating-point ones included, so a changed constant or a
// changed type of constant fails here.
TEST(CliParse, InputAloneGivesTheFreqDefaults) {
  parse_result r;
  parse({"in.wav"}, &r);
  ASSERT_EQ(r.rc, TW_OK) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(str(r.s.input_filename), "in.wav");
  EXPECT_EQ(r.s.sync_method, TW_SYNC_FREQ);
  EXPECT_EQ(r.s.hf_scale, 0.9f);
  EXPECT_EQ(r.s.hf_scale_set, 0);
  EXPECT_EQ(r.s.phase_scheme, TW_PHASE_NONE);
  EXPECT_EQ(r.s.phase_det, TW_PHASEDET_NONE);
  EXPECT_EQ(str(r.s.frexo_filename), "tw.frexo");
  // Tells the built-in name from one the user chose. It is 1 only while the default is in use: the
  // rows below expect 0 after -o alone, and also after -t with the other outputs.
  EXPECT_EQ(r.s.default_frexo, 1);
  EXPECT_EQ(r.s.frexoz_filename, nullptr);
  EXPECT_EQ(r.s.csw_filename, nullptr);
  EXPECT_EQ(r.s.hush_factor, 2e-05);
  // The low factor is the single-precision value widened.
  EXPECT_EQ(r.s.low_factor, 0.0001500000071246177);
  // The double nearest to 0.00015 and the widened float differ from about the eighth significant
  // digit, so this fails if the constant loses its single-precision step.
  EXPECT_NE(r.s.low_factor, 0.00015);
  EXPECT_EQ(r.s.high_factor, 0.02);
  EXPECT_EQ(r.s.ec_policy, 0);
  EXPECT_EQ(r.s.force_shift_set, 0);
  EXPECT_EQ(r.s.inspect_dir, nullptr);
  // Eight flags are joined with OR, so one comparison with 0 proves them all off. A failure shows
  // the combined value, not which flag was set.
  EXPECT_EQ(r.s.allow_overwrite | r.s.prefilter | r.s.normalise | r.s.quiet | r.s.verbose |
                r.s.right_channel | r.s.no_csw_phase_fix | r.s.no_default_odd_fix,
            0);
}

// A command line that must parse without a message, and a function that looks only at the settings
// the row is about.
struct accept_case {
  std::vector<std::string> args;
  std::function<void(const tw_cli_t&)> check;
};

// Each row gets fresh settings, must return TW_OK with an empty console, and only then has its
// check run. Rows that sit on a limit have partners just outside it in the refusal table below.
TEST(CliParse, AcceptedCommandLinesProduceTheirSettings) {
  const accept_case cases[] = {
      {{"-s", "pll", "in"},
       [](const tw_cli_t& s) {
         // The sync method alone brings in three more settings: automatic phase, a detector of the
         // same kind, and a scale of 1.0 where freq has 0.9.
         EXPECT_EQ(s.sync_method, TW_SYNC_PLL);
         EXPECT_EQ(s.phase_scheme, TW_PHASE_AUTO);
         EXPECT_EQ(s.phase_det, TW_PHASEDET_PLL);
         EXPECT_EQ(s.hf_scale, 1.0f);
       }},
      {{"-s", "walk", "in"},
       [](const tw_cli_t& s) {
         // The detector follows the sync method here too, so walk sync gets walk detection without
         // --phase-det.
         EXPECT_EQ(s.sync_method, TW_SYNC_WALK);
         EXPECT_EQ(s.phase_scheme, TW_PHASE_AUTO);
         EXPECT_EQ(s.phase_det, TW_PHASEDET_WALK);
       }},
      {{"-s", "freq", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(s.hf_scale, 0.9f); }},
      // A fixed phase is fine as long as the detection method is not forced.
      {{"-s", "walk", "-p", "90", "in"},
       [](const tw_cli_t& s) {
         // The detector is still filled in from -s walk although the phase is fixed. Adding
         // --phase-det to this line would be refused.
         EXPECT_EQ(s.phase_scheme, TW_PHASE_FIXED_90);
         EXPECT_EQ(s.phase_det, TW_PHASEDET_WALK);
       }},
      {{"-s", "walk", "--phase-det", "pll", "-p", "block", "in"},
       [](const tw_cli_t& s) {
         // An explicit --phase-det wins over the detector that -s walk would bring, and the block
         // scheme is one of the two that permit it.
         EXPECT_EQ(s.phase_scheme, TW_PHASE_BLOCK);
         EXPECT_EQ(s.phase_det, TW_PHASEDET_PLL);
       }},
      {{"-s", "pll", "--phase-det", "walk", "in"},
       [](const tw_cli_t& s) {
         // With no -p the scheme becomes auto, which satisfies the rule that --phase-det needs
         // auto or block.
         EXPECT_EQ(s.phase_scheme, TW_PHASE_AUTO);
         EXPECT_EQ(s.phase_det, TW_PHASEDET_WALK);
       }},
      {{"-o", "x.csw", "in"},
       [](const tw_cli_t& s) {
         // Naming another output drops the default FREXO file altogether: its name is null and its
         // flag is 0, so a CSW-only run asks for one file.
         EXPECT_EQ(str(s.csw_filename), "x.csw");
         EXPECT_EQ(s.frexo_filename, nullptr);
         EXPECT_EQ(s.default_frexo, 0);
       }},
      {{"-z", "x.frexoz", "in"},
       [](const tw_cli_t& s) {
         // The gzipped form counts as an output of its own, so it displaces the default plain file
         // just as -o does.
         EXPECT_EQ(str(s.frexoz_filename), "x.frexoz");
         EXPECT_EQ(s.frexo_filename, nullptr);
       }},
      {{"-t", "a", "-z", "b", "-o", "c", "in"},
       [](const tw_cli_t& s) {
         // The three outputs do not exclude each other; each keeps its own name when all are
         // given.
         EXPECT_EQ(str(s.frexo_filename), "a");
         EXPECT_EQ(str(s.frexoz_filename), "b");
         EXPECT_EQ(str(s.csw_filename), "c");
         EXPECT_EQ(s.default_frexo, 0);
       }},
      // A value is taken unchanged, even when it looks like a switch.
      {{"-t", "-h", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(str(s.frexo_filename), "-h"); }},
      {{"--", "-in.wav"}, [](const tw_cli_t& s) { EXPECT_EQ(str(s.input_filename), "-in.wav"); }},
      {{"--", "--"}, [](const tw_cli_t& s) { EXPECT_EQ(str(s.input_filename), "--"); }},
      {{"--scale-hf-pwr", "3.5", "in"},
       [](const tw_cli_t& s) {
         // Both ends of the range are legal: 3.5 here and 0.4 in the next row, while 3.51 and 0.39
         // are refused. hf_scale_set becomes 1 for a given value and stays 0 for a default.
         EXPECT_EQ(s.hf_scale, 3.5f);
         EXPECT_EQ(s.hf_scale_set, 1);
       }},
      {{"--scale-hf-pwr", "0.4", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(s.hf_scale, 0.4f); }},
      {{"--scale-hf-pwr", "2.", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(s.hf_scale, 2.0f); }},
      {{"--hush-thresh", "100", "in"},
       [](const tw_cli_t& s) { EXPECT_EQ(s.hush_factor, 0.00045); }},
      {{"--hush-thresh", "0", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(s.hush_factor, 0.0); }},
      // n / 100 is formed in single precision before the double product.
      {{"--hush-thresh", "007", "in"},
       [](const tw_cli_t& s) {
         // Leading zeros pass here, so 007 counts as 7, yet 0100 is refused. The factor is 7 / 100
         // as a float, widened, times 0.00045; done wholly in double precision it differs in the
         // last digits, which the second check confirms. For 100 the quotient is exactly 1, hence
         // the plain 0.00045 above.
         EXPECT_EQ(s.hush_factor, static_cast<double>(0.07f) * 0.00045);
         EXPECT_NE(s.hush_factor, 0.07 * 0.00045);
       }},
      {{"-s", "pll", "--force-shift", "-2", "in"},
       [](const tw_cli_t& s) {
         // The leading dash does not make -2 an option, because the switch takes the next argument
         // as its value. It is the lowest legal shift; the next row has the highest, 2.
         EXPECT_EQ(s.force_shift_set, 1);
         EXPECT_EQ(s.force_shift, -2);
       }},
      {{"-s", "walk", "--force-shift", "2", "in"},
       [](const tw_cli_t& s) { EXPECT_EQ(s.force_shift, 2); }},
      {{"-c", "R", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(s.right_channel, 1); }},
      {{"-c", "L", "in"}, [](const tw_cli_t& s) { EXPECT_EQ(s.right_channel, 0); }},
      {{"-!", "in"},
       [](const tw_cli_t& s) {
         // One switch gives leave for two kinds of file: the outputs and the inspection files,
         // each with its own flag.
         EXPECT_EQ(s.allow_overwrite, 1);
         EXPECT_EQ(s.inspect_allow_overwrite, 1);
       }},
      {{"--inspect-dir", "d", "in"},
       [](const tw_cli_t& s) {
         // Asking for inspection files does not by itself permit overwriting them; that takes -!
         // as well.
         EXPECT_EQ(str(s.inspect_dir), "d");
         EXPECT_EQ(s.inspect_allow_overwrite, 0);
       }},
      {{"-o", "c", "--no-csw-phase-fix", "in"},
       [](const tw_cli_t& s) { EXPECT_EQ(s.no_csw_phase_fix, 1); }},
      {{"-s", "pll", "--no-default-odd-fix", "in"},
       [](const tw_cli_t& s) { EXPECT_EQ(s.no_default_odd_fix, 1); }},
      {{"--no-default-odd-fix", "in"},
       [](const tw_cli_t& s) { EXPECT_EQ(s.no_default_odd_fix, 1); }},
      {{"-f", "-n", "-q", "-v", "in"},
       [](const tw_cli_t& s) {
         // Short switches must be given one by one. The joined form -qv is an unrecognised option
         // in the refusal table.
         EXPECT_EQ(s.prefilter, 1);
         EXPECT_EQ(s.normalise, 1);
         EXPECT_EQ(s.quiet, 1);
         EXPECT_EQ(s.verbose, 1);
       }},
  };
  for (const accept_case& c : cases) {
    // Brackets show where each argument starts and ends, so an empty one stays visible: "--" and
    // "-in.wav" are traced as [--][-in.wav].
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    parse_result r;
    parse(c.args, &r);
    // A failed row ends the whole test here, since its check would otherwise read settings from a
    // parse that did not finish.
    ASSERT_EQ(r.rc, TW_OK) << r.out;
    EXPECT_EQ(r.out, "");
    c.check(r.s);
  }
}

TEST(CliParse, EveryPhaseSchemeAndPolicyName) {
  // Each fixed phase has two spellings, degrees and a letter: "90" and "b" both give
  // TW_PHASE_FIXED_90.
  const std::pair<const char*, uint8_t> phases[] = {
      {"auto", TW_PHASE_AUTO},   {"0", TW_PHASE_FIXED_0},     {"a", TW_PHASE_FIXED_0},
      {"90", TW_PHASE_FIXED_90}, {"b", TW_PHASE_FIXED_90},    {"180", TW_PHASE_FIXED_180},
      {"c", TW_PHASE_FIXED_180}, {"270", TW_PHASE_FIXED_270}, {"d", TW_PHASE_FIXED_270},
      {"block", TW_PHASE_BLOCK},
  };
  for (const auto& [name, value] : phases) {
    parse_result r;
    // The -s pll is needed because -p is refused with the default freq sync.
    parse({"-s", "pll", "-p", name, "in"}, &r);
    EXPECT_EQ(r.rc, TW_OK) << name;
    EXPECT_EQ(r.s.phase_scheme, value) << name;
  }
  // The order matters: a policy's number is its position plus one, as 0 stands for no policy. So
  // "singleton" at index 0 gives 1 and "late" at index 5 gives 6.
  const char* policies[] = {"singleton", "confidence", "zero", "one", "early", "late"};
  for (int i = 0; i < 6; ++i) {
    parse_result r;
    parse({"-e", policies[i], "in"}, &r);
    EXPECT_EQ(r.rc, TW_OK) << policies[i];
    EXPECT_EQ(r.s.ec_policy, i + 1) << policies[i];
  }
}

// A command line with the code and the entire console text it must give. Codes are written as
// numbers, so renumbering a named constant fails here as well.
struct refuse_case {
  std::vector<std::string> args;
  int rc;
  std::string out;
};

// The text is compared in full, so a row also proves that nothing else was printed. Rows with two
// faults fix which is reported: for "in" followed by an empty argument it is the junk at the end,
// not the emptiness, and --phase-det is named before -p when freq sync allows neither.
TEST(CliParse, RefusalsPrintTheirMessageAndCode) {
  // A bad channel is remembered while parsing goes on. With -c X and then -q twice, both messages
  // appear and the later fault decides the code, 14. With -c r and no input file, only the channel
  // message appears and the code is 21.
  const refuse_case cases[] = {
      {{""}, 14, "E: Empty command line argument.\n"},
      {{"-t", ""}, 14, "E: Empty command line argument.\n"},
      {{"in", ""}, 14, "E: Junk arguments found at end of command-line.\n"},
      {{"-x", "in"}, 14, "E: Unrecognised option \"-x\".\n"},
      {{"-qv", "in"}, 14, "E: Unrecognised option \"-qv\".\n"},
      {{"--inspect", "d", "in"}, 14, "E: Unrecognised option \"--inspect\".\n"},
      {{"-q", "-q", "in"}, 14, "E: Command-line switch -q may not be specified twice.\n"},
      {{"-s", "pll", "-s", "pll", "in"},
       14,
       "E: Command-line switch -s may not be specified twice.\n"},
      {{"-c", "L", "-c", "L", "in"}, 14, "E: Command-line switch -c may not be specified twice.\n"},
      {{"-s", "PLL", "in"},
       14,
       "E: Unrecognised sync method \"PLL\".\n   Legal options are \"pll\", \"walk\" or "
       "\"freq\".\n"},
      {{"-s", "pll", "-p", "45", "in"}, 14, "E: Unrecognised phase scheme \"45\".\n"},
      {{"-e", "best", "in"},
       14,
       "E: Unrecognised error correction mode \"best\".\n"
       "E: Legal options are singleton, confidence, zero, one, early, late.\n"},
      {{"-s", "pll", "--phase-det", "freq", "in"},
       14,
       "E: Unrecognised phase detection method \"freq\".\nE: Legal options are \"pll\" or "
       "\"walk\".\n"},
      {{"-s", "pll", "--force-shift", "3", "in"},
       14,
       "Forced shift value (--force-shift) was illegal (3; min. -2, max. 2).\n"},
      {{"-s", "pll", "--force-shift", "-3", "in"},
       14,
       "Forced shift value (--force-shift) was illegal (-3; min. -2, max. 2).\n"},
      {{"-s", "pll", "--force-shift", "1x", "in"},
       14,
       "PLL carrier-offset value was not an integer: 1x\n"},
      {{"--force-shift", "0", "in"}, 14, "E: Cannot use --force-shift with -s freq.\n"},
      {{"--scale-hf-pwr", "3.51", "in"},
       14,
       "E: --scale-hf-pwr value \"3.51\" was too large (max. 3.5).\n"},
      {{"--scale-hf-pwr", "0.39", "in"},
       14,
       "E: --scale-hf-pwr value \"0.39\" was too small (min. 0.4).\n"},
      {{"--scale-hf-pwr", ".", "in"},
       14,
       "E: --scale-hf-pwr value \".\" was too small (min. 0.4).\n"},
      {{"--scale-hf-pwr", "1e0", "in"}, 14, "E: \"1e0\" was not a legal decimal number.\n"},
      {{"--scale-hf-pwr", "-1", "in"}, 14, "E: \"-1\" was not a legal decimal number.\n"},
      {{"--scale-hf-pwr", "1.2.3", "in"}, 14, "E: \"1.2.3\" was not a legal decimal number.\n"},
      {{"--hush-thresh", "0100", "in"}, 14, "E: \"0100\" was not a legal value (expect 0-100).\n"},
      {{"--hush-thresh", "1a", "in"}, 14, "E: \"1a\" was not a legal value (expect 0-100).\n"},
      {{"--hush-thresh", "101", "in"},
       14,
       "E: --hush-thresh value \"101\" was too large (max. 100).\n"},
      {{"in", "more"}, 14, "E: Junk arguments found at end of command-line.\n"},
      {{"in", "-q"}, 14, "E: Junk arguments found at end of command-line.\n"},
      {{"-q"}, 14, "E: No input files were provided!\n"},
      {{"-t"}, 14, "E: No input files were provided!\n"},  // a value switch last
      {{"--"}, 14, "E: No input files were provided!\n"},
      {{"-p", "auto", "in"}, 14, "E: Cannot use -p with -s freq.\n"},
      {{"--phase-det", "pll", "in"}, 14, "E: Cannot use -s freq with --phase-det.\n"},
      {{"--phase-det", "pll", "-p", "auto", "in"}, 14, "E: Cannot use -s freq with --phase-det.\n"},
      {{"-s", "walk", "--phase-det", "pll", "-p", "90", "in"},
       14,
       "E: --phase-det requires -p block or -p auto.\n"},
      {{"-s", "pll", "--phase-det", "pll", "-p", "a", "in"},
       14,
       "E: --phase-det requires -p block or -p auto.\n"},
      {{"--no-csw-phase-fix", "-t", "x", "in"},
       14,
       "E: --no-csw-phase-fix requires CSW file output.\n"},
      {{"-s", "walk", "--no-default-odd-fix", "in"},
       14,
       "E: Cannot use --no-default-odd-fix with -s walk.\n"},
      // A bad channel does not stop the parse, and its code comes before
      // every final check.
      {{"-c", "X", "-q", "in"},
       21,
       "E: Illegal channel selection (\"X\", expected \"L\" or \"R\").\n"},
      {{"-c", "r"}, 21, "E: Illegal channel selection (\"r\", expected \"L\" or \"R\").\n"},
      {{"-c", "X", "-p", "auto", "in"},
       21,
       "E: Illegal channel selection (\"X\", expected \"L\" or \"R\").\n"},
      {{"-c", "X", "-q", "-q", "in"},
       14,
       "E: Illegal channel selection (\"X\", expected \"L\" or \"R\").\n"
       "E: Command-line switch -q may not be specified twice.\n"},
      // Options before "-h" have been checked already.
      {{"-q", "-q", "-h"}, 14, "E: Command-line switch -q may not be specified twice.\n"},
  };
  for (const refuse_case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    parse_result r;
    parse(c.args, &r);
    // Mismatches here do not end the loop, so one run lists every row that differs.
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
  }
}

// Arguments after -h are not examined: -x and the trailing junk would each be refused otherwise.
// Those before it are, which is why the refusal table has a doubled -q ahead of -h.
TEST(CliParse, HelpComesFromNoArgumentsOrTheHelpSwitchWhateverFollows) {
  const std::string help = help_text();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"-q", "-h", "-x", "in", "junk"}, {"-s", "pll", "-h", "-h"}}) {
    parse_result r;
    parse(args, &r);
    // Help that was asked for still returns the command-line error code, so a caller cannot tell
    // it from a refusal by the code alone.
    EXPECT_EQ(r.rc, TW_E_CLI);
    EXPECT_EQ(r.out, help);
  }
  // As a value it is only a name.
  parse_result r;
  // The -o switch uses up -h as its file name, which leaves no argument for the input.
  parse({"-o", "-h"}, &r);
  EXPECT_EQ(r.out, "E: No input files were provided!\n");
}

TEST(CliParse, OutOfMemoryForEachCopyGives24) {
  // The number says which allocation of the parse fails. An option's copy is the first when that
  // option leads the line. For "in" alone, the first is the input name and the second the default
  // output name, so the default is made after the input has been taken.
  const struct {
    std::vector<std::string> args;
    long long fail_at;
    const char* out;
  } cases[] = {
      {{"-o", "c", "in"}, 1, "E: Out of memory allocating CSW filename copy.\n"},
      {{"-t", "t", "in"}, 1, "E: Out of memory allocating FREXO filename copy.\n"},
      {{"-z", "z", "in"}, 1, "E: Out of memory allocating FREXOZ filename copy.\n"},
      {{"--inspect-dir", "d", "in"}, 1, "E: Out of memory allocating inspect dirname copy.\n"},
      {{"in"}, 1, "E: Out of memory allocating input filename copy.\n"},
      {{"in"}, 2, "E: Out of memory allocating default FREXO output file name.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    parse_result r;
    parse(c.args, &r, c.fail_at);
    EXPECT_EQ(r.rc, TW_E_OOM);
    EXPECT_EQ(r.out, c.out);
  }
  // What was copied before the failure is still owned by the settings.
  parse_result r;
  // Allocation 1 copies "t" and allocation 2, for "c", fails. The first name must survive and the
  // second stay null, so that the release in the destructor finds only what was really allocated.
  parse({"-t", "t", "-o", "c", "in"}, &r, 2);
  EXPECT_EQ(r.rc, TW_E_OOM);
  EXPECT_EQ(str(r.s.frexo_filename), "t");
  EXPECT_EQ(r.s.csw_filename, nullptr);
}

TEST(CliHelp, TextIsExact) {
  // Blanks and line breaks in the raw string count. The line that introduces the -e policies ends
  // in a blank, so an editor that strips trailing blanks breaks this test.
  const char* expected = R"(Usage:

  tarnwick [options] <input file>

Input file is audio supported by libsndfile (e.g. WAV, AIFF, maybe FLAC).
By default, output is written to tw.frexo.

Output options:
  -!                    allow overwriting of output files (incl. inspect files)
  -t <filename>         output FREXO filename (default: tw.frexo)
  -z <filename>         output FREXOZ (gzipped FREXO) filename
  -o <filename>         output CSW filename
                        (-t, -z and -o may be provided in combination)
  --no-csw-phase-fix    do NOT autocorrect CSW phase for MakeUEF

Input options:
  -c (L|R)              pick channel from stereo file (left is default)
  -f                    bandpass-filter the input (not usually helpful)
  -n                    normalise the input (not usually helpful)

Sync options:
  -s <method>           sync recovery: <method> may be one of:
                          freq     frequency domain (fast, reliable) [default];
                          pll      PLL              (slow, reliable);
                          walk     time domain      (slow, unreliable).

Phase detection options:
  -p <pmode>            input phase mode; <pmode> may be one of:
                          auto         fixed phase, autodetected [default]
                          block        per-block phase, autodetected
                          0   or 'a'   force fixed 0-degree phase
                          90  or 'b'   force fixed 90-degree phase
                          180 or 'c'   force fixed 180-degree phase
                          270 or 'd'   force fixed 270-degree phase
  --phase-det <m>       force phase detection scheme for -p auto/block
                        (the default is to match the sync method);
                        <m> may be either:
                          pll     use PLL phase detection method [default]
                          walk    use walk phase detection method

General processing options:
  --scale-hf-pwr  <x.x> 2400 Hz power scaling factor (0.4 -> 3.5)
  --force-shift   <s>   force shift in smps (-2 -> 2, cannot use with -s freq)
  --hush-thresh   <n>   set threshold for silencing weak signal spans
                          (0-100, default 4, 0 to disable)

Error-correction options:
  --no-default-odd-fix  don't fix odd runs by insert (PLL) or constraint (freq)
                          (not with -s walk)
  -e <policy>           fix adjacent odd-run pairs by atom flipping
                        <policy> may be one of the following: 
                          singleton, confidence, zero, one, early, late.

Diagnostic options:
  --inspect-dir <dir>   save intermediate data as WAV files to directory

Other options:
  -q                    quieter; suppress progress updates
  -v                    verbose (extra warnings)
  -h                    show this help text
)";
  EXPECT_EQ(help_text(), expected);
}

// Returns only the report's text, since parse() has closed its own capture before this one opens.
// The result must live until the report has run, because the report prints names held by the
// settings. A failed parse is recorded but does not stop the helper.
std::string report_for(const std::vector<std::string>& args) {
  parse_result r;
  parse(args, &r);
  EXPECT_EQ(r.rc, TW_OK) << r.out;
  tw_console_capture_begin();
  tw_cli_report(&r.s);
  return tw_console_capture_end();
}

// The closing blank line is the fifth. Options left at their defaults add no line of their own,
// and 2e-05 prints as 0.000020 with six decimals.
TEST(CliReport, InputAloneHasFiveLines) {
  EXPECT_EQ(report_for({"in.wav"}),
            "Input: in.wav\n"
            "Using default FREXO output file: tw.frexo\n"
            "Using frequency-based sync generation.\n"
            "Weak signal span hush threshold: 0.000020\n"
            "\n");
}

// The two phase lines appear without -p or --phase-det because the parser filled in both values
// for walk sync. Quiet adds a line and removes none, and a threshold of 0 is still printed.
TEST(CliReport, WalkSyncWithPolicyAndQuiet) {
  EXPECT_EQ(report_for({"-s", "walk", "-e", "late", "--hush-thresh", "0", "-q", "in.wav"}),
            "Input: in.wav\n"
            "Using default FREXO output file: tw.frexo\n"
            "Using time-based sync generation.\n"
            "Using phase scheme \"auto\".\n"
            "Using walk phase detection method.\n"
            "Using atom flip error correction: Later cycle wins\n"
            "Progress updates are disabled.\n"
            "Weak signal span hush threshold: 0.000000\n"
            "\n");
}

// Lines come in the report's own order, not that of the arguments: --no-csw-phase-fix is given
// early and reported near the end. The letter c is reported as 180, and a threshold of 100 gives
// 100 / 100 * 0.00045 = 0.000450.
TEST(CliReport, EveryLineInOrder) {
  EXPECT_EQ(report_for({"-!",
                        "-t",
                        "a.frexo",
                        "-z",
                        "a.frexoz",
                        "-o",
                        "a.csw",
                        "--no-csw-phase-fix",
                        "-f",
                        "-n",
                        "-s",
                        "pll",
                        "-p",
                        "c",
                        "--force-shift",
                        "-1",
                        "--no-default-odd-fix",
                        "-e",
                        "confidence",
                        "--inspect-dir",
                        "insp",
                        "-v",
                        "-q",
                        "--scale-hf-pwr",
                        "1.25",
                        "--hush-thresh",
                        "100",
                        "in.wav"}),
            "Input: in.wav\n"
            "FREXO output to: a.frexo\n"
            "FREXOZ output to: a.frexoz\n"
            "CSW output to: a.csw\n"
            "Overwriting files is permitted.\n"
            "Write inspection WAVs to: insp\n"
            "Using PLL-based sync generation.\n"
            "Applying bandpass pre-filter.\n"
            "Pre-normalising input amplitude.\n"
            "Using phase scheme \"180\".\n"
            "Using PLL phase detection method.\n"
            "Forcing time-shift of -1 samples.\n"
            "Disabling PLL atom-insertion odd-run fix.\n"
            "Using atom flip error correction: Confident cycle wins\n"
            "Printing extra warnings.\n"
            "Progress updates are disabled.\n"
            "Omitting synthetic, MakeUEF-friendly, polarity-correcting CSW pulses.\n"
            "2400 Hz power scaler set to 1.250000.\n"
            "Weak signal span hush threshold: 0.000450\n"
            "\n");
}

// The wording for --no-default-odd-fix depends on the sync method: here a lifted constraint, in
// the PLL report above a disabled insertion. Freq sync has no phase scheme, so the phase lines are
// absent, and -o alone leaves no FREXO line.
TEST(CliReport, FreqSyncCswOnlyWithScaler) {
  EXPECT_EQ(report_for({"-o", "x.csw", "--no-default-odd-fix", "--scale-hf-pwr", "1.1", "in"}),
            "Input: in\n"
            "CSW output to: x.csw\n"
            "Using frequency-based sync generation.\n"
            "Lifting frequency-mode even-run constraint.\n"
            "2400 Hz power scaler set to 1.100000.\n"
            "Weak signal span hush threshold: 0.000020\n"
            "\n");
}

// These values are set by hand because the parser refuses unknown names. The report must still
// print a placeholder for each and finish.
TEST(CliReport, UnknownValuesAreNamedAsSuch) {
  // Fields not set below stay zero or null, which leaves out the output-file lines. The zero
  // phase_det is reported as walk.
  tw_cli_t s{};
  // A local array stands in for the parser's copy, so these settings must not go to
  // tw_cli_release.
  char name[] = "x";
  s.input_filename = name;
  s.sync_method = 0;
  s.phase_scheme = 9;
  s.ec_policy = 9;
  tw_console_capture_begin();
  tw_cli_report(&s);
  EXPECT_EQ(tw_console_capture_end(),
            "Input: x\n"
            "Using ? sync generation.\n"
            "Using phase scheme \"???\".\n"
            "Using walk phase detection method.\n"
            "Using atom flip error correction: BUG\n"
            "Weak signal span hush threshold: 0.000000\n"
            "\n");
}

}  // namespace
