// What a block's bytes say: the header read from as many bytes as there
// are, and built from its fields, checked against the test-tape
// generator's own encoding.
#include <gtest/gtest.h>

#include "support/tape_fixtures.h"
#include "tape/block_format.h"

namespace {

// Fields whose bytes all differ, so a field read from the wrong place or
// in the wrong order shows; a name of the longest length.
tw_tape_file odd_fields() {
  return tw_tape_file{"ABCDEFGHIJ", 0x11223344, 0x55667788, std::vector<uint8_t>(300, 0x5A),
                      0xA1B2C3D4};
}

TEST(TapeBlockFormat, ParseAndBuildAgreeWithTheGenerator) {
  std::vector<tw_tape_file> files = test_files();
  files.push_back(odd_fields());
  for (const tw_tape_file& f : files) {
    const auto blocks = tw_tapegen_cassette_blocks(f);
    for (size_t k = 0; k < blocks.size(); ++k) {
      SCOPED_TRACE(f.name + " block " + std::to_string(k));
      const std::vector<uint8_t>& b = blocks[k];
      const tw_tape_header_t h = tw_tape_parse_header(b.data(), b.size());
      const size_t length = std::min<size_t>(256, f.data.size() - std::min(f.data.size(), 256 * k));
      EXPECT_EQ(h.name, f.name);
      EXPECT_EQ(h.load, f.load_addr);
      EXPECT_EQ(h.exec, f.exec_addr);
      EXPECT_EQ(h.number, k);
      EXPECT_EQ(h.length, length);
      EXPECT_EQ(h.last(), k + 1 == blocks.size());
      EXPECT_EQ(h.flags & ~TW_TAPE_FLAG_LAST, 0);
      EXPECT_EQ(h.next_file, f.next_addr);
      EXPECT_EQ(h.header_len, tw_tape_header_len(f.name.size()));
      EXPECT_EQ(h.total(), b.size());
      EXPECT_TRUE(h.header_complete && h.data_complete && h.good());
      EXPECT_EQ(tw_tape_header_bytes(h), std::vector<uint8_t>(b.begin(), b.begin() + h.header_len));
    }
  }
}

// As much as the bytes hold: N the name, C every header byte, H the header
// CRC passes, c every data byte and the data CRC there, D it passes.
TEST(TapeBlockFormat, ReadsAsMuchAsThereIs) {
  const auto blocks = all_blocks(test_files());
  const std::vector<uint8_t>& prog0 = blocks[0];      // "PROG": header 25 bytes, 256 of data
  const std::vector<uint8_t>& empty = blocks.back();  // "E": no data
  const std::vector<uint8_t> longest = tw_tapegen_cassette_blocks(odd_fields())[0];
  std::vector<uint8_t> too_long = longest;
  too_long.insert(too_long.begin() + 1, 'K');  // eleven name bytes before the terminator
  std::vector<uint8_t> no_name = empty;
  no_name.erase(no_name.begin() + 1);  // the terminator right after the sync byte
  struct flip_case {
    const char* what;
    const std::vector<uint8_t>& bytes;
    size_t at;  // byte to flip bit `x` of (past the end: none)
    uint8_t x;
    size_t keep;  // bytes kept
    const char* want;
  } cases[] = {
      {"whole", prog0, 9999, 0, 9999, "NCHcD"},
      {"a data byte", prog0, 25 + 7, 0x10, 9999, "NCHc"},
      {"the load address", prog0, 6 + 2, 0x01, 9999, "NCcD"},
      {"the header CRC", prog0, 24, 0x01, 9999, "NCcD"},
      {"the data CRC", prog0, prog0.size() - 1, 0x80, 9999, "NCHc"},
      {"the sync byte (no CRC covers it)", prog0, 0, 0xFF, 9999, "NCHcD"},
      {"the data CRC cut", prog0, 9999, 0, prog0.size() - 1, "NCH"},
      {"the header CRC cut", prog0, 9999, 0, 24, "N"},
      {"only the name", prog0, 9999, 0, 6, "N"},
      {"the terminator not yet there", prog0, 9999, 0, 5, ""},
      {"an empty block", empty, 9999, 0, 9999, "NCHcD"},
      {"an empty block cut", empty, 9999, 0, empty.size() - 1, "N"},
      {"ten name bytes", longest, 9999, 0, 9999, "NCHcD"},
      {"eleven name bytes", too_long, 9999, 0, 9999, ""},
      {"no name", no_name, 9999, 0, 9999, ""},
  };
  for (const flip_case& c : cases) {
    std::vector<uint8_t> b = c.bytes;
    if (c.at < b.size()) b[c.at] ^= c.x;
    b.resize(std::min(b.size(), c.keep));
    const tw_tape_header_t h = tw_tape_parse_header(b.data(), b.size());
    const std::string got = std::string(h.header_len ? "N" : "") + (h.header_complete ? "C" : "") +
                            (h.header_ok ? "H" : "") + (h.data_complete ? "c" : "") +
                            (h.data_ok ? "D" : "");
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(h.good(), got == "NCHcD") << c.what;
    if (!h.header_complete) {
      EXPECT_EQ(h.load, 0u) << c.what;  // no field from a short header
    }
  }
}

// A stream's block whose header a gap cuts keeps the fields that arrived
// (the rest read as zero) and its CRC over them, and is never good.
TEST(TapeBlockFormat, AHeaderCutShortKeepsWhatArrived) {
  const std::vector<uint8_t> b = tw_tapegen_cassette_blocks(odd_fields())[0];
  const size_t fields = 1 + 10 + 1;
  struct cut_case {
    size_t field_bytes;  // of the fields and the header CRC that arrived
    uint32_t load, exec;
    uint16_t length;
    uint32_t next_file;
    uint16_t crc_read;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {6, 0x11223344, 0x00007788, 0, 0, 0},
      {TW_TAPE_FIELDS_LEN + 1, 0x11223344, 0x55667788, 256, 0xA1B2C3D4,
       static_cast<uint16_t>(b[fields + TW_TAPE_FIELDS_LEN] << 8)},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.field_bytes);
    tw_tape_stream_t s;
    s.rate = 44100;
    auto add = [&s](uint8_t kind, double len, uint8_t value) {
      tw_tape_event_t e;
      e.start = s.events.empty() ? 0.0 : s.events.back().end;
      e.end = e.start + len;
      e.kind = kind;
      e.value = value;
      s.events.push_back(e);
    };
    add(TW_TAPE_GAP, 1000, 0);
    for (size_t i = 0; i < fields + c.field_bytes; ++i) add(TW_TAPE_BYTE, 367.5, b[i]);
    add(TW_TAPE_GAP, 1000, 0);
    tw_tape_blocks_t d;
    tw_tape_parse_blocks(&s, &d);
    ASSERT_EQ(d.blocks.size(), 1u);
    const tw_tape_block_t& k = d.blocks[0];
    EXPECT_EQ(k.name, "ABCDEFGHIJ");
    EXPECT_FALSE(k.header_complete);
    EXPECT_FALSE(k.good());
    EXPECT_EQ(k.load, c.load);
    EXPECT_EQ(k.exec, c.exec);
    EXPECT_EQ(k.number, 0);
    EXPECT_EQ(k.length, c.length);
    EXPECT_EQ(k.flags, 0);
    EXPECT_EQ(k.next_file, c.next_file);
    EXPECT_EQ(k.header_crc_read, c.crc_read);
    EXPECT_EQ(
        k.header_crc_calc,
        tw_tape_crc16(b.data() + 1, fields - 1 + std::min(c.field_bytes, TW_TAPE_FIELDS_LEN)));
    EXPECT_EQ(k.events.size(), fields + c.field_bytes);
  }
}

}  // namespace
