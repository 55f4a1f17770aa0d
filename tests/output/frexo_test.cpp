/*
 * Checks the FREXO text writer against complete expected output, then its line breaking, its
 * choice between squawk and data, the gzip form and the refusals. Each test builds a span_list and
 * runs it through write_frexo, which returns the code, the console text and the file read back.
 * data_block_text wraps that for tests that need the text of just one data span.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/console.h"
#include "output/frexo.h"
#include "output_fixtures.h"

namespace {

struct frexo_run {
  int rc;
  std::string console;
  std::string file;
};

frexo_run write_frexo(span_list& list, int rate, const std::string& path, bool compress = false,
                      std::vector<std::string> args = {"tarnwick"}, bool overwrite = false) {
  // argv points into the strings of args, so args must not be changed between this loop and the
  // writer call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  tw_console_capture_begin();
  int rc = tw_write_frexo(list.data(), list.count(), rate, overwrite, path.c_str(), compress,
                          static_cast<int>(argv.size()), argv.data());
  frexo_run r{rc, tw_console_capture_end(), ""};
  r.file = read_file(path);
  return r;
}

// Text of a list holding one data span after an optional first span.
std::string data_block_text(uint8_t prev_type, int64_t len, int natoms) {
  span_list list;
  int64_t start = 0;
  // A prev_type of 0 means no first span; otherwise 500 samples of that type move the data span's
  // start to 500.
  if (prev_type) {
    list.add(0, 500, prev_type, {1, 250}, "00");
    start = 500;
  }
  list.add_even(start, len, TW_SPAN_DATA, start, 2, std::string(natoms, '1'));
  scratch_dir dir;
  auto r = write_frexo(list, 44100, dir.file("t.frexo"));
  EXPECT_EQ(r.rc, 0) << r.console;
  return r.file;
}

}  // namespace

TEST(Frexo, WholeTextOfEverySpanForm) {
  span_list list;
  // The span starts at 0 but its first atom is at 1, which shows that /time follows the atom: 1 /
  // 22050 = 0.000045. Spans without atoms use their start instead, as in 25255 / 22050 = 1.145351.
  list.add(0, 22050, TW_SPAN_SILENT, {1, 11025}, "00");
  list.add_even(22050, 2205, TW_SPAN_LEADER, 22050, 9, "111");
  // Here '0' is written as '-', while '1' and 'L' both become '.'. Phase index 2 comes out as 180
  // degrees; spans with the default of -1 get no /phase line.
  list.add(24255, 1000, TW_SPAN_DATA, {24255, 24264, 24273}, "01L", 0.98f, 2);
  list.add(25255, 10, TW_SPAN_DATA, {}, "");
  list.add(25265, 5, TW_SPAN_UNDETERMINED, {}, "");
  scratch_dir dir;
  std::string path = dir.file("all.frexo");
  // Each byte outside printable ASCII turns into one '?', so the two-byte letter gives two, and
  // the tab and 0x7F give one each.
  auto r = write_frexo(list, 22050, path, false, {"/opt/tarnwick", "-v", "t\xc3\xa9st\tx\x7f.wav"});
  ASSERT_EQ(r.rc, 0) << r.console;
  const std::string expected =
      "# /opt/tarnwick -v t??st?x?.wav\n"
      "# Rate: 22050\n"
      "\n"
      "\n"
      "frexo 0.5\n"
      "\n"
      "/time 0.000045\n"
      "silence 1.000000   # (seconds) [1]\n"
      "\n"
      "/time 1.000000\n"
      "/speed 1.000000\n"
      "leader 3   # (cycles) [22050]\n"
      "\n"
      "/time 1.100000\n"
      "/phase 180   # (degrees)\n"
      "/speed 0.980000\n"
      "data\n"
      "-..   # [24255] \n"
      "end\n"
      "\n"
      "/time 1.145351\n"
      "/speed 1.000000\n"
      "data\n"
      "end\n"
      "\n"
      "/time 1.145805\n"
      "\n";
  EXPECT_EQ(r.file, expected);
  EXPECT_EQ(r.console,
            "Wrote FREXO file (" + std::to_string(expected.size()) + " bytes): " + path + "\n");
}

TEST(Frexo, AtomLinesBreakAfterSixtyFourAtoms) {
  struct row {
    int natoms;
    std::string block;
  };
  const std::string l64(64, '.');
  // The number after a line is the sample of its first atom. Atoms sit 2 samples apart, so the
  // second line starts at 64 * 2 = 128. Exactly 64 atoms must not leave an empty second line.
  const std::vector<row> rows = {
      {1, ".   # [0] \n"},
      {64, l64 + "   # [0] \n"},
      {65, l64 + "   # [0] \n.   # [128] \n"},
      {130, l64 + "   # [0] \n" + l64 + "   # [128] \n..   # [256] \n"},
  };
  for (const auto& r : rows) {
    std::string text = data_block_text(0, 1000, r.natoms);
    EXPECT_NE(text.find("\ndata\n" + r.block + "end\n\n"), std::string::npos)
        << r.natoms << " atoms:\n"
        << text;
  }
}

TEST(Frexo, SquawkOnlyForShortDataAfterSilence) {
  struct row {
    uint8_t prev;
    int64_t len;
    const char* word;
  };
  // The first row meets both conditions and each later row breaks one. At the 44100 Hz used here,
  // 1100 samples still count as short and 1101 don't.
  const row rows[] = {
      {TW_SPAN_SILENT, 1100, "\nsquawk\n"},
      {TW_SPAN_SILENT, 1101, "\ndata\n"},
      {TW_SPAN_LEADER, 1100, "\ndata\n"},
      {0, 1100, "\ndata\n"},  // first span of the list
  };
  for (const auto& r : rows) {
    std::string text = data_block_text(r.prev, r.len, 4);
    EXPECT_NE(text.find(r.word), std::string::npos)
        << "prev " << int(r.prev) << " len " << r.len << ":\n"
        << text;
  }
}

TEST(Frexo, CompressedFileInflatesToTheSameText) {
  span_list list;
  list.add(0, 44100, TW_SPAN_SILENT, {1, 22050}, "00");
  list.add_even(44100, 100000, TW_SPAN_DATA, 44100, 18, std::string(3000, '0') + "1111");
  scratch_dir dir;
  auto plain = write_frexo(list, 44100, dir.file("a.frexo"));
  ASSERT_EQ(plain.rc, 0);
  std::string zpath = dir.file("a.frexoz");
  // Both runs pass the same arguments, so the command line in the first line matches and the texts
  // can be compared whole.
  auto packed = write_frexo(list, 44100, zpath, true);
  ASSERT_EQ(packed.rc, 0) << packed.console;
  ASSERT_GE(packed.file.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed.file[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(packed.file[1]), 0x8b);
  bool ok = false;
  EXPECT_EQ(inflate_all(packed.file, true, &ok), plain.file);
  EXPECT_TRUE(ok);
  std::string z = std::to_string(packed.file.size());
  EXPECT_EQ(packed.console, "Compressing FREXO: " + std::to_string(plain.file.size()) + " -> " + z +
                                " bytes.\nWrote FREXOZ file (" + z + " bytes): " + zpath + "\n");
}

TEST(Frexo, OutOfMemoryWritesNothing) {
  span_list list;
  list.add(0, 100, TW_SPAN_SILENT, {1, 50}, "00");
  scratch_dir dir;
  std::string path = dir.file("oom.frexo");
  // One argument: the first allocation is its copy, the second the text.
  const std::pair<int, const char*> rows[] = {
      {1, "E: Out of memory allocating FREXO CLI tmpbuf\n"},
      {2, "E: Out of memory allocating FREXO file buffer.\n"},
  };
  for (const auto& [nth, message] : rows) {
    // The count starts at this call. It is cleared right after the write, so that no pending
    // failure can hit the next row.
    tw_alloc_fail_at(nth);
    auto r = write_frexo(list, 44100, path);
    tw_alloc_fail_at(0);
    EXPECT_EQ(r.rc, 24);
    EXPECT_EQ(r.console, message);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(Frexo, ExistingOutputIsRefusedAndMissingDirectoryFails) {
  span_list list;
  list.add(0, 100, TW_SPAN_SILENT, {1, 50}, "00");
  scratch_dir dir;
  std::string path = dir.file("old.frexo");
  { std::ofstream(path) << "keep me"; }
  auto r = write_frexo(list, 44100, path);
  EXPECT_EQ(r.rc, 10);
  EXPECT_EQ(r.file, "keep me");
  EXPECT_EQ(r.console.find("Wrote"), std::string::npos);

  r = write_frexo(list, 44100, path, false, {"tarnwick"}, true);
  EXPECT_EQ(r.rc, 0);
  // Finding the text at position 0 shows that the new file replaced the old content from its first
  // byte.
  EXPECT_EQ(r.file.rfind("# tarnwick\n", 0), 0u);

  r = write_frexo(list, 44100, dir.file("no/such/dir/x.frexo"));
  EXPECT_EQ(r.rc, 11);
}
