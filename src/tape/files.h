// Files: blocks in recording order grouped into the files they belong to,
// with the numbers missing from each and the counts of the summary.
#pragma once

#include "tape/blocks.h"

// Blocks follow each other within a file with rising numbers; a new name,
// a number that does not rise, or a block after the last one starts a new
// file. A block whose header is damaged stays with the file it came in,
// unless that file has had its last block; its slot is inferred from its
// neighbours. Fills files, each block's file and slot, and the counts.
void tw_tape_group_files(tw_tape_blocks_t* d);

// 0 when blocks were found and every one is good and no file lacks one;
// 1 otherwise.
int tw_tape_blocks_status(const tw_tape_blocks_t& d);
