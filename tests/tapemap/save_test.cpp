// Writing the page: an existing file is kept unless overwriting is
// allowed, and a failed write leaves the old file whole and no temporary
// file behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/codes.h"
#include "files/safe_write.h"
#include "support/tmpdir.h"
#include "tapemap/html.h"
#include "tapemap_fixtures.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so comparing with the old text also
// notices a file that has vanished.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces what was there. The temporary stream closes at the end of the statement, so the text is
// on file before the next step.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Counts direct entries only, which is enough to notice a temporary file left beside the target.
size_t entries(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.exists();
  return n;
}

// Steps through one path in order: new file, refused overwrite, allowed overwrite. Then come two
// targets that cannot be written, and a final count over the whole directory.
TEST(TapemapSave, KeepsOrReplacesAnOldFileAndLeavesNothingElse) {
  tw_test_tmpdir d;
  tw_tapemap_t m = fixture_map();
  std::string page, err;
  ASSERT_EQ(tw_tapemap_html(m, &page), TW_OK);
  const std::string path = d.file("map.html");

  ASSERT_EQ(tw_tapemap_write(path.c_str(), m, false, "-!", nullptr, &err), TW_OK) << err;
  EXPECT_EQ(slurp(path), page);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is put back at once. With 022 the expected
  // mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "as readable as any file the user makes";

  put(path, "old");
  // The option text passed in comes back in the message, so each caller can name its own switch.
  EXPECT_EQ(tw_tapemap_write(path.c_str(), m, false, "--force", nullptr, &err), TW_E_EXISTS);
  EXPECT_EQ(err, "exists (use --force to overwrite)");
  EXPECT_EQ(slurp(path), "old");
  ASSERT_EQ(tw_tapemap_write(path.c_str(), m, true, "--force", nullptr, &err), TW_OK) << err;
  EXPECT_EQ(slurp(path), page);

  EXPECT_EQ(tw_tapemap_write(d.path().c_str(), m, true, "-!", nullptr, &err), TW_E_IS_DIR);
  EXPECT_EQ(tw_tapemap_write(d.file("no/such/dir.html").c_str(), m, true, "-!", nullptr, &err),
            TW_E_CREATE);
  // The single entry is map.html itself.
  EXPECT_EQ(entries(d.path()), 1u) << "no temporary file may stay behind";
}

TEST(TapemapSave, AFailedWriteKeepsTheOldFileWhole) {
  tw_test_tmpdir d;
  const std::string path = d.file("map.html");
  put(path, "old report");
  tw_tapemap_t m = fixture_map();
  std::string err;
  // Set only around the one call and back to 0 before any check, so a failed expectation cannot
  // leave it on for later tests.
  tw_write_fail_at(1);
  int rc = tw_tapemap_write(path.c_str(), m, true, "-!", nullptr, &err);
  tw_write_fail_at(0);
  EXPECT_EQ(rc, TW_E_WRITE);
  EXPECT_EQ(err, "write error");
  EXPECT_EQ(slurp(path), "old report");
  EXPECT_EQ(entries(d.path()), 1u);
}

// A device that really fills up: needs the right to mount a tmpfs (root).
TEST(TapemapSave, AFullDeviceKeepsTheOldFileWhole) {
  tw_test_tmpdir d;
  const std::string mnt = d.file("small");
  fs::create_directory(mnt);
  // The 16k must be too little for the page beside the old report, or the write would succeed and
  // the test would fail.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string path = mnt + "/map.html";
  put(path, "old report");
  tw_tapemap_t m = fixture_map();
  std::string err;
  int rc = tw_tapemap_write(path.c_str(), m, true, "-!", nullptr, &err);
  // Everything is read while the tmpfs is still mounted, because its files vanish with it. The
  // checks wait until after the unmount, and nothing in between returns early, so the mount does
  // not outlive the test.
  std::string kept = slurp(path);
  size_t left = entries(mnt);
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(rc, TW_E_WRITE) << err;
  EXPECT_NE(err.find("write error"), std::string::npos) << err;
  EXPECT_EQ(kept, "old report");
  EXPECT_EQ(left, 1u);
}

}  // namespace
