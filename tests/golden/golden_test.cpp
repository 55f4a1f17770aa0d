// Golden outputs: generated recordings run through the built program, and
// the bytes of everything it wrote and printed pinned by hash. Any change
// of behaviour, however small, shows here first.
//
// To re-pin after a change that is meant to move them, run
//   TW_GOLDEN_PRINT=1 build/release/tests/tw_test_golden --gtest_filter='*/1'
// which prints the current table in source form (the test still fails on
// every mismatch), and paste it over k_golden below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/run_binary.h"
#include "support/threads.h"
#include "support/tmpdir.h"

namespace {

// 64-bit FNV-1a and the length: enough to tell any two outputs apart.
std::string fingerprint(const std::string& bytes) {
  // The loop starts from the FNV offset basis, so an empty string comes back as the basis itself:
  // cbf29ce484222325:0, which is how an empty stderr looks in the table below.
  uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned. A signed char of 0x80 or more would sign-extend and flip the
  // upper 56 bits of h, giving other hashes on platforms where char is signed.
  for (unsigned char c : bytes) {
    h ^= c;
    // The product is meant to wrap modulo 2^64, which unsigned arithmetic defines.
    h *= 1099511628211ull;
  }
  // The longest result is 16 hex digits, a colon, 20 decimal digits and the terminator, 38 bytes
  // in all.
  char buf[48];
  // Padding to 16 digits keeps leading zeros, as in 015f1d88e1ff14ad. The cast makes the argument
  // fit %llx whatever type uint64_t is.
  std::snprintf(buf, sizeof buf, "%016llx:%zu", static_cast<unsigned long long>(h), bytes.size());
  return buf;
}

// An aggregate that k_cases fills by position: {44100} sets the rate and leaves the rest at these
// defaults. Reordering the fields would silently change what the cases mean.
struct golden_tape {
  int rate = 44100;
  double speed = 1.0;
  int phase_deg = 0;
  double noise = 0.02;
  bool inverted = false;
  tw_tape_channel channel = tw_tape_channel::mono;
  // Feeds both the tape spec and the bytes of the recorded file, so a new seed changes the decoded
  // data as well and moves the pinned hashes.
  uint32_t seed = 1;
};

// One run of the program. The name is the key that finds its row in k_golden, so it has to be
// unique and the same in both tables.
struct golden_case {
  const char* name;
  golden_tape tape;
  // An element that is exactly "insp" also makes run_case create that directory first.
  std::vector<std::string> args;  // the recording "in.wav" is appended
};

// Every legal rate, off-speed, phase-shifted, inverted and stereo tapes,
// every sync method, error correction on and off, progress shown and
// hidden, inspection files from two methods.
const golden_case k_cases[] = {
    {"freq_44100", {44100}, {"-t", "a.frexo", "-z", "a.frexoz", "-o", "a.csw"}},
    {"freq_22050_noisy_ec",
     {22050, 1.0, 0, 0.3, false, tw_tape_channel::mono, 2},
     {"-q", "-e", "confidence", "-t", "a.frexo", "-o", "a.csw"}},
    {"freq_48000_fast_inverted",
     {48000, 1.06, 0, 0.02, true, tw_tape_channel::mono, 3},
     {"-t", "a.frexo", "-z", "a.frexoz", "-o", "a.csw"}},
    {"pll_44100_slow_block_phase",
     {44100, 0.93, 90, 0.05, false, tw_tape_channel::mono, 4},
     {"-s", "pll", "-p", "block", "-e", "zero", "-t", "a.frexo", "-o", "a.csw"}},
    {"pll_44100_phase90",
     {44100, 1.0, 90, 0.05, false, tw_tape_channel::mono, 5},
     {"-s", "pll", "-t", "a.frexo", "-o", "a.csw"}},
    {"pll_48000_stereo_right_ec",
     {48000, 0.96, 0, 0.2, false, tw_tape_channel::right, 6},
     {"-c", "R", "-s", "pll", "-e", "singleton", "-t", "a.frexo", "-o", "a.csw"}},
    {"pll_22050_prefilter_inspect",
     {22050, 1.03, 180, 0.05, false, tw_tape_channel::mono, 7},
     {"-q", "-s", "pll", "-f", "--inspect-dir", "insp", "-t", "a.frexo", "-o", "a.csw"}},
    {"walk_44100_phase270_inspect",
     {44100, 1.02, 270, 0.03, false, tw_tape_channel::mono, 8},
     {"-s", "walk", "--inspect-dir", "insp", "-t", "a.frexo", "-z", "a.frexoz", "-o", "a.csw"}},
    {"walk_22050_slow_ec",
     {22050, 0.95, 0, 0.1, true, tw_tape_channel::mono, 9},
     {"-q", "-s", "walk", "-e", "late", "-t", "a.frexo", "-o", "a.csw"}},
    {"walk_48000_stereo_left",
     {48000, 1.0, 0, 0.02, false, tw_tape_channel::left, 10},
     {"-s", "walk", "-t", "a.frexo", "-o", "a.csw"}},
};

// name, exit status, then "file=fingerprint" for the console (stdout,
// stderr) and every file written, sorted by name.
struct golden_row {
  // Rows are looked up by this name, so their order in the table does not matter to the check.
  const char* name;
  int status;
  // Compared as a whole with what run_case collected, in the same order: an extra or missing
  // output file fails the test just as a changed hash does.
  std::vector<std::string> prints;
};

// clang-format off
const std::vector<golden_row> k_golden = {
    {"freq_44100", 0, {"stdout=3d7085d664cb68f0:4412",
       "stderr=cbf29ce484222325:0",
       "a.csw=bb3d6d832514df9b:1026",
       "a.frexo=8b802cac9e13e647:5428",
       "a.frexoz=015f1d88e1ff14ad:1075"}},
    {"freq_22050_noisy_ec", 0, {"stdout=4153713e5937b481:1268",
       "stderr=cbf29ce484222325:0",
       "a.csw=be7521c5f5691a1b:2342",
       "a.frexo=937d3fb54453a1e4:6578"}},
    {"freq_48000_fast_inverted", 0, {"stdout=93cfde419452157b:4413",
       "stderr=cbf29ce484222325:0",
       "a.csw=4b43b4f6bcc9b10d:1192",
       "a.frexo=fe78e6f3726067ff:5433",
       "a.frexoz=52955c4c9ca1222f:1082"}},
    {"pll_44100_slow_block_phase", 0, {"stdout=dda56a2a1fdbc8d4:15736",
       "stderr=cbf29ce484222325:0",
       "a.csw=38d54bc405c3cfac:1120",
       "a.frexo=cf619c0a4113a9b6:5485"}},
    {"pll_44100_phase90", 0, {"stdout=07ceacb8f7e51404:15675",
       "stderr=cbf29ce484222325:0",
       "a.csw=cdf357186e053e73:949",
       "a.frexo=5f9a55919b5d5a59:5468"}},
    {"pll_48000_stereo_right_ec", 0, {"stdout=a5055f43ebe055a8:15874",
       "stderr=cbf29ce484222325:0",
       "a.csw=6ea00650125e5913:3062",
       "a.frexo=3fe753b4162234b5:7646"}},
    {"pll_22050_prefilter_inspect", 0, {"stdout=f18a8b42799ecd90:3045",
       "stderr=cbf29ce484222325:0",
       "a.csw=5a4898d1a3dc8cd3:957",
       "a.frexo=847fd6d0c0b0d5d1:5468",
       "insp/confidence.wav=e5ef948caa143a00:76602",
       "insp/cycle_times.wav=e04fe697a43ef6f3:76602",
       "insp/cycle_values.wav=ab26fec3e443bbe1:76602",
       "insp/filtered.wav=abca76273d4bbcdf:76602",
       "insp/pll_carrier_1_freq_doubled.wav=985f8ad25e213d92:76602",
       "insp/pll_carrier_2_mixed_phase_0.wav=3fe4f2222a3ad872:76602",
       "insp/pll_carrier_2_mixed_phase_180.wav=0d33789b45bfe83a:76602",
       "insp/pll_carrier_2_mixed_phase_270.wav=2066a3d31846d450:76602",
       "insp/pll_carrier_2_mixed_phase_90.wav=0b9b85df5decbc90:76602",
       "insp/pll_carrier_3_filtered_phase_0.wav=36d2b6d7ab800599:76602",
       "insp/pll_carrier_3_filtered_phase_180.wav=6a7bf2a649a601e8:76602",
       "insp/pll_carrier_3_filtered_phase_270.wav=afa29d0db94d0298:76602",
       "insp/pll_carrier_3_filtered_phase_90.wav=1d988c1b4aa411f1:76602",
       "insp/pll_cycle_times_pre_inserts.wav=6c1b67b4f5ee4503:76602",
       "insp/pll_integral.wav=7cd554862950b4f2:76602",
       "insp/pll_lock.wav=959864bd943a4056:76602",
       "insp/pll_output.wav=72435be57d8dbdfd:76602",
       "insp/pll_quad_ref.wav=75fbbf7c26806c10:76602",
       "insp/power0.wav=150295764bd9a8d9:76602",
       "insp/power1.wav=f5d46b1a65860e1b:76602",
       "insp/span_tapespeeds.wav=1a12caa08473d888:76602",
       "insp/span_types.wav=2d52dfce3751d6f9:76602"}},
    {"walk_44100_phase270_inspect", 0, {"stdout=145f0ed4a51f86fd:5025",
       "stderr=cbf29ce484222325:0",
       "a.csw=482e8e426594ccc0:2186",
       "a.frexo=a978d68d80b77e15:5451",
       "a.frexoz=a6b17c04f44547da:1176",
       "insp/confidence.wav=fb4524194b04fc02:153894",
       "insp/cycle_times.wav=979d029cbf835b02:153894",
       "insp/cycle_times_walk_uninterpolated.wav=fde0eafdd4a82bd2:153894",
       "insp/cycle_values.wav=ba296c107de56373:153894",
       "insp/power0.wav=51ffcf3084b1529f:153894",
       "insp/power1.wav=f622994c5a4dd5df:153894",
       "insp/span_tapespeeds.wav=94073e4a5d24b347:153894",
       "insp/span_types.wav=5bf2388f44775c7e:153894",
       "insp/walk_features.wav=9fe532624da36c86:153894"}},
    {"walk_22050_slow_ec", 0, {"stdout=e46ab6a97df14a3e:1522",
       "stderr=cbf29ce484222325:0",
       "a.csw=9e5f0d0d6ba015da:2594",
       "a.frexo=c00c7fc60d12bda8:6568"}},
    {"walk_48000_stereo_left", 0, {"stdout=3a2542241004b582:4568",
       "stderr=cbf29ce484222325:0",
       "a.csw=116df9f2683a6cb9:2432",
       "a.frexo=84fd7fc546bbcc9f:5466"}},
};
// clang-format on

tw_tape_spec make_spec(const golden_tape& g) {
  // Turns the compact case into a full tape: silence, one generated file, silence.
  tw_tape_spec s;
  s.rate = g.rate;
  s.speed = g.speed;
  s.phase_deg = g.phase_deg;
  s.noise = g.noise;
  s.inverted = g.inverted;
  s.channel = g.channel;
  s.seed = g.seed;
  // For the stereo cases the channel field names the side that carries the recording, and the
  // other noise level is raised. Mono cases keep the spec's default.
  if (g.channel != tw_tape_channel::mono) s.other_noise = 0.2;
  // The contents are 180 bytes derived from the seed, so the same case yields the same file on
  // each run and the hashes can be pinned.
  tw_tape_file f{"GOLD", 0x1900, 0x8023, tw_e2e_bytes(180, g.seed), 0};
  s.segments.push_back(tw_seg_silence(0.2));
  for (const tw_tape_segment& seg : tw_tapegen_cassette({f}, tw_e2e_short_opts()))
    s.segments.push_back(seg);
  s.segments.push_back(tw_seg_silence(0.2));
  return s;
}

// The status starts at -1, so a result that was never filled in does not pass for a successful
// exit.
struct golden_result {
  int status = -1;
  std::vector<std::string> prints;
};

// Runs one case in a fresh directory with relative names, so that nothing
// printed or written depends on where the test or the build lives.
golden_result run_case(const golden_case& c) {
  golden_result g;
  tw_test_tmpdir d;
  namespace fs = std::filesystem;
  // EXPECT and not ASSERT: gtest's fatal assertions need a function returning void. If generating
  // the tape fails, the failure is recorded and the run still goes on.
  EXPECT_EQ(tw_tapegen_write_file(make_spec(c.tape), d.file("in.wav")), 0);
  // A copy, because the case table is const and is used again for the next thread count.
  std::vector<std::string> args = c.args;
  // The inspection directory must exist beforehand.
  if (std::find(args.begin(), args.end(), "insp") != args.end())
    fs::create_directory(d.file("insp"));
  args.push_back("in.wav");
  // The FREXO header holds the command line: the program runs as
  // "./tarnwick" through a link, whichever build it comes from.
  fs::create_symlink(TW_BINARY_PATH, d.file("tarnwick"));
  // The options name their outputs relatively, so the program has to run inside the fresh
  // directory for the walk below to find them.
  tw_run_result r = tw_run_program("./tarnwick", args, d.path());
  // Death by a signal is reported here, but whatever was printed and written up to then is still
  // collected for the comparison.
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal;
  g.status = r.status;
  g.prints.push_back("stdout=" + fingerprint(r.out));
  g.prints.push_back("stderr=" + fingerprint(r.err));
  std::vector<std::string> files;
  // The walk is recursive so that files inside insp are hashed too.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(d.path())) {
    // The link test is needed because is_regular_file follows links: without it the tarnwick link
    // would count as an output and the program's own bytes would be hashed.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    // Drops the directory and the slash after it, so "<dir>/insp/power0.wav" becomes
    // "insp/power0.wav" and no random directory name gets into the table.
    std::string rel = e.path().string().substr(d.path().size() + 1);
    if (rel != "in.wav") files.push_back(rel);
  }
  // Directory iteration has no defined order. Sorting makes the list comparable with the pinned
  // rows.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    g.prints.push_back(f + "=" + fingerprint(tw_test_read(d.file(f))));
  return g;
}

// Formats a result the way k_golden is written, ready to paste. Nothing is escaped, so names must
// hold no quotes or backslashes.
std::string source_row(const char* name, const golden_result& g) {
  std::string s = "    {\"" + std::string(name) + "\", " + std::to_string(g.status) + ", {";
  // The first entry follows the brace directly, while later ones start a new line behind a comma.
  for (size_t i = 0; i < g.prints.size(); ++i)
    s += (i ? ",\n       \"" : "\"") + g.prints[i] + "\"";
  return s + "}},\n";
}

// The same pinned bytes for every thread count.
class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, OutputsAndConsoleMatchThePinnedHashes) {
  // A named object, so it lives until the test ends and all the runs below fall within its
  // lifetime.
  tw_thread_env env(GetParam());
  // The variable's presence is what counts: TW_GOLDEN_PRINT=0 prints the table as well.
  const bool print = std::getenv("TW_GOLDEN_PRINT") != nullptr;
  std::string table;
  for (const golden_case& c : k_cases) {
    // Adds the case name to failures raised in this pass of the loop, including those from inside
    // run_case.
    SCOPED_TRACE(c.name);
    const golden_result got = run_case(c);
    // Added before the lookup, so a new case without a pinned row still shows up in the printed
    // table.
    table += source_row(c.name, got);
    const golden_row* want = nullptr;
    for (const golden_row& row : k_golden)
      if (std::string(row.name) == c.name) want = &row;
    // The row is dereferenced below, so a case without one fails here and the loop moves on to the
    // next.
    if (!want) {
      ADD_FAILURE() << "no pinned row for " << c.name;
      continue;
    }
    EXPECT_EQ(got.status, want->status);
    EXPECT_EQ(got.prints, want->prints);
  }
  // The loop goes from cases to rows and would miss a row whose case was renamed or removed.
  // Comparing the sizes catches it.
  EXPECT_EQ(k_golden.size(), std::size(k_cases)) << "stale rows";
  if (print) std::printf("const std::vector<golden_row> k_golden = {\n%s};\n", table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Threads, Golden, ::testing::ValuesIn(TW_TEST_THREAD_COUNTS),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
