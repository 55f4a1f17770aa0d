// Files: blocks in recording order grouped into the files they belong to,
// with the numbers missing from each and the counts of the summary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tape/blocks.h"

// One block as the file rule sees it: its header fields when its own CRC
// confirmed them, else only where it stands.
struct tw_tape_file_block_t {
  bool known = false;
  std::string name;
  uint32_t load = 0;
  uint16_t number = 0;
  bool last = false;
};

// A file as the rule finds it.
struct tw_tape_file_run_t {
  std::vector<std::pair<size_t, int>> members;  // (index in the sequence, block number)
  // Per member: the numbers between it and the member before are missing
  // blocks (false where the tape had no room for them: a loader that
  // numbers its blocks with gaps).
  std::vector<bool> gap_missing;
  bool from_zero = true;  // the numbers below its first are missing blocks
  bool head_cut = false;  // the recording may have begun inside it
  bool last_found = false;
  size_t first = 0;       // its first block with a known header
  size_t last_known = 0;  // its latest block with a known header
  int top = -1;           // highest number placed
};

// How many blocks like `b` the tape between the end of block `a` (SIZE_MAX:
// the recording's start) and the start of `b` could hold; NAN when nothing
// tells (no common timing).
using tw_tape_room_fn = std::function<double(size_t a, size_t b)>;
// The share of a full block's bytes a block is taken to need at the least
// when counting room (a measured byte length may run a little long).
inline constexpr double TW_TAPE_ROOM_SHARE = 0.8;

// The rule for files, by position: a file is a run of blocks numbered
// upwards under one name and load address; a number that does not rise
// (block 0 again), a new name or load address, or a block after the last
// one starts a new file, whatever its name; so does a number that follows
// after a stretch that could hold two blocks more than the numbers
// skipped (the end of one save and the start of the next lost between
// them). Numbers skipped are missing blocks where `room` says the tape
// could hold them, and wherever the file does not step by one stride of
// its own throughout (three blocks or more: a loader's numbering; the
// machine's own loader takes blocks only in sequence). A block whose
// header is not known takes the next free number of the file it stands
// in; where it could belong to two files, or to none, it goes to
// *unplaced.
void tw_tape_group_runs(const std::vector<tw_tape_file_block_t>& seq, const tw_tape_room_fn& room,
                        std::vector<tw_tape_file_run_t>* runs, std::vector<size_t>* unplaced);

// The blocks in recording order into files by tw_tape_group_runs, the
// time between them judged by their sample positions. A block left out
// of every file keeps file -1 and its number as read for its slot. Fills
// files, each block's file and slot, and the counts.
void tw_tape_group_files(tw_tape_blocks_t* d);

// 0 when blocks were found and every one is good and no file lacks one;
// 1 otherwise.
int tw_tape_blocks_status(const tw_tape_blocks_t& d);
