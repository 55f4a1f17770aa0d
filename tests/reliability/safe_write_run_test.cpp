// Whole runs whose writes fail: every output and inspection file that a
// run does not complete keeps its earlier contents byte for byte, and no
// temporary file is left; outputs whose folder takes no files stop the run
// before the decode.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files/safe_write.h"
#include "reliability/reliability.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> temporaries_below(const std::string& root) {
  std::vector<std::string> v;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (has(e.path().filename().string(), TW_SAFE_TEMP_MARK)) v.push_back(e.path().string());
  return v;
}

// Files a run wrote (outputs and inspection files), by path relative to dir.
std::map<std::string, std::string> written(const std::string& dir,
                                           const std::vector<std::string>& outputs) {
  std::map<std::string, std::string> m;
  for (const std::string& o : outputs) m[o] = tw_test_read(dir + "/" + o);
  for (const auto& e : fs::directory_iterator(dir + "/insp"))
    m["insp/" + e.path().filename().string()] = tw_test_read(e.path().string());
  return m;
}

void rel_write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::vector<short> wav_samples(const std::string& path) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) return {-1};
  std::vector<short> v(static_cast<size_t>(info.frames));
  sf_readf_short(sf, v.data(), info.frames);
  sf_close(sf);
  return v;
}

std::vector<short> wav_samples_of(const std::string& bytes) {
  tw_test_tmpdir t;
  rel_write_text(t.file("x.wav"), "");
  FILE* f = std::fopen(t.file("x.wav").c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return wav_samples(t.file("x.wav"));
}

std::string earlier(const std::string& name) { return "earlier good " + name + "\n"; }

// Each write step of a run with every output and the inspection files
// fails in turn. The file it hit keeps its earlier contents; every other
// file holds either its earlier or its complete new contents.
TEST(SafeWriteRun, AWriteFailureAnywhereLeavesEveryEarlierFileWhole) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  fs::create_directory(d.file("insp"));
  const std::vector<std::string> outputs = {"a.frexo", "a.frexoz", "a.csw"};
  const std::vector<std::string> args = {"-q",       "-!", "-t",    "a.frexo",       "-z",
                                         "a.frexoz", "-o", "a.csw", "--inspect-dir", "insp",
                                         "tape.wav"};
  tw_write_fail_at(0);
  rel_run_result ref = rel_run(d.path(), args);
  ASSERT_EQ(ref.rc, 0) << ref.out;
  const long long steps = tw_write_calls();
  const std::map<std::string, std::string> fresh = written(d.path(), outputs);
  ASSERT_GT(fresh.size(), 8u);
  ASSERT_GT(steps, static_cast<long long>(fresh.size()));

  for (long long n = 1; n <= steps; ++n) {
    for (const auto& [name, bytes] : fresh) rel_write_text(d.file(name), earlier(name));
    tw_write_fail_at(n);
    rel_run_result r = rel_run(d.path(), args);
    tw_write_fail_at(0);
    const std::string where =
        "step " + std::to_string(n) + " of " + std::to_string(steps) + ":\n" + r.out;
    ASSERT_TRUE(r.rc == 12 || r.rc == 30) << where;
    ASSERT_TRUE(ends_with(r.out, "E: Error code #" + std::to_string(r.rc) + ".\n")) << where;
    ASSERT_EQ(temporaries_below(d.path()), std::vector<std::string>{}) << where;
    int hit = 0;
    for (const auto& [name, bytes] : fresh) {
      const std::string now = tw_test_read(d.file(name));
      if (has(r.out, "E: Error writing file: " + name + "\n")) {
        ++hit;
        ASSERT_EQ(now, earlier(name)) << name << " was changed; " << where;
      } else if (now != earlier(name) && now != bytes) {
        // An inspection file that a run ended by another file's failure
        // stopped filling is a shorter one of the same samples.
        ASSERT_EQ(name.rfind("insp/", 0), 0u) << name << " is neither earlier nor whole; " << where;
        const std::vector<short> part = wav_samples(d.file(name)), full = wav_samples_of(bytes);
        ASSERT_LE(part.size(), full.size()) << name << "; " << where;
        ASSERT_TRUE(std::equal(part.begin(), part.end(), full.begin()))
            << name << " is no prefix; " << where;
      }
    }
    ASSERT_EQ(hit, 1) << where;
    ASSERT_EQ(r.leaked, 0) << where;
    ASSERT_EQ(r.fds_leaked, 0) << where;
  }
}

// A disk that fills up while a FREXO image is written over a good one:
// the run fails as before, the good one stays.
TEST(SafeWriteRun, AFullDiskKeepsTheEarlierImage) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  const std::string mnt = d.file("disk");
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  rel_write_text(mnt + "/a.frexo", earlier("a.frexo"));
  // Every page but the earlier image's taken.
  rel_write_text(mnt + "/filler", std::string(2 * 4096 + 1, 'f'));
  rel_run_result r =
      rel_run(d.path(), {"-q", "-!", "-t", "disk/a.frexo", "-o", "disk/a.csw", "tape.wav"});
  const std::string kept = tw_test_read(mnt + "/a.frexo");
  const std::vector<std::string> temps = temporaries_below(mnt);
  const bool csw = tw_test_exists(mnt + "/a.csw");
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(r.rc, 12) << r.out;
  EXPECT_TRUE(ends_with(r.out, "E: Error writing file: disk/a.frexo\nE: Error code #12.\n"))
      << r.out;
  EXPECT_EQ(kept, earlier("a.frexo"));
  EXPECT_EQ(temps, std::vector<std::string>{});
  EXPECT_FALSE(csw);
}

struct unwritable_case {
  const char* what;
  std::vector<std::string> args;
  std::string tail;
};

// Outputs whose folder takes no files, as an unprivileged user (or, as
// root without a way to drop privileges, on a read-only mount): code 11
// with the lines of a failed write, before anything is decoded.
TEST(SafeWriteRun, AnUnwritableFolderStopsTheRunBeforeTheDecode) {
  tw_test_tmpdir d;
  rel_write_short_tape(d.file("tape.wav"));
  const std::string ro = d.file("ro"), priv = d.file("priv");
  fs::create_directory(ro);
  fs::create_directory(priv);
  // A file anyone may write, in the folder that takes no new files.
  rel_write_text(ro + "/kept.frexo", "earlier\n");
  chmod((ro + "/kept.frexo").c_str(), 0666);
  std::vector<std::string> prefix;
  bool mounted = false;
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              TW_BINARY_PATH};
    chmod(d.path().c_str(), 0777);
    chmod(d.file("tape.wav").c_str(), 0644);
    chmod(ro.c_str(), 0555);
    chmod(priv.c_str(), 0700);
  } else if (geteuid() == 0) {
    if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0)
      GTEST_SKIP() << "no read-only mount";
    mounted = true;
  } else {
    chmod(ro.c_str(), 0555);
  }
  fs::create_directory(d.file("insp"));
  std::vector<unwritable_case> cases = {
      {"FREXO",
       {"-t", "ro/a.frexo"},
       "E: Could not open file \"ro/a.frexo\".\nE: Could not open file for writing: "
       "\"ro/a.frexo\"\n"},
      {"CSW after a writable FREXO",
       {"-t", "a.frexo", "-o", "ro/a.csw"},
       "E: Could not open file \"ro/a.csw\".\nE: Could not open file for writing: \"ro/a.csw\"\n"},
      {"inspection files",
       {"--inspect-dir", "ro"},
       "E: Could not open file \"ro/span_types.wav\".\nE: Could not open inspect file for writing: "
       "ro/span_types.wav\n"},
      {"an existing file, replaced only through the folder",
       {"-!", "-t", "ro/kept.frexo"},
       "E: Could not open file \"ro/kept.frexo\".\nE: Could not open file for writing: "
       "\"ro/kept.frexo\"\n"},
  };
  if (!prefix.empty()) {
    cases.push_back({"CSW in a folder of another user",
                     {"-t", "a.frexo", "-o", "priv/a.csw"},
                     "E: Could not open file \"priv/a.csw\".\nE: Could not open file for writing: "
                     "\"priv/a.csw\"\n"});
  }
  for (const unwritable_case& c : cases) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("tape.wav");
    std::string out;
    int rc;
    if (!prefix.empty()) {
      std::vector<std::string> all(prefix.begin() + 1, prefix.end());
      all.insert(all.end(), args.begin(), args.end());
      tw_run_result r = tw_run_program(prefix[0], all, d.path());
      rc = r.exited ? r.status : -1;
      out = r.out + r.err;
    } else {
      rel_run_result r = rel_run(d.path(), args);
      rc = r.rc;
      out = r.out;
    }
    EXPECT_EQ(rc, 11) << c.what << "\n" << out;
    EXPECT_FALSE(has(out, "Decoding")) << c.what << "\n" << out;
    EXPECT_TRUE(ends_with(out, c.tail + "E: Error code #11.\n")) << c.what << "\n" << out;
    EXPECT_FALSE(tw_test_exists(d.file("a.frexo"))) << c.what;
    EXPECT_EQ(tw_test_read(ro + "/kept.frexo"), "earlier\n") << c.what;
  }
  if (mounted) umount2(ro.c_str(), MNT_DETACH);
}

}  // namespace
