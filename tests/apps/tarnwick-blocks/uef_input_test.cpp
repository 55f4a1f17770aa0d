// UEF images, made here chunk by chunk, through the real tarnwick-blocks:
// every chunk kind read, plain and gzip, protected stretches reported one
// by one, damage shown, and the UEF and CSW it writes hold the same tape.
#include <gtest/gtest.h>

#include <fstream>

#include "compress/deflate.h"
#include "support/run_binary.h"
#include "support/tape_fixtures.h"

namespace {

tw_run_result blocks(const std::vector<std::string>& args, const std::string& dir) {
  return tw_run_program(TW_BLOCKS_BINARY_PATH, args, dir);
}

struct uef_maker {
  std::vector<uint8_t> raw{'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', 0, 10, 0};
  uef_maker& chunk(uint16_t id, const std::vector<uint8_t>& body) {
    const size_t n = body.size();
    raw.insert(raw.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                           static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
    raw.insert(raw.end(), body.begin(), body.end());
    return *this;
  }
  uef_maker& count(uint16_t id, unsigned n) {
    return chunk(id, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  }
  void write(const std::string& path, bool gzip) const {
    std::vector<uint8_t> out = raw;
    if (gzip) {
      uint8_t* z = nullptr;
      size_t n = 0;
      ASSERT_EQ(tw_zlib_compress(raw.data(), raw.size(), true, &z, &n), TW_OK);
      out.assign(z, z + n);
      std::free(z);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
};

// A block's bytes as raw bits: start bit, data LSB first, stop bit, packed
// LSB first after the count of unused bits in the last byte.
std::vector<uint8_t> raw_bits(const std::vector<uint8_t>& bytes) {
  std::vector<int> bits;
  for (uint8_t v : bytes) {
    bits.push_back(0);
    for (int k = 0; k < 8; ++k) bits.push_back(v >> k & 1);
    bits.push_back(1);
  }
  std::vector<uint8_t> out{static_cast<uint8_t>((8 - bits.size() % 8) % 8)};
  for (size_t i = 0; i < bits.size(); ++i) {
    if (i % 8 == 0) out.push_back(0);
    out.back() |= static_cast<uint8_t>(bits[i] << (i % 8));
  }
  return out;
}

std::vector<uint8_t> with(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Two standard files (one through raw bits, one after a carrier with a
// dummy byte), then protected data: 8E1, 7O2, 8N1 at 300 baud, security
// cycles, an unknown chunk. Every chunk kind the reader knows.
struct tape_case {
  std::vector<tw_tape_file> files;
  std::vector<std::vector<uint8_t>> block;  // every block's bytes, in order
  std::vector<uint8_t> prot = std::vector<uint8_t>(312);
  uef_maker uef;

  tape_case() {
    std::vector<uint8_t> code(300), table(20);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 13 + 5);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(0xF0 - i);
    for (size_t i = 0; i < prot.size(); ++i) prot[i] = static_cast<uint8_t>(i * 7);
    files = {tw_tape_file{"LOADER", 0x0E00, 0x0E23, code, 0},
             tw_tape_file{"X", 0x7C00, 0x7C00, table, 0}};
    for (const auto& f : files)
      for (const auto& b : tw_tapegen_cassette_blocks(f)) block.push_back(b);
    const std::string origin = "maker 1.0";
    uef.chunk(0x0000, std::vector<uint8_t>(origin.begin(), origin.end() + 1))
        .chunk(0x0005, {0x00})  // target machine: informational
        .count(0x0110, 1440)
        .chunk(0x0100, block[0])
        .count(0x0110, 600)
        .chunk(0x0102, raw_bits(block[1]))
        .count(0x0110, 600)
        .count(0x0112, 4800)                      // 2 s
        .chunk(0x0111, {0xA0, 0x05, 0xDC, 0x00})  // 1440 cycles, the dummy byte, 220 cycles
        .chunk(0x0100, block[2])
        .count(0x0110, 600)
        .chunk(0x0116, {0x00, 0x00, 0xC0, 0x3F})  // 1.5 s
        .count(0x0110, 1440)
        .chunk(0x0104, with({8, 'E', 1}, prot))
        .chunk(0x0104, with({7, 'O', 2}, std::vector<uint8_t>(prot.begin(), prot.begin() + 40)))
        .count(0x0110, 600)
        .count(0x0117, 300)
        .chunk(0x0100, std::vector<uint8_t>(prot.begin(), prot.begin() + 9))
        .count(0x0117, 1200)
        .chunk(0x0114, {12, 0, 0, 'P', 'W', 0xF0, 0x30})
        .chunk(0x0200, {1, 2, 3})
        .count(0x0110, 600);
  }
};

struct image_case {
  const char* name;
  bool gzip;
};

class UefInput : public ::testing::TestWithParam<image_case> {};

TEST_P(UefInput, EveryChunkKindIsReadAndWrittenBackInOrder) {
  tw_test_tmpdir dir;
  tape_case t;
  t.uef.write(dir.file("in.uef"), GetParam().gzip);
  tw_run_result r =
      blocks({"--uef", "out.uef", "--csw", "out.csw", "--html", "out.html", "in.uef"}, dir.path());
  ASSERT_TRUE(r.exited);
  // The protected data is no block: every block is good, every file whole.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(UEF, 48000 Hz, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File \"LOADER\": 2 blocks, 300 bytes, load 00000E00, exec 00000E23: "
                       "complete"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("File \"X\": 1 block, 20 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 3 blocks, 3 good, 0 bad, 0 missing; 2 files, 2 complete."),
            std::string::npos)
      << r.out;
  // Stretch by stretch, at the time the chunks put them: 9.5 s of leaders,
  // gaps and blocks, 312 bytes of 11 bits, 600 cycles, 9 slow bytes.
  for (const char* line :
       {"Protected data, 8E1, 312 bytes at 9.5 s\n", "Protected data, 7O2, 40 bytes at 12.4 s\n",
        "Protected data, 8N1 at 300 baud, 9 bytes at 13.0 s\n", "Note: made by \"maker 1.0\"\n",
        "Note: 12 security cycles at 13.277 s\n", "Note: chunk 0200 at byte "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  // The UEF written back holds the same chunks, the dummy byte as data of
  // its own.
  auto chunks = read_uef(dir.file("out.uef"));
  ASSERT_FALSE(chunks.empty());
  chunks.erase(chunks.begin());
  const auto n = [&](size_t k) { return std::to_string(t.block[k].size()); };
  EXPECT_EQ(outline(chunks), "C1440 D" + n(0) + " C600 D" + n(1) + " C600 G4800 C1440 D1 C220 D" +
                                 n(2) + " C600 G3600 C1440 F8E1:312 F7O2:40 C600 B300 D9 B1200 " +
                                 "S12 C600");
  EXPECT_EQ(chunks[13].body, with({8, 'E', 1}, t.prot));
  EXPECT_EQ(chunks[17].body, std::vector<uint8_t>(t.prot.begin(), t.prot.begin() + 9));
  EXPECT_EQ(chunks[19].body, (std::vector<uint8_t>{12, 0, 0, 'P', 'W', 0xF0, 0x30}));

  // Read again, the written UEF and the re-timed CSW hold the same blocks.
  for (const char* again : {"out.uef", "out.csw"}) {
    tw_run_result b = blocks({again}, dir.path());
    EXPECT_EQ(b.status, 0) << again << "\n" << b.out;
    EXPECT_NE(b.out.find("Summary: 3 blocks, 3 good, 0 bad, 0 missing; 2 files, 2 complete."),
              std::string::npos)
        << again << "\n"
        << b.out;
  }
  // ... and the written UEF every stretch at its time.
  const std::string again = blocks({"out.uef"}, dir.path()).out;
  for (const char* line : {"Protected data, 8E1, 312 bytes at 9.5 s\n",
                           "Protected data, 8N1 at 300 baud, 9 bytes at 13.0 s\n",
                           "Note: 12 security cycles at 13.277 s\n"})
    EXPECT_NE(again.find(line), std::string::npos) << line << "\n" << again;
}

INSTANTIATE_TEST_SUITE_P(PlainAndGzip, UefInput,
                         ::testing::Values(image_case{"plain", false}, image_case{"gzip", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blocks behind stray bytes: the sync byte is looked for wherever bytes
// come, and a header that passes its CRC opens a block there; a sync byte
// with zeros names no file and is no block.
TEST(UefInputSyncSearch, BlocksBehindStrayBytesAreFound) {
  const tw_tape_file f{"GAME", 0x1900, 0x8023, std::vector<uint8_t>(300, 0x2A), 0};
  const auto blk = tw_tapegen_cassette_blocks(f);
  ASSERT_EQ(blk.size(), 2u);
  const std::vector<uint8_t> zeros = tw_tapegen_zero_stretch();
  const struct {
    const char* what;
    uef_maker uef;
  } cases[] = {
      {"format bytes in the data chunk",
       uef_maker().count(0x0110, 1440).chunk(0x0100, with({8, 'N', 1}, blk[0]))},
      {"a stray sync byte", uef_maker().count(0x0110, 1440).chunk(0x0100, with({0x2A}, blk[0]))},
      {"protected data right before it",
       uef_maker().count(0x0110, 1440).chunk(0x0104, {8, 'E', 1, 1, 2, 3}).chunk(0x0100, blk[0])},
      {"a sync byte and zeros right before it",
       uef_maker().count(0x0110, 1440).chunk(0x0100, with(zeros, blk[0]))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir dir;
    uef_maker u = c.uef;
    u.count(0x0110, 600).chunk(0x0100, blk[1]).count(0x0110, 600);
    u.write(dir.file("in.uef"), false);
    tw_run_result r = blocks({"--uef", "out.uef", "in.uef"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Summary: 2 blocks, 2 good, 0 bad, 0 missing; 1 file, 1 complete."),
              std::string::npos)
        << r.out;
    // The block is written back whole.
    auto chunks = read_uef(dir.file("out.uef"));
    bool found = false;
    for (const auto& ch : chunks) found = found || (ch.id == 0x0100 && ch.body == blk[0]);
    EXPECT_TRUE(found) << outline(chunks);
  }
}

// Damage: a chunk cut short, a gzip stream cut short, and a small gzip that
// would inflate past what any tape holds. The blocks before the damage are
// reported, and the image is said to be damaged.
TEST(UefInputDamage, IsReportedUpToTheDamage) {
  tw_test_tmpdir dir;
  tape_case t;
  uef_maker cut = t.uef;
  cut.raw.resize(cut.raw.size() - 500);
  cut.write(dir.file("cut.uef"), false);
  uef_maker gz = t.uef;
  gz.write(dir.file("gz.uef"), true);
  std::vector<uint8_t> packed;
  std::string err;
  ASSERT_EQ(tw_tape_load_file(dir.file("gz.uef").c_str(), &packed, &err), TW_OK);
  packed.resize(packed.size() * 3 / 4);
  std::ofstream(dir.file("gzcut.uef"), std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()),
             static_cast<std::streamsize>(packed.size()));
  uef_maker bomb;
  bomb.count(0x0110, 1440).chunk(0x0100, t.block[0]).chunk(0x0100, std::vector<uint8_t>(4 << 20));
  bomb.write(dir.file("bomb.uef"), true);

  struct {
    const char* file;
    const char* says;
  } cases[] = {{"cut.uef", "cut short"},
               {"gzcut.uef", "compressed data is truncated"},
               {"bomb.uef", "more than a tape holds"}};
  for (const auto& c : cases) {
    tw_run_result r = blocks({c.file}, dir.path());
    EXPECT_EQ(r.status, 1) << c.file << "\n" << r.out;
    EXPECT_NE(r.out.find("W: The image is damaged at "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  LOADER          0     256  00000E00  00000E23  00"), std::string::npos)
        << c.file << "\n"
        << r.out;
  }
  // Not a UEF at all after the signature's first bytes: refused, nothing read.
  uef_maker wrong;
  wrong.raw[3] = '_';
  wrong.write(dir.file("wrong.uef"), false);
  EXPECT_EQ(blocks({"wrong.uef"}, dir.path()).status, 2);
}

}  // namespace
