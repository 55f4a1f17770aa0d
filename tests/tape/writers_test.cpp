// The UEF image and the re-timed CSW, read back independently.
#include <gtest/gtest.h>

#include "support/csw_reader.h"
#include "support/tape_fixtures.h"
#include "tape/csw_writer.h"
#include "tape/framing.h"
#include "tape/image.h"
#include "tape/layout.h"
#include "tape/uef_writer.h"

namespace {

TEST(TapeUef, HoldsTheTapeInOrderWithEveryBlockByteForByte) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  files.resize(2);
  t.files(files, 70000);  // a first leader too long for one carrier chunk
  decoded_file r = decode_frexo(t, dir);
  size_t written = 0;
  std::string err;
  ASSERT_EQ(
      tw_tape_write_uef(dir.file("t.uef").c_str(), r.stream, r.d, false, false, &written, &err),
      TW_OK)
      << err;
  auto chunks = read_uef(dir.file("t.uef"));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].id, TW_UEF_ORIGIN);
  EXPECT_EQ(chunks[0].body.back(), 0);
  chunks.erase(chunks.begin());
  auto blocks = all_blocks(files);
  EXPECT_EQ(outline(chunks), "C65535 C4465 D" + std::to_string(blocks[0].size()) + " C240 D" +
                                 std::to_string(blocks[1].size()) + " C240 D" +
                                 std::to_string(blocks[2].size()) + " C240 G2400 C65535 C4465 D" +
                                 std::to_string(blocks[3].size()) + " C240");
  EXPECT_EQ(data_chunks(chunks), blocks);
}

// A pause longer than any loader waits for is kept to half an hour, in
// chunks of the largest count.
TEST(TapeUef, LongSilenceIsCappedGap) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  t.files({files[1]});
  t.silence(4000.0);
  t.files({files[2]});
  decoded_file r = decode_frexo(t, dir);
  std::string err;
  size_t n = 0;
  ASSERT_EQ(tw_tape_write_uef(dir.file("t.uef").c_str(), r.stream, r.d, false, false, &n, &err),
            TW_OK)
      << err;
  int64_t units = 0;
  for (const uef_chunk& c : read_uef(dir.file("t.uef")))
    if (c.id == TW_UEF_GAP) units += c.count();
  EXPECT_EQ(units, 1800 * 2400);
}

TEST(TapeUef, GoodOnlyLeavesOutTheBadBlock) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  t.files(files);
  // One atom flipped in the data of the second block.
  int seen = 0;
  for (tw_span_t& s : t.spans)
    if (s.type == TW_SPAN_DATA && seen++ == 1) s.atoms[20 * 60 + 5].value ^= '0' ^ '1';
  decoded_file r = decode_frexo(t, dir);
  ASSERT_EQ(r.d.bad_blocks, 1);
  auto blocks = all_blocks(files);
  std::string err;
  size_t n = 0;
  ASSERT_EQ(tw_tape_write_uef(dir.file("all.uef").c_str(), r.stream, r.d, false, false, &n, &err),
            TW_OK)
      << err;
  ASSERT_EQ(tw_tape_write_uef(dir.file("good.uef").c_str(), r.stream, r.d, true, false, &n, &err),
            TW_OK)
      << err;
  auto all = data_chunks(read_uef(dir.file("all.uef")));
  auto good = data_chunks(read_uef(dir.file("good.uef")));
  EXPECT_EQ(all.front(), blocks[0]);
  EXPECT_GT(all.size(), good.size());
  blocks.erase(blocks.begin() + 1);
  EXPECT_EQ(good, blocks);
  // Without the bad block its two leaders are one stretch of carrier.
  auto chunks = read_uef(dir.file("good.uef"));
  EXPECT_EQ(outline({chunks[3]}), "C" + std::to_string(chunks[3].count()));
  EXPECT_GE(chunks[3].count(), 480u);
}

// Every '0' atom one pulse of half a 1200 Hz period, every '1' atom two of
// half a 2400 Hz period; gaps keep their length and leave the level where
// the tone after them starts high.
TEST(TapeCsw, RetimedCswHasNominalPulsesAndTheSameBlocks) {
  for (double speed : {1.0, 0.8}) {
    SCOPED_TRACE(speed);
    tw_test_tmpdir dir;
    test_tape t;
    t.speed = speed;
    auto files = test_files();
    t.files(files);
    ASSERT_EQ(t.write_csw(dir.file("in.csw")), 0);
    decoded_file in = decode_path(dir.file("in.csw"));
    size_t written = 0;
    std::string err;
    ASSERT_EQ(tw_tape_write_csw(dir.file("out.csw").c_str(), in.stream, in.d, false, false,
                                &written, &err),
              TW_OK)
        << err;

    tw_csw_file csw;
    ASSERT_TRUE(tw_csw_read_file(dir.file("out.csw"), &csw, &err)) << err;
    EXPECT_EQ(csw.major, 2);
    EXPECT_EQ(csw.compression, 2);
    EXPECT_EQ(csw.flags & 1, 1);
    EXPECT_EQ(csw.rate, 44100u);
    EXPECT_EQ(csw.header_pulses, csw.pulses.size());
    size_t gaps = 0;
    // The input's last pulse runs to the end of the recording, so the very
    // end of the tape reads as a short gap.
    for (size_t k = 0; k + 3 < csw.pulses.size(); ++k) {
      uint32_t p = csw.pulses[k];
      bool nominal = p == 9 || p == 10 || p == 18 || p == 19;
      if (!nominal) {
        ++gaps;
        EXPECT_GT(p, 10000u) << k;
        // The first pulse after a gap is pulse number 2m: high.
        if (k + 1 < csw.pulses.size() && csw.pulses[k + 1] < 100) {
          EXPECT_EQ((k + 1) % 2, 0u) << k;
        }
      }
    }
    EXPECT_GE(gaps, 2u);  // the two silences between the files
    uint64_t silence = 0;
    for (const tw_span_t& s : t.spans)
      if (s.type == TW_SPAN_SILENT) silence += static_cast<uint64_t>(s.len);
    uint64_t tone = 0;
    for (const tw_tape_run_t& r : in.tape.runs)
      if (r.kind != TW_TAPE_RUN_GAP) tone += static_cast<uint64_t>(r.count);
    // Silence plus every atom at one 2403.8 Hz period: within a few samples.
    EXPECT_NEAR(static_cast<double>(csw.total_samples()),
                static_cast<double>(silence) + tone * 44100.0 / 2403.8, 40.0 + silence * 0.01);

    decoded_file out = decode_path(dir.file("out.csw"));
    expect_blocks(out.d, files, {});
  }
}

// A good block with carrier and junk between its bytes (what a drifting
// tape's decode leaves) goes into the UEF as one data chunk of exactly its
// bytes, with or without --uef-good-only, and into the re-timed CSW as one
// unbroken stretch.
TEST(TapeUef, AGoodBlockIsOneUnbrokenDataChunk) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  const auto blocks = all_blocks({files[1]});
  ASSERT_EQ(blocks.size(), 1u);
  std::string atoms = tw_tapegen_atoms_of(blocks[0]);
  // Byte 1 is 'D' (bit 7 clear): a stray 0-bit before it fails its stop
  // bit check and becomes junk. Two idle bits after byte 30 are carrier.
  atoms.insert(31 * 20, "1111");
  atoms.insert(1 * 20, "00");
  t.leader(600);
  t.data(atoms);
  t.leader(240);
  decoded_file r = decode_frexo(t, dir);
  ASSERT_EQ(r.d.blocks.size(), 1u);
  ASSERT_TRUE(r.d.blocks[0].good());
  std::string inside;
  for (int32_t e = r.d.blocks[0].events.front(); e <= r.d.blocks[0].events.back(); ++e)
    if (r.stream.events[static_cast<size_t>(e)].kind != TW_TAPE_BYTE)
      inside += r.stream.events[static_cast<size_t>(e)].kind == TW_TAPE_JUNK ? 'J' : 'C';
  ASSERT_EQ(inside, "JC");  // what the mend is about

  for (bool good_only : {false, true}) {
    SCOPED_TRACE(good_only);
    std::string err;
    size_t n = 0;
    ASSERT_EQ(
        tw_tape_write_uef(dir.file("t.uef").c_str(), r.stream, r.d, good_only, true, &n, &err),
        TW_OK)
        << err;
    auto chunks = read_uef(dir.file("t.uef"));
    chunks.erase(chunks.begin());
    EXPECT_EQ(outline(chunks), "C600 D" + std::to_string(blocks[0].size()) + " C240");
    EXPECT_EQ(data_chunks(chunks), blocks);
  }
  size_t n = 0;
  std::string err;
  ASSERT_EQ(tw_tape_write_csw(dir.file("r.csw").c_str(), r.stream, r.d, false, true, &n, &err),
            TW_OK)
      << err;
  decoded_file again = decode_path(dir.file("r.csw"));
  ASSERT_EQ(again.d.blocks.size(), 1u);
  EXPECT_TRUE(again.d.blocks[0].good());
  const auto& ev = again.d.blocks[0].events;
  EXPECT_EQ(static_cast<size_t>(ev.back() - ev.front() + 1), ev.size());
}

}  // namespace

namespace {

// Leaders claiming hours come out as five minutes each: the images stay
// small, and what is cut is counted for the note.
TEST(TapeWrite, ALeaderLongerThanAnyTapeIsCut) {
  std::string text = "# Rate: 44100\n\nfrexo 0.5\n\n";
  for (int k = 0; k < 20; ++k) text += "leader 100000000\nsilence 1\n";
  text += "leader 1000\ndata\n--..\nend\n";
  tw_tape_image_t image;
  std::string why;
  ASSERT_EQ(
      tw_tape_parse_image(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &image, &why),
      TW_OK)
      << why;
  tw_tape_stream_t stream;
  tw_tape_frame_image(image, &stream);
  tw_tape_blocks_t blocks;
  tw_tape_parse_blocks(&stream, &blocks);
  EXPECT_EQ(tw_tape_cut_runs(stream), 20);
  const std::vector<uint8_t> uef = tw_tape_build_uef(stream, blocks, false);
  std::vector<uint8_t> csw;
  ASSERT_EQ(tw_tape_build_csw(stream, blocks, false, &csw, &why), TW_OK) << why;
  // Twenty carriers of five minutes: 11 chunks of 8 bytes each in the UEF;
  // four pulses a cycle, under 4 bits each once compressed, in the CSW.
  EXPECT_LT(uef.size(), 20u * 12 * 8 + 200);
  const uint32_t pulses = csw[0x1D] | csw[0x1E] << 8 | csw[0x1F] << 16 | uint32_t{csw[0x20]} << 24;
  EXPECT_LE(pulses, 20u * 2 * TW_TAPE_OUT_CARRIER_MAX + 200000);
  EXPECT_GE(pulses, 20u * 2 * TW_TAPE_OUT_CARRIER_MAX);
}

}  // namespace
