// Decoding hand-built tapes: blocks, CRCs, files, and what damage does.
#include <gtest/gtest.h>

#include "blocks/decoder.h"
#include "blocks/reader.h"
#include "blocks_fixtures.h"
#include "support/tmpdir.h"

namespace {

struct decoded_file {
  tb_tape tape;
  tb_decoded d;
};

// Sends the tape through a real file, so writer and reader are tested along with the decoder. The
// checks are EXPECT because gtest's ASSERT needs a function that returns void.
decoded_file decode_frexo(test_tape& t, const tw_test_tmpdir& dir) {
  decoded_file r;
  std::string path = dir.file("t.frexo");
  EXPECT_EQ(t.write_frexo(path, false), 0);
  std::string err;
  EXPECT_TRUE(tb_read_image(path.c_str(), &r.tape, &err)) << err;
  tb_decode(r.tape, &r.d);
  return r;
}

// Every block of `files`, in order, as the decoder should report it.
void expect_blocks(const tb_decoded& d, const std::vector<tw_tape_file>& files,
                   const std::vector<int64_t>& starts, int rate) {
  // k counts blocks over the whole tape, while n starts again at 0 for each file, as block numbers
  // do.
  size_t k = 0;
  for (const tw_tape_file& f : files) {
    auto blocks = tw_tapegen_cassette_blocks(f);
    for (size_t n = 0; n < blocks.size(); ++n, ++k) {
      ASSERT_LT(k, d.blocks.size());
      const tb_block& b = d.blocks[k];
      SCOPED_TRACE(f.name + " block " + std::to_string(n));
      EXPECT_EQ(b.name, f.name);
      EXPECT_EQ(b.number, n);
      EXPECT_EQ(b.load, f.load_addr);
      EXPECT_EQ(b.exec, f.exec_addr);
      // A file of 600 bytes gives 256, 256 and 88. The min keeps the unsigned subtraction from
      // wrapping when n * 256 lies past the end.
      size_t len = f.data.size() - std::min(f.data.size(), n * 256);
      if (len > 256) len = 256;
      EXPECT_EQ(b.length, len);
      EXPECT_EQ(b.last(), n + 1 == blocks.size());
      EXPECT_TRUE(b.good());
      // A block without data has no data CRC to check, so none is the right result there, not ok.
      EXPECT_EQ(b.data_crc, len ? tb_crc::ok : tb_crc::none);
      EXPECT_EQ(std::vector<uint8_t>(b.data), std::vector<uint8_t>(f.data.begin() + static_cast<long>(n * 256),
                                                                  f.data.begin() + static_cast<long>(n * 256 + len)));
      ASSERT_LT(k, starts.size());
      // Compared in seconds, so the tolerance is one millisecond at any rate.
      EXPECT_NEAR(b.start / rate, static_cast<double>(starts[k]) / rate, 1e-3);
    }
  }
  // Catches extra blocks that the decoder reports after the expected ones.
  EXPECT_EQ(k, d.blocks.size());
}

TEST(BlocksDecode, CleanTapeGivesEveryBlockAndFileAtEveryRate) {
  for (int rate : {22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    tw_test_tmpdir dir;
    test_tape t;
    t.rate = rate;
    auto files = test_files();
    t.files(files);
    decoded_file r = decode_frexo(t, dir);
    expect_blocks(r.d, files, t.block_starts, rate);
    ASSERT_EQ(r.d.files.size(), 3u);
    EXPECT_EQ(r.d.files[0].blocks.size(), 3u);
    EXPECT_EQ(r.d.files[0].bytes, 600u);
    EXPECT_EQ(r.d.complete_files, 3);
    EXPECT_EQ(r.d.junk_bits, 0);
    EXPECT_EQ(tb_decoded_status(r.d), 0);
  }
}

}  // namespace
