// The map of what the block layer found: spans, speed, blocks in their
// states at their times, and the missing ones where their numbers put
// them.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/tones.h"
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
  } want[] = {{"LONG", 0, TW_TAPEMAP_GOOD},    {"LONG", 1, TW_TAPEMAP_GOOD},
              {"LONG", 2, TW_TAPEMAP_MISSING}, {"LONG", 3, TW_TAPEMAP_BAD},
              {"LONG", 4, TW_TAPEMAP_GOOD},    {"TAIL", 0, TW_TAPEMAP_GOOD}};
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
    if (i > 0) {
      EXPECT_GE(b.time, m.blocks[i - 1].end);
    }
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
    if (i) {
      EXPECT_NE(m.spans[i].kind, m.spans[i - 1].kind) << "neighbours of one kind are one span";
    }
    silence |= m.spans[i].kind == TW_TAPEMAP_SILENCE;
  }
  EXPECT_TRUE(silence) << "the second between the files";
  // Every found block lies inside data.
  for (const tw_tapemap_block_t& b : m.blocks) {
    if (b.state == TW_TAPEMAP_MISSING) continue;
    double mid = (b.time + b.end) / 2;
    auto s = std::find_if(m.spans.begin(), m.spans.end(),
                          [&](const tw_tapemap_span_t& x) { return x.end > mid; });
    ASSERT_NE(s, m.spans.end());
    EXPECT_EQ(s->kind, TW_TAPEMAP_DATA) << b.number;
  }
  ASSERT_GT(m.speed.size(), 10u);
  for (const tw_tapemap_speed_t& p : m.speed) EXPECT_NEAR(p.speed, 1.03, 0.005) << p.time;
}

// A constant-speed tape as the demodulator hands it on: whole stretches
// at their speed, but the edges of a stretch placed against its
// neighbour, a lone byte framed from a leader and a short burst of
// carrier in the noise after the tape. None of those may draw a spike.
TEST(TapemapFromTape, SpeedOnlyFromWholeStretches) {
  for (double speed : {1.0, 1.03}) {
    SCOPED_TRACE(speed);
    const double rate = 44100, cycle = rate / TW_TONE1_HZ_D / speed, byte = 20 * cycle;
    tw_tape_stream_t s;
    s.rate = 44100;
    double t = 0;
    auto add = [&](uint8_t kind, double len, int64_t cycles) {
      tw_tape_event_t e;
      e.kind = kind;
      e.start = t;
      e.end = t + len;
      e.cycles = cycles;
      s.events.push_back(e);
      t += len;
    };
    for (int rep = 0; rep < 3; ++rep) {
      add(TW_TAPE_CARRIER, 600 * cycle, 600);
      add(TW_TAPE_BYTE, 0.6 * byte, 0);  // a lone byte in the leader, cut short
      add(TW_TAPE_CARRIER, 300 * cycle, 300);
      add(TW_TAPE_BYTE, 1.4 * byte, 0);  // the first byte reaches into the leader
      for (int k = 0; k < 60; ++k) add(TW_TAPE_BYTE, byte, 0);
      add(TW_TAPE_BYTE, 0.7 * byte, 0);  // the last one cut by the next leader
    }
    add(TW_TAPE_GAP, rate / 2, 0);
    add(TW_TAPE_CARRIER, 12 * cycle * 1.2, 12);  // a burst of tone in the hiss
    s.duration = t;
    tw_tapemap_t m;
    m.duration = t / rate;
    tw_tapemap_add_stream(s, 0, -1, 1e9, &m);
    ASSERT_GT(m.speed.size(), 3u);
    for (const tw_tapemap_speed_t& p : m.speed) EXPECT_NEAR(p.speed, speed, 1e-3) << p.time;
  }
}

}  // namespace
