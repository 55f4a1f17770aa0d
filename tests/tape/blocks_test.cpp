// Decoding hand-built tapes: blocks, CRCs, files, and what damage does.
#include <gtest/gtest.h>

#include "common/codes.h"
#include "support/e2e.h"
#include "tape/image.h"
#include "support/tape_fixtures.h"
#include "support/tmpdir.h"

namespace {

TEST(TapeBlocks, CleanTapeGivesEveryBlockAndFileAtEveryRate) {
  for (int rate : {22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    tw_test_tmpdir dir;
    test_tape t;
    t.rate = rate;
    auto files = test_files();
    t.files(files);
    decoded_file r = decode_frexo(t, dir);
    expect_blocks(r.d, files, t.block_starts);
    ASSERT_EQ(r.d.files.size(), 3u);
    EXPECT_EQ(r.d.files[0].blocks.size(), 3u);
    EXPECT_EQ(r.d.files[0].bytes, 600u);
    EXPECT_EQ(r.d.complete_files, 3);
    for (const tw_tape_event_t& e : r.stream.events) EXPECT_NE(e.kind, TW_TAPE_JUNK);
    EXPECT_EQ(tw_tape_blocks_status(r.d), 0);
  }
}

// Index in t.spans of the data span of block `n` (counting from 0 over
// the whole tape).
size_t data_span(const test_tape& t, int n) {
  for (size_t i = 0; i < t.spans.size(); ++i)
    if (t.spans[i].type == TW_SPAN_DATA && n-- == 0) return i;
  return t.spans.size();
}

// First atom of byte `byte` (0 = the sync byte) of a block.
int atom_of_byte(int byte) { return byte * 20; }

void flip(test_tape& t, size_t span, int atom) {
  char& v = t.spans[span].atoms[atom].value;
  v = v == '0' ? '1' : '0';
}

struct damage_case {
  const char* what;
  void (*apply)(test_tape&);
  // Expected for the blocks of "PROG" (numbers 0..2) as found, in order.
  std::vector<int> numbers;
  std::vector<bool> header_ok;
  std::vector<bool> good;
  std::string missing;  // of PROG, as "a,b-c"
  std::vector<uint16_t> bad;
  bool last_found;
};

std::string ranges(const tw_tape_file_t& f) {
  std::string s;
  for (auto [a, b] : f.missing)
    s += (s.empty() ? "" : ",") + std::to_string(a) + (a == b ? "" : "-" + std::to_string(b));
  return s;
}

// "PROG" header: sync, "PROG", 0, then load at byte 6. Its data starts at
// byte 21 + 4.
TEST(TapeBlocks, DamageShowsInTheRightBlockAndFile) {
  const damage_case cases[] = {
      {"one atom flipped in the data of block 1",
       [](test_tape& t) { flip(t, data_span(t, 1), atom_of_byte(25 + 100) + 7); },
       {0, 1, 2},
       {true, true, true},
       {true, false, true},
       "",
       {1},
       true},
      {"one atom flipped in the load address of block 1",
       [](test_tape& t) { flip(t, data_span(t, 1), atom_of_byte(7) + 4); },
       {0, 1, 2},
       {true, false, true},
       {true, false, true},
       "",
       {1},
       true},
      {"block 1 lost",
       [](test_tape& t) { t.spans.erase(t.spans.begin() + static_cast<long>(data_span(t, 1))); },
       {0, 2},
       {true, true},
       {true, true},
       "1",
       {},
       true},
      {"the tape starts with block 1",
       [](test_tape& t) {
         t.spans.erase(t.spans.begin(), t.spans.begin() + static_cast<long>(data_span(t, 1)));
       },
       {1, 2},
       {true, true},
       {true, true},
       "0",
       {},
       true},
      {"the last block lost",
       [](test_tape& t) { t.spans.erase(t.spans.begin() + static_cast<long>(data_span(t, 2))); },
       {0, 1},
       {true, true},
       {true, true},
       "",
       {},
       false},
      {"the tape ends inside the data of block 2",
       [](test_tape& t) {
         size_t i = data_span(t, 2);
         t.spans.resize(i + 1);
         t.spans[i].num_cycs = atom_of_byte(25 + 50);
       },
       {0, 1, 2},
       {true, true, true},
       {true, true, false},
       "",
       {2},
       true},
      {"the tape ends inside the header of block 2",
       [](test_tape& t) {
         size_t i = data_span(t, 2);
         t.spans.resize(i + 1);
         t.spans[i].num_cycs = atom_of_byte(12);
       },
       {0, 1, 2},
       {true, true, false},
       {true, true, false},
       "",
       {2},
       false},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir dir;
    test_tape t;
    t.files({test_files()[0]});
    c.apply(t);
    decoded_file r = decode_frexo(t, dir);
    ASSERT_EQ(r.d.blocks.size(), c.numbers.size());
    for (size_t k = 0; k < c.numbers.size(); ++k) {
      const tw_tape_block_t& b = r.d.blocks[k];
      EXPECT_EQ(b.header_ok, c.header_ok[k]) << k;
      EXPECT_EQ(b.good(), c.good[k]) << k;
      if (b.header_ok) {
        EXPECT_EQ(b.number, c.numbers[k]);
      }
      if (b.header_ok && !b.good()) {
        EXPECT_EQ(b.data_crc, tw_tape_crc::bad);
      }
    }
    ASSERT_EQ(r.d.files.size(), 1u);
    const tw_tape_file_t& f = r.d.files[0];
    EXPECT_EQ(f.name, "PROG");
    EXPECT_EQ(ranges(f), c.missing);
    EXPECT_EQ(f.bad, c.bad);
    EXPECT_EQ(f.last_found, c.last_found);
    EXPECT_FALSE(f.complete);
    EXPECT_EQ(tw_tape_blocks_status(r.d), 1);
  }
}

// A damaged header right after a complete file opens a file of its own
// and takes nothing from the one before.
TEST(TapeBlocks, DamagedFirstHeaderOfAFileBelongsToTheNextFile) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  t.files({files[0], files[0]});
  flip(t, data_span(t, 3), atom_of_byte(7) + 4);  // load address of the copy's block 0
  decoded_file r = decode_frexo(t, dir);
  ASSERT_EQ(r.d.blocks.size(), 6u);
  ASSERT_EQ(r.d.files.size(), 2u);
  EXPECT_TRUE(r.d.files[0].complete);
  EXPECT_EQ(r.d.files[1].blocks, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(r.d.files[1].bad, std::vector<uint16_t>{0});
  EXPECT_TRUE(r.d.files[1].missing.empty());
  EXPECT_EQ(r.d.blocks[3].slot, 0);
}

// What a real decode leaves around the blocks must not cost a block: a
// stop bit that went to the following leader, leader remnants of odd
// length, a stray '0' atom or a whole stray byte in the leader.
TEST(TapeBlocks, LeftoversAroundBlocksAreTolerated) {
  const std::pair<const char*, void (*)(test_tape&)> cases[] = {
      {"last stop bit in the leader",
       [](test_tape& t) {
         for (int b = 0; b < 3; ++b) t.spans[data_span(t, b)].num_cycs -= 2;
       }},
      {"leaders of odd length",
       [](test_tape& t) {
         for (tw_span_t& s : t.spans)
           if (s.type == TW_SPAN_LEADER) s.num_cycs -= 1;
       }},
      {"a stray '0' atom and a stray byte in the leader",
       [](test_tape& t) {
         tw_span_t& lead = t.spans[data_span(t, 1) - 1];
         lead.type = TW_SPAN_DATA;  // a leader the decode took for data
         lead.atoms[41].value = '0';
         lead.atoms[100].value = '0';
         lead.atoms[101].value = '0';
       }},
  };
  for (const auto& [what, apply] : cases) {
    SCOPED_TRACE(what);
    tw_test_tmpdir dir;
    test_tape t;
    auto files = test_files();
    files.resize(1);
    t.files(files);
    apply(t);
    decoded_file r = decode_frexo(t, dir);
    expect_blocks(r.d, files, t.block_starts);
    EXPECT_EQ(tw_tape_blocks_status(r.d), 0);
  }
}

TEST(TapeBlocks, SyncBytesInsideDataOpenNoBlock) {
  // Data that holds a whole well-formed block image, sync byte first.
  tw_tape_file inner{"FAKE", 0x1234, 0x5678, {1, 2, 3}, 0};
  std::vector<uint8_t> payload = tw_tapegen_cassette_blocks(inner)[0];
  payload.insert(payload.end(), payload.begin(), payload.end());
  tw_test_tmpdir dir;
  test_tape t;
  std::vector<tw_tape_file> files = {tw_tape_file{"OUTER", 0, 0, payload, 0}};
  t.files(files);
  decoded_file r = decode_frexo(t, dir);
  expect_blocks(r.d, files, t.block_starts);
}

TEST(TapeBlocks, ACopyOfAFileIsAFileOfItsOwn) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  std::vector<tw_tape_file> twice = {files[1], files[1], files[0]};
  t.files(twice);
  decoded_file r = decode_frexo(t, dir);
  expect_blocks(r.d, twice, t.block_starts);
  ASSERT_EQ(r.d.files.size(), 3u);
  EXPECT_EQ(r.d.files[0].name, r.d.files[1].name);
  EXPECT_EQ(r.d.complete_files, 3);
}

// Files by position: numbers a loader skips are no missing blocks when
// the tape had no room for them, and a damaged block that fits no file
// stands in none.
TEST(TapeBlocks, FilesFollowTheBlocksPositions) {
  auto prog = tw_tapegen_cassette_blocks(test_files()[0]);
  const auto data = tw_tapegen_cassette_blocks(test_files()[1]);
  auto broken = tw_tapegen_cassette_blocks(tw_tape_file{"Z", 0x900, 0x900, {1, 2, 3}, 0})[0];
  broken[1] ^= 0x01;  // the name: the header CRC fails
  const struct {
    const char* what;
    std::vector<std::vector<uint8_t>> blocks;
    size_t files;
    int64_t missing;
    int complete;
    std::vector<int> file_of;  // per block
  } cases[] = {
      {"numbers 0, 255, 510",
       {prog[0], tw_e2e_renumbered(prog[1], 255), tw_e2e_renumbered(prog[2], 510)},
       1,
       0,
       1,
       {0, 0, 0}},
      {"a damaged block between two files",
       {prog[0], prog[1], prog[2], broken, data[0]},
       2,
       0,
       2,
       {0, 0, 0, -1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tw_test_tmpdir dir;
    test_tape t;
    t.leader(600);
    for (const auto& b : c.blocks) {
      t.data(tw_tapegen_atoms_of(b));
      t.leader(240);
    }
    decoded_file r = decode_frexo(t, dir);
    ASSERT_EQ(r.d.blocks.size(), c.blocks.size());
    EXPECT_EQ(r.d.files.size(), c.files);
    EXPECT_EQ(r.d.missing_blocks, c.missing);
    EXPECT_EQ(r.d.complete_files, c.complete);
    for (size_t k = 0; k < c.blocks.size(); ++k) EXPECT_EQ(r.d.blocks[k].file, c.file_of[k]) << k;
  }
}

// Every byte of a block names its event; a repair that puts the right
// value back into a damaged byte's event makes the block good, checked
// alone from its sync byte and then in the whole stream.
TEST(TapeBlocks, BytesKnowTheirEventsAndRepairedBytesParseGood) {
  tw_test_tmpdir dir;
  test_tape t;
  auto files = test_files();
  files.resize(1);
  t.files(files);
  // Both atoms of data bit 3 of data byte 100 of block 1.
  flip(t, data_span(t, 1), atom_of_byte(25 + 100) + 8);
  flip(t, data_span(t, 1), atom_of_byte(25 + 100) + 9);
  decoded_file r = decode_frexo(t, dir);
  const auto want = all_blocks(files);
  ASSERT_EQ(r.d.blocks.size(), want.size());
  std::vector<size_t> wrong;  // of block 1
  for (size_t k = 0; k < want.size(); ++k) {
    const tw_tape_block_t& b = r.d.blocks[k];
    ASSERT_EQ(b.events.size(), want[k].size()) << k;
    EXPECT_EQ(b.events.size(), b.header_len() + b.data.size() + 2) << k;
    for (size_t i = 0; i < b.events.size(); ++i) {
      const tw_tape_event_t& e = r.stream.events[static_cast<size_t>(b.events[i])];
      EXPECT_EQ(e.kind, TW_TAPE_BYTE);
      EXPECT_EQ(e.block, static_cast<int32_t>(k));
      if (e.value != want[k][i]) {
        EXPECT_EQ(k, 1u);
        wrong.push_back(i);
      }
    }
  }
  ASSERT_FALSE(r.d.blocks[1].good());
  ASSERT_EQ(wrong, std::vector<size_t>{25 + 100});
  tw_tape_event_t& hurt = r.stream.events[static_cast<size_t>(r.d.blocks[1].events[25 + 100])];
  EXPECT_EQ(hurt.value ^ want[1][25 + 100], 1 << 3);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(hurt.llr[k] > 0, (hurt.value >> k & 1) == 1) << k;

  hurt.value = want[1][25 + 100];
  tw_tape_block_t again;
  ASSERT_TRUE(
      tw_tape_parse_block_at(r.stream, static_cast<size_t>(r.d.blocks[1].events[0]), &again));
  EXPECT_TRUE(again.good());
  EXPECT_EQ(again.events, r.d.blocks[1].events);
  EXPECT_EQ(tw_tape_block_bytes(r.stream, again), want[1]);
  EXPECT_FALSE(
      tw_tape_parse_block_at(r.stream, static_cast<size_t>(r.d.blocks[1].events[1]), &again));
  tw_tape_parse_blocks(&r.stream, &r.d);
  expect_blocks(r.d, files, t.block_starts);
  EXPECT_EQ(tw_tape_blocks_status(r.d), 0);
}


// A block that a sync byte behind stray bytes opens, read again from its
// sync byte, is the same block: the reader of one block resyncs by the
// same rule as the reader of the tape (an image found by fuzzing).
TEST(TapeBlocks, ABlockReadAgainFromItsSyncByteIsTheSameBlock) {
  const std::vector<uint8_t> uef = {
      0x55, 0x45, 0x46, 0x20, 0x46, 0x69, 0x6c, 0x65, 0x21, 0x00, 0x0a, 0x00,
      0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x73, 0x65, 0x65, 0x64, 0x00, 0x10,
      0x01, 0x02, 0x00, 0x00, 0x00, 0xa0, 0x05, 0x00, 0x01, 0x2c, 0x00, 0x00,
      0x00, 0x2a, 0x41, 0x00, 0x00, 0x19, 0x00, 0x00, 0x23, 0x80, 0x00, 0x00,
      0x00, 0x00, 0x05, 0x00, 0x01, 0x2c, 0x00, 0x00, 0x00, 0x2a, 0x41, 0x00,
      0x00, 0x19, 0x00, 0x00, 0x23, 0x80, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00,
      0x80, 0x00, 0x00, 0x00, 0x00, 0x19, 0xc1, 0x00, 0x01, 0x02, 0x03, 0x04,
      0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
      0x11, 0x12, 0x13, 0xac, 0xcc, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x58,
      0x02, 0x12, 0x01, 0x02, 0x00, 0x00, 0x00, 0x60, 0x09, 0x11, 0x01, 0x04,
      0x00, 0x00, 0x00, 0x64, 0x00, 0x32, 0x00, 0x16, 0x01, 0x03, 0x04, 0x05,
      0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x17, 0x01,
      0x02, 0x00, 0x00, 0x00, 0x2c, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00,
      0x01, 0x02, 0x17, 0x01, 0x02, 0x00, 0x00, 0x00, 0xb0, 0x04, 0x14, 0x01,
      0x06, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x50, 0x57, 0x40, 0xa8, 0x02,
      0x01, 0x03, 0x00, 0x00, 0x00, 0x03, 0xfe, 0x15};
  tw_tape_image_t image;
  std::string why;
  const int rc = tw_tape_parse_image(uef.data(), uef.size(), &image, &why);
  ASSERT_TRUE(rc == TW_OK || rc == TW_E_IMAGE_DAMAGED) << why;
  tw_tape_stream_t stream;
  tw_tape_frame_image(image, &stream);
  tw_tape_blocks_t d;
  tw_tape_parse_blocks(&stream, &d);
  ASSERT_FALSE(d.blocks.empty());
  for (size_t k = 0; k < d.blocks.size(); ++k) {
    const tw_tape_block_t& b = d.blocks[k];
    tw_tape_block_t again;
    ASSERT_TRUE(tw_tape_parse_block_at(stream, static_cast<size_t>(b.events.front()), &again)) << k;
    EXPECT_EQ(again.events, b.events) << k;
    EXPECT_EQ(again.data, b.data) << k;
    EXPECT_EQ(again.name, b.name) << k;
  }
}

}  // namespace
