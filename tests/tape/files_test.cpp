// The rule for files by position, on sequences of block identities with
// the time between them given outright.
#include <gtest/gtest.h>

#include <cmath>

#include "tape/files.h"

namespace {

// A block at `start` seconds, `len` seconds long; a full block is 2.5 s.
struct placed {
  tw_tape_file_block_t id;
  double start, len;
};

tw_tape_file_block_t known(const char* name, uint16_t number, bool last) {
  return {true, name, 0x1900, number, last};
}
const tw_tape_file_block_t kPiece{};  // a header no CRC confirmed

struct outcome {
  std::vector<tw_tape_file_run_t> runs;
  std::vector<size_t> unplaced;
};

outcome group(const std::vector<placed>& tape) {
  std::vector<tw_tape_file_block_t> seq;
  for (const placed& p : tape) seq.push_back(p.id);
  auto room = [&](size_t a, size_t b) {
    const double from = a == SIZE_MAX ? 0.0 : tape[a].start + tape[a].len;
    return (tape[b].start - from) / (TW_TAPE_ROOM_SHARE * 2.5);
  };
  outcome o;
  tw_tape_group_runs(seq, room, &o.runs, &o.unplaced);
  return o;
}

// A file whose first known block is not its block 0 is never whole by
// itself: a damaged piece right before it is that block, and where the
// pieces before it lie far off, the blocks it lacks are missing.
TEST(TapeFiles, TheBlocksBeforeAFilesFirstKnownOneAreNeverLost) {
  // Two pieces of an earlier file far off, then block 0 of DATA damaged
  // right before its block 1, the last.
  outcome o = group({{kPiece, 2.0, 2.4},
                     {kPiece, 5.0, 2.4},
                     {kPiece, 14.4, 2.4},
                     {known("DATA", 1, true), 17.4, 1.0}});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_EQ(o.runs[0].members, (std::vector<std::pair<size_t, int>>{{2, 0}, {3, 1}}));
  EXPECT_EQ(o.unplaced, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(o.runs[0].from_zero);

  // Nothing at all before block 1, but room for it since the start.
  o = group({{known("DATA", 1, true), 17.4, 1.0}});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_TRUE(o.runs[0].from_zero) << "block 0 is missing";
  EXPECT_FALSE(o.runs[0].head_cut);

  // The recording began inside the file: not whole, nothing invented.
  o = group({{known("DATA", 3, true), 0.4, 1.0}});
  ASSERT_EQ(o.runs.size(), 1u);
  EXPECT_FALSE(o.runs[0].from_zero);
  EXPECT_TRUE(o.runs[0].head_cut);
}

}  // namespace
