#include "files/output_set.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/console.h"
#include "files/safe_write.h"
#include "support/intruder.h"
#include "support/tmpdir.h"
#include "support/tree.h"

namespace {

tw_output_file_t file_of(const std::string& path, const std::string& bytes) {
  tw_output_file_t f;
  f.path = path;
  f.data = reinterpret_cast<const uint8_t*>(bytes.data());
  f.len = bytes.size();
  return f;
}

// A set of three replaced together: whichever step fails (each write and
// each close in turn, or the third file's folder gone), every earlier file
// keeps its bytes and no temporary stays; with no failure all are new.
TEST(OutputSet, AFailureAnywhereLeavesTheWholeEarlierSet) {
  tw_test_tmpdir d;
  const std::string names[3] = {d.file("a.uef"), d.file("a.csw"), d.file("sub/a.html")};
  const std::string fresh[3] = {"new uef", "new csw", "new html"};
  auto reset = [&] {
    mkdir(d.file("sub").c_str(), 0755);
    for (const std::string& n : names) tw_test_write(n, "old");
  };
  auto set = [&] {
    std::vector<tw_output_file_t> v;
    for (int k = 0; k < 3; ++k) v.push_back(file_of(names[k], fresh[k]));
    return v;
  };
  for (long long step = 1; step <= 6; ++step) {
    reset();
    tw_write_fail_at(step);
    size_t failed = 99;
    const int rc = tw_write_output_set(set(), true, &failed);
    tw_write_fail_at(0);
    EXPECT_EQ(rc, TW_E_WRITE) << step;
    EXPECT_EQ(failed, static_cast<size_t>((step - 1) / 2)) << step;
    for (const std::string& n : names) EXPECT_EQ(tw_test_read(n), "old") << step << " " << n;
    EXPECT_EQ(tw_test_names(d.path()), (std::vector<std::string>{"a.csw", "a.uef", "sub"})) << step;
    EXPECT_EQ(tw_test_names(d.file("sub")), std::vector<std::string>{"a.html"}) << step;
  }
  // The last file's folder gone before the write: the first two stay old.
  reset();
  unlink(names[2].c_str());
  rmdir(d.file("sub").c_str());
  size_t failed = 99;
  EXPECT_EQ(tw_write_output_set(set(), true, &failed), TW_E_CREATE);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(tw_test_read(names[0]) + tw_test_read(names[1]), "oldold");
  EXPECT_EQ(tw_test_names(d.path()), (std::vector<std::string>{"a.csw", "a.uef"}));

  reset();
  ASSERT_EQ(tw_write_output_set(set(), true, nullptr), TW_OK);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(tw_test_read(names[k]), fresh[k]);
  EXPECT_EQ(tw_test_names(d.path()), (std::vector<std::string>{"a.csw", "a.uef", "sub"}));

  // Without overwriting, a name taken after the check keeps its file.
  unlink(names[0].c_str());
  tw_test_write(names[1], "appeared");
  EXPECT_EQ(tw_write_output_set(set(), false, &failed), TW_E_WRITE);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(tw_test_read(names[1]), "appeared");
  EXPECT_FALSE(access(names[0].c_str(), F_OK) == 0);
}

// Never in place: a name too long for "." + name + mark + pid gets a
// hashed temporary, so a failed write keeps the earlier file; a file in a
// folder that takes no new files is refused and left alone.
TEST(OutputSet, AnExistingFileIsNeverWrittenInPlace) {
  tw_test_tmpdir d;
  for (size_t len : {200u, 240u, 251u, 255u}) {
    const std::string f = d.file(std::string(len, 'n'));
    tw_test_write(f, "earlier");
    tw_console_capture_begin();
    tw_write_fail_at(1);
    EXPECT_EQ(tw_safe_write_bytes(f.c_str(), "partial", 7, true, "-!"), TW_E_WRITE) << len;
    tw_write_fail_at(0);
    tw_console_capture_end();
    EXPECT_EQ(tw_test_read(f), "earlier") << len;
    EXPECT_EQ(tw_safe_write_bytes(f.c_str(), "whole", 5, true, "-!"), TW_OK) << len;
    EXPECT_EQ(tw_test_read(f), "whole") << len;
    EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{std::string(len, 'n')}) << len;
    unlink(f.c_str());
  }
  const std::string ro = d.file("ro"), f = ro + "/kept";
  mkdir(ro.c_str(), 0755);
  tw_test_write(f, "earlier");
  chmod(f.c_str(), 0666);
  chmod(ro.c_str(), 0555);
  // A folder's mode does not stop root: root tries as another user, in a
  // child that gives its privileges up.
  if (geteuid() == 0) chmod(d.path().c_str(), 0777);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(100);
    tw_safe_file_t sf{};
    const int opened = tw_safe_open(f.c_str(), true, &sf);
    if (sf.f != nullptr) std::fputs("in place", sf.f);
    tw_safe_close(&sf, true);
    _exit((opened == TW_E_CREATE ? 0 : 1) |
          (tw_safe_check_writable(f.c_str()) == TW_E_CREATE ? 0 : 2));
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  chmod(ro.c_str(), 0755);
  EXPECT_EQ(tw_test_read(f), "earlier");
}

// The pre-run check: each problem, found before anything is written.
TEST(OutputSet, TheCheckFindsEveryProblemBeforeTheWork) {
  tw_test_tmpdir d;
  tw_test_write(d.file("in.wav"), "recording");
  tw_test_write(d.file("old.uef"), "old");
  tw_test_write(d.file("afile"), "not a folder");
  mkdir(d.file("dir").c_str(), 0755);
  symlink("in.wav", d.file("link.wav").c_str());
  struct check_case {
    std::vector<std::string> outs;
    bool overwrite;
    tw_output_problem problem;
    size_t out, other;
    int err;
  };
  const check_case cases[] = {
      {{"a.uef", "a.csw"}, false, tw_output_problem::none, 0, 0, 0},
      {{"a.uef", "link.wav"}, true, tw_output_problem::is_input, 1, 0, 0},
      {{"a.uef", "a.csw", "./a.uef"}, false, tw_output_problem::two_outputs, 0, 2, 0},
      {{"dir/../a.uef", "a.uef"}, false, tw_output_problem::two_outputs, 0, 1, 0},
      {{"a.uef", "dir"}, true, tw_output_problem::is_dir, 1, 0, 0},
      {{"old.uef"}, false, tw_output_problem::exists, 0, 0, 0},
      {{"old.uef"}, true, tw_output_problem::none, 0, 0, 0},
      {{"a.uef", "afile/x.csw"}, false, tw_output_problem::cannot_write, 1, 0, ENOTDIR},
      {{"nowhere/x.csw"}, false, tw_output_problem::cannot_write, 0, 0, ENOENT},
  };
  const std::string cwd = d.path();
  for (const check_case& c : cases) {
    std::vector<std::string> full;
    for (const std::string& o : c.outs) full.push_back(cwd + "/" + o);
    std::vector<const char*> outs;
    for (const std::string& o : full) outs.push_back(o.c_str());
    const std::string in = d.file("in.wav");
    const tw_output_check_t r = tw_check_output_set(outs, {in.c_str()}, c.overwrite);
    const std::string what = c.outs.back();
    EXPECT_EQ(r.problem, c.problem) << what;
    if (c.problem == tw_output_problem::none) continue;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.problem == tw_output_problem::two_outputs) {
      EXPECT_EQ(r.other, c.other) << what;
    }
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << what;
    }
  }
  EXPECT_EQ(tw_test_names(d.path()),
            (std::vector<std::string>{"afile", "dir", "in.wav", "link.wav", "old.uef"}));
}

}  // namespace

namespace {

// A name taken during the renames, after the check before them: the set
// stops there, the file that appeared stays, and the files the set had
// already renamed into place go again, so none of the set is left. The
// single-file write says the file exists.
TEST(OutputSet, ANameTakenDuringTheRenamesStopsTheWholeSet) {
  for (bool fallback : {false, true}) {
    tw_test_tmpdir d;
    const std::vector<std::string> names = {d.file("a.uef"), d.file("a.csw"), d.file("a.html")};
    const std::string ours = "ours";
    std::vector<tw_output_file_t> set;
    for (const std::string& n : names) set.push_back(file_of(n, ours));
    tw_test_intruder in{"/a.csw"};
    const tw_safe_seams_t seams = in.seams(fallback);
    tw_safe_set_seams(&seams);
    size_t failed = 99;
    const int rc = tw_write_output_set(set, false, &failed);
    const int err = errno;
    tw_safe_set_seams(nullptr);
    EXPECT_EQ(rc, TW_E_WRITE) << fallback;
    EXPECT_EQ(err, EEXIST) << fallback;
    EXPECT_EQ(failed, 1u) << fallback;
    EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{"a.csw"}) << fallback;
    EXPECT_EQ(tw_test_read(names[1]), "theirs") << fallback;

    unlink(names[1].c_str());
    tw_test_intruder one{"/a.csw"};
    const tw_safe_seams_t again = one.seams(fallback);
    tw_safe_set_seams(&again);
    std::string why;
    EXPECT_EQ(tw_write_whole_file(names[1].c_str(), "ours", 4, false, "--force", &why),
              TW_E_EXISTS);
    tw_safe_set_seams(nullptr);
    EXPECT_EQ(why, "exists (use --force to overwrite)");
    EXPECT_EQ(tw_test_read(names[1]), "theirs");
  }
}

}  // namespace
