/*
 * Checks the CSW writer from single run-length entries up to whole files and their reading by
 * outside tools. Tests build a span_list, send it through write_csw into a scratch directory, and
 * compare the return code, the captured console text and the file read back. Several of them start
 * from small_tape, whose atom positions fix the expected pulses, so a change there changes numbers
 * in all of those tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/aligned.h"
#include "common/console.h"
#include "output/csw.h"
#include "output_fixtures.h"

namespace {

struct csw_run {
  int rc;
  std::string console;
  std::string file;
};

csw_run write_csw(span_list& list, int64_t frames, const std::string& path, int rate = 44100,
                  bool overwrite = false) {
  // The capture covers just the writer call. The file is read afterwards, so it shows what is on
  // disk even after a refusal.
  tw_console_capture_begin();
  int rc = tw_write_csw(path.c_str(), list.data(), list.count(), rate, frames, overwrite);
  csw_run r{rc, tw_console_capture_end(), ""};
  r.file = read_file(path);
  return r;
}

// Decodes a version 2 run-length body; ok = false on a truncated entry.
std::vector<uint32_t> decode_runs(const std::string& body, bool* ok) {
  std::vector<uint32_t> runs;
  *ok = true;
  for (size_t i = 0; i < body.size();) {
    auto b = static_cast<unsigned char>(body[i]);
    // A non-zero byte is a whole run of 1 to 255 samples. Zero can't be a length, so it marks a
    // five-byte entry.
    if (b) {
      runs.push_back(b);
      ++i;
      continue;
    }
    if (i + 5 > body.size()) {
      *ok = false;
      break;
    }
    uint32_t v = 0;
    // The four bytes after the marker are little-endian, so the loop takes the highest first: 00
    // 2C 01 00 00 gives 0x12C, or 300.
    for (int k = 4; k >= 1; --k) v = v << 8 | static_cast<unsigned char>(body[i + k]);
    runs.push_back(v);
    i += 5;
  }
  return runs;
}

uint32_t u32_at(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(s[off + k]);
  return v;
}

std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// Silence, a little leader and some data, covering the pulse forms.
span_list small_tape() {
  span_list list;
  // An atom valued '0' becomes one pulse up to the next atom and a '1' becomes two, even across a
  // span border: the atom at 50 lasts until 100.
  list.add(0, 100, TW_SPAN_SILENT, {0, 50}, "00");
  list.add(100, 75, TW_SPAN_LEADER, {100, 119, 138}, "111");
  // The span ends at 175 + 825 = 1000, the frame count the tests pass for a valid file. The last
  // atom, at 530, then gets a pulse of 470.
  list.add(175, 825, TW_SPAN_DATA, {175, 212, 512, 530}, "0010");
  return list;
}

}  // namespace

TEST(CswAppendRun, EncodesShortAndLongRunsAndRefusesBadLengths) {
  struct row {
    int64_t len;
    int rc;
    std::string bytes;
    const char* message;
  };
  // The form changes between 255 and 256, and 4294967295 is the largest length four bytes hold.
  // Strings with zero bytes need an explicit size, since a plain literal would end at the first
  // zero.
  const std::vector<row> rows = {
      {1, 0, "\x01", ""},
      {255, 0, "\xff", ""},
      {256, 0, std::string("\x00\x00\x01\x00\x00", 5), ""},
      {300, 0, std::string("\x00\x2c\x01\x00\x00", 5), ""},
      {4294967295LL, 0, std::string("\x00\xff\xff\xff\xff", 5), ""},
      {0, 13, "", "E: csw_append_run: zero or negative run_len (0)\n"},
      {-3, 13, "", "E: csw_append_run: zero or negative run_len (-3)\n"},
      {4294967296LL, 27, "", "E: csw_append_run: run_len would overflow u32 (4294967296)\n"},
  };
  for (const auto& r : rows) {
    uint8_t* body = nullptr;
    size_t cap = 0, fill = 0;
    tw_console_capture_begin();
    EXPECT_EQ(csw_append_run(&body, &cap, &fill, r.len), r.rc) << r.len;
    EXPECT_EQ(tw_console_capture_end(), r.message) << r.len;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body), fill), r.bytes) << r.len;
    tw_free(body);
  }
}

TEST(CswAppendRun, LongBodiesKeepEveryEntryAndFailedGrowthKeepsTheBlock) {
  uint8_t* body = nullptr;
  size_t cap = 0, fill = 0;
  std::string expected;
  for (int i = 0; i < 200000; ++i) {
    // Every seventh entry takes five bytes and the others run through 1 to 255, never 0. That
    // makes 28572 long and 171428 short entries, 314288 bytes in all, from a block that starts
    // empty.
    int64_t len = i % 7 == 0 ? 256 + i : 1 + i % 255;
    ASSERT_EQ(csw_append_run(&body, &cap, &fill, len), 0);
    if (len <= 255) {
      expected += static_cast<char>(len);
    } else {
      expected += '\0';
      for (int k = 0; k < 4; ++k) expected += static_cast<char>(len >> (8 * k));
    }
  }
  ASSERT_EQ(std::string(reinterpret_cast<char*>(body), fill), expected);

  // Fill up to the growth point, then make the growth fail.
  while (fill + 1 < cap) ASSERT_EQ(csw_append_run(&body, &cap, &fill, 9), 0);
  // The loop above leaves at most one free byte, where the next append has to grow the block. The
  // saved values show that a failed append changes nothing, so the caller still owns a usable
  // block.
  uint8_t* before = body;
  size_t cap_before = cap, fill_before = fill;
  // The argument counts allocations from this call on, so 1 fails the next one; 0 turns the
  // failure off.
  tw_alloc_fail_at(1);
  tw_console_capture_begin();
  EXPECT_EQ(csw_append_run(&body, &cap, &fill, 9), 24);
  EXPECT_EQ(tw_console_capture_end(), "E: Out of memory appending CSW bytes.\n");
  tw_alloc_fail_at(0);
  EXPECT_EQ(body, before);
  EXPECT_EQ(cap, cap_before);
  EXPECT_EQ(fill, fill_before);
  tw_free(body);
}

TEST(Csw, HeaderAndBodyOfASmallTape) {
  span_list list = small_tape();
  scratch_dir dir;
  std::string path = dir.file("t.csw");
  auto r = write_csw(list, 1000, path);
  ASSERT_EQ(r.rc, 0) << r.console;
  ASSERT_GT(r.file.size(), 52u);

  // The rate 0xAC44 is 44100 and the pulse count 0x0D is 13, both little-endian. The program name
  // has 14 characters and is padded with zeros to 16.
  const std::string head = std::string("Compressed Square Wave\x1a\x02\x00", 25) +
                           std::string("\x44\xac\x00\x00", 4) + std::string("\x0d\x00\x00\x00", 4) +
                           "\x02\x01" + std::string(1, 0) + "Tarnwick 2.0.3" + std::string(2, 0);
  ASSERT_EQ(head.size(), 52u);
  EXPECT_EQ(hex(r.file.substr(0, 52)), hex(head));

  bool ok = false;
  std::string body = inflate_all(r.file.substr(52), false, &ok);
  ASSERT_TRUE(ok);
  // '0' gaps of 50, 50, 37 and 300; '1' gaps of 19, 19, 37 and 18 split
  // with the longer half second; the last atom runs to the end.
  const std::string expected_body = std::string("\x32\x32\x09\x0a\x09\x0a\x12\x13\x25", 9) +
                                    std::string("\x00\x2c\x01\x00\x00", 5) + "\x09\x09" +
                                    std::string("\x00\xd6\x01\x00\x00", 5);
  EXPECT_EQ(hex(body), hex(expected_body));

  // The deflated size can differ between zlib builds, so it is taken from the file. The other
  // numbers are fixed: 4 singles, 4 pairs and the closing pulse make 4 + 8 + 1 = 13, and samples
  // stops at the last atom, 530.
  std::string z = std::to_string(r.file.size() - 52);
  EXPECT_EQ(r.console,
            "CSW: singles 4; pairs 4; pulses 13; samples 530.\n"
            "Compressing CSW body: 21 -> " +
                z +
                " bytes.\n"
                "Wrote type 2 CSW: " +
                path + "\n");
}

TEST(Csw, PulseCountAndLengthsMatchALongTape) {
  // Ten seconds of varied data: gaps of 8 to 40 samples and some long ones.
  span_list list;
  list.add(0, 1000, TW_SPAN_SILENT, {0, 500}, "00");
  std::vector<int64_t> pos;
  std::string values;
  std::mt19937 gen(3);
  int64_t p = 1000;
  while (p < 441000) {
    pos.push_back(p);
    values += gen() % 2 ? '1' : '0';
    // The rare extra 400 gives gaps of 408 to 440, which take five bytes for a '0' but one byte
    // per half for a '1'. The checks below compare the file with its own header and with frames,
    // so they don't depend on which tape is drawn.
    p += 8 + gen() % 33 + (gen() % 500 == 0 ? 400 : 0);
  }
  list.add(1000, p - 1000, TW_SPAN_DATA, pos, values);
  const int64_t frames = p + 5000;
  scratch_dir dir;
  auto r = write_csw(list, frames, dir.file("long.csw"), 22050);
  ASSERT_EQ(r.rc, 0) << r.console;
  EXPECT_EQ(u32_at(r.file, 0x19), 22050u);
  bool ok = false;
  std::string body = inflate_all(r.file.substr(52), false, &ok);
  ASSERT_TRUE(ok);
  auto runs = decode_runs(body, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(runs.size(), u32_at(r.file, 0x1D));
  uint64_t sum = 0;
  for (uint32_t v : runs) sum += v;
  // The first atom is at 0 and the last pulse runs to the end, so a sample lost when an odd gap is
  // split in two would show here.
  EXPECT_EQ(sum, static_cast<uint64_t>(frames));
}

TEST(Csw, RefusedSpanListsWriteNoFile) {
  struct row {
    const char* name;
    int rc;
    std::vector<const char*> lines;  // expected in order
    bool breaking;                   // "breaking on" line follows
    int64_t frames;
    void (*edit)(span_list&);
  };
  // Each row spoils a fresh small_tape or its frame count. Moving the last atom to 512 +
  // 4294967296 puts it 2^32 samples after the one before, one more than a run can hold. With
  // frames at 530 the closing pulse has no samples left, which csw_append_run refuses.
  const std::vector<row> rows = {
      {"equal positions",
       13,
       {"E: [212] span 2 (data, start 175, len 825): adjacent cycs w/same smpnum :/\n"},
       true,
       1000,
       [](span_list& l) { l.spans[2].atoms[2].smpnum = 212; }},
      {"equal across span border",
       13,
       {"adjacent cycs w/same smpnum"},
       true,
       1000,
       [](span_list& l) { l.spans[2].atoms[0].smpnum = 138; }},
      {"one-sample gap",
       13,
       {"B: tw_write_csw: span 2: cyclen < 2 (cycle 1; smps [175, 176])\n",
        "E: [175] breaking on data span 2 due to error 13\n"},
       true,
       1000,
       [](span_list& l) { l.spans[2].atoms[1].smpnum = 176; }},
      {"four silent atoms",
       5,
       {"E: span 0 (start 0) is silent, but has excessive num cycs (has 4)\n"},
       true,
       1000,
       [](span_list& l) {
         // The span is rebuilt because raising num_cycs alone would reach past its two stored
         // atoms. For fewer atoms, lowering the count is enough.
         l.replace(0, 0, 100, TW_SPAN_SILENT, {0, 20, 40, 60}, "0000");
       }},
      {"one silent atom",
       5,
       {"is silent, but has too few cycs (has 1)\n"},
       true,
       1000,
       [](span_list& l) { l.spans[0].num_cycs = 1; }},
      {"undecided value",
       5,
       {"B: tw_write_csw: [119]: bad cyctype L, span 1 (leader): S and L were abolished!\n"},
       true,
       1000,
       [](span_list& l) { l.spans[1].atoms[1].value = 'L'; }},
      {"span without atoms",
       5,
       {"B: tw_write_csw [100]: span 1 (leader): bad cycle count (0)\n"},
       false,
       1000,
       [](span_list& l) { l.spans[1].num_cycs = 0; }},
      {"gap above 32 bits",
       22,
       {"B: tw_write_csw: span 2: len_samples would overflow u32!\n"},
       true,
       6000000000LL,
       [](span_list& l) { l.spans[2].atoms[3].smpnum = 512 + 4294967296LL; }},
      {"last atom at the end",
       13,
       {"E: csw_append_run: zero or negative run_len (0)\n"},
       false,
       530,
       nullptr},
      {"final pulse above 32 bits",
       27,
       {"run_len would overflow u32 (4294967296)"},
       false,
       530 + 4294967296LL,
       nullptr},
  };
  for (const auto& r : rows) {
    span_list list = small_tape();
    if (r.edit) r.edit(list);
    scratch_dir dir;
    std::string path = dir.file("bad.csw");
    auto out = write_csw(list, r.frames, path);
    EXPECT_EQ(out.rc, r.rc) << r.name << "\n" << out.console;
    size_t at = 0;
    // The search goes on from the last match, so the order of the lines counts. After a miss, the
    // lines that follow fail too.
    for (const char* line : r.lines) {
      at = out.console.find(line, at);
      EXPECT_NE(at, std::string::npos) << r.name << ": missing " << line << "\n" << out.console;
    }
    EXPECT_EQ(out.console.find("breaking on") != std::string::npos, r.breaking) << r.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << r.name;
  }
}

TEST(Csw, ThreeSilentAtomsAreAcceptedAndOutputGuardsHold) {
  span_list list = small_tape();
  list.replace(0, 0, 100, TW_SPAN_SILENT, {0, 50, 75}, "000");
  scratch_dir dir;
  std::string path = dir.file("three.csw");
  ASSERT_EQ(write_csw(list, 1000, path).rc, 0);

  std::string before = read_file(path);
  // Overwriting is off by default, so the second call has to leave the first file as it was.
  auto again = write_csw(list, 1000, path);
  EXPECT_EQ(again.rc, 10);
  EXPECT_EQ(again.file, before);
  EXPECT_EQ(write_csw(list, 1000, dir.file("missing/x.csw")).rc, 11);
}

TEST(Csw, LibspectrumToolsReadTheFile) {
  if (std::system("command -v tzxlist >/dev/null 2>&1") != 0) GTEST_SKIP() << "tzxlist absent";
  span_list list = small_tape();
  scratch_dir dir;
  std::string path = dir.file("tape.csw");
  // At 35000 Hz one sample is exactly 100 T-states of the reader's clock.
  ASSERT_EQ(write_csw(list, 1000, path, 35000).rc, 0);
  std::string cmd = "tzxlist '" + path + "' > '" + dir.file("list.txt") + "' 2>&1";
  int status = std::system(cmd.c_str());
  std::string listing = read_file(dir.file("list.txt"));
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("RLE Pulse"), std::string::npos) << listing;

  if (std::system("command -v tape2pulses >/dev/null 2>&1") != 0) return;
  cmd = "tape2pulses '" + path + "' '" + dir.file("pulses.txt") + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string expected;
  // The body stores lengths only, so the level flips at each pulse, here starting at 1. The first
  // line is "5000 : 1", from 50 * 100, and the 13 lengths add up to the 1000 frames.
  int level = 1;
  for (int len : {50, 50, 9, 10, 9, 10, 18, 19, 37, 300, 9, 9, 470}) {
    expected += std::to_string(len * 100) + " : " + std::to_string(level) + "\n";
    level ^= 1;
  }
  EXPECT_EQ(read_file(dir.file("pulses.txt")), expected);
}
