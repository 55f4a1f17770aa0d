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

constexpr double BYTE_SECONDS = 10.0 / 1200.0;

std::vector<std::vector<uint8_t>> blocks(const char* name, size_t bytes, uint32_t seed) {
  return tw_tapegen_cassette_blocks(tw_tape_file{name, 0x1900, 0x1900, tw_e2e_bytes(bytes, seed)});
}

// tail: the block's start lost, only its bytes from the 100th on read.
// bad_data: its header read good, a byte of its data wrong.
enum class read_as { good, bad_header, lost, tail, bad_data };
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
    const double BYTE_SECONDS = ::BYTE_SECONDS / (1.0 + faster * static_cast<double>(rec));
    double t = 1.0 + late * static_cast<double>(rec);
    for (const event& e : recs[rec]) {
      std::vector<uint8_t> bytes = e.bytes;
      if (e.how == read_as::bad_header) bytes[2] ^= 0x40;  // in the name
      if (e.how == read_as::bad_data) bytes[bytes.size() - 10] ^= 0x01;
      const size_t skip = e.how == read_as::tail ? 100 : 0;
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(skip));
      for (int pass = 0; pass < 2 && e.how != read_as::lost; ++pass) {
        tr_candidate c;
        c.pass = pass;
        c.recording = static_cast<int>(rec);
        c.start = t + static_cast<double>(skip) * BYTE_SECONDS + 0.001 * pass;
        c.byte_seconds = BYTE_SECONDS;
        c.end = c.start + static_cast<double>(bytes.size()) * BYTE_SECONDS;
        c.bytes = bytes;
        for (uint8_t v : bytes)
          for (int k = 0; k < 8; ++k) c.llr.push_back((v >> k & 1) ? 4.0f : -4.0f);
        c.header = tw_tape_parse_header(bytes.data(), bytes.size());
        r.candidates.push_back(std::move(c));
      }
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
      s += (k ? " " : "") + std::to_string(b.header.number) + tr_state_name(b.state)[0];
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
  const auto p = blocks("P", 300, 4), c = blocks("C", 1200, 5);
  const std::vector<uint8_t> a255 = tw_e2e_renumbered(a[1], 255),
                             a510 = tw_e2e_renumbered(a[2], 510);
  const auto G = read_as::good, H = read_as::bad_header, L = read_as::lost, T = read_as::tail,
             D = read_as::bad_data;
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
      {"a file whose every block lost its data is a file all the same",
       {{{p[0], G}, {p[1], G}, {z[0], D}, {b[0], G}}},
       "P[0g1 1g1] Z[0b1]? B[0g1]",
       1},
      {"a damaged block after an open file is its next block",
       {{{a[0], G}, {a[1], G}, {a[2], H}, {b[0], G}}},
       "A[0g1 1g1 2b1]? B[0g1]",
       1},
      {"numbers that skip with no room between them are no missing blocks",
       {{{a[0], G}, {a255, G}, {a510, G}}},
       "A[0g1 255g1 510g1]",
       0},
      {"a short even stride is blocks dropped, not a loader's numbering",
       {{{c[0], G}, {c[2], G}, {c[4], G}}},
       "C[0g1 1m 2g1 3m 4g1]?",
       1},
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
  for (const auto& block : p) {
    one.push_back({block, G});
    two.push_back({block, H});
  }
  tr_result r = stream({one, two}, 0.0, 0.07);
  tr_match(&r, false);
  EXPECT_EQ(describe(r), "A[0g12 1g12 2g12] P[0g12 1g12 2g12 3g12 4g12]");
  EXPECT_EQ(r.status(), 0);
}

// A take on a deck 4 % slow that lost the start of the tape's first
// block: before the first block both takes read, its clock is known from
// the blocks after, not from the offset typical of the whole tape.
TEST(RescueMatch, APieceOfTheFirstBlockOfASlowerTakeIsACopyOfIt) {
  const auto a = blocks("A", 600, 1), p = blocks("P", 6000, 4);
  const auto G = read_as::good, T = read_as::tail;
  std::vector<event> one, two;
  for (const auto* file : {&a, &p})
    for (const auto& block : *file) {
      one.push_back({block, G});
      two.push_back({block, two.empty() ? T : G});
    }
  tr_result r = stream({one, two}, 0.0, -0.04);
  tr_match(&r, false);
  std::string files = "A[0g1 1g12 2g12] P[";
  for (int k = 0; k < 24; ++k) files += (k ? " " : "") + std::to_string(k) + "g12";
  EXPECT_EQ(describe(r), files + "]");
  EXPECT_EQ(r.status(), 0);
}

// A file saved, then saved again after a one-byte edit in its second
// block; the first take lost the data of that block in both saves, the
// second take began after the first save. Nothing but the takes' clocks
// tells which save the second take's good copy belongs to, and clocks of
// two takes say nothing: that copy must not make the first save whole.
TEST(RescueMatch, ACopyOfAnEditedSaveNeverCompletesTheFirstSave) {
  const auto p = blocks("P", 700, 4);
  std::vector<std::vector<uint8_t>> q = p;
  q[1][100] ^= 0x10;  // the edit, in the data of block 1
  const uint16_t crc = tw_tape_crc16(q[1].data() + tw_tape_header_len(1), TW_TAPE_DATA_MAX);
  q[1][q[1].size() - 2] = static_cast<uint8_t>(crc >> 8);
  q[1][q[1].size() - 1] = static_cast<uint8_t>(crc);
  const auto G = read_as::good, D = read_as::bad_data;
  const std::vector<event> whole = {{p[0], G}, {p[1], D}, {p[2], G},
                                    {q[0], G}, {q[1], D}, {q[2], G}},
                           second = {{q[0], G}, {q[1], G}, {q[2], G}};
  // Either take first (a capture of the second save given first), the
  // later one begun at the start of the first save or of the second.
  for (bool whole_first : {true, false})
    for (double late : {0.0, 7.0}) {
      SCOPED_TRACE(testing::Message() << "whole take first " << whole_first << ", late " << late);
      tr_result r = stream(whole_first ? std::vector<std::vector<event>>{whole, second}
                                       : std::vector<std::vector<event>>{second, whole},
                           late);
      tr_match(&r, true);
      EXPECT_EQ(r.status(), 1) << describe(r);
      // A file called complete is the save at its place: the first file
      // the first save, the last the second.
      ASSERT_GE(r.files.size(), 2u) << describe(r);
      for (size_t fi : {size_t{0}, r.files.size() - 1}) {
        const tr_file& f = r.files[fi];
        if (!f.complete) continue;
        std::vector<std::vector<uint8_t>> got;
        for (int bi : f.blocks) got.push_back(r.blocks[static_cast<size_t>(bi)].bytes);
        EXPECT_EQ(got, fi == 0 ? p : q) << "file " << fi << ": " << describe(r);
      }
    }
}

// Takes of two tapes that share a loader and hold files of one name,
// address and length: where the first take lost a block's data, the block
// of the same header on the other tape is no copy of it, when the blocks
// around it, read good in both, show that the files differ.
TEST(RescueMatch, ABlockOfAnotherTapeNeverCompletesAFile) {
  const auto l = blocks("L", 300, 1), p = blocks("P", 700, 4), q = blocks("P", 700, 5);
  const auto G = read_as::good, D = read_as::bad_data;
  const std::vector<std::vector<event>> recs = {
      {{l[0], G}, {l[1], G}, {p[0], G}, {p[1], D}, {p[2], G}},
      {{l[0], G}, {l[1], G}, {q[0], G}, {q[1], G}, {q[2], G}}};
  tr_result r = stream(recs);
  tr_match(&r, true);
  EXPECT_EQ(r.complete_files, 1) << describe(r);
  for (const tr_block& b : r.blocks)
    if (b.header.name == "P" && b.header.number == 1 && b.state == tr_state::good) {
      EXPECT_NE(b.bytes, q[1]) << describe(r);
    }
}

TEST(RescueMatch, GoodCopiesThatDifferAtOnePlaceAreAConflict) {
  const auto p = blocks("P", 300, 4), q = blocks("P", 300, 5);
  tr_result r = stream({{{p[0]}, {p[1]}}});
  // Pass 1 read the first block as another block with good CRCs.
  r.candidates[1].bytes = q[0];
  r.candidates[1].header = tw_tape_parse_header(q[0].data(), q[0].size());
  r.candidates[1].llr.clear();
  for (uint8_t v : q[0])
    for (int k = 0; k < 8; ++k) r.candidates[1].llr.push_back((v >> k & 1) ? 4.0f : -4.0f);
  tr_match(&r, true);
  EXPECT_EQ(describe(r), "P[0g1! 1g1]?");
  EXPECT_EQ(r.conflicts, 1);
  EXPECT_EQ(r.status(), 1);
}

}  // namespace
