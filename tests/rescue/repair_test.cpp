// Voting and repair on candidates made from real block bytes: every
// accepted block must equal what was recorded, whatever the damage.
#include <gtest/gtest.h>

#include <map>

#include "rescue/candidates.h"
#include "rescue/match.h"
#include "rescue/repair.h"
#include "rescue/tape_link.h"
#include "tapegen/tapegen.h"

namespace {

std::vector<std::vector<uint8_t>> file_blocks() {
  tw_tape_file f{"GAME", 0x1900, 0x8023, {}};
  for (int i = 0; i < 600; ++i) f.data.push_back(static_cast<uint8_t>(i * 37 + (i >> 3)));
  return tw_tapegen_cassette_blocks(f);
}

tr_candidate cand(const std::vector<uint8_t>& bytes, int pass, int offset = 0,
                  float strength = 4.0f) {
  tr_candidate c;
  c.pass = pass;
  c.bytes = bytes;
  c.offset = offset;
  for (uint8_t v : bytes)
    for (int k = 0; k < 8; ++k) c.llr.push_back((v >> k & 1) ? strength : -strength);
  if (offset == 0) c.header = tw_tape_parse_header(bytes.data(), bytes.size());
  return c;
}

void flip(tr_candidate* c, size_t byte, int bit, float conf) {
  c->bytes[byte] ^= static_cast<uint8_t>(1 << bit);
  const bool one = c->bytes[byte] >> bit & 1;
  c->llr[8 * byte + static_cast<size_t>(bit)] = one ? conf : -conf;
  if (c->offset == 0) c->header = tw_tape_parse_header(c->bytes.data(), c->bytes.size());
}

tr_block resolve(const std::vector<tr_candidate>& cs, const tw_tape_header_t* ctx = nullptr,
                 bool repair = true) {
  std::vector<int> members;
  for (size_t i = 0; i < cs.size(); ++i) members.push_back(static_cast<int>(i));
  return tr_resolve(cs, members, ctx, repair);
}

TEST(RescueBlocks, ParsesTheRecordedHeader) {
  auto blocks = file_blocks();
  ASSERT_EQ(blocks.size(), 3u);
  tw_tape_header_t h = tw_tape_parse_header(blocks[1].data(), blocks[1].size());
  EXPECT_TRUE(h.good());
  EXPECT_EQ(h.name, "GAME");
  EXPECT_EQ(h.number, 1);
  EXPECT_EQ(h.length, 256);
  EXPECT_EQ(h.total(), blocks[1].size());
  EXPECT_EQ(tw_tape_header_bytes(h),
            std::vector<uint8_t>(blocks[1].begin(), blocks[1].begin() + h.header_len));
  // Cut short, flipped: never good.
  EXPECT_FALSE(tw_tape_parse_header(blocks[1].data(), blocks[1].size() - 1).good());
  auto bad = blocks[1];
  bad[40] ^= 4;
  EXPECT_FALSE(tw_tape_parse_header(bad.data(), bad.size()).good());
}

TEST(RescueRepair, MajorityOfDifferingGoodCopiesWinsAndIsReported) {
  auto b = file_blocks()[0];
  // A copy that read a data byte wrong yet passes (its CRC bytes read
  // to match): the majority decides.
  std::vector<uint8_t> other = b;
  tw_tape_header_t h = tw_tape_parse_header(b.data(), b.size());
  other[h.header_len + 5] ^= 0x10;
  const uint16_t crc = tw_tape_crc16(other.data() + h.header_len, h.length);
  other[h.total() - 2] = static_cast<uint8_t>(crc >> 8);
  other[h.total() - 1] = static_cast<uint8_t>(crc);
  ASSERT_TRUE(tw_tape_parse_header(other.data(), other.size()).good());
  std::vector<tr_candidate> cs = {cand(other, 0), cand(b, 1), cand(b, 2)};
  tr_block r = resolve(cs);
  EXPECT_EQ(r.state, tr_state::good);
  EXPECT_EQ(r.bytes, b);
  EXPECT_EQ(r.votes, 2);
  EXPECT_EQ(r.rivals, 1);
}

TEST(RescueRepair, WeakBitsFlipWithinTheBound) {
  auto b = file_blocks()[1];
  tr_candidate a = cand(b, 0), c = cand(b, 1);
  flip(&a, 100, 3, 0.5f);  // two weak errors, one in each pass's copy
  flip(&c, 200, 6, 0.4f);
  flip(&c, 150, 1, 0.3f);
  tr_block r = resolve({a, c});
  ASSERT_EQ(r.state, tr_state::repaired);
  EXPECT_EQ(r.bytes, b);
  EXPECT_LE(r.patterns, TR_REPAIR_PATTERNS);
  EXPECT_LT(r.p_wrong, 1e-3);
  // The same without repair stays bad.
  EXPECT_EQ(resolve({a, c}, nullptr, false).state, tr_state::bad);
}

TEST(RescueRepair, TooMuchDamageStaysBadNeverWrong) {
  auto b = file_blocks()[1];
  // Many confident errors at random places: no pattern in the budget
  // brings them back, and whatever is accepted must be the recorded block.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    tr_candidate a = cand(b, 0);
    uint32_t x = seed * 2654435761u;
    for (int e = 0; e < 5; ++e) {
      x = x * 1103515245u + 12345u;
      flip(&a, 1 + x % (b.size() - 1), static_cast<int>(x >> 16) % 8, 0.2f + static_cast<float>(e));
    }
    tr_block r = resolve({a});
    if (r.state == tr_state::good || r.state == tr_state::repaired) {
      EXPECT_EQ(r.bytes, b) << "seed " << seed;
    }
  }
}

TEST(RescueRepair, PiecesFromTwoTakesJoin) {
  auto b = file_blocks()[1];
  // Take one lost the end, take two the start (it came in mid-block).
  std::vector<uint8_t> head(b.begin(), b.begin() + 150);
  std::vector<uint8_t> tail(b.begin() + 120, b.end());
  tr_candidate t1 = cand(head, 0), t2 = cand(tail, 0, 120);
  t2.recording = 1;
  tr_block r = resolve({t1, t2});
  ASSERT_EQ(r.state, tr_state::repaired);
  EXPECT_TRUE(r.joined);
  EXPECT_EQ(r.bytes, b);
}

// A header is whole only when its own CRC confirms it, as read or after
// flips of its own bytes; the neighbours may say where the data is, never
// what the header holds. The chance of being wrong counts every check.
TEST(RescueRepair, HeaderWholeOnlyWhenItsOwnCrcConfirms) {
  const auto blocks = file_blocks();
  const tw_tape_header_t truth1 = tw_tape_parse_header(blocks[1].data(), blocks[1].size());
  const size_t name_end = 1 + truth1.name.size();
  const size_t flags_at = name_end + 1 + 12, number_at = name_end + 1 + 8;
  struct row {
    const char* what;
    size_t block;
    std::vector<std::pair<size_t, int>> hits;  // byte, bit flipped as read
    float conf;                                // of the flipped bits
    uint8_t ctx_flags_xor;                     // the neighbours' guess of the flags, moved
    tr_state state;
  } rows[] = {
      {"name and fields wrecked", 1, {{2, 2}, {3, 2}, {8, 2}, {11, 2}}, 4.0f, 0, tr_state::bad},
      {"flags hit, the number agrees, neighbours imply a last block",
       1,
       {{flags_at, 7}, {flags_at, 1}},
       4.0f,
       TW_TAPE_FLAG_LAST,
       tr_state::bad},
      {"last block's flags hit, neighbours imply more blocks",
       2,
       {{flags_at, 7}, {flags_at, 2}},
       4.0f,
       TW_TAPE_FLAG_LAST,
       tr_state::bad},
      {"number hit as well", 1, {{flags_at, 7}, {number_at, 0}}, 4.0f, 0, tr_state::bad},
      {"one weak bit of the flags: repaired by flips",
       2,
       {{flags_at, 7}},
       0.3f,
       0,
       tr_state::repaired},
      {"two weak bits of the header: repaired by flips",
       1,
       {{flags_at, 7}, {number_at + 1, 3}},
       0.3f,
       TW_TAPE_FLAG_LAST,
       tr_state::repaired},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    const auto& b = blocks[w.block];
    tr_candidate a = cand(b, 0), c = cand(b, 1);
    for (auto [byte, bit] : w.hits) {
      flip(&a, byte, bit, w.conf);
      flip(&c, byte, bit, w.conf);
    }
    tw_tape_header_t ctx = tw_tape_parse_header(b.data(), b.size());
    ctx.flags ^= w.ctx_flags_xor;
    tr_block r = resolve({a, c}, &ctx);
    EXPECT_EQ(r.state, w.state);
    if (w.state == tr_state::repaired) {
      EXPECT_EQ(r.bytes, b);
      EXPECT_TRUE(r.header_crc_ok);
      // Both candidates' own checks, and every guess of the combined block.
      EXPECT_EQ(r.p_wrong, (2 + r.patterns) / 65536.0);
      EXPECT_LT(r.p_wrong, 1e-3);
    } else {
      // Kept as read for --keep-bad, the data found where the neighbours say.
      EXPECT_FALSE(r.header_crc_ok);
      EXPECT_EQ(r.bytes, a.bytes);
      EXPECT_TRUE(r.data_crc_ok);
    }
  }
}

// Every check counts: candidates that each spent a check leave the search
// less, and a block seen by so many that nothing is left is not searched.
TEST(RescueRepair, ChecksOfTheCandidatesShrinkTheSearch) {
  auto b = file_blocks()[1];
  for (int n : {1, 40, TR_REPAIR_TESTS}) {
    SCOPED_TRACE(n);
    std::vector<tr_candidate> cs;
    for (int k = 0; k < n; ++k) {
      cs.push_back(cand(b, k));
      flip(&cs.back(), 100, 3, 0.2f);  // the same weak error in every copy
    }
    tr_block r = resolve(cs);
    EXPECT_LE(n + r.patterns, TR_REPAIR_TESTS);
    if (n < TR_REPAIR_TESTS) {
      ASSERT_EQ(r.state, tr_state::repaired);
      EXPECT_EQ(r.bytes, b);
      EXPECT_EQ(r.p_wrong, (n + r.patterns) / 65536.0);
    } else {
      EXPECT_EQ(r.state, tr_state::bad);
    }
  }
}

// Guesses where nothing points at the wrong bits are only chances of a
// collision: bits all read alike, or more bits in doubt than the search can
// cover, leave the block bad after one check of the header and one of the
// data.
TEST(RescueRepair, NoSearchWhereNothingSaysWhichBitsAreWrong) {
  auto b = file_blocks()[1];
  tr_candidate alike = cand(b, 0), doubts = cand(b, 0);
  flip(&alike, 100, 3, 4.0f);
  flip(&alike, 180, 6, 4.0f);
  flip(&doubts, 100, 3, 0.5f);
  for (size_t i = 0; i <= static_cast<size_t>(TR_REPAIR_DOUBT); ++i)
    doubts.llr[8 * (40 + i) + 1] *= 0.1f;  // read right, but weakly
  for (const tr_candidate& c : {alike, doubts}) {
    tr_block r = resolve({c});
    EXPECT_EQ(r.state, tr_state::bad);
    EXPECT_EQ(r.patterns, 2);
  }
}

// Two weak bits whose flips make a CRC collision: four bits from the truth
// yet passing. The bytes they lie in read their stop bits 0, so they were
// framed out of step and are not flipped; the block stays bad, not wrong.
TEST(RescueRepair, StopBitReadZeroRefusesACollision) {
  auto b = file_blocks()[1];
  const tw_tape_header_t h = tw_tape_parse_header(b.data(), b.size());
  const size_t d0 = h.header_len, d1 = h.total();
  // The CRC starts from 0, so a bit's effect on the check is the same
  // whatever the block holds.
  auto syndrome = [&](size_t bit) {
    std::vector<uint8_t> x(b.begin(), b.end());
    x[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    return static_cast<uint16_t>(tw_tape_crc16(x.data() + d0, h.length) ^
                                 (x[d1 - 2] << 8 | x[d1 - 1]));
  };
  const size_t e1 = 8 * (d0 + 10) + 2, e2 = 8 * (d0 + 200) + 5;
  const uint16_t want = static_cast<uint16_t>(syndrome(e1) ^ syndrome(e2));
  std::map<uint16_t, size_t> by;
  size_t e3 = 0, e4 = 0;
  for (size_t bit = 8 * (d0 + 20); bit < 8 * (d0 + 190) && !e4; ++bit) {
    auto it = by.find(static_cast<uint16_t>(want ^ syndrome(bit)));
    if (it != by.end()) e3 = it->second, e4 = bit;
    by.emplace(syndrome(bit), bit);
  }
  ASSERT_NE(e4, 0u);
  tr_candidate a = cand(b, 0);
  flip(&a, e3 / 8, static_cast<int>(e3 % 8), 8.0f);  // read wrong, surely
  flip(&a, e4 / 8, static_cast<int>(e4 % 8), 8.0f);
  for (size_t e : {e1, e2}) a.llr[e] = (a.bytes[e / 8] >> (e % 8) & 1) ? 0.3f : -0.3f;
  // Without the stop bits the cheapest flips pass the CRC: a wrong block.
  tr_block blind = resolve({a});
  ASSERT_EQ(blind.state, tr_state::repaired);
  ASSERT_NE(blind.bytes, b);
  a.stop.assign(a.bytes.size(), 4.0f);
  a.stop[e1 / 8] = a.stop[e2 / 8] = -4.0f;
  tr_block r = resolve({a});
  EXPECT_NE(r.state, tr_state::repaired);
  EXPECT_NE(r.state, tr_state::good);
}

// A dropout just after a block's sync byte: the passes read the start of
// its header, then the rest as a stretch of its own. That stretch lies
// inside the damaged block, so it is one block, not a second, unkeyed one.
TEST(RescueMatch, DataAfterADropoutInTheHeaderStaysInItsBlock) {
  auto blocks = file_blocks();
  const double bs = 0.0085;
  struct row {
    size_t lost;  // bytes the dropout took after the first 22
    tr_state state;
  } rows[] = {{4, tr_state::bad}, {0, tr_state::repaired}};
  for (const row& w : rows) {
    tr_result r;
    r.recordings.resize(1);
    auto add = [&](const std::vector<uint8_t>& bytes, int pass, double start) {
      tr_candidate c = cand(bytes, pass);
      if (bytes[0] != TW_TAPE_SYNC_BYTE)
        c.header = tw_tape_header_t{};  // matching places pieces itself
      c.start = start;
      c.end = start + static_cast<double>(bytes.size()) * bs;
      c.byte_seconds = bs;
      r.candidates.push_back(std::move(c));
    };
    const auto& b = blocks[1];
    const size_t cut = 22, from = cut + w.lost;
    for (int pass = 0; pass < 2; ++pass) {
      add(blocks[0], pass, 0.0);
      add(std::vector<uint8_t>(b.begin(), b.begin() + cut), pass, 3.0);
      add(std::vector<uint8_t>(b.begin() + from, b.end()), pass,
          3.0 + static_cast<double>(from) * bs);
      add(blocks[2], pass, 6.0);
    }
    tr_match(&r, true);
    SCOPED_TRACE(w.lost);
    ASSERT_EQ(r.files.size(), 1u);
    ASSERT_EQ(r.blocks.size(), 3u);
    EXPECT_EQ(r.missing, 0);
    const std::vector<int>& fb = r.files[0].blocks;
    ASSERT_EQ(fb.size(), 3u);
    for (int n = 0; n < 3; ++n)
      EXPECT_EQ(r.blocks[static_cast<size_t>(fb[static_cast<size_t>(n)])].header.number, n);
    const tr_block& mid = r.blocks[static_cast<size_t>(fb[1])];
    EXPECT_EQ(mid.state, w.state);
    if (mid.state == tr_state::repaired) {
      EXPECT_EQ(mid.bytes, b);
    }
  }
}

}  // namespace
