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

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the caller takes a snapshot or starts a program on it. Binary mode keeps
// the text byte for byte. A file already of that name is truncated.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The tree every case starts from: an input, a recording at an illegal
// rate, an old FREXO file, the default output, a directory, a plain file,
// and an inspection directory that already holds one inspection file.
void make_tree(const tw_test_tmpdir& d) {
  // The recording has to be written before the links below: create_hard_link fails when its target
  // does not exist, while a symbolic link could be made to nothing.
  rel_write_short_tape(d.file("tape.wav"));
  tw_tape_spec odd;
  odd.rate = 32000;
  odd.segments = {tw_seg_leader(0.1)};
  // A fatal gtest assertion returns from the function it stands in, which is why this helper must
  // return void.
  ASSERT_EQ(tw_tapegen_write_file(odd, d.file("odd_rate.wav")), 0);
  put(d.file("old.frexo"), "keep me\n");
  put(d.file("tw.frexo"), "keep me too\n");
  put(d.file("bad.wav"), "RIFF, but not really\n");
  fs::create_directory(d.file("adir"));
  // The target is relative and is resolved from the link's own folder, so alink/n.frexo and
  // adir/n.frexo are one file although the two paths differ as text.
  fs::create_directory_symlink("adir", d.file("alink"));  // another name of the folder
  put(d.file("afile"), "a plain file\n");
  fs::create_directory(d.file("insp"));
  // This name is one that a run inspecting into insp would write itself, so such a run without
  // "-!" has to stop with code 10 instead of replacing the file.
  put(d.file("insp/power0.wav"), "an old inspection file\n");
  // Other names of the input.
  fs::create_symlink("tape.wav", d.file("sym.frexo"));
  // A hard link has no target path to resolve: it is the same file under a second name. Comparing
  // resolved paths would miss it, so this name tests that files are compared by identity.
  fs::create_hard_link(d.file("tape.wav"), d.file("hard.frexo"));
  fs::create_directory(d.file("insp_link"));
  // The target is resolved from insp_link, hence the "../". An inspection file written to
  // power1.wav would go through the link into the input recording, though no output option names
  // tape.wav.
  fs::create_symlink("../tape.wav", d.file("insp_link/power1.wav"));
}

// One command line for tarnwick and the exit code it must end with. Unlike program_case below, the
// code differs from case to case.
struct refused_case {
  std::vector<std::string> args;
  int rc;
};

// The cases share one tree and one snapshot taken before the first of them. That works because a
// refused run must change nothing, so each case starts from the same state. If one case does alter
// the tree, the later cases report that difference too, and the first failure is the one to look
// at.
TEST(DataSafety, RefusedRunsLeaveTheTreeAsItWas) {
  // Each command line should have a single reason to fail. Those with "-!" get past the check for
  // existing outputs, so 34 or 6 must come from the name itself; most others write to new.frexo,
  // which is not in the tree, so code 10 cannot hide the code expected.
  const refused_case cases[] = {
      {{"tape.wav"}, 10},                          // the default output exists
      {{"-o", "old.frexo", "tape.wav"}, 10},       // so does this one
      {{"-!", "-t", "tape.wav", "tape.wav"}, 34},  // output is the input
      {{"-!", "-t", "./adir/../tape.wav", "tape.wav"}, 34},
      {{"-t", "a.frexo", "-z", "a.frexo", "tape.wav"}, 34},
      {{"-t", "adir/n.frexo", "-z", "alink/n.frexo", "tape.wav"}, 34},  // one new file, two names
      {{"-!", "-t", "sym.frexo", "tape.wav"}, 34},                      // a link to the input
      {{"-!", "-o", "hard.frexo", "tape.wav"}, 34},
      {{"-!", "-t", "new.frexo", "--inspect-dir", "insp_link", "tape.wav"}, 34},
      {{"-!", "-t", "adir", "tape.wav"}, 6},
      {{"-t", "new.frexo", "--inspect-dir", "missing", "tape.wav"}, 9},
      {{"-t", "new.frexo", "-o", "afile/x.csw", "tape.wav"}, 11},  // a file as a folder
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
    // A run ended by a signal has no exit status to compare, so the test stops here instead of
    // checking a meaningless number.
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, c.rc) << what << "\n" << r.out;
    EXPECT_EQ(tw_test_snapshot_diff(before, tw_test_snapshot(d.path())), "") << what;
  }
}

TEST(DataSafety, SuccessfulRunWritesOnlyItsOutputsAndInspectionFiles) {
  tw_test_tmpdir d;
  make_tree(d);
  // A fresh folder is needed because insp already holds power0.wav, which would make this run stop
  // with code 10.
  fs::create_directory(d.file("insp2"));
  const auto before = tw_test_snapshot(d.path());
  tw_run_result r = tw_run_binary({"-q", "-t", "new.frexo", "-z", "new.frexoz", "-o", "new.csw",
                                   "--inspect-dir", "insp2", "tape.wav"},
                                  d.path());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.out;
  auto after = tw_test_snapshot(d.path());
  // Erasing by key does two jobs: a count of 1 proves the output was written, and removing it
  // leaves only what the run should not have changed for the final comparison.
  for (const char* out : {"new.frexo", "new.frexoz", "new.csw"})
    EXPECT_EQ(after.erase(out), 1u) << out;
  int inspection_files = 0;
  for (auto it = after.begin(); it != after.end();) {
    // The prefix "insp2/" has 6 characters and ".wav" has 4, so a length over 10 demands at least
    // one character between them: "insp2/power0.wav" has 16 and passes, "insp2/.wav" has 10 and
    // does not. The length is tested before size() - 4 is used, so the subtraction cannot wrap. A
    // file of another kind in the folder stays in the map and fails the comparison.
    if (it->first.rfind("insp2/", 0) == 0 && it->first.size() > 10 &&
        it->first.compare(it->first.size() - 4, 4, ".wav") == 0) {
      ++inspection_files;
      // Erasing invalidates the iterator, so the loop continues from the one erase returns and
      // advances by hand only in the other branch.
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

namespace {

// The tree of make_tree with what the other programs read and write: a
// cassette recording and its image, earlier outputs, and other names
// (symbolic and hard links) of the image and of the recording.
void make_tools_tree(const tw_test_tmpdir& d) {
  // The base tree comes first, so its names, such as adir, alink and afile, are there for the
  // cases of the other programs as well.
  make_tree(d);
  rel_write_cassette(d.file("cas.wav"));
  // The image is made by tarnwick itself from cas.wav, so the recording must exist by now, and the
  // hard link to cas.frexo can only be made after this run.
  const tw_run_result image = tw_run_binary({"-q", "-t", "cas.frexo", "cas.wav"}, d.path());
  ASSERT_TRUE(image.exited && image.status == 0) << image.out;
  put(d.file("old.uef"), "an old UEF\n");
  put(d.file("old.csw"), "an old CSW\n");
  // A tape image with nothing between "data" and "end". With it, a blocks run can be allowed to
  // replace old.uef and then fail on a later output, which shows whether the earlier file was
  // kept.
  put(d.file("empty.frexo"), "# Rate: 44100\n\nfrexo 0.5\n\ndata\nend\n\n");
  fs::create_symlink("cas.frexo", d.file("sym.uef"));
  fs::create_hard_link(d.file("cas.frexo"), d.file("hard.csw"));
  // The rescue program takes a stem after "-o" and adds the extensions, so "-o symw" reaches this
  // link as symw.uef and "-o hardw" reaches the next one as hardw.json.
  fs::create_symlink("cas.wav", d.file("symw.uef"));
  fs::create_hard_link(d.file("cas.wav"), d.file("hardw.json"));
}

struct program_case {
  std::vector<std::string> args;
  const char* why;
};

// Serves both programs, whose refusals all end with status 2, so a case carries only its reason
// for the failure text. Each call builds its own tree, and the cases within a call share it, so
// none may leave anything behind.
void expect_refused_untouched(const std::string& binary, const std::vector<program_case>& cases) {
  tw_test_tmpdir d;
  make_tools_tree(d);
  const auto before = tw_test_snapshot(d.path());
  for (const program_case& c : cases) {
    std::string what = c.why;
    for (const std::string& a : c.args) what += " " + a;
    const tw_run_result r = tw_run_program(binary, c.args, d.path());
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 2) << what << "\n" << r.out << r.err;
    EXPECT_EQ(tw_test_snapshot_diff(before, tw_test_snapshot(d.path())), "") << what;
  }
}

// Where several outputs are named, the clash is often on a later one: with "--uef new.uef --csw
// old.csw" the snapshot would show new.uef if it had been written before old.csw was found to
// exist. Such cases hold the program to settling all its outputs before the first appears.
TEST(DataSafety, RefusedBlocksRunsLeaveTheTreeAsItWas) {
  expect_refused_untouched(
      rel_blocks_binary(),
      {
          {{"--uef", "old.uef", "cas.frexo"}, "the output exists"},
          {{"--uef", "new.uef", "--csw", "old.csw", "cas.frexo"}, "a later output exists"},
          {{"--uef", "new.uef", "--html", "old.uef", "cas.frexo"}, "the page's name exists"},
          {{"-!", "--uef", "cas.frexo", "cas.frexo"}, "output is the input"},
          {{"-!", "--csw", "./adir/../cas.frexo", "cas.frexo"}, "the input by another path"},
          {{"-!", "--uef", "sym.uef", "cas.frexo"}, "a symbolic link to the input"},
          {{"-!", "--csw", "hard.csw", "cas.frexo"}, "a hard link to the input"},
          {{"-!", "--uef", "new.uef", "--html", "sym.uef", "cas.frexo"}, "the page over the input"},
          {{"--uef", "a.uef", "--csw", "a.uef", "cas.frexo"}, "two outputs, one name"},
          {{"--uef", "adir/a.uef", "--csw", "alink/a.uef", "cas.frexo"},
           "two outputs, one new file"},
          {{"-!", "--uef", "adir", "cas.frexo"}, "a directory as output"},
          {{"--uef", "nodir/a.uef", "cas.frexo"}, "a missing directory"},
          {{"--uef", "new.uef", "--csw", "afile/a.csw", "cas.frexo"}, "a file as a folder"},
          {{"-!", "--uef", "old.uef", "--csw", "new.csw", "--html", "new.html", "empty.frexo"},
           "a later output that cannot be built"},
          {{"--uef", "new.uef", "missing.frexo"}, "a missing input"},
          {{"--uef", "new.uef", "afile"}, "not a tape image"},
          {{"--uef", "new.uef", "adir"}, "a directory as input"},
          {{"--uef-good-only", "cas.frexo"}, "a bad command line"},
          {{"--csw", "new.csw", "cas.frexo", "old.frexo"}, "two inputs"},
      });
}

// Outputs here are mostly implied by the "-o" stem: "-o x" stands for x.uef and x.json among
// others, so "--html x.uef" names one file twice. With "-o adir/" the stem comes from the input,
// giving adir/cas.json. "--force" plays the part of "-!", leaving the clash itself as the only
// ground for refusal.
TEST(DataSafety, RefusedRescueRunsLeaveTheTreeAsItWas) {
  expect_refused_untouched(
      rel_rescue_binary(),
      {
          {{"--passes", "freq", "-o", "old", "cas.wav"}, "an output exists"},
          {{"--passes", "freq", "-o", "new", "--html", "old.uef", "cas.wav"},
           "the page's name exists"},
          {{"--force", "--passes", "freq", "-o", "symw", "cas.wav"},
           "a symbolic link to the input"},
          {{"--force", "--passes", "freq", "-o", "hardw", "cas.wav"}, "a hard link to the input"},
          {{"--force", "--passes", "freq", "-o", "new", "--html", "cas.wav", "cas.wav"},
           "the page over the input"},
          {{"--force", "--passes", "freq", "-o", "new", "--html", "./adir/../cas.wav", "cas.wav"},
           "the input by another path"},
          {{"--passes", "freq", "-o", "x", "--html", "x.uef", "cas.wav"},
           "the page and the UEF, one name"},
          {{"--force", "--passes", "freq", "-o", "x", "--html", "x.json", "cas.wav"},
           "the page over the report"},
          {{"--force", "--passes", "freq", "-o", "old", "--no-csw", "--html", "old.uef", "cas.wav"},
           "the page over the UEF, replacing"},
          {{"--passes", "freq", "-o", "adir/", "--html", "adir/cas.json", "cas.wav"},
           "the page over the report, in a folder"},
          {{"--passes", "freq", "-o", "nodir/x", "cas.wav"}, "a missing directory"},
          {{"--passes", "freq", "-o", "new", "--html", "afile/m.html", "cas.wav"},
           "a file as the page's folder"},
          {{"--passes", "freq", "-o", "new", "missing.wav"}, "a missing input"},
          {{"--passes", "freq", "-o", "new", "bad.wav"}, "not audio"},
          {{"--passes", "freq", "-o", "new", "adir"}, "a directory as input"},
          {{"--passes", "nope", "-o", "new", "cas.wav"}, "an unknown pass"},
          {{"--jobs", "0", "-o", "new", "cas.wav"}, "a bad number"},
          {{"--each", "-o", "new", "cas.wav", "odd_rate.wav"}, "one name for a batch"},
      });
}

// Both programs run in one tree against one snapshot. The stems b and r keep their outputs apart,
// and none of these names exists beforehand, so neither run needs leave to replace files.
TEST(DataSafety, SuccessfulBlocksAndRescueRunsWriteOnlyTheirOutputs) {
  tw_test_tmpdir d;
  make_tools_tree(d);
  const auto before = tw_test_snapshot(d.path());
  const tw_run_result b = tw_run_program(
      rel_blocks_binary(), {"--uef", "b.uef", "--csw", "b.csw", "--html", "b.html", "cas.frexo"},
      d.path());
  ASSERT_TRUE(b.exited);
  EXPECT_EQ(b.status, 0) << b.out;
  const tw_run_result r = tw_run_program(
      rel_rescue_binary(),
      {"--quiet", "--passes", "freq", "--frexo", "-o", "r", "--html", "r.html", "cas.wav"},
      d.path());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  auto after = tw_test_snapshot(d.path());
  for (const char* out :
       {"b.uef", "b.csw", "b.html", "r.uef", "r.csw", "r.frexo", "r.json", "r.html"})
    EXPECT_EQ(after.erase(out), 1u) << out;
  // With the eight outputs erased, a temporary left behind or a change to cas.wav or cas.frexo
  // would show here. No folder entry has to be copied over as for insp2, because these outputs all
  // go to the top of the tree.
  EXPECT_EQ(tw_test_snapshot_diff(before, after), "");
}

}  // namespace
