// Tape images as takes: a capture kept from an earlier recording (CSW,
// FREXO, FREXOZ, or the rescue's own UEF) merged with a new recording,
// each missing blocks the other holds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/codes.h"
#include "compress/inflate.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tape/image.h"
#include "tapegen/tapegen.h"

namespace {

tw_run_result rescue(const std::vector<std::string>& args, const std::string& dir) {
  return tw_run_program(TW_RESCUE_BINARY_PATH, args, dir);
}

// Bytes of the UEF's data chunks, in order: every block whole, sync byte
// to data CRC, so every header field, the data and the order count.
// The chunks of a UEF the rescue wrote (gzipped): id, offset of its body, length.
struct chunk {
  unsigned id;
  size_t at, len;
};
std::vector<chunk> uef_chunks(const std::string& path, std::vector<uint8_t>* raw,
                              std::string* err) {
  std::vector<uint8_t> z;
  std::vector<chunk> out;
  if (tw_tape_load_file(path.c_str(), &z, err) != TW_OK ||
      tw_tape_inflate(z.data(), z.size(), true, 1 << 24, raw, err) != TW_OK)
    return out;
  const std::vector<uint8_t>& r = *raw;
  for (size_t p = 12; p + 6 <= r.size();) {
    const size_t len =
        r[p + 2] | r[p + 3] << 8 | r[p + 4] << 16 | static_cast<size_t>(r[p + 5]) << 24;
    out.push_back({static_cast<unsigned>(r[p] | r[p + 1] << 8), p + 6, len});
    p += 6 + len;
  }
  return out;
}

std::string uef_data(const std::string& path) {
  std::vector<uint8_t> raw;
  std::string err;
  const std::vector<chunk> chunks = uef_chunks(path, &raw, &err);
  if (raw.empty()) return "unreadable: " + err;
  std::string out;
  for (const chunk& c : chunks)
    if (c.id == 0x0100) out.append(reinterpret_cast<const char*>(raw.data() + c.at), c.len);
  return out;
}

struct two_takes {
  tw_tape_spec spec;
  std::string truth;  // every block's bytes, in tape order
};

// Two files, five blocks; take A loses block 1 of ONE, take B block 0 of TWO.
two_takes make_takes(const tw_test_tmpdir& dir) {
  two_takes t;
  tw_tape_file one{"ONE", 0x1900, 0x8023, {}, 0};
  tw_tape_file two{"TWO", 0x3000, 0x3000, {}, 0x1234};
  for (int i = 0; i < 600; ++i) one.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  for (int i = 0; i < 300; ++i) two.data.push_back(static_cast<uint8_t>(i * 11 + 5));
  tw_cassette_opts o;
  o.first_leader = 1.0;
  o.gap_silence = 0.5;
  t.spec.noise = 0.02;
  t.spec.segments = tw_tapegen_cassette({one, two}, o);
  std::vector<size_t> first_byte;  // of each block, counted over the tape's bytes
  for (const tw_tape_file& f : {one, two})
    for (const auto& b : tw_tapegen_cassette_blocks(f)) {
      first_byte.push_back(t.truth.size());
      t.truth.append(b.begin(), b.end());
    }
  EXPECT_EQ(first_byte.size(), 5u);

  tw_tape_marks m;
  tw_tapegen_render(t.spec, &m);
  for (auto [name, block] : {std::pair{"a.wav", 1}, {"b.wav", 3}}) {
    const size_t at = first_byte[block] + 40;
    std::vector<float> x = tw_tapegen_render(t.spec);
    const auto from = static_cast<size_t>(m.byte_start[at]);
    for (size_t i = from; i < x.size() && i < from + t.spec.rate * 3 / 10; ++i) x[i] = 0;
    EXPECT_EQ(tw_tapegen_encode_file(x, 1, t.spec.rate, tw_tape_format::wav16, dir.file(name)), 0);
  }
  return t;
}

}  // namespace

TEST(RescueImageTake, ACaptureAndANewRecordingGiveTheUnionOfTheirBlocks) {
  tw_test_tmpdir dir;
  const two_takes t = make_takes(dir);
  // Each take alone misses a block.
  ASSERT_EQ(rescue({"a.wav", "-o", "a"}, dir.path()).status, 1);
  ASSERT_EQ(rescue({"b.wav", "-o", "b"}, dir.path()).status, 1);
  EXPECT_FALSE(uef_data(dir.file("a.uef")) == t.truth);

  // Take A kept as tarnwick's CSW, FREXO and FREXOZ, and as the rescue's own UEF and CSW.
  const tw_run_result kept =
      tw_run_binary({"-o", "k.csw", "-t", "k.frexo", "-z", "k.frexoz", "a.wav"}, dir.path());
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  for (const char* image : {"k.csw", "k.frexo", "k.frexoz", "a.uef", "a.csw"}) {
    SCOPED_TRACE(image);
    for (bool image_first : {false, true}) {
      const std::string base = std::string("m-") + image + (image_first ? "-1" : "-2");
      std::vector<std::string> args = {"b.wav", image};
      if (image_first) std::swap(args[0], args[1]);
      tw_run_result r = rescue({args[0], args[1], "-o", base}, dir.path());
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::string got = uef_data(dir.file(base + ".uef"));
      EXPECT_TRUE(got == t.truth) << got.size() << " bytes, not the " << t.truth.size()
                                  << " of the tape's blocks";
    }
  }
  // The report names the image as a recording and its pass.
  tw_run_result r = rescue({"b.wav", "k.csw", "--json", "-o", "j"}, dir.path());
  EXPECT_NE(r.out.find("\"file\": \"k.csw\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("image@2"), std::string::npos) << r.out;
}

TEST(RescueImageTake, AnUnreadableImageIsRefusedByNameADamagedOneGivesWhatItHolds) {
  tw_test_tmpdir dir;
  const two_takes t = make_takes(dir);
  struct c {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const c cases[] = {
      {"cut.csw", "Compressed Square Wave\x1a\x02", "cut.csw: "},
      {"bad.uef", std::string("UEF File!\0\x0a", 11), "bad.uef: not a UEF file"},
  };
  for (const c& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(dir.file(k.name), std::ios::binary) << k.bytes;
    tw_run_result r = rescue({"b.wav", k.name, "-o", "x"}, dir.path());
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }

  // Take A's UEF cut inside the chunk of the last block, which take B holds:
  // what comes before the damage is used, with a word about it.
  ASSERT_EQ(rescue({"a.wav", "-o", "a"}, dir.path()).status, 1);
  std::vector<uint8_t> raw;
  std::string err;
  const std::vector<chunk> chunks = uef_chunks(dir.file("a.uef"), &raw, &err);
  size_t last = chunks.size();
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].id == 0x0100) last = i;
  ASSERT_LT(last, chunks.size()) << err;
  raw.resize(chunks[last].at + chunks[last].len / 2);
  std::ofstream(dir.file("cut.uef"), std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  tw_run_result r = rescue({"b.wav", "cut.uef", "-o", "y"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("cut.uef: UEF: chunk 0100"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("what comes before it is used"), std::string::npos) << r.err;
  EXPECT_TRUE(uef_data(dir.file("y.uef")) == t.truth);
}
