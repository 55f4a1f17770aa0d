#include "files/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/console.h"
#include "support/intruder.h"
#include "support/tmpdir.h"
#include "support/tree.h"

namespace {

std::string temp_of(const tw_test_tmpdir& d, const std::string& leaf, long pid) {
  return d.file("." + leaf + TW_SAFE_TEMP_MARK + std::to_string(pid));
}

// A file replaced through a chain of links: the links stay links, the file
// they name gets the new bytes and keeps its permissions.
TEST(SafeWrite, ReplacesTheFileALinkNamesAndKeepsItsMode) {
  tw_test_tmpdir d;
  tw_test_write(d.file("a"), "old contents");
  ASSERT_EQ(chmod(d.file("a").c_str(), 0640), 0);
  ASSERT_EQ(symlink("a", d.file("l").c_str()), 0);
  ASSERT_EQ(symlink(d.file("l").c_str(), d.file("l2").c_str()), 0);

  EXPECT_EQ(tw_safe_write_bytes(d.file("l2").c_str(), "new", 3, true, "-!"), TW_OK);
  EXPECT_EQ(tw_test_read(d.file("a")), "new");
  struct stat st {};
  ASSERT_EQ(lstat(d.file("l2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(d.file("l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(d.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(tw_test_names(d.path()), (std::vector<std::string>{"a", "l", "l2"}));

  // A dangling link gets the file it names created.
  ASSERT_EQ(symlink("made", d.file("dangling").c_str()), 0);
  EXPECT_EQ(tw_safe_write_bytes(d.file("dangling").c_str(), "x", 1, true, "-!"), TW_OK);
  EXPECT_EQ(tw_test_read(d.file("made")), "x");
}

// Every step of a write fails in turn, and a writer gives up: the earlier
// file stays byte for byte, nothing else is left, the code is the write's.
TEST(SafeWrite, AFailedWriteLeavesTheEarlierFileWhole) {
  tw_test_tmpdir d;
  const std::string f = d.file("out.frexo");
  tw_test_write(f, "earlier good decode");
  for (long long step = 1; step <= 2; ++step) {
    tw_console_capture_begin();
    tw_write_fail_at(step);
    const int rc = tw_safe_write_bytes(f.c_str(), "partial", 7, true, "-!");
    tw_write_fail_at(0);
    const std::string out = tw_console_capture_end();
    EXPECT_EQ(rc, TW_E_WRITE) << step;
    EXPECT_EQ(out, "E: Error writing file: " + f + "\n") << step;
    EXPECT_EQ(tw_test_read(f), "earlier good decode") << step;
    EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{"out.frexo"}) << step;
  }
  auto refuse = [](FILE*, const char*, void*) -> int { return TW_E_CSW_GAP; };
  EXPECT_EQ(tw_safe_write_with(f.c_str(), true, "-!", refuse, nullptr), TW_E_CSW_GAP);
  EXPECT_EQ(tw_test_read(f), "earlier good decode");
  EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{"out.frexo"});

  // Opening fails in a folder that does not exist, with the open lines.
  const std::string nowhere = d.file("nowhere/x");
  tw_console_capture_begin();
  EXPECT_EQ(tw_safe_write_bytes(nowhere.c_str(), "x", 1, true, "-!"), TW_E_CREATE);
  EXPECT_EQ(tw_console_capture_end(), "E: Could not open file \"" + nowhere +
                                          "\".\nE: Could not open file for writing: \"" + nowhere +
                                          "\"\n");
  EXPECT_EQ(tw_safe_check_writable(nowhere.c_str()), TW_E_CREATE);
  EXPECT_EQ(tw_safe_check_writable(f.c_str()), TW_OK);
  EXPECT_EQ(tw_safe_check_writable(d.file("new").c_str()), TW_OK);
}

// Devices and pipes are written directly: no temporary beside them.
TEST(SafeWrite, ATargetThatIsNoRegularFileIsWrittenDirectly) {
  tw_test_tmpdir d;
  const std::string fifo = d.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(tw_safe_write_bytes(fifo.c_str(), "through", 7, true, "-!"), TW_OK);
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 7);
  close(reader);
  EXPECT_EQ(std::string(buf), "through");
  EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{"pipe"});

  // An unnamed pipe through the links of /proc, as /dev/stdout is when
  // the output goes into a pipeline.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);  // a failed write shows as no bytes, not a hang
  const std::string proc_link = "/proc/self/fd/" + std::to_string(ends[1]);
  ASSERT_EQ(symlink(proc_link.c_str(), d.file("stdout").c_str()), 0);
  for (const std::string& name : {proc_link, d.file("stdout")}) {
    EXPECT_EQ(tw_safe_check_writable(name.c_str()), TW_OK) << name;
    EXPECT_EQ(tw_safe_write_bytes(name.c_str(), "piped", 5, true, "-!"), TW_OK) << name;
    char got[8] = {};
    EXPECT_EQ(read(ends[0], got, sizeof got), 5) << name;
    EXPECT_EQ(std::string(got), "piped") << name;
  }
  close(ends[0]);
  close(ends[1]);

  if (access("/dev/full", W_OK) == 0) {
    tw_console_capture_begin();
    EXPECT_EQ(tw_safe_write_bytes("/dev/full", "x", 1, true, "-!"), TW_E_WRITE);
    EXPECT_EQ(tw_console_capture_end(), "E: Error writing file: /dev/full\n");
  }
}

// Temporaries of runs that were killed: removed by the next complete write
// of the same file; a running process's one is left alone.
TEST(SafeWrite, StaleTemporariesOfDeadRunsAreRemoved) {
  tw_test_tmpdir d;
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  tw_test_write(temp_of(d, "out", dead), "stale");
  tw_test_write(temp_of(d, "out", getppid()), "a live run's");
  tw_test_write(temp_of(d, "out", getpid()), "ours, from a killed run with this id");
  tw_test_write(temp_of(d, "other", dead), "another file's");

  EXPECT_EQ(tw_safe_write_bytes(d.file("out").c_str(), "new", 3, true, "-!"), TW_OK);
  EXPECT_EQ(tw_test_read(d.file("out")), "new");
  EXPECT_EQ(tw_test_names(d.path()),
            (std::vector<std::string>{
                "." + std::string("other") + TW_SAFE_TEMP_MARK + std::to_string(dead),
                "." + std::string("out") + TW_SAFE_TEMP_MARK + std::to_string(getppid()), "out"}));
}

// Interrupted mid-write: the signal removes the temporary on its way out.
TEST(SafeWrite, ATerminatedRunLeavesNoTemporary) {
  tw_test_tmpdir d;
  tw_test_write(d.file("out"), "earlier");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tw_safe_file_t sf{};
    if (tw_safe_open(d.file("out").c_str(), true, &sf) != TW_OK) _exit(3);
    std::fputs("half", sf.f);
    std::fflush(sf.f);
    kill(getpid(), SIGTERM);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(tw_test_read(d.file("out")), "earlier");
  EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{"out"});
}

}  // namespace

namespace {

// A file that takes the name right before the final rename: without
// overwriting it stays and the write is refused with the overwrite
// guard's words, whether the filesystem takes the no-replace
// rename or the link fallback is used; with overwriting it is replaced.
TEST(SafeWrite, ANameTakenBeforeTheRenameIsReplacedOnlyWhenAllowed) {
  for (bool fallback : {false, true})
    for (bool overwrite : {false, true}) {
      const std::string what = std::string(fallback ? "link" : "rename") +
                               (overwrite ? ", overwriting" : ", not overwriting");
      tw_test_tmpdir d;
      tw_test_intruder in{"/out"};
      const tw_safe_seams_t seams = in.seams(fallback);
      tw_safe_set_seams(&seams);
      tw_console_capture_begin();
      const int rc = tw_safe_write_bytes(d.file("out").c_str(), "ours", 4, overwrite, "-!");
      const std::string said = tw_console_capture_end();
      tw_safe_set_seams(nullptr);
      EXPECT_EQ(in.took, d.file("out")) << what;
      EXPECT_EQ(rc, overwrite ? TW_OK : TW_E_EXISTS) << what;
      EXPECT_EQ(tw_test_read(d.file("out")), overwrite ? "ours" : "theirs") << what;
      EXPECT_EQ(said, overwrite
                          ? ""
                          : "E: Refusing to overwrite file \"" + d.file("out") + "\" (try -!).\n")
          << what;
      EXPECT_EQ(tw_test_names(d.path()), std::vector<std::string>{"out"}) << what;
    }
}

}  // namespace
