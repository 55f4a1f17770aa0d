// The map of what the block layer found: spans, speed, blocks in their
// states at their times, and the missing ones where their numbers put
// them.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/tape_fixtures.h"
#include "support/tmpdir.h"
#include "tapemap/from_tape.h"

namespace {

std::vector<uint8_t> bytes_of(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

size_t data_span(const test_tape& t, int n) {
  for (size_t i = 0; i < t.spans.size(); ++i)
    if (t.spans[i].type == TW_SPAN_DATA && n-- == 0) return i;
  return t.spans.size();
}

// A tape 3 % fast of one five-block file and a short one: "LONG" block 2
// lost, block 3 hit in its data.
struct worn_map {
  test_tape t;
  std::vector<int64_t> starts;  // sample of each block as laid down
  tw_tapemap_t m;
  worn_map() {
    t.speed = 1.03;
    t.files({tw_tape_file{"LONG", 0x1900, 0x8023, bytes_of(5 * 256 - 30), 0},
             tw_tape_file{"TAIL", 0x3000, 0x3000, bytes_of(20), 0}});
    starts = t.block_starts;
    t.spans[data_span(t, 3)].atoms[20 * 100 + 5].value ^= '0' ^ '1';
    t.spans.erase(t.spans.begin() + static_cast<long>(data_span(t, 2)));
    tw_test_tmpdir dir;
    decoded_file r = decode_frexo(t, dir);
    tw_tapemap_from_tape(r.stream, r.d, "image", &m);
  }
};

TEST(TapemapFromTape, BlocksInTheirStatesAtTheirTimes) {
  worn_map w;
  const tw_tapemap_t& m = w.m;
  EXPECT_EQ(m.rate, 44100);
  ASSERT_EQ(m.blocks.size(), 6u);
  const struct {
    const char* name;
    uint32_t number;
    uint8_t state;
  } want[] = {{"LONG", 0, TW_TAPEMAP_GOOD}, {"LONG", 1, TW_TAPEMAP_GOOD}, {"LONG", 2, TW_TAPEMAP_MISSING},
              {"LONG", 3, TW_TAPEMAP_BAD},  {"LONG", 4, TW_TAPEMAP_GOOD}, {"TAIL", 0, TW_TAPEMAP_GOOD}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const tw_tapemap_block_t& b = m.blocks[i];
    EXPECT_EQ(b.name, want[i].name);
    EXPECT_EQ(b.number, want[i].number);
    EXPECT_EQ(b.state, want[i].state);
    EXPECT_EQ(b.file, want[i].name[0] == 'L' ? 0 : 1);
    EXPECT_GT(b.end, b.time);
    // Found blocks sit where they were laid down; the lost one within
    // half a second of it, from the pitch of its neighbours.
    double laid = static_cast<double>(w.starts[i]) / 44100;
    EXPECT_NEAR(b.time, laid, b.state == TW_TAPEMAP_MISSING ? 0.5 : 1e-3);
    if (i > 0) EXPECT_GE(b.time, m.blocks[i - 1].end);
  }
  EXPECT_EQ(m.blocks[3].header_crc, TW_TAPEMAP_CRC_OK);
  EXPECT_EQ(m.blocks[3].data_crc, TW_TAPEMAP_CRC_BAD);
  EXPECT_EQ(m.blocks[0].data_crc, TW_TAPEMAP_CRC_OK);
  ASSERT_EQ(m.blocks[0].sources.size(), 1u);
  EXPECT_EQ(m.blocks[0].sources[0].pass, "image");
  EXPECT_TRUE(m.blocks[2].sources.empty());

  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_FALSE(m.files[0].complete);
  EXPECT_EQ(m.files[0].missing, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}}));
  EXPECT_EQ(m.files[0].bad, (std::vector<uint32_t>{3}));
  EXPECT_EQ(m.files[0].bytes, 3u * 256 - 30);
  EXPECT_TRUE(m.files[1].complete);
  EXPECT_EQ(m.files[1].note, "");
}

TEST(TapemapFromTape, SpansAndSpeedFollowTheTape) {
  worn_map w;
  const tw_tapemap_t& m = w.m;
  ASSERT_FALSE(m.spans.empty());
  EXPECT_EQ(m.spans.front().kind, TW_TAPEMAP_LEADER);
  bool silence = false;
  for (size_t i = 0; i < m.spans.size(); ++i) {
    EXPECT_LT(m.spans[i].start, m.spans[i].end + 1e-9);
    if (i) EXPECT_NE(m.spans[i].kind, m.spans[i - 1].kind) << "neighbours of one kind are one span";
    silence |= m.spans[i].kind == TW_TAPEMAP_SILENCE;
  }
  EXPECT_TRUE(silence) << "the second between the files";
  // Every found block lies inside data.
  for (const tw_tapemap_block_t& b : m.blocks) {
    if (b.state == TW_TAPEMAP_MISSING) continue;
    double mid = (b.time + b.end) / 2;
    auto s = std::find_if(m.spans.begin(), m.spans.end(), [&](const tw_tapemap_span_t& x) { return x.end > mid; });
    ASSERT_NE(s, m.spans.end());
    EXPECT_EQ(s->kind, TW_TAPEMAP_DATA) << b.number;
  }
  ASSERT_GT(m.speed.size(), 10u);
  for (const tw_tapemap_speed_t& p : m.speed) EXPECT_NEAR(p.speed, 1.03, 0.005) << p.time;
}

// Missing blocks placed from hand-made records: between neighbours at
// the file's pitch, shared out where the gap is too short, before the
// first block found, and never more tiles than the bound.
TEST(TapemapFromTape, MissingBlocksWhereTheirNumbersPutThem) {
  tw_tape_stream_t s;
  s.rate = 100;
  s.duration = 100000;
  tw_tape_blocks_t d;
  auto block = [&](int file, uint16_t slot, double seconds) {
    tw_tape_block_t b;
    b.name = file == 0 ? "GAP" : file == 1 ? "HEAD" : "HUGE";
    b.number = b.slot = slot;
    b.header_complete = b.header_ok = true;
    b.start = seconds * s.rate;
    b.file = file;
    d.blocks.push_back(b);
    return static_cast<int>(d.blocks.size() - 1);
  };
  d.files.resize(3);
  d.files[0].name = "GAP";
  d.files[0].blocks = {block(0, 0, 0.0), block(0, 1, 3.0), block(0, 4, 4.0)};
  d.files[0].missing = {{2, 3}};
  d.files[1].name = "HEAD";
  d.files[1].blocks = {block(1, 1, 10.0), block(1, 2, 13.0)};
  d.files[1].missing = {{0, 0}};
  d.files[2].name = "HUGE";
  d.files[2].blocks = {block(2, 65535, 500.0)};
  d.files[2].missing = {{0, 65534}};
  tw_tapemap_t m;
  tw_tapemap_from_tape(s, d, "image", &m);

  std::vector<const tw_tapemap_block_t*> gap, head;
  size_t huge = 0;
  for (const tw_tapemap_block_t& b : m.blocks) {
    if (b.state != TW_TAPEMAP_MISSING) continue;
    if (b.name == "GAP") gap.push_back(&b);
    if (b.name == "HEAD") head.push_back(&b);
    huge += b.name == "HUGE";
  }
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_DOUBLE_EQ(gap[0]->time, 3.0);
  EXPECT_DOUBLE_EQ(gap[0]->end, 3.5);
  EXPECT_DOUBLE_EQ(gap[1]->time, 3.5);
  EXPECT_DOUBLE_EQ(gap[1]->end, 4.0);
  EXPECT_EQ(gap[1]->number, 3u);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_DOUBLE_EQ(head[0]->time, 7.0) << "one pitch (3 s) before block 1";
  EXPECT_EQ(huge, static_cast<size_t>(TW_TAPEMAP_MISSING_TILES_MAX));
  EXPECT_TRUE(std::is_sorted(m.blocks.begin(), m.blocks.end(),
                             [](const tw_tapemap_block_t& x, const tw_tapemap_block_t& y) { return x.time < y.time; }));
}

}  // namespace
