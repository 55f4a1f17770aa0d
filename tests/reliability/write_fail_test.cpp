// Outputs and inspection files on devices that refuse the data: a full
// device, a directory that fills up during the run, a file that cannot be
// created. The run ends with the documented code and message, and what was
// already written stays whole.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/reliability.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// A "Wrote ..." success line naming this file.
bool reported_written(const std::string& out, const std::string& name) {
  size_t p = 0;
  while ((p = out.find("Wrote ", p)) != std::string::npos) {
    const std::string line = out.substr(p, out.find('\n', p) - p);
    if (line.size() >= name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0)
      return true;
    ++p;
  }
  return false;
}

// FREXO text without its first line, which records the command line.
std::string frexo_body(const std::string& text) { return text.substr(text.find('\n') + 1); }

TEST(WriteFailure, OutputOnAFullDeviceIsAWriteError) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  for (const char* sw : {"-t", "-z", "-o"}) {
    rel_run_result r = rel_run(d.path(), {"-q", "-!", sw, "/dev/full", "tape.wav"});
    EXPECT_EQ(r.rc, 12) << sw << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "E: Error writing file: /dev/full\n")) << sw << "\n" << r.out;
    EXPECT_FALSE(reported_written(r.out, "/dev/full")) << sw;
    EXPECT_TRUE(ends_with(r.out, "E: Error code #12.\n")) << sw;
  }
}

TEST(WriteFailure, WrittenFrexoStaysWholeWhenALaterOutputFails) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  rel_run_result ok = rel_run(d.path(), {"-q", "-t", "ref.frexo", "-o", "ref.csw", "tape.wav"});
  ASSERT_EQ(ok.rc, 0) << ok.out;
  const std::string ref = frexo_body(tw_test_read(d.file("ref.frexo")));
  for (const std::vector<std::string>& later :
       {std::vector<std::string>{"-o", "/dev/full"}, std::vector<std::string>{"-z", "/dev/full"}}) {
    fs::remove(d.file("a.frexo"));
    std::vector<std::string> args = {"-q", "-!", "-t", "a.frexo"};
    args.insert(args.end(), later.begin(), later.end());
    args.push_back("tape.wav");
    rel_run_result r = rel_run(d.path(), args);
    EXPECT_EQ(r.rc, 12) << r.out;
    EXPECT_TRUE(has(r.out, "Wrote FREXO file")) << r.out;
    EXPECT_EQ(frexo_body(tw_test_read(d.file("a.frexo"))), ref) << later[0];
  }
}

// One inspection file of a default run sits on a full device (or cannot be
// created); the others are ordinary files.
struct slot_case {
  const char* file;
  bool dangling;  // a link into a missing directory: cannot be created
  int rc;
  const char* also;    // a further line the failure prints, or ""
  bool frexo_written;  // the run carries on after this writer's failure
};

TEST(WriteFailure, InspectionFileThatCannotBeWritten) {
  const slot_case cases[] = {
      {"power0.wav", false, 30, "W: Could not write oversampled Goertzel files, for some reason.\n",
       false},
      {"confidence.wav", false, 30,
       "W: Could not write oversampled Goertzel files, for some reason.\n", false},
      {"span_tapespeeds.wav", false, 30, "", false},
      {"freq_power_flips.wav", false, 30, "", false},
      {"span_types.wav", false, 30, "", false},
      {"cycle_values.wav", false, 30, "", false},
      {"cycle_times.wav", false, 30, "", true},
      {"span_types.wav", true, 11, "", false},
  };
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  for (const slot_case& c : cases) {
    const std::string insp = d.file("insp");
    fs::remove_all(insp);
    fs::remove(d.file("a.frexo"));
    fs::create_directory(insp);
    const std::string path = insp + "/" + c.file;
    fs::create_symlink(c.dangling ? d.file("missing/x.wav") : "/dev/full", path);
    rel_run_result r =
        rel_run(d.path(), {"-q", "-!", "-t", "a.frexo", "--inspect-dir", "insp", "tape.wav"});
    const std::string where =
        std::string(c.file) + (c.dangling ? " (cannot be created)" : "") + ":\n" + r.out;
    EXPECT_EQ(r.rc, c.rc) << where;
    if (c.dangling) {
      EXPECT_TRUE(has(
          r.out, "E: Could not open inspect file for writing: insp/" + std::string(c.file) + "\n"))
          << where;
    } else {
      EXPECT_TRUE(has(r.out, "E: Error writing file: insp/" + std::string(c.file) + "\n")) << where;
      EXPECT_TRUE(
          has(r.out, "E: Failed to append to inspect file: insp/" + std::string(c.file) + "\n"))
          << where;
    }
    EXPECT_TRUE(has(r.out, c.also)) << where;
    EXPECT_EQ(tw_test_exists(d.file("a.frexo")), c.frexo_written) << where;
    EXPECT_EQ(r.leaked, 0) << where;
    EXPECT_EQ(r.fds_leaked, 0) << where;
    EXPECT_TRUE(ends_with(r.out, "E: Error code #" + std::to_string(c.rc) + ".\n")) << where;
  }
}

// Every inspection file that PLL and walk runs (with the prefilter) write,
// each in turn on a full device: the writer's short append ends the run
// with 30, and nothing is left allocated or open.
TEST(WriteFailure, EveryInspectionFileOfPllAndWalkRunsOnAFullDevice) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  for (const char* sync : {"pll", "walk"}) {
    const std::vector<std::string> args = {"-q",   "-!",      "-f", "-s", sync, "--inspect-dir",
                                           "insp", "tape.wav"};
    fs::remove_all(d.file("insp"));
    fs::create_directory(d.file("insp"));
    rel_run_result ref = rel_run(d.path(), args);
    ASSERT_EQ(ref.rc, 0) << ref.out;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(d.file("insp")))
      files.push_back(e.path().filename().string());
    ASSERT_GT(files.size(), 8u) << sync;
    for (const std::string& f : files) {
      fs::remove_all(d.file("insp"));
      fs::create_directory(d.file("insp"));
      fs::create_symlink("/dev/full", d.file("insp/" + f));
      rel_run_result r = rel_run(d.path(), args);
      const std::string where = std::string(sync) + ", " + f + ":\n" + r.out;
      EXPECT_EQ(r.rc, 30) << where;
      EXPECT_TRUE(has(r.out, "E: Error writing file: insp/" + f + "\n")) << where;
      EXPECT_TRUE(has(r.out, "E: Failed to append to inspect file: insp/" + f + "\n")) << where;
      EXPECT_TRUE(ends_with(r.out, "E: Error code #30.\n")) << where;
      EXPECT_EQ(r.leaked, 0) << where;
      EXPECT_EQ(r.fds_leaked, 0) << where;
    }
  }
}

// A recording shorter than a stdio buffer: the inspection data would sit
// in the buffer until the file is closed, after the run has reported.
TEST(WriteFailure, ShortInspectionFileOnAFullDeviceIsNoSuccess) {
  tw_test_tmpdir d;
  tw_tape_spec spec;
  spec.rate = 22050;
  spec.noise = 0.002;
  spec.segments = {tw_seg_silence(0.004), tw_seg_leader(0.03), tw_seg_data({0x2A, 0x55}),
                   tw_seg_leader(0.02), tw_seg_silence(0.01)};
  ASSERT_EQ(tw_tapegen_write_file(spec, d.file("tiny.wav")), 0);
  fs::create_directory(d.file("insp"));
  fs::create_symlink("/dev/full", d.file("insp/power0.wav"));
  rel_run_result r = rel_run(d.path(), {"-q", "-!", "--inspect-dir", "insp", "tiny.wav"});
  EXPECT_EQ(r.rc, 30) << r.out;
  EXPECT_TRUE(has(r.out, "E: Failed to append to inspect file: insp/power0.wav\n")) << r.out;
}

// The inspection directory is a small file system that fills up during
// the run. Needs the right to mount (root); skipped otherwise.
TEST(WriteFailure, InspectionDirectoryFillsUpDuringTheRun) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  SF_INFO info{};
  SNDFILE* in = sf_open(d.file("tape.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(in, nullptr);
  sf_close(in);
  const std::string mnt = d.file("insp");
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=32k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  rel_run_result r =
      rel_run(d.path(), {"-q", "-t", "a.frexo", "--inspect-dir", "insp", "tape.wav"});
  // Room for the first power track only: one byte per sample and the header.
  const bool first_whole =
      fs::exists(mnt + "/power0.wav") &&
      fs::file_size(mnt + "/power0.wav") == static_cast<uintmax_t>(info.frames) + 44;
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(r.rc, 30) << r.out;
  EXPECT_TRUE(first_whole);
  EXPECT_TRUE(has(r.out, "E: Error writing file: insp/power1.wav\n")) << r.out;
  EXPECT_TRUE(has(r.out, "E: Failed to append to inspect file: insp/power1.wav\n")) << r.out;
  EXPECT_FALSE(tw_test_exists(d.file("a.frexo")));
  EXPECT_EQ(r.leaked, 0);
  EXPECT_EQ(r.fds_leaked, 0);
}

}  // namespace
