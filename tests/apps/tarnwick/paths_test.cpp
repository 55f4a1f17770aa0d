/*
 * Tests two steps on file names against a real file system: turning a name into a full path, and
 * checking the output names of a parsed command line. The path tests call the converter directly
 * and compare its code, its result and the console text. The others go through check, which parses
 * arguments with tw_cli, runs tw_check_output_paths on the outcome and hands back the code with
 * whatever was printed. The fixture makes a new directory current, so tests create files by
 * relative name and build the expected full names with at().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "apps/tarnwick/command_line.h"
#include "apps/tarnwick/paths.h"
#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "support/tmpdir.h"

namespace {

void touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }

// Runs each test inside a fresh directory, so that relative names land there.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as an open descriptor, so that TearDown can return without looking up a path.
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(old_cwd_, 0);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    char buf[PATH_MAX];
    // getcwd gives the directory with symbolic links resolved, which may differ from dir_.path().
    // Expected names start from this form because relative names are resolved against it.
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
  }
  void TearDown() override {
    // Runs before dir_ is destroyed, so the process has left the directory by then. It also works
    // after a test has removed its own current directory.
    EXPECT_EQ(fchdir(old_cwd_), 0);
    close(old_cwd_);
  }
  std::string at(const std::string& name) const { return cwd_ + "/" + name; }

  tw_test_tmpdir dir_;
  std::string cwd_;
  int old_cwd_ = -1;
};

using FullPath = InTempDir;

TEST_F(FullPath, ResolvesAgainstTheCurrentDirectory) {
  const std::string parent = cwd_.substr(0, cwd_.rfind('/'));
  // The test creates none of these names, so dots, repeated slashes and a trailing slash must be
  // resolved from the text alone. Going up from the root stays at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"a.wav", at("a.wav")},
      {"./a.wav", at("a.wav")},
      {"sub/../a.wav", at("a.wav")},
      {"sub//deeper/./x", at("sub/deeper/x")},
      {"sub/", at("sub")},
      {"../a.wav", parent + "/a.wav"},
      {".", cwd_},
      {"/x/./y/../z", "/x/z"},
      {"//x///y", "/x/y"},
      {"/../..", "/"},
      {"/", "/"},
      {"\xc3\xa9t\xc3\xa9.wav", at("\xc3\xa9t\xc3\xa9.wav")},
  };
  for (const auto& [in, want] : cases) {
    char* out = nullptr;
    tw_console_capture_begin();
    EXPECT_EQ(tw_make_fully_qualified_path(in.c_str(), &out), TW_OK) << in;
    EXPECT_EQ(tw_console_capture_end(), "");
    ASSERT_NE(out, nullptr) << in;
    EXPECT_EQ(std::string(out), want) << in;
    // The caller owns the returned string.
    tw_free(out);
  }
}

TEST_F(FullPath, Failures) {
  char* out = nullptr;
  tw_console_capture_begin();
  // The byte 0xff cannot occur in UTF-8. This failure prints nothing and leaves out null; the
  // caller has only the code to go by.
  EXPECT_EQ(tw_make_fully_qualified_path("bad\xff", &out), TW_E_UTF8);
  EXPECT_EQ(tw_console_capture_end(), "");
  EXPECT_EQ(out, nullptr);

  tw_console_capture_begin();
  // Makes the next allocation fail, and has to be armed again for the second call. A relative name
  // fails at the wide buffer, an absolute one at the UTF-8 result, so the messages differ; 0
  // switches the failures off.
  tw_alloc_fail_at(1);
  EXPECT_EQ(tw_make_fully_qualified_path("rel", &out), TW_E_OOM);
  tw_alloc_fail_at(1);
  EXPECT_EQ(tw_make_fully_qualified_path("/abs", &out), TW_E_OOM);
  tw_alloc_fail_at(0);
  EXPECT_EQ(tw_console_capture_end(),
            "E: Out of memory allocating win_fullpath_buf (wide) for file: rel\n"
            "E: Out of memory allocating Windows UTF-8 full path for file: /abs\n");
  EXPECT_EQ(out, nullptr);

  // With the current directory removed a relative name has no full path;
  // an absolute one still does.
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  // The full name is needed here because the process now stands inside the directory being
  // removed.
  ASSERT_EQ(rmdir(at("gone").c_str()), 0);
  tw_console_capture_begin();
  EXPECT_EQ(tw_make_fully_qualified_path("x.wav", &out), TW_E_FULLPATH);
  EXPECT_EQ(tw_console_capture_end(), "E: Could not get Windows full path name for file: x.wav");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tw_make_fully_qualified_path("/x.wav", &out), TW_OK);
  tw_free(out);
}

using CheckPaths = InTempDir;

struct check_result {
  int rc;
  std::string out;
};

// Parses args as a command line, which must succeed, then runs the output check on it. fail_at
// counts allocations from the start of the check: it is armed after parsing, so 1 means the
// check's own first allocation.
check_result check(std::vector<std::string> args, long long fail_at = 0) {
  std::vector<std::string> storage = {"tarnwick"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once storage is complete, since growing the vector could move the
  // strings they point into.
  for (std::string& a : storage) argv.push_back(a.data());
  tw_cli_t s{};
  tw_console_capture_begin();
  int rc = tw_cli(&s, static_cast<int>(argv.size()), argv.data());
  std::string parse_out = tw_console_capture_end();
  EXPECT_EQ(rc, TW_OK) << parse_out;
  tw_console_capture_begin();
  tw_alloc_fail_at(fail_at);
  check_result r{tw_check_output_paths(&s), ""};
  tw_alloc_fail_at(0);
  r.out = tw_console_capture_end();
  tw_cli_release(&s);
  return r;
}

TEST_F(CheckPaths, CollisionsByNameAndByFile) {
  touch("in.wav");
  ASSERT_EQ(mkdir("real", 0755), 0);
  touch("real/take.wav");
  ASSERT_EQ(symlink("real", "alias"), 0);
  ASSERT_EQ(symlink("in.wav", "soft.frexo"), 0);
  // Both links lead to in.wav, so hard.frexo and soft.frexo also count as the same file as each
  // other.
  ASSERT_EQ(link("in.wav", "hard.frexo"), 0);
  // In the first cases in.wav exists and -! is absent, yet a collision is expected: that test
  // comes before the one for existing files. The link cases pass -! to show that permission to
  // overwrite does not excuse a collision.
  const struct {
    std::vector<std::string> args;
    std::string collides;
  } cases[] = {
      {{"-t", "in.wav", "in.wav"}, at("in.wav")},
      {{"-t", "./in.wav", "in.wav"}, at("in.wav")},
      {{"-o", "sub/../in.wav", "in.wav"}, at("in.wav")},
      {{"-!", "-z", cwd_ + "//in.wav", "in.wav"}, at("in.wav")},
      {{"-t", "same", "-z", "same", "in.wav"}, at("same")},
      {{"-o", "same", "-z", "./same", "in.wav"}, at("same")},
      // One file under two names: the check must not be fooled by links.
      {{"-!", "-t", "soft.frexo", "in.wav"}, at("soft.frexo")},
      {{"-!", "-t", "hard.frexo", "in.wav"}, at("hard.frexo")},
      {{"-!", "-o", "alias/take.wav", "real/take.wav"}, at("alias/take.wav")},
      {{"-!", "-t", "hard.frexo", "-z", "soft.frexo", "real/take.wav"}, at("soft.frexo")},
  };
  for (const auto& c : cases) {
    // The input is the last argument, so the one before it is the last output name.
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    check_result r = check(c.args);
    EXPECT_EQ(r.rc, TW_E_COLLISION);
    EXPECT_EQ(r.out, "E: Filename collision: " + c.collides + "\n");
  }
  // Case matters, and a link to some other file is no collision.
  ASSERT_EQ(symlink("real/take.wav", "other.frexo"), 0);
  // other.frexo exists through its link, hence -!; it leads to real/take.wav, not to the input.
  EXPECT_EQ(check({"-!", "-t", "IN.wav", "-o", "other.frexo", "in.wav"}).rc, TW_OK);
}

TEST_F(CheckPaths, ExistingOutputsNeedTheOverwriteSwitch) {
  check_result fresh = check({"in.wav"});
  EXPECT_EQ(fresh.rc, TW_OK);
  EXPECT_EQ(fresh.out, "");

  // With no output option given, this is the name the check guards.
  touch("tw.frexo");
  check_result r = check({"in.wav"});
  EXPECT_EQ(r.rc, TW_E_EXISTS);
  EXPECT_EQ(r.out, "E: Refusing to overwrite file \"" + at("tw.frexo") + "\" (try -!).\n");
  EXPECT_EQ(check({"-!", "in.wav"}).rc, TW_OK);

  ASSERT_EQ(mkdir("d.csw", 0755), 0);
  // Permission to overwrite covers files only; a directory is refused even with -!.
  check_result dir = check({"-!", "-o", "d.csw", "in.wav"});
  EXPECT_EQ(dir.rc, TW_E_IS_DIR);
  EXPECT_EQ(dir.out,
            "E: Could not overwrite existing file because it is not actually a file.\n"
            "E: It is a directory:\nE:   " +
                at("d.csw") + "\n");

  // Outputs are guarded in list order: CSW before FREXO.
  touch("a.csw");
  touch("a.frexo");
  // Both files exist and the command line names the FREXO first, so the message shows that the
  // order of options does not matter.
  EXPECT_EQ(check({"-t", "a.frexo", "-o", "a.csw", "in.wav"}).out,
            "E: Refusing to overwrite file \"" + at("a.csw") + "\" (try -!).\n");
}

TEST_F(CheckPaths, InspectionFiles) {
  touch("plain");
  check_result missing = check({"--inspect-dir", "nodir", "in.wav"});
  EXPECT_EQ(missing.rc, TW_E_MISSING);
  EXPECT_EQ(missing.out, "W: Path for inspect files was not found: nodir\n");
  check_result plain = check({"--inspect-dir", "plain", "in.wav"});
  EXPECT_EQ(plain.rc, TW_E_NOT_DIR);
  EXPECT_EQ(plain.out, "W: Path for inspect files is not a directory: plain\n");

  ASSERT_EQ(mkdir("insp", 0755), 0);
  EXPECT_EQ(check({"--inspect-dir", "insp", "in.wav"}).rc, TW_OK);
  // An output that is also one of the selected inspection files.
  check_result clash = check({"-t", "insp/power0.wav", "--inspect-dir", "insp/", "in.wav"});
  EXPECT_EQ(clash.rc, TW_E_COLLISION);
  EXPECT_EQ(clash.out, "E: Filename collision: " + at("insp/power0.wav") + "\n");

  // Only the files the settings can produce are guarded: a PLL file is of
  // no concern to freq sync, a never-written walk file is to walk sync.
  touch("insp/pll_output.wav");
  touch("insp/walk_features_timing.wav");
  EXPECT_EQ(check({"--inspect-dir", "insp", "in.wav"}).rc, TW_OK);
  // Both files are present, but only the walk one is reported.
  check_result walk = check({"-s", "walk", "--inspect-dir", "insp", "in.wav"});
  EXPECT_EQ(walk.rc, TW_E_EXISTS);
  EXPECT_EQ(walk.out, "E: Refusing to overwrite file \"" + at("insp/walk_features_timing.wav") +
                          "\" (try -!).\n");
  EXPECT_EQ(check({"-s", "pll", "--inspect-dir", "insp", "in.wav"}).out,
            "E: Refusing to overwrite file \"" + at("insp/pll_output.wav") + "\" (try -!).\n");
  EXPECT_EQ(check({"-!", "-s", "pll", "--inspect-dir", "insp", "in.wav"}).rc, TW_OK);
}

TEST_F(CheckPaths, NamesThatAreNotUtf8AndOutOfMemory) {
  check_result bad = check({"-t", "x\xff", "in.wav"});
  EXPECT_EQ(bad.rc, TW_E_UTF8);
  EXPECT_EQ(bad.out, "");

  const std::vector<std::string> all = {"-o", "c", "-t", "t", "-z", "z", "in.wav"};
  const char* msgs[] = {
      "E: Out of memory allocating temporary input filename copy.\n",
      "E: Out of memory allocating temporary output CSW filename copy.\n",
      "E: Out of memory allocating temporary output FREXO filename copy.\n",
      "E: Out of memory allocating temporary output FREXOZ filename copy.\n",
  };
  for (int i = 0; i < 4; ++i) {
    // Failing allocation i + 1 pins the order in which the names are copied: input, CSW, FREXO,
    // FREXOZ. With i = 2 the third allocation fails, which is the FREXO copy.
    check_result r = check(all, i + 1);
    EXPECT_EQ(r.rc, TW_E_OOM);
    EXPECT_EQ(r.out, msgs[i]);
  }
}

}  // namespace
