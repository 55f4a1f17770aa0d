// No run writes to its input, replaces an existing file without "-!", or
// touches anything outside its named outputs and inspection directory: the
// whole directory tree is compared before and after every run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reliability/reliability.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace fs = std::filesystem;

namespace {

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The tree every case starts from: an input, a recording at an illegal
// rate, an old FREXO file, the default output, a directory, a plain file,
// and an inspection directory that already holds one inspection file.
void make_tree(const tw_test_tmpdir& d) {
  rel_write_short_tape(d.file("tape.wav"));
  tw_tape_spec odd;
  odd.rate = 32000;
  odd.segments = {tw_seg_leader(0.1)};
  ASSERT_EQ(tw_tapegen_write_file(odd, d.file("odd_rate.wav")), 0);
  put(d.file("old.frexo"), "keep me\n");
  put(d.file("tw.frexo"), "keep me too\n");
  put(d.file("bad.wav"), "RIFF, but not really\n");
  fs::create_directory(d.file("adir"));
  put(d.file("afile"), "a plain file\n");
  fs::create_directory(d.file("insp"));
  put(d.file("insp/power0.wav"), "an old inspection file\n");
  // Other names of the input.
  fs::create_symlink("tape.wav", d.file("sym.frexo"));
  fs::create_hard_link(d.file("tape.wav"), d.file("hard.frexo"));
  fs::create_directory(d.file("insp_link"));
  fs::create_symlink("../tape.wav", d.file("insp_link/power1.wav"));
}

struct refused_case {
  std::vector<std::string> args;
  int rc;
};

TEST(DataSafety, RefusedRunsLeaveTheTreeAsItWas) {
  const refused_case cases[] = {
      {{"tape.wav"}, 10},                                  // the default output exists
      {{"-o", "old.frexo", "tape.wav"}, 10},               // so does this one
      {{"-!", "-t", "tape.wav", "tape.wav"}, 34},          // output is the input
      {{"-!", "-t", "./adir/../tape.wav", "tape.wav"}, 34},
      {{"-t", "a.frexo", "-z", "a.frexo", "tape.wav"}, 34},
      {{"-!", "-t", "sym.frexo", "tape.wav"}, 34},         // a link to the input
      {{"-!", "-o", "hard.frexo", "tape.wav"}, 34},
      {{"-!", "-t", "new.frexo", "--inspect-dir", "insp_link", "tape.wav"}, 34},
      {{"-!", "-t", "adir", "tape.wav"}, 6},
      {{"-t", "new.frexo", "--inspect-dir", "missing", "tape.wav"}, 9},
      {{"-t", "new.frexo", "--inspect-dir", "afile", "tape.wav"}, 23},
      {{"-t", "new.frexo", "--inspect-dir", "insp", "tape.wav"}, 10},  // holds power0.wav
      {{"-t", "new.frexo", "missing.wav"}, 9},
      {{"-t", "new.frexo", "adir"}, 6},
      {{"-t", "new.frexo", "bad.wav"}, 15},
      {{"-t", "new.frexo", "odd_rate.wav"}, 4},
      {{"-t", "new.frexo", "-c", "R", "tape.wav"}, 21},
      {{"-t", "\xff.frexo", "tape.wav"}, 36},
      {{"-q", "-q", "-t", "new.frexo", "tape.wav"}, 14},
      {{"-t", "new.frexo", "-p", "auto", "tape.wav"}, 14},
  };
  tw_test_tmpdir d;
  make_tree(d);
  const auto before = tw_test_snapshot(d.path());
  for (const refused_case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += " " + a;
    tw_run_result r = tw_run_binary(c.args, d.path());
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, c.rc) << what << "\n" << r.out;
    EXPECT_EQ(tw_test_snapshot_diff(before, tw_test_snapshot(d.path())), "") << what;
  }
}

TEST(DataSafety, SuccessfulRunWritesOnlyItsOutputsAndInspectionFiles) {
  tw_test_tmpdir d;
  make_tree(d);
  fs::create_directory(d.file("insp2"));
  const auto before = tw_test_snapshot(d.path());
  tw_run_result r = tw_run_binary(
      {"-q", "-t", "new.frexo", "-z", "new.frexoz", "-o", "new.csw", "--inspect-dir", "insp2", "tape.wav"}, d.path());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.out;
  auto after = tw_test_snapshot(d.path());
  for (const char* out : {"new.frexo", "new.frexoz", "new.csw"}) EXPECT_EQ(after.erase(out), 1u) << out;
  int inspection_files = 0;
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.rfind("insp2/", 0) == 0 && it->first.size() > 10 &&
        it->first.compare(it->first.size() - 4, 4, ".wav") == 0) {
      ++inspection_files;
      it = after.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_GT(inspection_files, 5);
  // New entries change the inspection directory's time stamps.
  after["insp2"] = before.at("insp2");
  EXPECT_EQ(tw_test_snapshot_diff(before, after), "");
}

}  // namespace
