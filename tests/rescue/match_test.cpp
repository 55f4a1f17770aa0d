// Matching on small streams of blocks as passes read them: where each
// block lands, which file it joins, what is missing, and what is left out.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rescue/candidates.h"
#include "rescue/match.h"
#include "support/e2e.h"
#include "tapegen/tapegen.h"

namespace {

// Builds artificial candidates from generated cassette blocks, runs tr_match on them and compares
// a one-line text of the result with the expected one. blocks makes the bytes, stream lays them
// out in time as passes would have read them, and describe turns files, block states and
// contributing recordings into text. No audio is rendered or decoded, so times, bytes and bit
// values all come from stream. The constant is the nominal time of a byte, ten bits at 1200 a
// second, about 8.33 ms.
constexpr double BYTE_SECONDS = 10.0 / 1200.0;

// The size sets how many blocks come back, up to 256 data bytes in each: 600 gives three, 300 two
// and 1200 five. The seed varies the data, so two calls with the same name and size can give
// blocks that differ only in content.
std::vector<std::vector<uint8_t>> blocks(const char* name, size_t bytes, uint32_t seed) {
  return tw_tapegen_cassette_blocks(tw_tape_file{name, 0x1900, 0x1900, tw_e2e_bytes(bytes, seed)});
}

// tail: the block's start lost, only its bytes from the 100th on read.
enum class read_as { good, bad_header, lost, tail };
// A lone {bytes} counts as a good read, because how has a default.
struct event {
  std::vector<uint8_t> bytes;
  read_as how = read_as::good;
};

// Two passes over each recording, the blocks half a second apart; a lost
// block keeps its time on the tape. Each recording after the first may
// run `faster` (a fraction) than the one before: a take on another deck.
tr_result stream(const std::vector<std::vector<event>>& recs, double late = 0, double faster = 0) {
  tr_result r;
  r.recordings.resize(recs.size());
  for (size_t rec = 0; rec < recs.size(); ++rec) {
    // Shadows the nominal constant with this recording's own byte time: with faster at 0.07 the
    // second recording has 8.33 / 1.07, about 7.79 ms.
    const double BYTE_SECONDS = ::BYTE_SECONDS / (1.0 + faster * static_cast<double>(rec));
    double t = 1.0 + late * static_cast<double>(rec);
    for (const event& e : recs[rec]) {
      std::vector<uint8_t> bytes = e.bytes;
      // The CRCs are not recomputed, so the header check fails while the length and the data bytes
      // stay as they were.
      if (e.how == read_as::bad_header) bytes[2] ^= 0x40;  // in the name
      // A tail needs a block of at least 100 bytes. The start below moves on by the same 100 byte
      // times, so the piece ends when the whole block would have.
      const size_t skip = e.how == read_as::tail ? 100 : 0;
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(skip));
      // Pass 0 is pushed before pass 1, which the conflict test relies on when it picks candidates
      // by index. The 1 ms between their starts keeps the two readings close but not identical in
      // time.
      for (int pass = 0; pass < 2 && e.how != read_as::lost; ++pass) {
        tr_candidate c;
        c.pass = pass;
        c.recording = static_cast<int>(rec);
        c.start = t + static_cast<double>(skip) * BYTE_SECONDS + 0.001 * pass;
        c.byte_seconds = BYTE_SECONDS;
        c.end = c.start + static_cast<double>(bytes.size()) * BYTE_SECONDS;
        c.bytes = bytes;
        // Eight values a byte, lowest bit first, positive for a one: 0x05 gives +4, -4, +4 and
        // then five times -4.
        for (uint8_t v : bytes)
          for (int k = 0; k < 8; ++k) c.llr.push_back((v >> k & 1) ? 4.0f : -4.0f);
        c.header = tw_tape_parse_header(bytes.data(), bytes.size());
        r.candidates.push_back(std::move(c));
      }
      // Advances by the full length in e.bytes, not the shortened copy, so lost and cut blocks
      // still take up their room. The nominal byte time is used because the division already
      // applies the speed, to the gap as well.
      t += (static_cast<double>(e.bytes.size()) * ::BYTE_SECONDS + 0.5) /
           (1.0 + faster * static_cast<double>(rec));
    }
  }
  return r;
}

// "NAME[number state recordings ...]" per file, then what was left out.
std::string describe(const tr_result& r) {
  std::string s;
  for (const tr_file& f : r.files) {
    s += (s.empty() ? "" : " ") + f.name + "[";
    for (size_t k = 0; k < f.blocks.size(); ++k) {
      const tr_block& b = r.blocks[static_cast<size_t>(f.blocks[k])];
      // The state shows as its first letter, so "1m" is block 1 missing and "0g12" is block 0 good
      // with copies from recordings 1 and 2.
      s += (k ? " " : "") + std::to_string(b.header.number) + tr_state_name(b.state)[0];
      // A set, since both passes of a recording usually contribute a candidate and its number
      // should appear once.
      std::set<int> recs;
      for (int c : b.candidates) recs.insert(r.candidates[static_cast<size_t>(c)].recording + 1);
      for (int rec : recs) s += std::to_string(rec);
      if (b.conflict) s += "!";
    }
    s += f.complete ? "]" : "]?";
  }
  if (!r.unplaced.empty()) s += " +" + std::to_string(r.unplaced.size()) + " unplaced";
  for (int rec : r.foreign) s += " foreign " + std::to_string(rec + 1);
  return s;
}

TEST(RescueMatch, BlocksFindTheirPlaceByPosition) {
  const auto a = blocks("A", 600, 1), b = blocks("B", 100, 2), z = blocks("Z", 50, 3);
  const auto p = blocks("P", 300, 4);
  // Same file name with numbers that jump from 0 to 255 to 510, while stream still places the
  // blocks only half a second apart.
  const std::vector<uint8_t> a255 = tw_e2e_renumbered(a[1], 255),
                             a510 = tw_e2e_renumbered(a[2], 510);
  const auto G = read_as::good, H = read_as::bad_header, L = read_as::lost, T = read_as::tail;
  const struct {
    const char* what;
    std::vector<std::vector<event>> recs;
    const char* files;
    int status;
  } rows[] = {
      {"a damaged block between two of its file takes its place",
       {{{a[0], G}, {a[1], H}, {a[2], G}}},
       "A[0g1 1b1 2g1]?",
       1},
      {"a damaged block between two files is left out",
       {{{p[0], G}, {p[1], G}, {z[0], H}, {b[0], G}}},
       "P[0g1 1g1] B[0g1] +1 unplaced",
       1},
      {"a damaged block after an open file is its next block",
       {{{a[0], G}, {a[1], G}, {a[2], H}, {b[0], G}}},
       "A[0g1 1g1 2b1]? B[0g1]",
       1},
      {"numbers that skip with no room between them are no missing blocks",
       {{{a[0], G}, {a255, G}, {a510, G}}},
       "A[0g1 255g1 510g1]",
       0},
      {"a block lost with its time (the recorder paused) is missing all the same",
       {{{a[0], G}, {a[2], G}}},
       "A[0g1 1m 2g1]?",
       1},
      {"a block lost where the tape has room for it is missing",
       {{{a[0], L}, {a[1], G}, {a[2], G}}},
       "A[0m 1g1 2g1]?",
       1},
      {"the end of one save and the start of the next lost between them",
       {{{a[0], G}, {a[1], G}, {a[2], L}, {a[0], L}, {a[1], L}, {a[2], G}}},
       "A[0g1 1g1]? A[0m 1m 2g1]?",
       1},
      {"a file cut by the recording's start is not complete", {{{a510, G}}}, "A[510g1]?", 1},
      {"a file saved twice alike: the second take's copy at its own place",
       {{{p[0], G}, {p[1], G}, {p[0], G}, {p[1], G}}, {{p[0], L}, {p[1], L}, {p[0], G}, {p[1], G}}},
       "P[0g1 1g1] P[0g12 1g12]",
       0},
      {"a damaged copy in one take joins the good copy of the other",
       {{{a[0], G}, {a[1], G}, {a[2], G}}, {{a[0], G}, {a[1], H}, {a[2], G}}},
       "A[0g12 1g12 2g12]",
       0},
      {"... and the other way round",
       {{{a[0], G}, {a[1], H}, {a[2], G}}, {{a[0], G}, {a[1], G}, {a[2], G}}},
       "A[0g12 1g12 2g12]",
       0},
      {"a piece from inside a block whose start one take lost is a copy of it, not unplaced",
       {{{a[0], G}, {a[1], G}, {a[2], G}}, {{a[0], G}, {a[1], T}, {a[2], G}}},
       "A[0g12 1g1 2g12]",
       0},
      {"a second take that shares no block",
       {{{a[0], G}, {a[1], G}, {a[2], G}}, {{b[0], G}}},
       "A[0g1 1g1 2g1] B[0g2] foreign 2",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Starting the second recording 7 s later must not change the result, so nothing may depend on
    // the takes sharing a clock. The stream is rebuilt each time because tr_match writes into it.
    for (double late : {0.0, 7.0}) {
      tr_result r = stream(row.recs, late);
      tr_match(&r, false);
      EXPECT_EQ(describe(r), row.files) << "second take later by " << late << " s";
      EXPECT_EQ(r.status(), row.status);
    }
  }
}

// A take on a deck 7 % fast: past the last block both takes read good,
// its damaged copies still find the blocks that stand at their time.
TEST(RescueMatch, DamagedCopiesOfAFasterTakeFindTheirBlocks) {
  const auto a = blocks("A", 600, 1), p = blocks("P", 1200, 4);
  const auto G = read_as::good, H = read_as::bad_header;
  std::vector<event> one = {{a[0], G}, {a[1], G}, {a[2], G}}, two = one;
  // P's 1200 data bytes alone last 10 s in the first take and about 9.35 s in the second. By its
  // end the takes have drifted apart by more than the half-second gap, so one fixed offset taken
  // from A would not line the copies up.
  for (const auto& block : p) {
    one.push_back({block, G});
    two.push_back({block, H});
  }
  tr_result r = stream({one, two}, 0.0, 0.07);
  tr_match(&r, false);
  EXPECT_EQ(describe(r), "A[0g12 1g12 2g12] P[0g12 1g12 2g12 3g12 4g12]");
  EXPECT_EQ(r.status(), 0);
}

TEST(RescueMatch, GoodCopiesThatDifferAtOnePlaceAreAConflict) {
  // Same name, numbers and lengths, different data: q[0] can stand in for p[0] without touching
  // the candidate's start or end.
  const auto p = blocks("P", 300, 4), q = blocks("P", 300, 5);
  tr_result r = stream({{{p[0]}, {p[1]}}});
  // Pass 1 read the first block as another block with good CRCs.
  r.candidates[1].bytes = q[0];
  // Header and bit values are rebuilt from the new bytes so that the candidate agrees with itself
  // and the two passes differ only in what they read.
  r.candidates[1].header = tw_tape_parse_header(q[0].data(), q[0].size());
  r.candidates[1].llr.clear();
  for (uint8_t v : q[0])
    for (int k = 0; k < 8; ++k) r.candidates[1].llr.push_back((v >> k & 1) ? 4.0f : -4.0f);
  tr_match(&r, true);
  // The block still counts as good, yet the conflict alone leaves the file incomplete and the
  // status at 1.
  EXPECT_EQ(describe(r), "P[0g1! 1g1]?");
  EXPECT_EQ(r.conflicts, 1);
  EXPECT_EQ(r.status(), 1);
}

}  // namespace
