// A tape image played out by MAME's castool: a 4800 Hz square wave, two
// samples per 2400 Hz cycle, read at its own rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/codes.h"
#include "compress/inflate.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tape/image.h"
#include "tapegen/tapegen.h"

namespace {

// Builds UEF images in memory from generated cassette blocks, lets castool render them to a WAV,
// runs the rescue binary on that WAV and checks the data chunks of the UEF it writes against the
// bytes that went in. The chunk writers here and the chunk reader mirror each other. Where fields
// are compared, the expected and the rescued bytes go through the same block splitter. Both tests
// are skipped unless castool is executable at this path.
constexpr const char* kCastool = "/usr/bin/castool";

// A block as its header and data say.
struct block {
  std::string name;
  uint32_t load = 0, exec = 0, next = 0;
  uint16_t number = 0, length = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> data;
  bool operator==(const block&) const = default;
};

// Little-endian read, highest byte first: 00 19 00 00 with n = 4 gives 0x1900. The caller checks
// that at + n lies inside b.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = v << 8 | b[at + k];
  return v;
}

// The blocks of a byte stream of whole blocks (sync byte through data CRC), in order.
std::vector<block> parse(const std::vector<uint8_t>& s) {
  std::vector<block> out;
  size_t p = 0;
  // Stops without an error at the first byte that is no sync byte, or at a block cut short, so
  // callers must check how many blocks came back. The CRCs are skipped, not verified.
  while (p < s.size() && s[p] == 0x2A) {
    size_t z = p + 1;
    while (z < s.size() && s[z] != 0) ++z;
    // 20 bytes from the name's closing zero: that zero, 17 bytes of fields and the 2-byte header
    // CRC.
    if (z + 20 > s.size()) break;
    block b;
    b.name.assign(s.begin() + static_cast<std::ptrdiff_t>(p + 1),
                  s.begin() + static_cast<std::ptrdiff_t>(z));
    b.load = le(s, z + 1, 4), b.exec = le(s, z + 5, 4);
    b.number = static_cast<uint16_t>(le(s, z + 9, 2)),
    b.length = static_cast<uint16_t>(le(s, z + 11, 2));
    b.flags = s[z + 13], b.next = le(s, z + 14, 4);
    const size_t d = z + 20;
    // An empty block has no data CRC; a full one of 256 bytes ends 258 bytes after its header.
    const size_t end = d + (b.length ? b.length + 2u : 0u);
    if (end > s.size()) break;
    b.data.assign(s.begin() + static_cast<std::ptrdiff_t>(d),
                  s.begin() + static_cast<std::ptrdiff_t>(d + b.length));
    out.push_back(b);
    p = end;
  }
  return out;
}

// The bytes of a UEF's data chunks, in order (the image gzipped or not).
std::vector<uint8_t> uef_data(const std::string& path) {
  std::vector<uint8_t> z, raw;
  std::string err;
  if (tw_tape_load_file(path.c_str(), &z, &err) != TW_OK) return {};
  if (z.size() > 2 && z[0] == 0x1F && z[1] == 0x8B) {
    if (tw_tape_inflate(z.data(), z.size(), true, 1 << 24, &raw, &err) != TW_OK) return {};
  } else {
    raw = z;
  }
  std::vector<uint8_t> out;
  // Chunks start after the 12-byte file header; each has a 2-byte id and a 4-byte length before
  // its body.
  for (size_t p = 12; p + 6 <= raw.size();) {
    const uint32_t id = le(raw, p, 2), len = le(raw, p + 2, 4);
    if (p + 6 + len > raw.size()) break;
    if (id == 0x0100)
      out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(p + 6),
                 raw.begin() + static_cast<std::ptrdiff_t>(p + 6 + len));
    p += 6 + len;
  }
  return out;
}

void chunk(std::string* u, uint16_t id, const std::vector<uint8_t>& body) {
  for (int k = 0; k < 2; ++k) u->push_back(static_cast<char>(id >> (8 * k)));
  for (int k = 0; k < 4; ++k) u->push_back(static_cast<char>(body.size() >> (8 * k)));
  u->append(body.begin(), body.end());
}

// The body is the cycle count, low byte first: 4800 is 0x12C0 and is stored as C0 12, two seconds
// at 2400 Hz.
void carrier(std::string* u, uint16_t cycles) {
  chunk(u, 0x0110, {static_cast<uint8_t>(cycles), static_cast<uint8_t>(cycles >> 8)});
}

}  // namespace

TEST(RescueCastool, A4800HzRenderingOfAnImageIsRescuedWhole) {
  if (access(kCastool, X_OK) != 0) GTEST_SKIP() << "castool is not installed";
  tw_test_tmpdir dir;
  // Two files whose headers differ in every field; the data holds every
  // byte value and long runs of 0x00 and 0xFF.
  tw_tape_file a{"GAME", 0x1900, 0x8023, {}, 0x3000};
  for (int i = 0; i < 600; ++i)
    a.data.push_back(static_cast<uint8_t>(i < 80 ? 0xFF : i < 160 ? 0 : i * 37 + (i >> 3)));
  tw_tape_file b{"SCORES2", 0x0E00, 0x0E00, {0x12, 0x34, 0x00, 0xFF, 0x2A}, 0};
  std::vector<uint8_t> want_bytes;
  // The explicit length keeps the zero bytes inside the literal; without it the string would end
  // after "UEF File!".
  std::string uef("UEF File!\0\x0a\x00", 12);
  carrier(&uef, 2 * 2400);
  for (const tw_tape_file& f : {a, b}) {
    for (const std::vector<uint8_t>& blk : tw_tapegen_cassette_blocks(f)) {
      chunk(&uef, 0x0100, blk);
      carrier(&uef, 1700);
      want_bytes.insert(want_bytes.end(), blk.begin(), blk.end());
    }
    carrier(&uef, 2400);
  }
  // The temporary stream is closed at the end of this statement, so the image is complete on disk
  // before castool opens it.
  std::ofstream(dir.file("game.uef"), std::ios::binary) << uef;
  ASSERT_EQ(tw_run_program(kCastool, {"convert", "bbc", "game.uef", "game.wav"}, dir.path()).status,
            0);

  tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, {"game.wav", "-o", "r"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<block> want = parse(want_bytes), got = parse(uef_data(dir.file("r.uef")));
  // 600 bytes make blocks of 256, 256 and 88, and the 5-byte file makes one more. The fixed count
  // shows that parse did not stop early on the expected side.
  ASSERT_EQ(want.size(), 4u);
  ASSERT_EQ(got.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].load, want[i].load) << i;
    EXPECT_EQ(got[i].exec, want[i].exec) << i;
    EXPECT_EQ(got[i].number, want[i].number) << i;
    EXPECT_EQ(got[i].length, want[i].length) << i;
    EXPECT_EQ(got[i].flags, want[i].flags) << i;
    EXPECT_EQ(got[i].next, want[i].next) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
  }
}

// castool plays a defined-format chunk's own three format bytes out as data
// before its bytes; a block right behind them is found at its sync byte.
TEST(RescueCastool, ABlockBehindADefinedFormatChunkIsRescued) {
  if (access(kCastool, X_OK) != 0) GTEST_SKIP() << "castool is not installed";
  tw_test_tmpdir dir;
  tw_tape_file a{"LOADER", 0x0E00, 0x0E23, {}, 0};
  // 300 bytes give two blocks, 256 and 44 bytes long; the image below uses exactly blk[0] and
  // blk[1].
  for (int i = 0; i < 300; ++i) a.data.push_back(static_cast<uint8_t>(i * 11 + 3));
  const std::vector<std::vector<uint8_t>> blk = tw_tapegen_cassette_blocks(a);
  std::string uef("UEF File!\0\x0a\x00", 12);
  carrier(&uef, 2 * 2400);
  chunk(&uef, 0x0104, {8, 'N', 1, 0xA5, 0x5A});
  chunk(&uef, 0x0100, blk[0]);
  carrier(&uef, 1700);
  // The payload is itself a sync byte, directly before the real one of blk[1], so a reader that
  // settles on the first 0x2A would misread the header.
  chunk(&uef, 0x0104, {8, 'N', 1, 0x2A});
  chunk(&uef, 0x0100, blk[1]);
  carrier(&uef, 2400);
  std::ofstream(dir.file("p.uef"), std::ios::binary) << uef;
  ASSERT_EQ(tw_run_program(kCastool, {"convert", "bbc", "p.uef", "p.wav"}, dir.path()).status, 0);

  tw_run_result r = tw_run_program(TW_RESCUE_BINARY_PATH, {"p.wav", "-o", "r"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Only the two blocks are expected: the format bytes and payloads of the 0x0104 chunks must not
  // turn up in the rescued data chunks.
  std::vector<uint8_t> want;
  for (const auto& b : blk) want.insert(want.end(), b.begin(), b.end());
  EXPECT_TRUE(uef_data(dir.file("r.uef")) == want) << r.out;
}
