// Generated recordings through tarnwick, then through tarnwick-blocks:
// every block comes back from FREXO, FREXOZ and CSW, damage shows, and
// the images it writes hold the same blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/run_binary.h"
#include "support/tape_fixtures.h"

namespace {

tw_run_result blocks(const std::vector<std::string>& args, const std::string& dir) {
  return tw_run_program(TW_BLOCKS_BINARY_PATH, args, dir);
}

std::vector<tw_tape_file> e2e_files() {
  std::vector<uint8_t> code(300), table(20);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(0xF0 - i);
  return {tw_tape_file{"LOADER", 0x0E00, 0x0E23, code, 0},
          tw_tape_file{"X", 0x7C00, 0x7C00, table, 0}};
}

class BlocksTape : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_tape_spec spec;
    spec.noise = 0.01;
    tw_cassette_opts opts;
    opts.first_leader = 1.0;
    opts.block_leader = 0.3;
    opts.trail_leader = 0.3;
    opts.gap_silence = 0.4;
    spec.segments = tw_tapegen_cassette(files, opts);
    tw_tape_marks marks;
    tw_tapegen_render(spec, &marks);
    size_t byte = 0;
    for (const auto& f : files)
      for (const auto& b : tw_tapegen_cassette_blocks(f)) {
        starts.push_back(marks.byte_start[byte]);
        byte += b.size();
      }
    std::string err;
    ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("tape.wav"), &err), 0) << err;
    tw_run_result run =
        tw_run_binary({"-t", "t.frexo", "-z", "t.frexoz", "-o", "t.csw", "tape.wav"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
  }
  std::vector<tw_tape_file> files = e2e_files();
  std::vector<int64_t> starts;
  tw_test_tmpdir dir;
};

TEST_F(BlocksTape, EveryBlockIsGoodFromEveryImage) {
  for (const char* name : {"t.frexo", "t.frexoz", "t.csw"}) {
    SCOPED_TRACE(name);
    tw_run_result run = blocks({name}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Summary: 3 blocks, 3 good, 0 bad, 0 missing; 2 files, 2 complete.\n"),
              std::string::npos)
        << run.out;
    decoded_file r = decode_path(dir.file(name));
    expect_blocks(r.d, files, starts, 30.0);
  }
}

TEST_F(BlocksTape, OneFlippedAtomMakesItsBlockBad) {
  std::ifstream in(dir.file("t.frexo"));
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // The 20th atom line of the first data span lies in the data of the
  // first block (its header is 27 bytes, 540 atoms).
  size_t at = s.find("\ndata\n");
  ASSERT_NE(at, std::string::npos);
  at += 6;
  for (int line = 0; line < 20; ++line) at = s.find('\n', at) + 1;
  ASSERT_TRUE(s[at] == '-' || s[at] == '.');
  s[at] = s[at] == '-' ? '.' : '-';
  std::ofstream(dir.file("flipped.frexo")) << s;

  tw_run_result run = blocks({"flipped.frexo"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.out.find("LOADER          0     256  00000E00  00000E23  00               ok      BAD"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("File \"LOADER\": 2 blocks, 44 bytes, load 00000E00, exec 00000E23: "
                         "incomplete (bad 0)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("File \"X\": 1 block, 20 bytes, load 00007C00, exec 00007C00: complete\n"),
            std::string::npos)
      << run.out;
}

TEST_F(BlocksTape, UefAndRetimedCswHoldTheSameBlocks) {
  tw_run_result run = blocks({"t.frexo", "--uef", "t.uef", "--csw", "r.csw"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.out;
  auto chunks = read_uef(dir.file("t.uef"));
  EXPECT_EQ(data_chunks(chunks), all_blocks(files));
  ASSERT_GE(chunks.size(), 3u);
  // After the origin chunk: the first leader, then the first block.
  EXPECT_EQ(chunks[1].id, TW_UEF_CARRIER);
  EXPECT_NEAR(chunks[1].count(), 2404, 30);
  EXPECT_EQ(chunks[2].id, TW_UEF_DATA);

  decoded_file r = decode_path(dir.file("r.csw"));
  expect_blocks(r.d, files, {});
  EXPECT_EQ(blocks({"r.csw"}, dir.path()).status, 0);
  if (access("/usr/bin/tzxlist", X_OK) != 0) GTEST_SKIP() << "fuse-emulator-utils";
  tw_run_result list = tw_run_program("/usr/bin/tzxlist", {"r.csw"}, dir.path());
  EXPECT_EQ(list.status, 0) << list.out << list.err;
}

// On a tape whose speed swings by 6 %, the decode leaves junk bits between
// the bytes of a block that still passes its CRCs; in the UEF that block
// is one data chunk of exactly its bytes.
TEST(BlocksTapeDrift, GoodBlocksAreWholeDataChunksInTheUef) {
  tw_test_tmpdir dir;
  tw_tape_spec spec = tw_tapegen_demo_spec();
  spec.wow_depth = 0.06;
  spec.wow_hz = 0.7;
  spec.noise = 0.05;
  std::string err;
  ASSERT_EQ(tw_tapegen_write_file(spec, dir.file("wow.wav"), &err), 0) << err;
  ASSERT_EQ(tw_run_binary({"-t", "wow.frexo", "wow.wav"}, dir.path()).status, 0);
  tw_run_result run = blocks({"wow.frexo", "--uef", "wow.uef"}, dir.path());
  ASSERT_TRUE(run.exited);

  decoded_file r = decode_path(dir.file("wow.frexo"));
  std::vector<std::vector<uint8_t>> good;
  int broken = 0;  // good blocks with something else between their bytes
  for (const tw_tape_block_t& b : r.d.blocks) {
    if (!b.good()) continue;
    good.push_back(tw_tape_block_bytes(r.stream, b));
    broken += static_cast<size_t>(b.events.back() - b.events.front() + 1) != b.events.size();
  }
  ASSERT_GE(broken, 1) << "the tape no longer shows what this test is about";
  auto chunks = data_chunks(read_uef(dir.file("wow.uef")));
  for (const auto& g : good) EXPECT_EQ(std::count(chunks.begin(), chunks.end(), g), 1);
}

}  // namespace
